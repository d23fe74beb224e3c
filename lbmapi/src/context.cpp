// CLBMAPI: request loading, response building, plain and binary fields, options, host queries,
// logging, timing and the end of an invocation.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec_internal.h"
#include "growth.h"
#include "internal.h"
#include "packet_layout.h"

namespace lbm {

// Each '%', '&' or '=', and '@' when g_nEncodeAtSymbol is set, counts two extra bytes, so "a=b&c"
// gives 5 + 4 = 9. SetFieldBounded relies on this count to decide whether an encoded field fits.
size_t EscapedValueLength(const char* s, size_t n) {
  size_t extra = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    if (c == '%' || c == '&' || c == '=' || (c == '@' && g_nEncodeAtSymbol)) extra += 2;
  }
  return n + extra;
}

int GetFieldN(const char* name, char* out, int max, const char* comm, size_t commLen) {
  // The output is emptied first, so a missing area or field (code 1) leaves an empty string. A
  // found field returns CopyValueCut's code.
  out[0] = '\0';
  if (!comm) return 1;
  const char* v = nullptr;
  size_t len = 0;
  if (vexa::FindField(name, comm, commLen, &v, &len, nullptr, nullptr) != 0) return 1;
  return vexa::CopyValueCut(v, len, out, static_cast<size_t>(max));
}

// Returns 1 when the buffer is unterminated within cap or the field does not fit, and 2 for a null
// value, or an empty one unless g_nNullInputValuePass is set. An empty name replaces the whole
// buffer with the raw value.
int SetFieldBounded(char* buf, size_t cap, const char* name, const char* value, bool removeFirst) {
  if (!buf || cap == 0) return 1;
  size_t len = strnlen(buf, cap);
  if (len >= cap) return 1;
  if (!name || !*name) {
    if (!value) return 2;
    size_t vlen = std::strlen(value);
    if (vlen >= cap) return 1;
    std::memmove(buf, value, vlen + 1);
    return 0;
  }
  // Removal happens before the value check, so a null value with removeFirst deletes the existing
  // field and still returns 2.
  if (removeFirst) vexa::DeleteField(name, buf, &len);
  if (!value || (!*value && !g_nNullInputValuePass)) return 2;
  size_t nlen = std::strlen(name), vlen = std::strlen(value);
  // The space needed is existing text, '&' if any, escaped name, '=', escaped value and NUL. For
  // "_RC"="12" into an empty buffer this is 0+0+3+1+2+1 = 7, which fits a capacity of 8.
  size_t need = len + (len ? 1 : 0) + EscapedValueLength(name, nlen) + 1 + EscapedValueLength(value, vlen) + 1;
  if (need > cap) return 1;
  char* p = buf + len;
  if (len) *p++ = '&';
  p = vexa::EncodeValue(name, nlen, p);
  *p++ = '=';
  vexa::EncodeValue(value, vlen, p);
  return 0;
}

}  // namespace lbm

using namespace lbm;

namespace {

// Parameters readable by GetSystemParam: 0..12 except the package type (5).
bool ReadableHeadParam(int param) { return param >= 0 && param <= 12 && param != 5; }

}  // namespace

// Only the host context is stored; nothing is read from the host until InitVEXA. Timeout starts at
// -3 and log level at 10000, with "2.3" as both CA version and region tag.
CLBMAPI::CLBMAPI(void* pLBMCA)
    : m_nHoldHandle(0),
      m_nCallTimeout(-3),
      m_nEndianType(0),
      m_szCAVersion("2.3"),
      m_tv1{},
      m_tv2{},
      m_nReturnFlag(VEXA_RETURN_BLOCKS),
      m_dTimeTake(0),
      m_pastColumn(nullptr),
      m_nColumns(0),
      m_nOffset(0),
      m_nReadOffset(0),
      m_pBlobBuffer(nullptr),
      m_nBlobSize(0),
      dfheiptr(nullptr),
      m_pLBMCA(static_cast<LBMCA*>(pLBMCA)),
      m_pCommArea(nullptr),
      m_pComm(nullptr),
      m_nCommSize(0),
      m_pCwa(nullptr),
      m_nCWASize(0),
      m_szRow(),
      m_szPrgName(),
      m_szSysId(),
      m_szSysId0(),
      m_szTableLst(),
      m_szCommPad(),
      m_szVEXARegionTag("2.3"),
      m_chTranStatus(0),
      m_nRsRowNum(0),
      m_nLastRsRowNum(0),
      m_nRsColNum(0),
      m_nRsRow(0),
      m_nLongNum(0),
      m_szColNames(),
      m_szResultName(),
      m_nResultSet(0),
      m_nRsStartRow(0),
      m_nRsEndRow(0),
      m_nLogLevel(10000) {}

