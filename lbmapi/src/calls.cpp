// CLBMAPI: calls of other programs, transfer of control, publishing, transactions, XA selection,
// sleeping, host memory and the common work area.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal.h"

using namespace lbm;

namespace {

// Prefers the context that InitVEXA set and falls back to the one given to the constructor, so
// calls made before InitVEXA still reach the host.
LBMCA* Ctx(LBMCA* init, LBMCA* given) { return init ? init : given; }

}  // namespace

// Only when a result set has rows does this record the row and column counts as _RC and _CC in the
// working area, so the callee receives them; 12 rows and 3 columns give _RC=12 and _CC=3. The
// target is then copied into m_szPrgName, cut to that array's size, and a null target leaves an
// empty name. m_szSysId is cleared.
void CLBMAPI::PrepareCall(const char* target) {
  if (m_nRsRowNum) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", m_nRsRowNum);
    SetValue("_RC", num);
    std::snprintf(num, sizeof num, "%d", m_nRsColNum);
    SetValue("_CC", num);
  }
  std::snprintf(m_szPrgName, sizeof m_szPrgName, "%s", target ? target : "");
  m_szSysId[0] = '\0';
}

// One LoadLBM_Sync. The host hands back the callee's response in a buffer that realloc/free
// accept; it is made terminated within the length the host reports, so later reads stay inside.
int CLBMAPI::CallWith(const char* program, char*& commArea, int& commLen, const char* node, int flag) {
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  // With no host context, no sync loader or no program name, this returns 1 and leaves commArea
  // and commLen untouched.
  if (!ca || !ca->LoadLBM_Sync || !program) return 1;
  bool ok = ca->LoadLBM_Sync(ca->pHandle, const_cast<char*>(program), commArea, commLen, const_cast<char*>(node), flag,
                             m_nCallTimeout);
  // When strnlen finds no NUL within commLen bytes, the buffer grows by one byte to hold it: 10
  // unterminated bytes become 11, with commArea[10] set to NUL. If realloc fails, the last
  // reported byte is overwritten instead. When a NUL already lies inside, the reported length is
  // kept.
  if (commArea) {
    if (commLen < 0) commLen = 0;
    size_t t = strnlen(commArea, static_cast<size_t>(commLen));
    if (t == static_cast<size_t>(commLen)) {
      void* p = std::realloc(commArea, t + 1);
      if (p) {
        commArea = static_cast<char*>(p);
        commArea[t] = '\0';
        commLen = static_cast<int>(t + 1);
      } else if (commLen > 0) {
        commArea[commLen - 1] = '\0';
      }
    }
  } else {
    // Without a buffer there is no response, and the length is reset so that no caller keeps a
    // stale one.
    commLen = 0;
  }
  // The host's boolean becomes 0 or 1 only after the buffer has been made terminated, so the
  // buffer is adjusted even when the call fails.
  return ok ? 0 : 1;
}

namespace {

// After a call on the working area: its text is the callee's; the write and read offsets
// start over, and a missing buffer is replaced by an empty one.
void Rebase(char*& comm, int& size, int& offset, int& readOffset) {
  // calloc yields an empty, terminated text. If it fails, size stays 0 and later writes see no
  // buffer.
  if (!comm) {
    comm = static_cast<char*>(std::calloc(kInitialComm, 1));
    size = comm ? kInitialComm : 0;
  }
  offset = 0;
  readOffset = 0;
}

}  // namespace

// The call sends the working area to node "0" with flag 0. PrepareCall runs first, so _RC and _CC
// go out with the request and the name passed is the possibly cut m_szPrgName.
int CLBMAPI::CallProgram(const char* program) {
  if (!program) return 1;
  PrepareCall(program);
  int rc = CallWith(m_szPrgName, m_pComm, m_nCommSize, "0", 0);
  Rebase(m_pComm, m_nCommSize, m_nOffset, m_nReadOffset);
  return rc;
}

