// Packet operation object: comm area, fields, binary values, header parameters and packets.
#include "VEXAPacketOp.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Misc.h"
#include "codec_internal.h"
#include "growth.h"
#include "packet_layout.h"

namespace {

// Spare bytes kept beyond the text when the comm area grows; the same value is passed to
// GrowCapacity as its margin.
constexpr size_t kGrowMargin = 4000;
// The largest field, and the largest name or value within it, that the by-index reads can handle.
// The stack buffers hold one more byte for the terminator.
constexpr int kIndexFieldMax = 4000;
// Fixed text that GetNetAddapterAddress reports and that new cooked headers carry as their adapter
// address.
const char kAdapterAddress[] = "816767954131";

}  // namespace

CVEXAPacketOp::CVEXAPacketOp() {
  // calloc gives a zeroed buffer, so TextEnd finds empty text. If it fails, the size stays 0 and
  // later writers call Resize before use.
  m_pComm = static_cast<char*>(std::calloc(kInitialCommSize, 1));
  m_nCommSize = m_pComm ? kInitialCommSize : 0;
  // Every new object turns the '@' escapes back on. Written only when one was turned off, so
  // that objects made on several threads at once do not write the shared flags at once.
  if (g_nEncodeAtSymbol != 1) g_nEncodeAtSymbol = 1;
  if (g_nEncodeAtSymbolCol != 1) g_nEncodeAtSymbolCol = 1;
  std::strcpy(m_szCAVersion, "2.3");
  std::memset(&m_stVEXAPacketHeadRaw, 0, sizeof m_stVEXAPacketHeadRaw);
  // A raw Version of "01" makes the length and return-code accessors treat a fresh raw header as
  // version 1.
  std::memcpy(m_stVEXAPacketHeadRaw.Version, "01", 2);
  std::memset(&m_stVEXAPacketHeadCooked, 0, sizeof m_stVEXAPacketHeadCooked);
  m_szRow[0] = m_szTableLst[0] = m_szResultName[0] = '\0';
  try {
    m_strColNames.reserve(2048);  // only saves regrowth; without memory the list grows as needed
  } catch (const std::bad_alloc&) {
  }
  InitRsContext();
}

CVEXAPacketOp::~CVEXAPacketOp() {
  std::free(m_pComm);
  std::free(m_pBlobBuffer);
}

size_t CVEXAPacketOp::TextEnd() {
  if (!m_pComm) return 0;
  // m_nWriteOffset caches how far the text is known to reach. An offset at or past the buffer
  // size, as after a shrink, restarts the scan from 0. Code that shortens the text must reset the
  // offset to 0 so the scan does not start past the new end.
  if (m_nWriteOffset >= static_cast<size_t>(m_nCommSize)) m_nWriteOffset = 0;
  m_nWriteOffset += std::strlen(m_pComm + m_nWriteOffset);
  return m_nWriteOffset;
}

bool CVEXAPacketOp::Resize(size_t capacity) {
  // The size is held in an int, hence the INT_MAX cap. On any failure the old buffer and size stay
  // as they were.
  if (capacity == 0 || capacity > static_cast<size_t>(INT_MAX)) return false;
  char* p = static_cast<char*>(std::realloc(m_pComm, capacity));
  if (!p) return false;
  m_pComm = p;
  m_nCommSize = static_cast<int>(capacity);
  return true;
}

bool CVEXAPacketOp::EnsureRoom(size_t rawLen, size_t need) {
  if (!m_pComm && !Resize(kInitialCommSize)) return false;
  size_t end = TextEnd();
  size_t cap = static_cast<size_t>(m_nCommSize);
  // The raw text must fit with the margin to spare, and whatever escaping makes of it (up to
  // three times as long) must fit too.
  size_t must = std::max(end + rawLen + kGrowMargin, end + need + 1);
  // Worked case: a text end of 100, rawLen 10 and need 31 give must = max(4110, 132) = 4110. When
  // GrowCapacity returns the present capacity, no reallocation happens.
  size_t want = vexa::GrowCapacity(cap, must, kGrowMargin);
  return want == cap || Resize(want);
}