CLBMAPI::~CLBMAPI() {
  // The reader index, column info, blob buffer and working area are released. m_pCwa and
  // m_pCommArea come from the host and are left alone.
  DropReaderIndex(this);
  DeleteColumnInfo();
  std::free(m_pBlobBuffer);
  std::free(m_pComm);
}

// The comparison is of text: "2.1" counts as old and "2.3" does not.
bool CLBMAPI::OldVersion() const { return std::strcmp(m_szCAVersion, "2.2") < 0; }

// Adopts the constructor's context, asks the host for the CWA address, CWA size and system id, and
// copies the request into a zeroed working buffer. It then resets the result-set counters and
// offsets and reads _CA and _ENDIAN. Returns 1 without a context or when allocation fails.
int CLBMAPI::InitVEXA() {
  dfheiptr = m_pLBMCA;
  if (!dfheiptr) return 1;
  m_pCommArea = dfheiptr->pInData;
  if (dfheiptr->System) {
    int size = sizeof(char*);
    dfheiptr->System(dfheiptr->pHandle, VEXA_SYS_CWA_ADDRESS, &m_pCwa, size);
    size = sizeof(int);
    dfheiptr->System(dfheiptr->pHandle, VEXA_SYS_CWA_SIZE, &m_nCWASize, size);
    int sysId = 0;
    size = sizeof(int);
    dfheiptr->System(dfheiptr->pHandle, VEXA_SYS_SYSID, &sysId, size);
    std::snprintf(m_szSysId0, sizeof m_szSysId0, "%d", sysId);
  }
  // A negative size or a missing address leaves a size of 0, so Load and Save reject any nonzero
  // length.
  if (m_nCWASize < 0 || !m_pCwa) m_nCWASize = 0;
  int inLen = m_pCommArea && dfheiptr->nInLen > 0 ? dfheiptr->nInLen : 0;
  // A request shorter than kInitialComm-1 bytes gets kInitialComm bytes, and a longer one gets
  // exactly one more byte than its length, for the terminator.
  int cap = inLen < kInitialComm - 1 ? kInitialComm : inLen + 1;
  std::free(m_pComm);
  // Zeroed, so that packet-head reads of a short request see no stale bytes.
  m_pComm = static_cast<char*>(std::calloc(static_cast<size_t>(cap), 1));
  if (!m_pComm) {
    m_nCommSize = 0;
    return 1;
  }
  m_nCommSize = cap;
  if (inLen) std::memcpy(m_pComm, m_pCommArea, static_cast<size_t>(inLen));
  m_pComm[inLen] = '\0';
  m_nRsRowNum = m_nLastRsRowNum = m_nRsColNum = m_nRsRow = m_nLongNum = 0;
  m_nOffset = m_nReadOffset = 0;
  m_szCommPad[0] = '\0';

  // Up to 9 characters before the next '&' become the version, and a _CA field at the text's end
  // keeps the previous version. With "_CA=2.2&..." '@' escaping is on in values and off in
  // columns. With no _CA at all both are off.
  const char* ca = std::strstr(m_pComm, "_CA=");
  if (ca) {
    ca += 4;
    const char* amp = std::strchr(ca, '&');
    if (amp) {
      size_t n = static_cast<size_t>(amp - ca);
      if (n > 9) n = 9;
      std::memcpy(m_szCAVersion, ca, n);
      m_szCAVersion[n] = '\0';
    }
    g_nEncodeAtSymbol = (m_szCAVersion[0] && std::strcmp(m_szCAVersion, "2.2") < 0) ? 0 : 1;
    g_nEncodeAtSymbolCol = (!m_szCAVersion[0] || std::strcmp(m_szCAVersion, "2.3") >= 0) ? 1 : 0;
  } else {
    g_nEncodeAtSymbol = 0;
    g_nEncodeAtSymbolCol = 0;
  }
  char endian[100] = "";
  // A request without _ENDIAN gives endian type 0.
  m_nEndianType = GetFieldN("_ENDIAN", endian, 99, m_pComm, std::strlen(m_pComm)) == 0 ? std::atoi(endian) : 0;
  return 0;
}

