// Recordings of quote traffic: every frame a client received from a quote server, exactly as it
// came (header and body, still compressed), with its arrival time, plus the connection events
// around them. `vexa quote record` writes them, `vexa-quotesim --replay` serves them again,
// `vexa quote dump|report` reads them; this is the one reader and the one writer of the format.
//
// File layout (integers little-endian; format version 1):
//
//   header   offset size
//            0      8  magic 89 'V' 'X' 'Q' 'R' 'E' 'C' 0A
//            8      2  format version (1)
//            10     2  flags (0)
//            12     4  header length H: bytes from the start of the file to the first record
//            16     8  start time, microseconds since 1970-01-01 UTC (signed)
//            24     2  length S of the server text (at most 1024), then S bytes "host:port"
//            26+S   4  length L of the subscription list (at most 1 MiB), then L bytes
//            30+S+L    (a reader skips any further header bytes up to H)
//   records  0      1  kind (RecordKind)
//            1      8  arrival time: microseconds since the start time (never decreasing)
//            9      4  payload length N (a frame at most 64 MiB, an event text at most 4096)
//            13     N  payload
//
// A frame record holds one frame as received: its 19-byte header and body. Its length equals
// the header's total length, except for an empty frame (total length below 20), whose record is
// its 19 header bytes. Event payloads are UTF-8 texts. A file cut short (a writer that was
// killed) reads as every whole record before the cut; a file that the writer closed ends with
// an end record.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace luvo::wire {

inline constexpr char kRecordingMagic[8] = {'\x89', 'V', 'X', 'Q', 'R', 'E', 'C', '\n'};
inline constexpr uint16_t kRecordingVersion = 1;
inline constexpr size_t kRecordingHeadFixed = 30;  // header bytes with empty texts
inline constexpr size_t kRecordHeadSize = 13;
inline constexpr size_t kMaxServerText = 1024;
inline constexpr size_t kMaxSubscriptionText = 1 << 20;
inline constexpr size_t kMaxEventText = 4096;

enum class RecordKind : uint8_t {
  kFrame = 1,      // a frame received from the server
  kConnected = 2,  // logged in to "host:port" (the login reply follows as a frame)
  kLost = 3,       // the connection ended; payload: the reason
  kEnd = 4,        // the writer finished; payload: why it stopped
};
const char* RecordKindName(RecordKind k);

struct RecordingHeader {
  uint16_t version = kRecordingVersion;
  int64_t start_us = 0;       // wall-clock start, microseconds since the epoch (UTC)
  std::string server;         // "host:port"
  std::string subscriptions;  // the instrument list as the recorder was given it
};

struct Record {
  RecordKind kind = RecordKind::kFrame;
  uint64_t offset_us = 0;  // arrival time after the start
  std::string data;        // frame bytes or event text
};

// Writes a recording. Records reach the file when Flush is called or the buffer fills; a
// killed writer leaves a file that reads up to the last whole record that reached it.
class RecordingWriter {
 public:
  RecordingWriter() = default;
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Creates (or truncates) `path` and writes the header; false with *error set on failure or
  // when a text of the header is longer than the format allows.
  bool Open(const std::string& path, const RecordingHeader& header, std::string* error);
  // Appends one record; false when it is too long for the format or the write fails (error()).
  bool Append(RecordKind kind, uint64_t offset_us, const char* data, size_t size);
  bool Flush();
  // Flushes and closes; false when the last writes failed.
  bool Close();
  const std::string& error() const { return error_; }

 private:
  FILE* file_ = nullptr;
  std::string path_;
  std::string error_;
  uint64_t last_offset_ = 0;
};

// Reads a recording from a file or from memory, record by record. Every length is checked
// against the format's limits and against the bytes that are there before anything is
// allocated, so a damaged file yields an error, never a crash or a huge allocation.
class RecordingReader {
 public:
  enum class Next { kRecord, kEnd, kTruncated, kError };

  RecordingReader() = default;
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  // Opens a file and reads its header; false with error() set when the file cannot be read or
  // is not a recording this reader knows.
  bool Open(const std::string& path);
  // The same over bytes in memory, which must outlive the reader.
  bool OpenMemory(const char* data, size_t size);
  const RecordingHeader& header() const { return header_; }

  // The next record. kEnd: the data ended after a whole record. kTruncated: the data ends
  // inside a record (everything before it was whole). kError: the record is damaged (error()).
  Next Read(Record* out);
  // Records read so far.
  uint64_t count() const { return count_; }
  const std::string& error() const { return error_; }

 private:
  bool ReadHeader();
  size_t Fetch(char* dst, size_t n);
  bool Fail(const std::string& why);
  Next Broken(const std::string& why);

  FILE* file_ = nullptr;
  const char* mem_ = nullptr;
  uint64_t size_ = 0;  // bytes in the file or buffer
  uint64_t pos_ = 0;
  RecordingHeader header_;
  uint64_t count_ = 0;
  uint64_t last_offset_ = 0;
  std::string error_;
};

// Checks one frame record against the frame format: at least a header, and a length that
// matches the header's total length (19 for an empty frame). Empty text when it is sound.
std::string CheckFrameRecord(const std::string& frame);

}  // namespace luvo::wire