// The caller's buffer is the one exchanged, and it may be replaced by realloc inside CallWith, so
// it must come from malloc, calloc or realloc. The working area's offsets are not touched.
int CLBMAPI::CallProgram(const char* program, char*& commArea, int& commLen) {
  if (!program) return 1;
  PrepareCall(program);
  return CallWith(m_szPrgName, commArea, commLen, "0", 0);
}

// This differs from CallProgram only in passing flag 1 and the uncut program name instead of
// m_szPrgName.
int CLBMAPI::CallProgramExt(const char* program) {
  if (!program) return 1;
  PrepareCall(program);
  int rc = CallWith(program, m_pComm, m_nCommSize, "0", 1);
  Rebase(m_pComm, m_nCommSize, m_nOffset, m_nReadOffset);
  return rc;
}

// PrepareCall is skipped, so no _RC or _CC is added and m_szPrgName is unchanged. The system id is
// used as the node, and null becomes an empty string.
int CLBMAPI::CallProgramSys(const char* program, const char* sysId) {
  if (!program) return 1;
  int rc = CallWith(program, m_pComm, m_nCommSize, sysId ? sysId : "", 0);
  Rebase(m_pComm, m_nCommSize, m_nOffset, m_nReadOffset);
  return rc;
}

int CLBMAPI::CallProgramSysExt(const char* program, const char* sysId) {
  if (!program) return 1;
  int rc = CallWith(program, m_pComm, m_nCommSize, sysId ? sysId : "", 1);
  Rebase(m_pComm, m_nCommSize, m_nOffset, m_nReadOffset);
  return rc;
}

// "NODE::PROG" is split on ':' into field 1 as the node (at most 8 characters) and field 3 as the
// program (at most 32). Field 2 is the empty text between the colons, so "A1::PAY" gives node "A1"
// and program "PAY". Any other target goes to node "this". Returns -1 for a null target or an
// empty program, and CallWith's 0 or 1 otherwise.
int CLBMAPI::Call(const char* target, int flag) {
  if (!target) return -1;
  PrepareCall(target);
  char node[9] = "", program[33] = "";
  if (std::strstr(target, "::")) {
    int n = API_ReadField(target, 1, node, 8, ':');
    // The count that API_ReadField returns is used as the terminator index, and a negative count
    // gives an empty field.
    node[n > 0 ? n : 0] = '\0';
    n = API_ReadField(target, 3, program, 32, ':');
    program[n > 0 ? n : 0] = '\0';
  } else {
    std::strcpy(node, "this");
    std::snprintf(program, sizeof program, "%s", target);
  }
  if (!program[0]) return -1;
  int rc = CallWith(program, m_pComm, m_nCommSize, node, flag);
  Rebase(m_pComm, m_nCommSize, m_nOffset, m_nReadOffset);
  return rc;
}

// On failure the return code is reported to the host through VEXA_SYS_XCTL_FAILED. On success
// ExitVEXA sends the working area. In both cases the object is then destroyed and CLBMException
// carrying rc is thrown, so control never returns normally and the caller must not touch the
// object afterwards.
void CLBMAPI::CallProgramXCTL(const char* program) {
  int rc = CallProgram(program);
  if (rc != 0) {
    int code = rc;
    System(VEXA_SYS_XCTL_FAILED, &code, sizeof code);
  } else {
    ExitVEXA(nullptr, 0);
  }
  delete this;
  throw CLBMException(rc, 0, "");
}