int CLBMAPI::BeginWrite() {
  // Returns 0 even when there is no buffer to write into.
  if (!m_pComm) return 0;
  // The whole buffer is wiped, so nothing of the request survives. The row counters restart from
  // m_nLastRsRowNum, and the header fields are appended without removal because the buffer is
  // empty.
  std::memset(m_pComm, 0, static_cast<size_t>(m_nCommSize));
  m_nRsRowNum = m_nRsRow = m_nLastRsRowNum;
  m_nRsColNum = m_nResultSet = m_nRsStartRow = m_nRsEndRow = 0;
  m_szColNames[0] = '\0';
  m_szTableLst[0] = '\0';
  char endian[8];
  std::snprintf(endian, sizeof endian, "%d", static_cast<int>(GetCurrentEndianType()));
  SetValue_("_CA", m_szVEXARegionTag);
  SetValue_("_SYSID", m_szSysId0);
  SetValue_("_ENDIAN", endian);
  m_nOffset = 0;
  return 0;
}

// Grows the working buffer for a write of `extra` escaped bytes onto a text of textLen bytes,
// keeping the headroom for the exit trailer. 0, or 1 when the buffer cannot grow.
int CLBMAPI::GrowFor(size_t textLen, size_t extra) {
  size_t cap = static_cast<size_t>(m_nCommSize);
  // The target covers text, added bytes, terminator and kHeadroom. Receiving cap unchanged means
  // the buffer already suffices.
  size_t target = vexa::GrowCapacity(cap, textLen + extra + 1 + kHeadroom, kHeadroom);
  if (target == cap) return 0;
  if (target > static_cast<size_t>(INT_MAX)) return 1;
  return ReallocCommArea(static_cast<int>(target));
}

// Returns 1 when there is no buffer or it cannot grow, 2 when the value is null or empty and not
// passed, and 0 otherwise.
int CLBMAPI::AppendField(const char* name, const char* value, bool removeFirst) {
  if (!m_pComm) return 1;
  if (!name || !*name) {
    // The whole text is replaced: neither the write nor the read position means anything now.
    m_nOffset = 0;
    m_nReadOffset = 0;
    size_t vlen = value ? std::strlen(value) : 0;
    if (GrowFor(0, vlen) != 0) return 1;
    return API_SetValue(name, value, m_pComm, m_nCommSize, 1);
  }
  size_t len = std::strlen(m_pComm);
  m_nOffset = static_cast<int>(len);
  size_t nlen = std::strlen(name), vlen = value ? std::strlen(value) : 0;
  // Escaping can triple a name or value: make room for the escaped field itself.
  if (GrowFor(len, 3 * (nlen + vlen) + 2) != 0) return 1;
  // Growth is sized on the length before removal, so removing a field can only leave spare room.
  if (removeFirst) vexa::DeleteField(name, m_pComm, &len);
  // The old field is already gone, so a null value erases it and the write offset moves to the
  // shortened end.
  if (!value || (!*value && !g_nNullInputValuePass)) {
    m_nOffset = static_cast<int>(len);
    return 2;
  }
  char* p = m_pComm + len;
  if (len) *p++ = '&';
  p = vexa::EncodeValue(name, nlen, p);
  *p++ = '=';
  p = vexa::EncodeValue(value, vlen, p);
  // The write offset is where the text now ends: a removal may have shortened it.
  m_nOffset = static_cast<int>(p - m_pComm);
  return 0;
}

