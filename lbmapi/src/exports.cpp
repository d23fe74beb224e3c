// The flat VEXA_ interface: each function forwards to the CLBMAPI handle. A null handle gets
// -1 (a null pointer from VEXA_Malloc) instead of a crash.
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "lbmapi.h"

namespace {

// Turns the opaque handle back into the object. It does no check of its own; the null test is made
// by the callers.
inline CLBMAPI* H(LBMHANDLE h) { return static_cast<CLBMAPI*>(h); }

}  // namespace

// Returns -1 for a null handle, otherwise the forwarded method's own return code. The do/while(0)
// wrapper lets it stand as one statement, and both paths return, so a function body needs nothing
// after it.
#define FWD(h, call)     \
  do {                   \
    if (!(h)) return -1; \
    return H(h)->call;   \
  } while (0)

extern "C" {

// Allocation uses nothrow new, so running out of memory yields a null handle instead of an
// exception.
LBMHANDLE VEXA_Init(void* pLBMCA) {
  std::unique_ptr<CLBMAPI> api(new (std::nothrow) CLBMAPI(pLBMCA));
  // With a context but no memory for the copy of its request there is no usable handle.
  if (api && api->InitVEXA() != 0 && pLBMCA) return nullptr;
  return api.release();  // the handle owns the object until VEXA_Exit
}

// Always returns 0. *handle receives null when the allocation failed, and the result of InitVEXA
// does not change what is returned.
int VEXA_Initialize(LBMHANDLE* handle, void* pLBMCA) {
  std::unique_ptr<CLBMAPI> api(new (std::nothrow) CLBMAPI(pLBMCA));
  if (api) api->InitVEXA();
  // Without an out handle nobody could ever release the object: it goes at once.
  if (handle) *handle = api.release();
  return 0;
}

// Same as VEXA_ExitEx with no response buffer and length 0.
int VEXA_Exit(LBMHANDLE h) { return VEXA_ExitEx(h, nullptr, 0); }

// A null handle gives 1 here, not the -1 returned by the other entry points.
int VEXA_ExitEx(LBMHANDLE h, char* response, int length) {
  if (!h) return 1;
  CLBMAPI* api = H(h);
  api->ExitVEXA(response, length);
  int hold = 0, len = 4;
  // Reads the keep-handle option into an int with length 4. When it is non-zero the object
  // survives and the handle stays usable for later calls; otherwise the object is deleted and the
  // handle must not be used again.
  api->GetOption(VEXA_OPT_KEEP_HANDLE, &hold, len);
  if (!hold) delete api;
  return 0;
}

// Deletes the object (deleting a null handle does nothing) and then throws, so it never returns
// and the handle is dead afterwards.
void VEXA_Abort(LBMHANDLE h, int errorNo, int level, const char* message) {
  delete H(h);
  throw CLBMException(errorNo, level, message);
}

int VEXA_Warning(LBMHANDLE h, int type, const char* name, int value, const char* format, ...) {
  if (!h) return -1;
  // Zeroing first leaves every text field terminated and unset fields at zero. The name and the
  // formatted description are cut to their buffers by snprintf.
  WarningItem w;
  std::memset(&w, 0, sizeof w);
  w.nType = type;
  if (name) std::snprintf(w.szName, sizeof w.szName, "%s", name);
  w.nValue = value;
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(w.szDescription, sizeof w.szDescription, format, ap);
    va_end(ap);
  }
  // The struct is passed to System with its real size, whereas VEXA_System passes a size of 0.
  return H(h)->System(VEXA_SYS_WARNING, &w, sizeof w);
}

int VEXA_PrintStatus(LBMHANDLE h, const char* format, ...) {
  if (!h) return -1;
  // Formatted text longer than 8191 characters is cut. A null format sends an empty line.
  char line[8192] = "";
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
  }
  return H(h)->PrintStatus(line);
}

// Stops the whole process with SIGSTOP so that a debugger can attach; it continues only when it
// receives SIGCONT.
int VEXA_DebugBreak(LBMHANDLE h) {
  kill(getpid(), SIGSTOP);
  return 0;
}