// The request is built in a fresh zeroed buffer, not in the working area, and passed to program
// "system". Its capacity lets every message byte escape to three: length 1000 gives 7096 bytes.
// Returns -1 for a null control, a negative length, a capacity above INT_MAX or a failed
// allocation. Otherwise it returns the first nonzero SetValueX code or the call's result.
int CLBMAPI::Publish(tagVEXACallCtrl* control, const char* topic, const char* data, int length) {
  if (!control || length < 0) return -1;
  size_t cap = static_cast<size_t>(length) * 3 + 4096;
  if (cap > static_cast<size_t>(INT_MAX)) return -1;
  char* buf = static_cast<char*>(std::calloc(cap, 1));
  if (!buf) return -1;
  int size = static_cast<int>(cap);
  char endian[8];
  std::snprintf(endian, sizeof endian, "%d", static_cast<int>(GetCurrentEndianType()));
  // The message is at most `length` bytes, even when the caller's data is not terminated.
  std::string message = data ? std::string(data, strnlen(data, static_cast<size_t>(length))) : std::string();
  int rc = 0;
  // Fields are written in order, and the chain stops at the first failure, whose code becomes rc,
  // and the call is then skipped. A null topic or null data yields code 2.
  if ((rc = SetValueX("_CA", m_szVEXARegionTag, buf, size)) == 0 &&
      (rc = SetValueX("_SYSID", m_szSysId0, buf, size)) == 0 && (rc = SetValueX("_ENDIAN", endian, buf, size)) == 0 &&
      (rc = SetValueX("function", "publish", buf, size)) == 0 &&
      (rc = SetValueX("expiry", control->nExpiry, buf, size)) == 0 &&
      (rc = SetValueX("flags", control->nFlags, buf, size)) == 0 &&
      (rc = SetValueX("priority", control->nPriority, buf, size)) == 0 &&
      (rc = SetValueX("topic", topic, buf, size)) == 0 && (rc = SetValueX("length", length, buf, size)) == 0 &&
      (rc = SetValueX("message", data ? message.c_str() : nullptr, buf, size)) == 0) {
    // CallWith may realloc buf and change size, so the free below releases the pointer as updated
    // through the reference.
    rc = CallProgram("system", buf, size);
  }
  std::free(buf);
  return rc;
}

// Returns 0 without contacting the host.
int CLBMAPI::VEXABegin() { return 0; }

int CLBMAPI::VEXACommit() {
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  // Returns -1 when there is no context or no Commit callback, and the host's result otherwise.
  return ca && ca->Commit ? ca->Commit(ca->pHandle) : -1;
}

int CLBMAPI::VEXARollBack() {
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  return ca && ca->RollBack ? ca->RollBack(ca->pHandle) : -1;
}

// The host is not contacted: a non-null code gives 0 and a null code gives 1.
int CLBMAPI::VEXAAbend(const char* code) { return code ? 0 : 1; }

namespace {

// XA names fill a 33-byte field: longer names are refused rather than cut to another name.
int XAQuery(CLBMAPI* self, int type, const char* name, void** handle) {
  // The handle is cleared first, so a refused name still leaves it null.
  if (handle) *handle = nullptr;
  // At most 32 characters plus the terminator fit szXAName.
  if (!name || std::strlen(name) > 32) return -1;
  XAItem item;
  std::memset(&item, 0, sizeof item);
  std::strcpy(item.szXAName, name);
  // The host fills item.pHandle, which is passed back even when rc is nonzero.
  int rc = self->System(type, &item, sizeof item);
  if (handle) *handle = item.pHandle;
  return rc;
}

}  // namespace

int CLBMAPI::XASelect(const char* name, void** handle) { return XAQuery(this, VEXA_SYS_XA_SELECT, name, handle); }

int CLBMAPI::GetXAHandle(const char* name, void** handle) { return XAQuery(this, VEXA_SYS_XA_HANDLE, name, handle); }

// The host's name is forced to end by index 32 and copied with at most size bytes. Returns 100
// when the name's length is size or more, so a name "DB1" with size 3 gives 100. Otherwise it
// returns the host's code.
int CLBMAPI::GetCurrentXAName(char* buffer, int size) {
  if (!buffer || size < 1) return 1;
  XAItem item;
  std::memset(&item, 0, sizeof item);
  int rc = System(VEXA_SYS_XA_CURRENT, &item, sizeof item);
  item.szXAName[32] = '\0';
  std::strncpy(buffer, item.szXAName, static_cast<size_t>(size));
  return std::strlen(item.szXAName) >= static_cast<size_t>(size) ? 100 : rc;
}