int CVEXAPacketOp::AppendField(const char* name, const char* value) {
  // Returns 2 for a null value and 1 when room cannot be made; otherwise it returns the result of
  // API_SetValue.
  if (!value) return 2;
  size_t vlen = std::strlen(value);
  if (!EnsureRoom(vlen, CVEXAPacketOp::FieldBound(name, vlen))) return 1;
  size_t end = TextEnd();
  // Appending through a pointer to the last character keeps API_SetValue from scanning the text.
  char* base = end ? m_pComm + end - 1 : m_pComm;
  // The size passed is what remains from base to the end of the buffer.
  int rc = API_SetValue(name, value, base, m_nCommSize - static_cast<int>(base - m_pComm), 0);
  // Moves the cached offset up to the new end of the text.
  TextEnd();
  return rc;
}

int CVEXAPacketOp::AppendEscaped(const char* escapedName, size_t nameLen, const char* value, size_t valueLen) {
  // Makes no room check, so the caller must already have reserved room for the separator, the
  // escaped name and the encoded value. An empty value is refused with 2 unless
  // g_nNullInputValuePass is set.
  if (!valueLen && !g_nNullInputValuePass) return 2;
  size_t end = TextEnd();
  char* p = m_pComm + end;
  // Only a field that follows existing text gets the '&' separator.
  if (end) *p++ = '&';
  std::memcpy(p, escapedName, nameLen);
  p[nameLen] = '=';
  p = vexa::EncodeValue(value, valueLen, p + nameLen + 1);
  m_nWriteOffset = static_cast<size_t>(p - m_pComm);
  return 0;
}

int CVEXAPacketOp::WriteField(const char* name, const char* text, bool delFirst) {
  if (!text) return 2;
  if (!m_pComm && !Resize(kInitialCommSize)) return 1;
  // A null or empty name replaces the whole text with the given one.
  if (!name || !*name) return SetCommArea(text);
  // With delFirst, any field of the same name is removed first. This is how SetValue replaces a
  // value, while SetValue_ adds another field of the same name.
  if (delFirst) {
    size_t len = TextEnd();
    vexa::DeleteField(name, m_pComm, &len);
    m_nWriteOffset = len;
  }
  return AppendField(name, text);
}

int CVEXAPacketOp::BeginWrite() {
  // Clears the field and row indexes so that lookups do not point into the old text.
  m_fieldIndex.Clear();
  m_rowIndex.Clear();
  InitRsContext();
  m_bEndWrited = false;
  m_nWriteOffset = m_nPageOffset = m_nReadOffset = 0;
  // A buffer grown past the initial size is freed and allocated anew at the initial size, so each
  // packet starts small.
  if (m_nCommSize != kInitialCommSize) {
    std::free(m_pComm);
    m_pComm = nullptr;
    m_nCommSize = 0;
  }
  if (!m_pComm) {
    m_pComm = static_cast<char*>(std::malloc(kInitialCommSize));
    if (!m_pComm) return 1;
    m_nCommSize = kInitialCommSize;
  }
  std::memset(m_pComm, 0, static_cast<size_t>(m_nCommSize));
  // Every packet's text begins with the _CA field holding m_szCAVersion.
  AppendField("_CA", m_szCAVersion);
  m_nPacketIndex = 0;
  InitVEXAPacketHeadCooked();
  return 0;
}

int CVEXAPacketOp::EndWrite() {
  // A second EndWrite without a new BeginWrite changes nothing and returns 100.
  if (m_bEndWrited) return 100;
  char trailer[3272] = "";
  // Row count, column count and table list are added only when rows were written; otherwise the
  // text gains only a trailing '&'.
  if (m_nCurrentRowIndex != 0) {
    RsEnd();
    char num[16];
    std::snprintf(num, sizeof num, "%d", m_nCurrentRowIndex);
    API_SetValue("_RC", num, trailer, sizeof trailer, 0);
    std::snprintf(num, sizeof num, "%d", m_nCurrentRsColumnCount);
    API_SetValue("_CC", num, trailer, sizeof trailer, 0);
    if (m_szTableLst[0]) API_SetValue("_TL", m_szTableLst, trailer, sizeof trailer, 0);
  }
  size_t tlen = std::strlen(trailer);
  if (!EnsureRoom(tlen + 1, tlen + 1)) return 1;
  size_t end = TextEnd();
  m_pComm[end] = '&';
  std::memcpy(m_pComm + end + 1, trailer, tlen + 1);
  size_t total = TextEnd();
  // The cooked header takes the packet index, the final text length and EOP 3, whose low bit
  // EndOfTran reads as the end of the transfer.
  m_stVEXAPacketHeadCooked.PacketIndex = static_cast<int16_t>(m_nPacketIndex);
  m_stVEXAPacketHeadCooked.PacketLength = static_cast<int32_t>(total);
  m_stVEXAPacketHeadCooked.EOP = 3;
  m_bEndWrited = true;
  return 0;
}