// The plain forms remove an earlier field of the same name. The underscored forms just append,
// except when replacing the whole text, which is what BeginWrite uses for the header.
int CLBMAPI::SetValue(const char* name, const char* value) { return SetValue0(name, value); }
int CLBMAPI::SetValue0(const char* name, const char* value) { return AppendField(name, value, true); }
int CLBMAPI::SetValue_(const char* name, const char* value) { return SetValue0_(name, value); }
int CLBMAPI::SetValue0_(const char* name, const char* value) {
  if (!name || !*name) return AppendField(name, value, true);
  return AppendField(name, value, false);
}

// Fields go to m_szCommPad, which ExitVEXA adds to the trailer only when a result set has rows.
int CLBMAPI::SetValueOOB(const char* name, const char* value) {
  return SetFieldBounded(m_szCommPad, sizeof m_szCommPad, name, value, true);
}

int CLBMAPI::SetValueX(const char* name, const char* value, char* buffer, int size) {
  return size > 0 ? SetFieldBounded(buffer, static_cast<size_t>(size), name, value, true) : 1;
}

int CLBMAPI::SetValueX(const char* name, int value, char* buffer, int size) {
  char text[16];
  // Decimal text, so -7 becomes "-7".
  std::snprintf(text, sizeof text, "%d", value);
  return SetValueX(name, text, buffer, size);
}

int CLBMAPI::SetValueX(const char* name, float value, char* buffer, int size) {
  return SetValueX(name, static_cast<double>(value), buffer, size);
}

int CLBMAPI::SetValueX(const char* name, double value, char* buffer, int size) {
  char text[400];
  // "%f" gives six decimals: 1.5 becomes "1.500000".
  std::snprintf(text, sizeof text, "%f", value);
  return SetValueX(name, text, buffer, size);
}

int CLBMAPI::SetValueX_(const char* name, const char* value, char* buffer, int size) {
  return size > 0 ? SetFieldBounded(buffer, static_cast<size_t>(size), name, value, false) : 1;
}

int CLBMAPI::GetValue(const char* name, char* value, int count) {
  // Any count other than -1 reads through API_GetValue. With -1 the value is trimmed, a value
  // containing an apostrophe is refused with 10, and the caller's buffer must hold 4096 bytes.
  if (count != -1) return API_GetValue(name, value, count, m_pComm, 0);
  char local[4096] = "";
  int rc = API_GetValueN(name, local, 4095, m_pComm);
  API_alltrim(local);
  if (std::strchr(local, '\'')) return 10;
  if (!value) return 1;
  // The caller's buffer holds 4096 bytes; the trimmed value is at most 4095 characters.
  std::memcpy(value, local, strnlen(local, 4095) + 1);
  return rc;
}

int CLBMAPI::GetValue0(const char* name, char* value, int length) {
  return API_GetValueN(name, value, length, m_pComm);
}

// A size of zero or less stores the bytes as text. Otherwise field name holds the marker
// "_BASE64_name" ("BASE64_name" for old versions), and a second field of that name holds the
// Base64 text: name "img" gives img=_BASE64_img and _BASE64_img=<Base64>. Errors are 11 to 14.
int CLBMAPI::SetVal(const char* name, const unsigned char* bytes, long size) {
  if (!name || !bytes) return 11;
  if (std::strlen(name) > 99) return 12;
  if (size <= 0) return SetValue(name, reinterpret_cast<const char*>(bytes));
  std::string b64name = (OldVersion() ? "BASE64_" : "_BASE64_") + std::string(name);
  if (SetValue(name, b64name.c_str()) != 0) return 13;
  // Base64 of more than this would not fit an int length.
  if (size > 1500000000L) return 14;
  CBase64 coder;
  char* text = nullptr;
  int textLen = 0;
  if (!coder.Encode1(bytes, static_cast<int>(size), &text, &textLen)) return 14;
  return SetValue(b64name.c_str(), text);
}

namespace {

// The buffer only grows, and cap follows its size. On failure the old buffer stays valid.
bool GrowBlob(unsigned char*& buf, size_t& cap, size_t need) {
  if (need <= cap) return true;
  void* p = std::realloc(buf, need);
  if (!p) return false;
  buf = static_cast<unsigned char*>(p);
  cap = need;
  return true;
}

}  // namespace