int CLBMAPI::VEXASleep(int seconds) {
  // A zero or negative interval returns at once.
  if (seconds <= 0) return 0;
  struct timespec ts = {seconds, 0};
  // An interrupted sleep starts over with the full interval, until one completes.
  while (nanosleep(&ts, nullptr) != 0 && errno == EINTR) ts = {seconds, 0};
  // A nanosleep error other than EINTR ends the loop, and 0 is still returned.
  return 0;
}

// The memory is allocated by the host, with any nonzero shared value passed as true. Returns null
// without a Malloc callback. VEXAFree returns memory through the same context.
void* CLBMAPI::VEXAMalloc(int bytes, int shared) {
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  return ca && ca->Malloc ? ca->Malloc(ca->pHandle, bytes, shared != 0) : nullptr;
}

int CLBMAPI::VEXAFree(void* pointer) {
  // Only a null pointer gives 1. Without a Free callback the call does nothing and still returns
  // 0.
  if (!pointer) return 1;
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  if (ca && ca->Free) ca->Free(ca->pHandle, pointer);
  return 0;
}

int CLBMAPI::GetCwa(char** address, int* size) {
  // These are the values InitVEXA obtained; before InitVEXA they are null and 0.
  if (address) *address = m_pCwa;
  if (size) *size = m_nCWASize;
  return 0;
}

int CLBMAPI::LoadFromCwa(int position, void* destination, int length) {
  if (!destination) return 1;
  // The end is summed as long long so that a large position plus length cannot overflow int. With
  // size 100, position 90 and length 20, the end 110 exceeds 100 and the result is 2. A zero
  // length at position 100 is accepted.
  if (position < 0 || length < 0 || static_cast<long long>(position) + length > m_nCWASize) return 2;
  if (length) std::memcpy(destination, m_pCwa + position, static_cast<size_t>(length));
  return 0;
}

int CLBMAPI::SaveToCwa(int position, const void* source, int length) {
  if (!source) return 1;
  // Same bounds as LoadFromCwa; the write goes directly into the host's area.
  if (position < 0 || length < 0 || static_cast<long long>(position) + length > m_nCWASize) return 2;
  if (length) std::memcpy(m_pCwa + position, source, static_cast<size_t>(length));
  return 0;
}

namespace {

// The region a lock names: length 0 means the text stored at the position. -1 when the
// position or length is negative, beyond the area, or above the host's 16-bit count.
int LockLength(const char* cwa, int cwaSize, int position, int length) {
  // Position may equal cwaSize. A length of 0 there resolves to an empty region.
  if (!cwa || position < 0 || length < 0 || position > cwaSize) return -1;
  // The text at the position ends at its NUL or at the end of the area: "ABC" followed by NUL
  // gives 3.
  if (length == 0) length = static_cast<int>(strnlen(cwa + position, static_cast<size_t>(cwaSize - position)));
  // The 32767 limit keeps the cast to short in the lock calls exact.
  if (length > 32767 || static_cast<long long>(position) + length > cwaSize) return -1;
  return length;
}

}  // namespace

int CLBMAPI::VEXALockCwa(int position, int length, int pointerFlag, int syncFlag) {
  // Returns -1 when the region is invalid or the host has no Lock callback; otherwise it returns
  // the host's result for the region and syncFlag.
  int len = LockLength(m_pCwa, m_nCWASize, position, length);
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  if (len < 0 || !ca || !ca->Lock) return -1;
  return ca->Lock(ca->pHandle, m_pCwa + position, static_cast<short>(len), syncFlag);
}

int CLBMAPI::VEXAUnLockCwa(int position, int length, int pointerFlag) {
  // With length 0 the region is measured again from the text now stored, so unlocking finds the
  // locked region only when that text is unchanged or the lock's explicit length is passed.
  int len = LockLength(m_pCwa, m_nCWASize, position, length);
  LBMCA* ca = Ctx(dfheiptr, m_pLBMCA);
  if (len < 0 || !ca || !ca->UnLock) return -1;
  return ca->UnLock(ca->pHandle, m_pCwa + position, static_cast<short>(len));
}