int CVEXAPacketOp::GetCommArea(void** p) {
  // The pointer stays owned by the object and becomes stale after any call that resizes the comm
  // area.
  if (p) *p = m_pComm;
  return 0;
}

int CVEXAPacketOp::GetCommLen(int& n) {
  n = static_cast<int>(TextEnd());
  return 0;
}

int CVEXAPacketOp::SetCommArea(const char* text) {
  if (!text) return 2;
  m_nWriteOffset = 0;
  size_t len = std::strlen(text);
  if (!m_pComm && !Resize(kInitialCommSize)) return 1;
  // The buffer grows to the text length plus the margin when it cannot hold both.
  if (len + kGrowMargin > static_cast<size_t>(m_nCommSize) && !Resize(len + kGrowMargin)) return 1;
  int rc = API_SetValue(nullptr, text, m_pComm, m_nCommSize, 0);
  if (rc == 1 && m_pComm[0]) {
    // The old text fills the buffer; the replacement fits, so drop the old text first.
    m_pComm[0] = '\0';
    rc = API_SetValue(nullptr, text, m_pComm, m_nCommSize, 0);
  }
  // The cache is reset after the write so that TextEnd rescans from the start of the replaced
  // text.
  m_nWriteOffset = 0;
  TextEnd();
  return rc;
}

void CVEXAPacketOp::FreeCommArea() {
  if (m_nCommSize != kInitialCommSize) {
    // If shrinking fails, the larger buffer is kept and still used.
    char* p = static_cast<char*>(std::realloc(m_pComm, kInitialCommSize));
    if (p) {
      m_pComm = p;
      m_nCommSize = kInitialCommSize;
    }
  }
  if (!m_pComm) return;
  m_pComm[0] = '\0';
  m_nWriteOffset = 0;
  // The text is left holding only the _CA field, as after BeginWrite.
  AppendField("_CA", m_szCAVersion);
}

int CVEXAPacketOp::ReallocCommArea(int n) {
  if (n <= 0) return 1;
  size_t len = TextEnd();
  if (!Resize(static_cast<size_t>(n))) return 1;
  // Shrinking below the text length cuts the text. With 5000 characters and n = 4096, the
  // terminator goes at index 4095 and the cache is reset.
  if (len >= static_cast<size_t>(n)) {
    m_pComm[n - 1] = '\0';
    m_nWriteOffset = 0;
  }
  return 0;
}

// SetValue and SetValue0 replace an existing field, while SetValue_ and SetValue0_ append without
// removing one.
int CVEXAPacketOp::SetValue(const char* name, const char* text) { return SetValue0(name, text); }
int CVEXAPacketOp::SetValue0(const char* name, const char* text) { return WriteField(name, text, true); }
int CVEXAPacketOp::SetValue_(const char* name, const char* text) { return SetValue0_(name, text); }
int CVEXAPacketOp::SetValue0_(const char* name, const char* text) { return WriteField(name, text, false); }

// Writes into the caller's buffer, not the comm area. The two X forms differ only in the last
// argument passed to API_SetValue.
int CVEXAPacketOp::SetValueX(const char* name, const char* text, char* buf, int size) {
  if (!text) return 2;
  return API_SetValue(name, text, buf, size, 1);
}

int CVEXAPacketOp::SetValueX_(const char* name, const char* text, char* buf, int size) {
  if (!text) return 2;
  return API_SetValue(name, text, buf, size, 0);
}

