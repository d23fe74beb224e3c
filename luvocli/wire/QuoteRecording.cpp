/*
 * Writes and reads the recording format: a header followed by records, each with a kind, a time
 * offset and a payload. RecordingWriter serialises the header in Open and each record in Append,
 * and holds last_offset_ so that times never decrease. Flush and Close push out buffered bytes and
 * report write failures through error(). RecordingReader reads only through Fetch, which serves a
 * file or a memory buffer but never goes past size_, so every length in the data is weighed
 * against what remains before anything is allocated; a failed Open leaves error_ set, which makes
 * every later Read return kError.
 */
#include "QuoteRecording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QuoteWire.h"

namespace luvo::wire {
namespace {

// Least significant byte first: PutLE(out, 0x0102, 2) appends 02 01.
void PutLE(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) out->push_back(char(v & 0xff));
}
uint64_t GetLE(const char* p, int bytes) {
  uint64_t v = 0;
  // The value is built from the last byte back, so the bytes 02 01 give 0x0102.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(p[i]);
  return v;
}

// Frames have their own cap, and all three event kinds share the text cap.
size_t MaxPayload(RecordKind k) { return k == RecordKind::kFrame ? size_t(kMaxFrameLength) : kMaxEventText; }

// Kinds run from 1 to 4 without gaps, so a range test rejects 0 and everything above kEnd.
bool KnownKind(uint8_t k) { return k >= uint8_t(RecordKind::kFrame) && k <= uint8_t(RecordKind::kEnd); }

}  // namespace

const char* RecordKindName(RecordKind k) {
  switch (k) {
    case RecordKind::kFrame: return "frame";
    case RecordKind::kConnected: return "connected";
    case RecordKind::kLost: return "lost";
    case RecordKind::kEnd: return "end";
  }
  return "?";
}