// The returned pointer is the object's own blob buffer, valid until the next GetVal or
// destruction. A value without the marker is returned as text with its strlen as size; otherwise
// the marked field is Base64-decoded. Errors are 11 to 17.
int CLBMAPI::GetVal(const char* name, unsigned char** bytes, long* size) {
  if (bytes) *bytes = nullptr;
  if (size) *size = 0;
  if (!name || !bytes || !size) return 11;
  if (std::strlen(name) > 100) return 12;
  char* v = nullptr;
  int vlen = 0;
  if (!m_pComm || API_FindValueByName(name, &v, &vlen, m_pComm) != 0) return 13;
  if (!GrowBlob(m_pBlobBuffer, m_nBlobSize, static_cast<size_t>(vlen) + 1)) return 14;
  char* text = reinterpret_cast<char*>(m_pBlobBuffer);
  vexa::DecodeValue(v, static_cast<size_t>(vlen), text);
  std::string b64name = (OldVersion() ? "BASE64_" : "_BASE64_") + std::string(name);
  // Only the prefix is compared, so a plain value that starts with the marker is taken as binary.
  if (std::strncmp(text, b64name.c_str(), b64name.size()) != 0) {
    *bytes = m_pBlobBuffer;
    *size = static_cast<long>(std::strlen(text));
    return 0;
  }
  if (API_FindValueByName(b64name.c_str(), &v, &vlen, m_pComm) != 0) return 15;
  if (!GrowBlob(m_pBlobBuffer, m_nBlobSize, static_cast<size_t>(vlen) + 1)) return 16;
  text = reinterpret_cast<char*>(m_pBlobBuffer);
  vexa::DecodeValue(v, static_cast<size_t>(vlen), text);
  CBase64 coder;
  int written = 0;
  if (!coder.Decode(text, static_cast<int>(std::strlen(text)), m_pBlobBuffer, &written)) return 17;
  *bytes = m_pBlobBuffer;
  *size = written;
  return 0;
}

int CLBMAPI::GetErrorCode(int& code) {
  char text[13] = "";
  // Codes 0 and 100 both count as found. Up to 12 characters are read, and atoi gives 0 for
  // non-numeric text.
  int rc = API_GetValueN("_ERRNO", text, 12, m_pComm);
  if (rc != 0 && rc != 100) return 1;
  code = std::atoi(text);
  return 0;
}

int CLBMAPI::GetErrorMsg(char* buffer, int size) {
  if (!buffer || size < 1) return 1;
  buffer[0] = '\0';
  // A one-byte buffer only probes: 100 when _ERRMSG exists, 1 otherwise.
  if (size == 1) return API_FindValueByName("_ERRMSG", nullptr, nullptr, m_pComm) == 0 ? 100 : 1;
  int rc = API_GetValueN("_ERRMSG", buffer, size - 1, m_pComm);
  return rc == 0 || rc == 100 ? rc : 1;
}

int CLBMAPI::GetCommArea(char** comm) {
  if (comm) *comm = m_pComm;
  return 0;
}

int CLBMAPI::GetCommLen(int& length) {
  length = m_pComm ? static_cast<int>(std::strlen(m_pComm)) : 0;
  return 0;
}

int CLBMAPI::SetCommArea(const char* text) {
  // An empty name takes AppendField's whole-text path, which resets both offsets.
  m_nOffset = 0;
  return SetValue("", text);
}

// The text is added raw, with no '&' and no escaping, so the caller supplies the separators.
// Returns -1 when there is no buffer or it cannot grow.
int CLBMAPI::MergeCA(const char* text) {
  if (!text) return 1;
  if (!m_pComm) return -1;
  size_t len = std::strlen(m_pComm), add = std::strlen(text);
  if (GrowFor(len, add) != 0) return -1;
  std::memcpy(m_pComm + len, text, add + 1);
  return 0;
}