CVEXAPacketOp::Text CVEXAPacketOp::Format(int v) {
  Text t;
  std::snprintf(t.s, sizeof t.s, "%d", v);
  return t;
}

CVEXAPacketOp::Text CVEXAPacketOp::Format(long long v) {
  Text t;
  std::snprintf(t.s, sizeof t.s, "%lld", v);
  return t;
}

CVEXAPacketOp::Text CVEXAPacketOp::Format(double v) {
  Text t;
  // %.16g keeps up to 16 significant digits, so 0.1 prints as "0.1" and 1e20 as "1e+20".
  std::snprintf(t.s, sizeof t.s, "%.16g", v);
  return t;
}

// A char becomes a one-character string.
CVEXAPacketOp::Text CVEXAPacketOp::Format(char v) { return Text{{v, '\0'}}; }

int CVEXAPacketOp::SetValue(const char* name, int v) { return SetValue(name, Format(v).s); }
int CVEXAPacketOp::SetValue(const char* name, long long v) { return SetValue(name, Format(v).s); }
int CVEXAPacketOp::SetValue(const char* name, double v) { return SetValue(name, Format(v).s); }
int CVEXAPacketOp::SetValue(const char* name, char v) { return SetValue(name, Format(v).s); }

int CVEXAPacketOp::ReadField(const char* name, char* buf, int num, bool pb) {
  const char* v = nullptr;
  size_t len = 0;
  int found = -1;
  // The index is consulted only when there is a buffer, a comm area and a positive size. A
  // negative result, or skipping the index, falls back to scanning the full text.
  if (buf && m_pComm && num > 0) found = m_fieldIndex.Find(name, m_pComm, static_cast<size_t>(m_nCommSize), &v, &len);
  if (found < 0) return pb ? API_GetValue(name, buf, num, m_pComm, 1) : API_GetValueN(name, buf, num, m_pComm);
  buf[0] = '\0';
  // A result of 1 means the field is absent: the buffer is left empty and 1 is returned.
  if (found == 1) return 1;
  int rc = vexa::CopyValueCut(v, len, buf, static_cast<size_t>(num));
  // PB decoding runs only after a successful copy, and only when pb is set.
  if (rc != 0 || !pb) return rc;
  return vexa::PbDecodeInPlace(buf, static_cast<size_t>(num));
}

// Whether the value is PB-decoded follows m_bForPbUse; GetValue0 never decodes.
int CVEXAPacketOp::GetValue(const char* name, char* buf, int num) { return ReadField(name, buf, num, m_bForPbUse); }

int CVEXAPacketOp::GetValue0(const char* name, char* buf, int num) { return ReadField(name, buf, num, false); }

int CVEXAPacketOp::GetValue(const char* name, int& v) {
  // Non-numeric text converts to 0 through atoi, and the long long and double forms behave the
  // same way.
  return ReadTyped<64>([&](char* s, int n) { return GetValue(name, s, n); }, [&](const char* s) { v = std::atoi(s); });
}

int CVEXAPacketOp::GetValue(const char* name, long long& v) {
  return ReadTyped<64>([&](char* s, int n) { return GetValue(name, s, n); }, [&](const char* s) { v = std::atoll(s); });
}

int CVEXAPacketOp::GetValue(const char* name, double& v) {
  return ReadTyped<64>([&](char* s, int n) { return GetValue(name, s, n); }, [&](const char* s) { v = std::atof(s); });
}

int CVEXAPacketOp::GetValue(const char* name, char& v) {
  // Only the first character of the value is kept, so an empty value gives '\0'.
  return ReadTyped<512>([&](char* s, int n) { return GetValue(name, s, n); }, [&](const char* s) { v = s[0]; });
}

int CVEXAPacketOp::GetValueNum() {
  if (!m_pComm) return -1;
  size_t len = TextEnd();
  int n = 0;
  // Each memchr search resumes one past the last '&' found, so every separator in the text is
  // counted once.
  for (const char* p = m_pComm; (p = static_cast<const char*>(std::memchr(p, '&', len - (p - m_pComm)))); ++p) ++n;
  // One is subtracted from the separator count. Without a comm area the result is -1.
  return n - 1;
}