std::string CheckFrameRecord(const std::string& f) {
  if (f.size() < size_t(kFrameHeadSize))
    return "a frame of " + std::to_string(f.size()) + " bytes is shorter than its header";
  // The header is read only once the record is known to be at least that long. The record's size
  // must then equal the header's wire length.
  const FrameHead h = ReadHead(f.data());
  if (uint64_t(WireLength(h)) != f.size())
    return "frame record of " + std::to_string(f.size()) + " bytes whose header says " + std::to_string(h.total);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writer

RecordingWriter::~RecordingWriter() { Close(); }

bool RecordingWriter::Open(const std::string& path, const RecordingHeader& h, std::string* error) {
  // The texts are checked before the file is created, so an oversized header leaves no file
  // behind.
  if (h.server.size() > kMaxServerText || h.subscriptions.size() > kMaxSubscriptionText) {
    *error = "the server address or the instrument list is too long for a recording";
    return false;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);  // a recording is the user's alone
  if (fd < 0 || !(file_ = ::fdopen(fd, "wb"))) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    // When fdopen fails, no FILE owns the descriptor, so it is closed here.
    if (fd >= 0) ::close(fd);
    return false;
  }
  path_ = path;
  std::string head(kRecordingMagic, sizeof kRecordingMagic);
  PutLE(&head, kRecordingVersion, 2);
  PutLE(&head, 0, 2);
  // H = 30 + S + L: a 14-byte server text and a 100-byte list give 144, where the first record
  // starts.
  PutLE(&head, kRecordingHeadFixed + h.server.size() + h.subscriptions.size(), 4);
  PutLE(&head, uint64_t(h.start_us), 8);
  PutLE(&head, h.server.size(), 2);
  head += h.server;
  PutLE(&head, h.subscriptions.size(), 4);
  head += h.subscriptions;
  // The header is flushed at once, so even an empty recording opens as valid.
  if (std::fwrite(head.data(), 1, head.size(), file_) != head.size() || std::fflush(file_) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool RecordingWriter::Append(RecordKind kind, uint64_t offset_us, const char* data, size_t size) {
  if (!file_) return false;
  if (size > MaxPayload(kind)) {
    error_ = "a " + std::string(RecordKindName(kind)) + " record of " + std::to_string(size) + " bytes is too long";
    return false;
  }
  // Arrival times never go backwards in a recording; a clock that did is held at the last time.
  if (offset_us < last_offset_) offset_us = last_offset_;
  last_offset_ = offset_us;
  char head[kRecordHeadSize];
  head[0] = char(kind);
  // Bytes 1 to 8 hold the time and bytes 9 to 12 the length, least significant first. MaxPayload
  // above keeps the size within four bytes.
  for (int i = 0; i < 8; ++i) head[1 + i] = char(offset_us >> (8 * i));
  for (int i = 0; i < 4; ++i) head[9 + i] = char(uint32_t(size) >> (8 * i));
  if (std::fwrite(head, 1, sizeof head, file_) != sizeof head || std::fwrite(data, 1, size, file_) != size) {
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool RecordingWriter::Flush() {
  if (!file_) return false;
  if (std::fflush(file_) == 0) return true;
  error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  return false;
}

bool RecordingWriter::Close() {
  // Without a file, Close reports only whether an earlier error was recorded. Because file_ is
  // cleared below, a second Close or the destructor's call does nothing more.
  if (!file_) return error_.empty();
  bool ok = std::fflush(file_) == 0;
  if (!ok) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  if (std::fclose(file_) != 0 && ok) {
    ok = false;
    error_ = "cannot write " + path_ + ": " + std::strerror(errno);
  }
  file_ = nullptr;
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Reader

RecordingReader::~RecordingReader() {
  if (file_) std::fclose(file_);
}

bool RecordingReader::Fail(const std::string& why) {
  error_ = why;
  return false;
}

RecordingReader::Next RecordingReader::Broken(const std::string& why) {
  error_ = why;
  return Next::kError;
}

bool RecordingReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // size_ comes from st_size and bounds every length check. That is why only a regular file, whose
  // size is known, is accepted.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(path + " is not a regular file");
  }
  file_ = ::fdopen(fd, "rb");
  if (!file_) {
    ::close(fd);
    return Fail("cannot open " + path + ": " + std::strerror(errno));
  }
  size_ = uint64_t(st.st_size);
  return ReadHeader();
}

// The bytes are not copied; a non-null mem_ is what sends Fetch down the memory path.
bool RecordingReader::OpenMemory(const char* data, size_t size) {
  mem_ = data;
  size_ = size;
  return ReadHeader();
}

size_t RecordingReader::Fetch(char* dst, size_t n) {
  // n is clamped to the bytes that remain. pos_ advances by what actually came, so a short fread
  // shows up as a count below n.
  if (n > size_ - pos_) n = size_t(size_ - pos_);
  if (n == 0) return 0;
  size_t got = n;
  if (mem_)
    std::memcpy(dst, mem_ + pos_, n);
  else
    got = std::fread(dst, 1, n, file_);
  pos_ += got;
  return got;
}

bool RecordingReader::ReadHeader() {
  char fixed[26];
  if (Fetch(fixed, sizeof fixed) != sizeof fixed || std::memcmp(fixed, kRecordingMagic, 8) != 0) {
    // Only when at least 8 bytes arrived (pos_ >= 8) are they compared, which tells a cut header
    // apart from a wrong magic.
    if (pos_ >= 8 && std::memcmp(fixed, kRecordingMagic, 8) == 0) return Fail("the recording's header is cut short");
    return Fail("not a quote recording (wrong magic)");
  }
  header_.version = uint16_t(GetLE(fixed + 8, 2));
  // Version 0 and versions newer than this reader are refused.
  if (header_.version == 0 || header_.version > kRecordingVersion)
    return Fail("recording format " + std::to_string(header_.version) + " is not known here (this reader knows " +
                std::to_string(kRecordingVersion) + ")");
  // The flags at offset 10 are not read.
  uint64_t headLen = GetLE(fixed + 12, 4);
  header_.start_us = int64_t(GetLE(fixed + 16, 8));
  size_t serverLen = size_t(GetLE(fixed + 24, 2));
  if (serverLen > kMaxServerText) return Fail("the recording's server text is too long");
  header_.server.assign(serverLen, '\0');
  char lenBuf[4];
  if (Fetch(header_.server.data(), serverLen) != serverLen || Fetch(lenBuf, 4) != 4)
    return Fail("the recording's header is cut short");
  size_t subsLen = size_t(GetLE(lenBuf, 4));
  if (subsLen > kMaxSubscriptionText) return Fail("the recording's instrument list is too long");
  // The length is compared with the remaining bytes before the assign, so a damaged length cannot
  // cause an allocation larger than the data.
  if (subsLen > size_ - pos_) return Fail("the recording's header is cut short");
  header_.subscriptions.assign(subsLen, '\0');
  if (Fetch(header_.subscriptions.data(), subsLen) != subsLen) return Fail("the recording's header is cut short");
  // H must cover every field parsed so far and must not run past the data.
  if (headLen < pos_ || headLen > size_) return Fail("the recording's header length is wrong");
  // Header fields of later minor additions are skipped.
  while (pos_ < headLen) {
    char skip[256];
    // Extra header bytes are skipped in chunks of at most 256.
    if (Fetch(skip, std::min<uint64_t>(sizeof skip, headLen - pos_)) == 0) return Fail("cannot read the recording");
  }
  return true;
}

RecordingReader::Next RecordingReader::Read(Record* out) {
  if (!error_.empty()) return Next::kError;
  if (pos_ == size_) return Next::kEnd;
  const uint64_t at = pos_;
  auto where = [&] { return "record " + std::to_string(count_ + 1) + " (byte " + std::to_string(at) + "): "; };
  char head[kRecordHeadSize];
  // A short head that reached the end of the data is a truncation; a short head anywhere else is a
  // read failure.
  if (Fetch(head, sizeof head) != sizeof head) return pos_ == size_ ? Next::kTruncated : Broken(where() + "read error");
  uint8_t kind = uint8_t(head[0]);
  uint64_t offset = GetLE(head + 1, 8);
  uint64_t len = GetLE(head + 9, 4);
  if (!KnownKind(kind)) return Broken(where() + "unknown record kind " + std::to_string(kind));
  RecordKind k = RecordKind(kind);
  if (len > MaxPayload(k))
    return Broken(where() + "a " + RecordKindName(k) + " of " + std::to_string(len) +
                  " bytes is beyond the format's limit");
  // The time is compared with the last whole record, and equal times are allowed.
  if (offset < last_offset_) return Broken(where() + "its time goes backwards");
  if (len > size_ - pos_) {
    // Jumping to the end makes the next Read return kEnd.
    pos_ = size_;
    return Next::kTruncated;
  }
  out->kind = k;
  out->offset_us = offset;
  out->data.resize(size_t(len));
  if (Fetch(out->data.data(), size_t(len)) != len) return Broken(where() + "read error");
  if (k == RecordKind::kFrame) {
    std::string bad = CheckFrameRecord(out->data);
    if (!bad.empty()) return Broken(where() + bad);
  }
  // These update only after a whole, checked record; count_ also numbers the records from 1 in
  // where().
  last_offset_ = offset;
  ++count_;
  return Next::kRecord;
}

}  // namespace luvo::wire