int VEXA_BeginWrite(LBMHANDLE h) { FWD(h, BeginWrite()); }
int VEXA_SetValue(LBMHANDLE h, const char* name, const char* value) { FWD(h, SetValue(name, value)); }
// Passes -1 as the count, where VEXA_GetValueN passes the caller's limit.
int VEXA_GetValue(LBMHANDLE h, const char* name, char* value) { FWD(h, GetValue(name, value, -1)); }
int VEXA_GetValueN(LBMHANDLE h, const char* name, char* value, int count) { FWD(h, GetValue(name, value, count)); }
int VEXA_SetVal(LBMHANDLE h, const char* name, const unsigned char* bytes, long size) {
  FWD(h, SetVal(name, bytes, size));
}
int VEXA_GetVal(LBMHANDLE h, const char* name, unsigned char** bytes, long* size) { FWD(h, GetVal(name, bytes, size)); }
// The output pointer is checked here because the method takes a reference. The same pattern recurs
// in the length and row/column count getters below.
int VEXA_GetErrCode(LBMHANDLE h, int* code) {
  if (!h || !code) return -1;
  return H(h)->GetErrorCode(*code);
}
int VEXA_GetErrMsg(LBMHANDLE h, char* buffer, int size) { FWD(h, GetErrorMsg(buffer, size)); }
int VEXA_GetCommArea(LBMHANDLE h, char** comm) { FWD(h, GetCommArea(comm)); }
int VEXA_GetCommLen(LBMHANDLE h, int* length) {
  if (!h || !length) return -1;
  return H(h)->GetCommLen(*length);
}
int VEXA_SetCommArea(LBMHANDLE h, const char* text) { FWD(h, SetCommArea(text)); }
int VEXA_SetStatus(LBMHANDLE h, char status) { FWD(h, SetStatus(status)); }
int VEXA_SetOptions(LBMHANDLE h, int index, const void* value, int length) {
  FWD(h, SetOption(index, const_cast<void*>(value), length));  // only read
}
// A null length hands GetOption a local zero instead, so the method is never given a reference
// through a null pointer.
int VEXA_GetOptions(LBMHANDLE h, int index, void* value, int* length) {
  if (!h) return -1;
  int dummy = 0;
  return H(h)->GetOption(index, value, length ? *length : dummy);
}
// The buffer size is always passed as 0.
int VEXA_System(LBMHANDLE h, int type, void* buffer) { FWD(h, System(type, buffer, 0)); }
int VEXA_GetSystemParam(LBMHANDLE h, int param, char* buffer, int size) { FWD(h, GetSystemParam(param, buffer, size)); }

int VEXA_RsCreate(LBMHANDLE h, const char* name, int columns, const char* list) {
  FWD(h, RsCreate(name, columns, list));
}
int VEXA_RsNewTable(LBMHANDLE h, const char* name, int columns, const char* list) {
  FWD(h, RsNewTable(name, columns, list));
}
int VEXA_RsAddRow(LBMHANDLE h) { FWD(h, RsAddRow()); }
int VEXA_RsSetCol(LBMHANDLE h, int column, const char* text) { FWD(h, RsSetCol(column, text)); }
int VEXA_RsSetColByName(LBMHANDLE h, const char* name, const char* text) { FWD(h, RsSetCol(name, text)); }
int VEXA_RsSetVal(LBMHANDLE h, int column, const unsigned char* bytes, long size) {
  FWD(h, RsSetVal(column, bytes, size));
}
int VEXA_RsSetValByName(LBMHANDLE h, const char* name, const unsigned char* bytes, long size) {
  FWD(h, RsSetVal(name, bytes, size));
}
int VEXA_RsSaveRow(LBMHANDLE h) { FWD(h, RsSaveRow()); }
int VEXA_RsOpen(LBMHANDLE h) { FWD(h, RsOpen()); }
int VEXA_RsMore(LBMHANDLE h) { FWD(h, RsMore()); }
int VEXA_RsFetchRow(LBMHANDLE h) { FWD(h, RsFetchRow()); }
int VEXA_RsClose(LBMHANDLE h) { FWD(h, RsClose()); }
// With a count of 0 the whole cell is copied, so the buffer must hold all of it. The N variants
// cut to count characters and add a terminator, so they need count + 1 bytes.
int VEXA_RsGetCol(LBMHANDLE h, int column, char* buffer) { FWD(h, RsGetCol(column, buffer, 0)); }
int VEXA_RsGetColN(LBMHANDLE h, int column, char* buffer, int count) { FWD(h, RsGetCol(column, buffer, count)); }
int VEXA_RsGetColByName(LBMHANDLE h, const char* name, char* buffer) { FWD(h, RsGetCol(name, buffer, 0)); }
int VEXA_RsGetColByNameN(LBMHANDLE h, const char* name, char* buffer, int count) {
  FWD(h, RsGetCol(name, buffer, count));
}
int VEXA_RsGetVal(LBMHANDLE h, int column, unsigned char** bytes, long* size) { FWD(h, RsGetVal(column, bytes, size)); }
int VEXA_RsGetValByName(LBMHANDLE h, const char* name, unsigned char** bytes, long* size) {
  FWD(h, RsGetVal(name, bytes, size));
}
int VEXA_RsGetRowNum(LBMHANDLE h, int* rows) {
  if (!h || !rows) return -1;
  return H(h)->RsGetRowNum(*rows);
}
int VEXA_RsGetColNum(LBMHANDLE h, int* columns) {
  if (!h || !columns) return -1;
  return H(h)->RsGetColNum(*columns);
}
int VEXA_RsGetTableRowNum(LBMHANDLE h, int set, int* rows) {
  if (!h || !rows) return -1;
  return H(h)->RsGetTableRowNum(set, *rows);
}
int VEXA_RsGetTableColNum(LBMHANDLE h, int set, int* columns) {
  if (!h || !columns) return -1;
  return H(h)->RsGetTableColNum(set, *columns);
}
int VEXA_RsGetColName(LBMHANDLE h, int column, char* buffer, int size) { FWD(h, RsGetColName(column, buffer, size)); }
int VEXA_RsGetColNames(LBMHANDLE h, char* buffer, int size) { FWD(h, RsGetColNames(buffer, size)); }
int VEXA_RsGetCursorName(LBMHANDLE h, char* buffer, int size) { FWD(h, RsGetCursorName(buffer, size)); }