namespace {

// Reads part (1 = name, 2 = value) of field number fieldNo into buf, unescaped.
int IndexPart(const char* comm, int fieldNo, int part, char* buf, int len) {
  char field[kIndexFieldMax + 1];
  // API_ReadField yields the field's length, or a negative value that is passed straight back.
  int rc = API_ReadField(comm, fieldNo, field, kIndexFieldMax, '&');
  if (rc < 0) return rc;
  field[rc] = '\0';
  char piece[kIndexFieldMax + 1];
  rc = API_ReadField(field, part, piece, kIndexFieldMax, '=');
  if (rc < 0) return rc;
  piece[rc] = '\0';
  // A piece longer than len gives 100 before the null-buffer check, so a null buf with a small len
  // still reports 100 rather than -1.
  if (rc > len) return 100;
  if (!buf) return -1;
  vexa::DecodeValue(piece, static_cast<size_t>(rc), buf);
  return 0;
}

// Maps the caller's index to a field number: i + 2 when the text holds an "&_ENDIAN=" field, and i
// + 1 otherwise. With i = 0 that gives field 2 or field 1.
int IndexFieldNo(const char* comm, int i) { return std::strstr(comm, "&_ENDIAN=") ? i + 2 : i + 1; }

}  // namespace

int CVEXAPacketOp::GetValueByIndex(int i, char* buf, int len) {
  if (!m_pComm) return -2;
  return IndexPart(m_pComm, IndexFieldNo(m_pComm, i), 2, buf, len);
}

int CVEXAPacketOp::GetValueNameByIndex(int i, char* buf, int len) {
  if (!m_pComm) return -2;
  return IndexPart(m_pComm, IndexFieldNo(m_pComm, i), 1, buf, len);
}

int CVEXAPacketOp::GetValueAndNameByIndex(int i, char* name, int nameLen, char* value, int valueLen) {
  if (!m_pComm) return -2;
  int field = IndexFieldNo(m_pComm, i);
  int rc = IndexPart(m_pComm, field, 1, name, nameLen);
  // The value is read only when the name was read successfully.
  if (rc != 0) return rc;
  return IndexPart(m_pComm, field, 2, value, valueLen);
}

int CVEXAPacketOp::SetVal(const char* name, const unsigned char* bytes, long size) {
  // Result codes: 11 for a null argument, 12 for a name over 99 characters, 13 when writing the
  // marker fails, and 14 for a size too large or a failed encoding.
  if (!name || !bytes) return 11;
  if (std::strlen(name) > 99) return 12;
  // A non-positive size stores bytes as a plain C string.
  if (size <= 0) return SetValue(name, reinterpret_cast<const char*>(bytes));
  if (size > INT_MAX / 2) return 14;
  char b64name[sizeof "_BASE64_" + 100];  // names are at most 99 characters here
  std::snprintf(b64name, sizeof b64name, "_BASE64_%s", name);
  // The named field holds the marker "_BASE64_<name>", and a second field named by that marker
  // holds the Base64 text. GetVal follows the same two steps.
  if (SetValue(name, b64name) != 0) return 13;
  char* text = nullptr;
  int tlen = 0;
  if (!m_base64.Encode1(bytes, static_cast<int>(size), &text, &tlen)) return 14;
  return SetValue(b64name, text);
}

bool CVEXAPacketOp::GrowBlob(size_t n) {
  if (n == 0) n = 1;
  // The blob buffer only grows and is reused across calls, so bytes returned by an earlier GetVal
  // may be overwritten by the next one.
  if (n <= m_nBlobSize && m_pBlobBuffer) return true;
  void* p = std::realloc(m_pBlobBuffer, n);
  if (!p) return false;
  m_pBlobBuffer = static_cast<unsigned char*>(p);
  m_nBlobSize = n;
  return true;
}