// A non-positive size or a failed realloc is logged, returns 1 and leaves the buffer as it was.
// Shrinking cuts the text at the new last byte. The write offset is then clamped to the end, and a
// read offset beyond the end restarts at 0.
int CLBMAPI::ReallocCommArea(int size) {
  void* p = size > 0 ? std::realloc(m_pComm, static_cast<size_t>(size)) : nullptr;
  if (!p) {
    char line[96];
    std::snprintf(line, sizeof line, "CLBMAPI::ReallocCommArea(%d) return %p", size, p);
    PrintStatus(line);
    return 1;
  }
  m_pComm = static_cast<char*>(p);
  m_pComm[size - 1] = '\0';
  m_nCommSize = size;
  if (m_nOffset > size - 1) m_nOffset = size - 1;
  if (m_nReadOffset > size - 1) m_nReadOffset = 0;
  return 0;
}

int CLBMAPI::SetStatus(char status) {
  m_chTranStatus = status;
  return 0;
}

int CLBMAPI::SetRegionTag(char c1, char c2) {
  // Only the first two characters change; the rest of the tag stays.
  m_szVEXARegionTag[0] = c1;
  m_szVEXARegionTag[1] = c2;
  return 0;
}

int CLBMAPI::SetOption(int index, void* value, int length) {
  // The first sizeof(int) bytes of value are read whatever length says. Unknown indexes are
  // ignored and still return 0.
  if (!value) return 1;
  int v;
  std::memcpy(&v, value, sizeof v);
  switch (index) {
    case VEXA_OPT_RETURN_MODE: m_nReturnFlag = v; break;
    case VEXA_OPT_CALL_TIMEOUT: m_nCallTimeout = v; break;
    case VEXA_OPT_KEEP_HANDLE: m_nHoldHandle = v; break;
    case VEXA_OPT_LOG_LEVEL: m_nLogLevel = v; break;
    default: break;
  }
  return 0;
}

int CLBMAPI::GetOption(int index, void* value, int& length) {
  if (!value) return 1;
  int v;
  switch (index) {
    case VEXA_OPT_RETURN_MODE: v = m_nReturnFlag; break;
    case VEXA_OPT_CALL_TIMEOUT: v = m_nCallTimeout; break;
    case VEXA_OPT_KEEP_HANDLE: v = m_nHoldHandle; break;
    // For the log level only the value is written; length is set to 4 for the other three options,
    // and unknown indexes write nothing.
    case VEXA_OPT_LOG_LEVEL: std::memcpy(value, &m_nLogLevel, sizeof m_nLogLevel); return 0;
    default: return 0;
  }
  std::memcpy(value, &v, sizeof v);
  length = 4;
  return 0;
}

int CLBMAPI::System(int type, void* buffer, int size) {
  // Returns 1 for a null buffer and -1 when there is no host System callback.
  if (!buffer) return 1;
  LBMCA* ca = dfheiptr ? dfheiptr : m_pLBMCA;
  if (!ca || !ca->System) return -1;
  return ca->System(ca->pHandle, type, buffer, size);
}

int CLBMAPI::GetSystemParam(int param, char* buffer, int size) {
  if (!buffer) return 1;
  // Parameters 0 to 12 are readable except 5. Any other parameter writes "invalid" and returns 2.
  if (!ReadableHeadParam(param)) {
    if (size > 0) std::strncpy(buffer, "invalid", static_cast<size_t>(size));
    return 2;
  }
  const vexa::head::Field& f = vexa::head::kSystemParams[param];
  char field[32] = "";
  if (m_pComm && f.offset + f.width < m_nCommSize) {
    // The head is read as it stands; a short request ends at its terminator.
    size_t n = strnlen(m_pComm + f.offset, static_cast<size_t>(f.width));
    // The field is taken only when no terminator comes before its offset. With offset 20 and a
    // text ending at byte 15, strnlen gives 15 and the field stays empty.
    if (strnlen(m_pComm, static_cast<size_t>(f.offset)) == static_cast<size_t>(f.offset)) {
      std::memcpy(field, m_pComm + f.offset, n);
      field[n] = '\0';
    }
  }
  API_alltrim(field);
  if (size > 0) std::strncpy(buffer, field, static_cast<size_t>(size));
  return 0;
}

int CLBMAPI::SaveBlk() {
  LBMCA* ca = dfheiptr ? dfheiptr : m_pLBMCA;
  if (!m_pComm || !ca || !ca->WriteInternalQueue) return 1;
  // The current text is queued with the final flag false, while ExitVEXA queues with true.
  return ca->WriteInternalQueue(ca->pHandle, m_pComm, static_cast<int>(std::strlen(m_pComm)), false) ? 0 : 1;
}