int VEXA_Call(LBMHANDLE h, const char* target, int flag) { FWD(h, Call(target, flag)); }
int VEXA_CallProgram(LBMHANDLE h, const char* program) { FWD(h, CallProgram(program)); }
// Both pointers are dereferenced before the call, so each must be non-null; otherwise -1 comes
// back.
int VEXA_CallProgramByCA(LBMHANDLE h, const char* program, char** commArea, int* commLen) {
  if (!h || !commArea || !commLen) return -1;
  return H(h)->CallProgram(program, *commArea, *commLen);
}
int VEXA_CallProgramExt(LBMHANDLE h, const char* program) { FWD(h, CallProgramExt(program)); }
int VEXA_CallProgramSys(LBMHANDLE h, const char* program, const char* sysId) { FWD(h, CallProgramSys(program, sysId)); }
int VEXA_CallProgramSysExt(LBMHANDLE h, const char* program, const char* sysId) {
  FWD(h, CallProgramSysExt(program, sysId));
}
// There is no return value to carry an error, so a null handle throws CLBMException with number 1
// and level 0.
void VEXA_CallProgramXCTL(LBMHANDLE h, const char* program) {
  if (!h) throw CLBMException(1, 0, "");
  H(h)->CallProgramXCTL(program);
}
int VEXA_Publish(LBMHANDLE h, tagVEXACallCtrl* control, const char* topic, const char* data, int length) {
  FWD(h, Publish(control, topic, data, length));
}
int VEXA_Begin(LBMHANDLE h) { FWD(h, VEXABegin()); }
int VEXA_Commit(LBMHANDLE h) { FWD(h, VEXACommit()); }
int VEXA_RollBack(LBMHANDLE h) { FWD(h, VEXARollBack()); }
int VEXA_XASelect(LBMHANDLE h, const char* name, void** handle) { FWD(h, XASelect(name, handle)); }
int VEXA_GetXAHandle(LBMHANDLE h, const char* name, void** handle) { FWD(h, GetXAHandle(name, handle)); }
// The same call as VEXA_XASelect, given an empty name.
int VEXA_GetDBProcess(LBMHANDLE h, void** handle) { FWD(h, XASelect("", handle)); }
int VEXA_GetCurrentXAName(LBMHANDLE h, char* buffer, int size) { FWD(h, GetCurrentXAName(buffer, size)); }
int VEXA_Sleep(LBMHANDLE h, int seconds) { FWD(h, VEXASleep(seconds)); }
// A null handle returns nullptr. The bool is passed on to the method as 0 or 1.
void* VEXA_Malloc(LBMHANDLE h, int bytes, bool shared) { return h ? H(h)->VEXAMalloc(bytes, shared ? 1 : 0) : nullptr; }
int VEXA_Free(LBMHANDLE h, void* pointer) { FWD(h, VEXAFree(pointer)); }

int VEXA_GetCwa(LBMHANDLE h, char** address, int* size) { FWD(h, GetCwa(address, size)); }
int VEXA_LoadFromCwa(LBMHANDLE h, int position, void* destination, int length) {
  FWD(h, LoadFromCwa(position, destination, length));
}
int VEXA_SaveToCwa(LBMHANDLE h, int position, const void* source, int length) {
  FWD(h, SaveToCwa(position, source, length));
}
// The two trailing arguments are fixed at 0; VEXA_UnLockCwa likewise passes 0 for its last one.
int VEXA_LockCwa(LBMHANDLE h, int position, int length) { FWD(h, VEXALockCwa(position, length, 0, 0)); }
int VEXA_UnLockCwa(LBMHANDLE h, int position, int length) { FWD(h, VEXAUnLockCwa(position, length, 0)); }

}  // extern "C"