int CVEXAPacketOp::GetVal(const char* name, unsigned char** bytes, long* size) {
  if (!name || !bytes || !size) return 11;
  *bytes = nullptr;
  *size = 0;
  if (std::strlen(name) > 100) return 12;
  if (!m_pComm) return 13;
  size_t commLen = TextEnd();
  const char* v;
  size_t vlen;
  // A missing field gives 13, with *bytes null and *size 0.
  if (vexa::FindField(name, m_pComm, commLen, &v, &vlen, nullptr, nullptr) != 0) return 13;
  if (!GrowBlob(vlen + 1)) return 14;
  vexa::DecodeValue(v, vlen, reinterpret_cast<char*>(m_pBlobBuffer));
  char b64name[sizeof "_BASE64_" + 100];  // names are at most 100 characters here
  size_t b64len = static_cast<size_t>(std::snprintf(b64name, sizeof b64name, "_BASE64_%s", name));
  const char* plain = reinterpret_cast<const char*>(m_pBlobBuffer);
  // A value that does not begin with the marker is plain text and is returned as is, with its size
  // counted up to the first terminator.
  if (std::strncmp(plain, b64name, b64len) != 0) {
    *bytes = m_pBlobBuffer;
    *size = static_cast<long>(std::strlen(plain));
    return 0;
  }
  if (vexa::FindField(b64name, m_pComm, commLen, &v, &vlen, nullptr, nullptr) != 0) return 15;
  // Allows ten spare bytes beyond the encoded length; decoded Base64 bytes are shorter than their
  // text.
  if (!GrowBlob(vlen + 10)) return 16;
  char* text = reinterpret_cast<char*>(m_pBlobBuffer);
  vexa::DecodeValue(v, vlen, text);
  int n = 0;
  if (!m_base64.Decode(text, static_cast<int>(std::strlen(text)), m_pBlobBuffer, &n)) return 17;
  // The decoded bytes are terminated so they can also be read as text; *size excludes the
  // terminator.
  m_pBlobBuffer[n] = '\0';
  *bytes = m_pBlobBuffer;
  *size = n;
  return 0;
}

int CVEXAPacketOp::GetErrorCode(int& n) {
  char s[32] = {0};
  // A missing _ERRNO returns 1 and leaves n unchanged.
  if (GetValue("_ERRNO", s, 31) != 0) return 1;
  n = std::atoi(s);
  return 0;
}

int CVEXAPacketOp::GetErrorMsg(char* buf, int len) { return GetValue("_ERRMSG", buf, len) == 0 ? 0 : 1; }

int CVEXAPacketOp::GetErr(int& code, char* msg, int len) {
  // Both results are ignored, so code and msg keep their previous contents when the error fields
  // are missing, and 0 is always returned.
  GetErrorCode(code);
  GetErrorMsg(msg, len);
  return 0;
}

int CVEXAPacketOp::GetVEXAPacket(void* buf, int bufLen, int& len) {
  size_t t = TextEnd();
  // The buffer must hold the header plus the whole text; the terminator is optional.
  if (!buf || bufLen < 0 || static_cast<size_t>(bufLen) < VEXA_PACKET_HEAD_SIZE + t) return 1;
  m_stVEXAPacketHeadCooked.PacketLength = static_cast<int32_t>(t);
  // The header is re-encoded on each call from the cooked fields with the current text length. The
  // stored parity is copied, not computed.
  PacketHeadCooked2Raw(&m_stVEXAPacketHeadRaw, &m_stVEXAPacketHeadCooked);
  char* out = static_cast<char*>(buf);
  std::memcpy(out, &m_stVEXAPacketHeadRaw, VEXA_PACKET_HEAD_SIZE);
  std::memcpy(out + VEXA_PACKET_HEAD_SIZE, m_pComm, t);
  // The terminator is a courtesy to callers that print the packet: only when it fits.
  if (static_cast<size_t>(bufLen) > VEXA_PACKET_HEAD_SIZE + t) out[VEXA_PACKET_HEAD_SIZE + t] = '\0';
  len = static_cast<int>(VEXA_PACKET_HEAD_SIZE + t);
  return 0;
}

int CVEXAPacketOp::GetVEXAPacketLen() { return static_cast<int>(VEXA_PACKET_HEAD_SIZE + TextEnd()); }