int CLBMAPI::PrintStatus(const char* text) {
  LBMCA* ca = dfheiptr ? dfheiptr : m_pLBMCA;
  if (!ca || !ca->VEXALog) return -1;
  // A null text logs the working area at m_nLogLevel.
  const char* line = text ? text : (m_pComm ? m_pComm : "");
  return ca->VEXALog(ca->pHandle, 0, m_nLogLevel, const_cast<char*>(line));
}

int CLBMAPI::BeginStat() {
  gettimeofday(&m_tv1, nullptr);
  return 0;
}

int CLBMAPI::EndStat() {
  gettimeofday(&m_tv2, nullptr);
  // Seconds and microseconds are combined: 10.800000 to 12.100000 gives 2000000 - 700000 = 1300000
  // µs. m_dTimeTake accumulates over every BeginStat and EndStat pair.
  float micros = static_cast<float>((m_tv2.tv_sec - m_tv1.tv_sec) * 1000000 + (m_tv2.tv_usec - m_tv1.tv_usec));
  m_dTimeTake += micros / 1000000.0f;
  return 0;
}

int CLBMAPI::ExitVEXA(char* response, int length) {
  if (!m_pComm) return 2;
  LBMCA* ca = dfheiptr ? dfheiptr : m_pLBMCA;
  // A given response is queued as it stands, unless the return mode is VEXA_RETURN_NONE, which
  // returns 0 without sending anything.
  if (response) {
    if (m_nReturnFlag == VEXA_RETURN_NONE) return 0;
    if (!ca || !ca->WriteInternalQueue) return 1;
    return ca->WriteInternalQueue(ca->pHandle, response, length, true) ? 0 : 1;
  }
  char trailer[3271] = "";
  // Closing the set writes its end field, after which the write offset is the text's end.
  bool endKnown = false;
  // When a set has rows it is closed, and _RC, _CC, _TL and the pad fields go into the trailer; a
  // transaction status adds "_=" with that character.
  if (m_nRsRowNum) {
    RsEnd();
    endKnown = true;
    char num[16];
    std::snprintf(num, sizeof num, "%d", m_nRsRowNum);
    SetFieldBounded(trailer, sizeof trailer, "_RC", num, true);
    std::snprintf(num, sizeof num, "%d", m_nRsColNum);
    SetFieldBounded(trailer, sizeof trailer, "_CC", num, true);
    if (m_szTableLst[0]) SetFieldBounded(trailer, sizeof trailer, "_TL", m_szTableLst, true);
    if (m_szCommPad[0]) {
      size_t t = std::strlen(trailer);
      std::snprintf(trailer + t, sizeof trailer - t, "&%s", m_szCommPad);
    }
  }
  if (m_chTranStatus) {
    size_t t = std::strlen(trailer);
    std::snprintf(trailer + t, sizeof trailer - t, "&_=%c", m_chTranStatus);
  }
  // The trailer is appended only where it fits; grow the buffer when the text has used the headroom.
  size_t len = endKnown ? static_cast<size_t>(m_nOffset) : std::strlen(m_pComm), tlen = std::strlen(trailer);
  // With 100 bytes of text and a 20-byte trailer, 122 bytes are needed. Growth failure returns 3.
  if (len + 1 + tlen + 1 > static_cast<size_t>(m_nCommSize) && GrowFor(len, tlen + 1) != 0) return 3;
  m_pComm[len] = '&';
  std::memcpy(m_pComm + len + 1, trailer, tlen + 1);
  // The length sent to the host excludes the terminator. The return mode VEXA_RETURN_NONE returns
  // 0 after the trailer is written without sending it.
  m_nOffset = static_cast<int>(len + 1 + tlen);
  if (m_nReturnFlag == VEXA_RETURN_NONE) return 0;
  if (!ca || !ca->WriteInternalQueue) return 1;
  return ca->WriteInternalQueue(ca->pHandle, m_pComm, m_nOffset, true) ? 0 : 1;
}