int CVEXAPacketOp::FetchVEXAPacket(void* buf, int& len, int index) {
  // Splits the text into pieces of the size chosen by m_nSizeMode, with the count rounded up. With
  // a piece size of 4000 and 9000 bytes of text, there are pieces of 4000, 4000 and 1000 bytes at
  // indexes 0 to 2. Empty text has no pieces, so every index returns 1.
  size_t body = static_cast<size_t>(vexa::head::PieceBodySize(m_nSizeMode));
  size_t t = TextEnd();
  size_t count = (t + body - 1) / body;
  len = 0;
  if (!buf || index < 0 || static_cast<size_t>(index) >= count) return 1;
  VEXAPacketHeadCooked h = m_stVEXAPacketHeadCooked;
  h.PacketIndex = static_cast<int16_t>(index);
  size_t start = body * static_cast<size_t>(index);
  size_t n;
  if (static_cast<size_t>(index) == count - 1) {
    n = t - start;
    h.EOP = m_stVEXAPacketHeadCooked.EOP;
  } else {
    n = body;
    // Middle pieces carry EOP 0, or 2 on every m_nGroupCount-th piece; with a group count of 4,
    // index 3 gets 2. Only the last piece carries the packet's own EOP.
    h.EOP = static_cast<int8_t>((index + 1) % m_nGroupCount == 0 ? 2 : 0);
  }
  h.PacketLength = static_cast<int32_t>(n);
  // The raw header member is overwritten with the piece's header, while the cooked header keeps
  // the whole packet's values.
  PacketHeadCooked2Raw(&m_stVEXAPacketHeadRaw, &h);
  char* out = static_cast<char*>(buf);
  std::memcpy(out, &m_stVEXAPacketHeadRaw, VEXA_PACKET_HEAD_SIZE);
  std::memcpy(out + VEXA_PACKET_HEAD_SIZE, m_pComm + start, n);
  len = static_cast<int>(VEXA_PACKET_HEAD_SIZE + n);
  return 0;
}

int CVEXAPacketOp::PutVEXAPacket(const void* packet, int len) {
  // Anything shorter than a header is not a packet; the body is exactly what follows it.
  if (!packet || len < VEXA_PACKET_HEAD_SIZE) return 1;
  // The body length comes from len, not from the header's PacketLength, and the buffer keeps the
  // margin beyond it.
  size_t need = static_cast<size_t>(len) + kGrowMargin;
  if (!m_pComm || static_cast<size_t>(len) + kGrowMargin > static_cast<size_t>(m_nCommSize)) {
    if (!Resize(need)) return 1;
  }
  const char* in = static_cast<const char*>(packet);
  // The cooked header is cleared before decoding so that nothing of the previous packet survives
  // in it.
  std::memset(&m_stVEXAPacketHeadCooked, 0, sizeof m_stVEXAPacketHeadCooked);
  std::memcpy(&m_stVEXAPacketHeadRaw, in, VEXA_PACKET_HEAD_SIZE);
  PacketHeadRaw2Cooked(&m_stVEXAPacketHeadCooked, &m_stVEXAPacketHeadRaw);
  size_t body = static_cast<size_t>(len) - VEXA_PACKET_HEAD_SIZE;
  std::memcpy(m_pComm, in + VEXA_PACKET_HEAD_SIZE, body);
  m_pComm[body] = '\0';
  // The new text may be shorter than the old one: appends must start from its real end.
  m_nWriteOffset = 0;
  TextEnd();
  return 0;
}

// Only odd EOP values end a transfer. The 3 set by EndWrite does; the 2 from
// InitVEXAPacketHeadCooked and the 0 or 2 of middle pieces do not.
bool CVEXAPacketOp::EndOfTran() { return (m_stVEXAPacketHeadCooked.EOP & 1) != 0; }

void CVEXAPacketOp::GetNetAddapterAddress(char* out) {
  // out must hold the address text and its terminator.
  if (out) std::strcpy(out, kAdapterAddress);
}

void CVEXAPacketOp::InitVEXAPacketHeadCooked() {
  std::memset(&m_stVEXAPacketHeadCooked, 0, sizeof m_stVEXAPacketHeadCooked);
  m_stVEXAPacketHeadCooked.Version = 1;
  // Version 1 selects the layout that keeps the length in the 5-digit slot.
  m_stVEXAPacketHeadCooked.EOP = 2;
  GetNetAddapterAddress(m_stVEXAPacketHeadCooked.AdapterAddress);
}

namespace {

using vexa::head::kSystemParams;

// dest must hold width + 1 bytes, and the text is cut at width.
void CopyText(char* dest, const char* text, size_t width) {
  size_t n = strnlen(text, width);
  std::memcpy(dest, text, n);
  dest[n] = '\0';
}

}  // namespace

int CVEXAPacketOp::SetSystemParam(int id, const char* text) {
  if (!text) return 1;
  VEXAPacketHeadCooked& c = m_stVEXAPacketHeadCooked;
  int rc = 0;
  switch (id) {
    // Numeric values go through atoi, so non-numeric text sets 0; text values are cut to their
    // header widths.
    case VEXA_PARAM_ORIGINAL_NODE: c.OriginalNode = static_cast<int16_t>(std::atoi(text)); break;
    case VEXA_PARAM_ADAPTER_ADDRESS: CopyText(c.AdapterAddress, text, 12); break;
    case VEXA_PARAM_CONNECTION_ID: c.ConnectionID = std::atoi(text); break;
    case VEXA_PARAM_SERIAL: CopyText(c.VEXASerial, text, 26); break;
    case VEXA_PARAM_USERNAME: CopyText(c.Username, text, 8); break;
    case VEXA_PARAM_PACKAGE_TYPE: c.PackageType = static_cast<int8_t>(std::atoi(text)); break;
    case VEXA_PARAM_SERVICE_NAME: CopyText(c.ServiceName, text, 8); break;
    case VEXA_PARAM_RESERVED: CopyText(c.Reserved, text, 10); break;
    case VEXA_PARAM_DEST_NODE: c.DestNode = static_cast<int16_t>(std::atoi(text)); break;
    case VEXA_PARAM_VERSION: c.Version = static_cast<int8_t>(std::atoi(text)); break;
    case VEXA_PARAM_PACKAGE_TYPE_EXTEND: c.PackageTypeExtend = static_cast<int8_t>(std::atoi(text)); break;
    case VEXA_PARAM_PASSWORD: CopyText(c.Password, text, 12); break;
    case VEXA_PARAM_SEND_NODE: c.SendNode = static_cast<int16_t>(std::atoi(text)); break;
    case VEXA_PARAM_RETURN_CODE: c.ReturnCode = std::atoi(text); break;
    case VEXA_PARAM_SIZE_MODE: {
      int m = std::atoi(text);
      // Any mode other than the three known ones falls back to 0.
      m_nSizeMode = (m == VEXA_SIZE_MODE_4K || m == VEXA_SIZE_MODE_8K || m == VEXA_SIZE_MODE_32K) ? m : 0;
      break;
    }
    default: rc = 2;
  }
  // The raw header is rebuilt after every call, unknown ids included, so GetSystemParam reads the
  // new value from it.
  PacketHeadCooked2Raw(&m_stVEXAPacketHeadRaw, &m_stVEXAPacketHeadCooked);
  return rc;
}

int CVEXAPacketOp::GetSystemParam(int id, char* buf, int size) {
  if (!buf || size <= 0) return 1;
  char tmp[40];
  int rc = 0;
  // Ids 0 through VEXA_PARAM_RETURN_CODE index kSystemParams directly, so their order must match
  // that table.
  if (id >= 0 && id <= VEXA_PARAM_RETURN_CODE) {
    const char* raw = reinterpret_cast<const char*>(&m_stVEXAPacketHeadRaw);
    CopyText(tmp, raw + kSystemParams[id].offset, static_cast<size_t>(kSystemParams[id].width));
    API_alltrim(tmp);
  } else if (id == VEXA_PARAM_SIZE_MODE) {
    std::snprintf(tmp, sizeof tmp, "%d", m_nSizeMode);
  } else {
    std::strcpy(tmp, "invalid");
    rc = 2;
  }
  // The result is cut to size - 1 characters and always terminated.
  size_t n = strnlen(tmp, static_cast<size_t>(size - 1));
  std::memcpy(buf, tmp, n);
  buf[n] = '\0';
  return rc;
}
