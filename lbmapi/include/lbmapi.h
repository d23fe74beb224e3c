/*
 * lbmapi: runtime interface of VEXA business programs.
 *
 * A server that hosts business programs runs one program per request and hands it a context
 * record, LBMCA, holding the request comm area and a table of host operations. The program
 * passes that record to VEXA_Init (or VEXA_Initialize), which makes one CLBMAPI object, the
 * handle of every other VEXA_ call. The object keeps a private copy of the request, builds the
 * response in the same buffer, and at VEXA_Exit hands the response text to the host through
 * the host's WriteInternalQueue operation.
 *
 * Conventions: every function returns an int status, 0 for success; small positive codes name
 * the failing step (listed per function); 100 means a read was delivered but cut to the
 * caller's buffer. Exceptions are used in three places only: VEXA_Abort and
 * VEXA_CallProgramXCTL throw CLBMException to end a program, and CSem / CFileLock throw
 * CSemException / CFileLockException with the system's error text.
 *
 * Threads: one handle belongs to the one thread that runs its program. The escaping switches
 * g_nEncodeAtSymbol and g_nEncodeAtSymbolCol (Misc.h) are process-wide; VEXA_Init sets them from
 * the request's "_CA" version.
 *
 * Entry points (the reference host's convention, platform/host): a business program is a
 * shared object that links liblbmapi and exports each program as
 *
 *     extern "C" void NAME(LBMCA* pLBMCA);
 *
 * where NAME is the program name that callers (LoadLBM_Sync, VEXA_CallProgram) use. The macro
 * VEXA_PROGRAM(NAME) below declares one. The host catches CLBMException around the call.
 *
 * The flat VEXA_ interface and the records compile as C as well; the classes are C++ only. In
 * C the context record's reference parameters are pointers (the same calling convention).
 */
#ifndef VEXA_LBMAPI_H
#define VEXA_LBMAPI_H

#include <sys/time.h>
#include <sys/types.h>

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
#include <iosfwd>

#include "Base64.h"
#define VEXA_REF(type) type&
#define VEXA_NORETURN [[noreturn]]
#else
#include <assert.h>
#include <stdalign.h>
#include <stdbool.h>
#define VEXA_REF(type) type*
#define VEXA_NORETURN _Noreturn
#endif

#include "Misc.h"
#include "vexa_export.h"
#include "vexa_params.h"

typedef struct LBMCA LBMCA;
typedef struct XAItem XAItem;
typedef struct WarningItem WarningItem;
typedef struct tagVEXACallCtrl tagVEXACallCtrl;
typedef struct ColumnInfo ColumnInfo;
typedef struct VEXA_xa_switch_t VEXA_xa_switch_t;

/* Options of SetOption / GetOption (a 32-bit int each). */
enum VEXA_Option {
  VEXA_OPT_RETURN_MODE = 30,  /* one of VEXA_RETURN_ below */
  VEXA_OPT_CALL_TIMEOUT = 31, /* seconds */
  VEXA_OPT_KEEP_HANDLE = 32,  /* nonzero: the handle outlives VEXA_ExitEx */
  VEXA_OPT_LOG_LEVEL = 33
};

/* Values of VEXA_OPT_RETURN_MODE: how result-set rows are handed to the host. */
enum VEXA_ReturnMode {
  VEXA_RETURN_NONE = 0,     /* nothing is handed over: the caller takes the text */
  VEXA_RETURN_BLOCKS = 1,   /* the response at exit, in blocks once the text passes 27999 bytes */
  VEXA_RETURN_EVERY_ROW = 2 /* every saved row is a block */
};

/* ---- Host context ------------------------------------------------------------------------ */

/* The context record the host passes to a business program. The host owns it; it stays valid
 * for the whole invocation. Fields and operations stand in the host interface's order. For
 * every operation returning bool, true means success. pHandle is the first argument of every
 * operation. Operations marked "not called" exist for the host's own use. */
struct LBMCA {
  int32_t nVersion; /* not read */
  char szName[32];  /* not read */
  int32_t nFlag;    /* not read */
  union {
    char* pInData; /* the request comm area as received */
    char* pCommArea;
  };
  union {
    int32_t nInLen; /* its length in bytes */
    int32_t eibcalen;
  };
  char* pOutData;  /* not read */
  int32_t nOutLen; /* not read */
  void* pHandle;   /* the host's own handle */
  /* Queries and notifications; types 7, 10, 11, 12, 13, 14, 16, 18 (see XAItem, WarningItem). */
  int (*System)(void* handle, int type, void* buffer, VEXA_REF(int) size);
  bool (*InquireErrMsg)(void* handle, int code, char* text); /* not called */
  /* Runs another program on commArea (commLen bytes) and waits at most timeout; replaces
   * commArea and commLen with the callee's response in a buffer that realloc/free accept. */
  bool (*LoadLBM_Sync)(void* handle, char* program, VEXA_REF(char*) commArea, VEXA_REF(int) commLen, char* node,
                       int flag, int timeout);
  /* Takes response text: last is false for an intermediate block, true for the final response. */
  bool (*WriteInternalQueue)(void* handle, char* data, int length, bool last);
  bool (*InquireNextSession)(void* handle, int code); /* not called */
  int (*VEXALog)(void* handle, int code, int level, char* text);
  bool (*SqlSync)(void* handle, char** statements, char* text); /* not called */
  int (*Commit)(void* handle);
  int (*RollBack)(void* handle);
  int (*Abend)(void* handle); /* not called */
  void* (*Malloc)(void* handle, int bytes, bool shared);
  void (*Free)(void* handle, void* pointer);
  /* Locks / unlocks a region of the common work area; flag is the sync flag. */
  int (*Lock)(void* handle, char* address, int length, int flag);
  int (*UnLock)(void* handle, char* address, int length);
};

struct VEXA_xa_switch_t; /* the XA switch of a resource manager (opaque here) */

/* Exchanged with System types 7, 13 and 18. */
struct XAItem {
  char szXAName[33];
  char szSwitchLoadFile[129];
  char szXAEntry[33];
  char szXAOpen[513];
  char szXAClose[129];
  char szXASerial[21];
  char szXAOption[512];
  void* hDLL;
  VEXA_xa_switch_t* pXASwitch;
  void* pHandle;
};

/* Exchanged with System type 16. */
struct WarningItem {
  int nType;
  char szName[32];
  int nValue;
  char szDescription[256];
};

/* System operation types used by the library. */
enum {
  VEXA_SYS_XA_SELECT = 7,    /* XAItem with szXAName: select it, fill pHandle */
  VEXA_SYS_CWA_ADDRESS = 10, /* char**: the common work area's address */
  VEXA_SYS_CWA_SIZE = 11,    /* int*: its size in bytes */
  VEXA_SYS_SYSID = 12,       /* int*: this server's system id */
  VEXA_SYS_XA_CURRENT = 13,  /* XAItem, zeroed: fill szXAName with the current resource */
  VEXA_SYS_XCTL_FAILED = 14, /* int*, size 4: failure code of a transfer of control */
  VEXA_SYS_WARNING = 16,     /* WarningItem: record a warning */
  VEXA_SYS_XA_HANDLE = 18    /* XAItem with szXAName: fill pHandle */
};

typedef void (*VEXA_Callback_t)(void* data);
typedef VEXA_Callback_t VEXA_Notify_t;

/* Publish control record. */
struct tagVEXACallCtrl {
  int nFlags; /* sent as "flags" */
  char szId[27];
  char szMsgId[25];
  int nExpiry;   /* sent as "expiry" */
  int nPriority; /* sent as "priority" */
  int64_t tTimeStamp;
  VEXA_Notify_t lpfnCallback;
};

/* One column of the current result set. */
struct ColumnInfo {
  int nIndex;      /* position, from 0 */
  char szName[33]; /* name, blanks trimmed */
  int nType;
  char* pValue; /* value buffer, owned by the CLBMAPI object */
  int nSize;    /* capacity of pValue */
  int nPrecision;
  int nScale;
  int nLength; /* length of the value last set by RsSetCol */
};

typedef void* LBMHANDLE;

/* Declares a business-program entry point for the reference host. */
#ifdef __cplusplus
#define VEXA_PROGRAM(name) extern "C" __attribute__((visibility("default"))) void name(LBMCA* pLBMCA)
#else
#define VEXA_PROGRAM(name) __attribute__((visibility("default"))) void name(LBMCA* pLBMCA)
#endif

#ifdef __cplusplus

/* ---- Exceptions -------------------------------------------------------------------------- */

/* Thrown by VEXA_Abort and CallProgramXCTL to end a business program; the host catches it. */
class VEXA_API CLBMException {
 public:
  CLBMException(int errorNo, int errorLevel, const char* message);
  virtual ~CLBMException();
  int ErrorNo() const;
  int ErrorLevel() const;
  const char* ErrorMsg() const;

  int m_iErrorNo;
  int m_iErrorLevel;
  char m_strErrorMsg[256]; /* at most 255 characters */
};

/* Root of the system-resource exceptions. Error number and line 32767 mean "none". */
class VEXA_API CBaseException {
 public:
  CBaseException(const char* message, const char* file, int line);
  CBaseException(int errorNo, const char* message, const char* file, int line);
  virtual ~CBaseException();
  int ErrorNo() const;

  int m_iErrorNo;
  char m_strErrorMsg[1024];
  char m_strFile[512];
  int m_iLine;
};

/* Writes "<no>:" (when set), the message, and " [file:line]" (when both are set). */
VEXA_API std::ostream& operator<<(std::ostream& os, const CBaseException& e);

#define VEXA_DECLARE_EXCEPTION(Name)                       \
  class VEXA_API Name : public CBaseException {            \
   public:                                                 \
    Name(const char* message, const char* file, int line); \
    ~Name() override;                                      \
  };
VEXA_DECLARE_EXCEPTION(CPreforkSvrException)
VEXA_DECLARE_EXCEPTION(CNBTcpSvrException)
VEXA_DECLARE_EXCEPTION(CThreadException)
VEXA_DECLARE_EXCEPTION(CSocketException)
VEXA_DECLARE_EXCEPTION(CShmException)
VEXA_DECLARE_EXCEPTION(CSemException)
VEXA_DECLARE_EXCEPTION(CHtmlException)
VEXA_DECLARE_EXCEPTION(CFileLockException)
VEXA_DECLARE_EXCEPTION(CFileException)
VEXA_DECLARE_EXCEPTION(CMemException)
#undef VEXA_DECLARE_EXCEPTION

/* ---- System V semaphore set --------------------------------------------------------------- */

/* Stands for a set that outlives the object (RemoveSem removes it). Not guarded: one object
 * belongs to one thread. Failed system calls throw CSemException with strerror's text. */
class VEXA_API CSem {
 public:
  /* Gets the set of key, or creates it with nsems semaphores and mode; IfCreate() tells which. */
  CSem(key_t key, int nsems, int mode);
  virtual ~CSem();
  void GetSem(int mode);
  void InitSem(unsigned short value);
  void SetAll(int count, ...); /* count must equal the set's size ("argument error.") */
  void SetValue(int num, int value);
  int GetValue(int num);
  void GetAll(unsigned short* values);
  void RemoveSem();
  /* One semop of op on num. waitSeconds 0: one attempt with IPC_NOWAIT; otherwise blocks.
   * false when it would block or was interrupted. */
  bool Lock(int num, int op = -1, int waitSeconds = -1);
  void Unlock(int num);
  bool LockAll(int waitSeconds = -1);
  void UnlockAll();
  /* -1 on first..end-1 at once, polling each second up to seconds (negative: block).
   * false for a bad range or when the time is up. */
  bool LockArea(int first, int end, int seconds);
  void UnlockArea(int first, int end);
  bool SemOp(int count, ...);         /* count triples (num, op, flags) */
  bool SemOpWithUndo(int count, ...); /* count pairs (num, op), flags from SetSemFlag */
  void SetSemFlag(int flags);
  int GetSemFlag();
  bool IfCreate();
  int Id();
  key_t Key();

  int m_iSems;
  bool m_bCreate;
  int m_nSemFlag;
  int m_iSemId;
  key_t m_tKey;
};

/* ---- fcntl record locks ------------------------------------------------------------------- */

/* Owns the descriptor of one file; closing it releases the process's locks on the file. */
class VEXA_API CFileLock {
 public:
  /* Opens path with flags (created files get 0600); throws CFileLockException on failure. */
  CFileLock(const char* path, int flags);
  virtual ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;
  /* false when interrupted by a signal or, for F_SETLK, when the region is held elsewhere. */
  bool Fcntl(int cmd, int type, off_t start, off_t len, int whence);
  /* -1 when the region could be locked with type, else a holder's process id. */
  pid_t GetLockOwner(int type, off_t start, off_t len, int whence);
  bool ReadLock(off_t start, off_t len, int whence);   /* no wait */
  bool WriteLock(off_t start, off_t len, int whence);  /* no wait */
  bool ReadLockW(off_t start, off_t len, int whence);  /* waits */
  bool WriteLockW(off_t start, off_t len, int whence); /* waits */
  bool Unlock(off_t start, off_t len, int whence);
  pid_t GetReadLockOwner(off_t start, off_t len, int whence);
  pid_t GetWriteLockOwner(off_t start, off_t len, int whence);
  ssize_t Read(void* buffer, size_t count);
  ssize_t Write(const void* buffer, size_t count);
  int Handle();

  int m_iFd;
};

/* ---- The business-program context ---------------------------------------------------------- */

/* One object per invocation. Buffers it returns (GetCommArea, GetVal, RsGetVal) stay owned by it:
 * the comm area until the next call that grows or replaces it, the byte buffer until the next
 * GetVal / RsGetVal, all until destruction. */
class VEXA_API CLBMAPI {
 public:
  explicit CLBMAPI(void* pLBMCA);
  ~CLBMAPI();
  CLBMAPI(const CLBMAPI&) = delete;
  CLBMAPI& operator=(const CLBMAPI&) = delete;

  /* Request and response. */
  int InitVEXA();                                    /* 0; 1 no memory */
  int BeginWrite();                                  /* 0 */
  int SetValue(const char* name, const char* value); /* 0; 1 no memory; 2 null/refused value */
  int SetValue0(const char* name, const char* value);
  int SetValue_(const char* name, const char* value); /* appends, keeps an earlier field */
  int SetValue0_(const char* name, const char* value);
  int SetValueOOB(const char* name, const char* value); /* 0; 1 the 1024-byte pad is full */
  /* In a caller's buffer of size bytes: 0; 1 no room; 2 null value. */
  int SetValueX(const char* name, const char* value, char* buffer, int size);
  int SetValueX(const char* name, int value, char* buffer, int size);
  int SetValueX(const char* name, float value, char* buffer, int size); /* written as "%f" */
  int SetValueX(const char* name, double value, char* buffer, int size);
  int SetValueX_(const char* name, const char* value, char* buffer, int size);
  /* count -1: trimmed, at most 4095 characters into a 4096-byte buffer, 10 for a value with
   * a single quote. Otherwise at most count characters (buffer count + 1): 0; 1 absent;
   * 100 cut. */
  int GetValue(const char* name, char* value, int count = -1);
  int GetValue0(const char* name, char* value, int length);
  /* 0; 11 null argument; 12 name over 99; 13/14 the Base64 field could not be written. */
  int SetVal(const char* name, const unsigned char* bytes, long size);
  /* 0; 11 null argument; 12 name over 100; 13 absent; 14/16 no memory; 15 Base64 field absent;
   * 17 bad Base64. */
  int GetVal(const char* name, unsigned char** bytes, long* size);
  int GetErrorCode(int& code);             /* 0; 1 "_ERRNO" absent */
  int GetErrorMsg(char* buffer, int size); /* 0; 1 "_ERRMSG" absent; 100 cut */
  int GetCommArea(char** comm);
  int GetCommLen(int& length);
  int SetCommArea(const char* text);
  int MergeCA(const char* text); /* 0; 1 null text; -1 no memory */
  int ReallocCommArea(int size); /* 0; 1 failure (status line written) */
  int SetStatus(char status);
  int SetRegionTag(char c1, char c2);
  /* Options 30 return flag, 31 call timeout, 32 hold handle, 33 log level. 1 null value. */
  int SetOption(int index, void* value, int length);
  int GetOption(int index, void* value, int& length);
  int System(int type, void* buffer, int size);          /* 1 null buffer; else the host's result */
  int GetSystemParam(int param, char* buffer, int size); /* 0; 1 null buffer; 2 "invalid" */
  int SaveBlk();                                         /* 0; 1 the host refused the block */
  int PrintStatus(const char* text);
  int BeginStat();
  int EndStat();
  /* Ends the response and hands it to the host: 0; 1 the host refused it; 2 no comm area;
   * 3 the trailer could not be made to fit. */
  int ExitVEXA(char* response, int length);

  /* Result sets, writing. */
  int RsCreate(const char* name, int columns, const char* columnList);
  int RsNewTable(const char* name, int columns, const char* columnList);
  int RsBegin(int set, const char* name, int columns, const char* columnList, int firstRow);
  int RsSetColNameList(int columns, const char* columnList);
  int RsAddRow();
  int RsSetCol(int column, const char* text);
  int RsSetCol(const char* columnName, const char* text);
  int RsSetVal(int column, const unsigned char* bytes, long size);
  int RsSetVal(const char* columnName, const unsigned char* bytes, long size);
  /* 0; 1 no memory or the host refused a block; 2 the escaped row exceeds 24000 characters. */
  int RsSaveRow();
  int RsEnd();
  /* Result sets, reading. */
  int RsOpen();
  int RsMore();
  /* 0; 1 no more rows; 3 the row exceeds 24000 characters (skipped); 4 no memory; 5 absent. */
  int RsFetchRow();
  int RsGetCol(int column, char* buffer, int count);
  int RsGetCol(const char* columnName, char* buffer, int count);
  int RsGetVal(int column, unsigned char** bytes, long* size);
  int RsGetVal(const char* columnName, unsigned char** bytes, long* size);
  int RsGetRowNum(int& rows);
  int RsGetColNum(int& columns);
  int RsGetTableRowNum(int set, int& rows);
  int RsGetTableColNum(int set, int& columns);
  int RsGetColNames(char* buffer, int size);
  int RsGetColName(int column, char* buffer, int size);
  int RsGetCursorName(char* buffer, int size);
  int RsClose();
  int InitColumnInfo(int columns, const char* columnList);
  int DeleteColumnInfo();
  int GetColIndexByName(const char* columnName); /* index from 0, or -1 */

  /* Program calls, transactions, publishing, XA. */
  int CallProgram(const char* program);
  int CallProgram(const char* program, char*& commArea, int& commLen);
  int CallProgramExt(const char* program);
  int CallProgramSys(const char* program, const char* sysId);
  int CallProgramSysExt(const char* program, const char* sysId);
  int Call(const char* target, int flag);
  [[noreturn]] void CallProgramXCTL(const char* program); /* destroys the object, throws */
  int Publish(tagVEXACallCtrl* control, const char* topic, const char* data, int length);
  int VEXABegin();
  int VEXACommit();
  int VEXARollBack();
  int VEXAAbend(const char* code);
  /* The host's result, or -1 without a host call for a null name or one over 32 characters. */
  int XASelect(const char* name, void** handle);
  int GetXAHandle(const char* name, void** handle);
  int GetCurrentXAName(char* buffer, int size);
  int VEXASleep(int seconds);
  void* VEXAMalloc(int bytes, int shared);
  int VEXAFree(void* pointer);

  /* Common work area. Positions and lengths must be non-negative; lock lengths at most 32767. */
  int GetCwa(char** address, int* size);
  int LoadFromCwa(int position, void* destination, int length); /* 0; 1 null; 2 out of range */
  int SaveToCwa(int position, const void* source, int length);
  /* The host's result, or -1 without a host call for a bad position or length. */
  int VEXALockCwa(int position, int length, int pointerFlag, int syncFlag);
  int VEXAUnLockCwa(int position, int length, int pointerFlag);

 private:
  int GrowFor(size_t textLen, size_t extra);
  int AppendField(const char* name, const char* value, bool removeFirst);
  int CallWith(const char* program, char*& commArea, int& commLen, const char* node, int flag);
  void PrepareCall(const char* target);
  int SetBinaryCell(int column, const unsigned char* bytes, long size);
  int CellBytes(int column, unsigned char** bytes, long* size);
  bool OldVersion() const;

  int m_nHoldHandle;
  int m_nCallTimeout;
  int m_nEndianType;
  char m_szCAVersion[10];
  struct timeval m_tv1, m_tv2;
  int m_nReturnFlag;
  double m_dTimeTake;
  ColumnInfo* m_pastColumn;
  int m_nColumns;
  int m_nOffset;
  int m_nReadOffset;
  unsigned char* m_pBlobBuffer;
  size_t m_nBlobSize;
  LBMCA* dfheiptr;
  LBMCA* m_pLBMCA;
  char* m_pCommArea;
  char* m_pComm;
  int m_nCommSize;
  char* m_pCwa;
  int m_nCWASize;
  char m_szRow[24001];
  char m_szPrgName[20];
  char m_szSysId[10];
  char m_szSysId0[10];
  char m_szTableLst[2048];
  char m_szCommPad[1024];
  char m_szVEXARegionTag[10];
  char m_chTranStatus;
  int m_nRsRowNum;
  int m_nLastRsRowNum;
  int m_nRsColNum;
  int m_nRsRow;
  int m_nLongNum;
  char m_szColNames[8192];
  char m_szResultName[32];
  int m_nResultSet;
  int m_nRsStartRow;
  int m_nRsEndRow;
  int m_nLogLevel;
};

#endif /* __cplusplus: classes */

/* ---- Flat interface ------------------------------------------------------------------------ */

#ifdef __cplusplus
extern "C" {
#endif

/* Lifecycle and diagnostics. */
VEXA_API LBMHANDLE VEXA_Init(void* pLBMCA);                    /* the handle; null without memory */
VEXA_API int VEXA_Initialize(LBMHANDLE* handle, void* pLBMCA); /* 0 */
VEXA_API int VEXA_Exit(LBMHANDLE h);                           /* 0; 1 null handle */
/* Hands the response (or, when given, the caller's buffer) to the host; destroys the handle
 * unless option 32 is set. 0; 1 null handle. */
VEXA_API int VEXA_ExitEx(LBMHANDLE h, char* response, int length);
/* Destroys the handle and throws CLBMException(errorNo, level, message). */
VEXA_NORETURN VEXA_API void VEXA_Abort(LBMHANDLE h, int errorNo, int level, const char* message);
VEXA_API int VEXA_Warning(LBMHANDLE h, int type, const char* name, int value, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
VEXA_API int VEXA_PrintStatus(LBMHANDLE h, const char* format, ...) __attribute__((format(printf, 2, 3)));
VEXA_API int VEXA_DebugBreak(LBMHANDLE h); /* stops the process (SIGSTOP) until continued; 0 */

/* Fields. */
VEXA_API int VEXA_BeginWrite(LBMHANDLE h);
VEXA_API int VEXA_SetValue(LBMHANDLE h, const char* name, const char* value); /* 0; 1; 2 */
/* Trimmed; value holds 4096 bytes; 0; 1 absent; 10 contains a single quote; 100 cut. */
VEXA_API int VEXA_GetValue(LBMHANDLE h, const char* name, char* value);
VEXA_API int VEXA_GetValueN(LBMHANDLE h, const char* name, char* value, int count); /* 0; 1; 100 */
/* Binary fields: codes as CLBMAPI::SetVal / GetVal; the bytes returned stay owned by the handle. */
VEXA_API int VEXA_SetVal(LBMHANDLE h, const char* name, const unsigned char* bytes, long size);
VEXA_API int VEXA_GetVal(LBMHANDLE h, const char* name, unsigned char** bytes, long* size);
VEXA_API int VEXA_GetErrCode(LBMHANDLE h, int* code);             /* 0; 1 "_ERRNO" absent */
VEXA_API int VEXA_GetErrMsg(LBMHANDLE h, char* buffer, int size); /* 0; 1 absent; 100 cut */
VEXA_API int VEXA_GetCommArea(LBMHANDLE h, char** comm);          /* 0 */
VEXA_API int VEXA_GetCommLen(LBMHANDLE h, int* length);           /* 0 */
VEXA_API int VEXA_SetCommArea(LBMHANDLE h, const char* text);     /* 0; 1 no memory; 2 null */
VEXA_API int VEXA_SetStatus(LBMHANDLE h, char status);            /* 0; sent as "_=" at exit */
/* Options VEXA_OPT_ (30 return mode, 31 call timeout, 32 keep the handle after exit, 33 log
 * level); a 32-bit int. 0; 1 null value. */
VEXA_API int VEXA_SetOptions(LBMHANDLE h, int index, const void* value, int length);
VEXA_API int VEXA_GetOptions(LBMHANDLE h, int index, void* value, int* length);
VEXA_API int VEXA_System(LBMHANDLE h, int type, void* buffer); /* 1 null buffer; the host's */
/* Packet-head fields VEXA_PARAM_ 0..12 (not 5, vexa_params.h); 0; 1 null buffer; 2 "invalid". */
VEXA_API int VEXA_GetSystemParam(LBMHANDLE h, int param, char* buffer, int size);

/* Result sets, writing: VEXA_BeginWrite, VEXA_RsCreate, then per row VEXA_RsAddRow, the cells,
 * VEXA_RsSaveRow; VEXA_RsNewTable for each further set; VEXA_Exit closes the last set. */
/* 0; 1 null name or list, or a column count below 1; 2 the header or the columns could not be
 * set up (also for more than 24001 columns or a list over 8191 characters). */
VEXA_API int VEXA_RsCreate(LBMHANDLE h, const char* name, int columns, const char* columnList);
/* 0; 1 bad arguments; 2 the table list (2047 characters) is full; 3 the header or columns failed. */
VEXA_API int VEXA_RsNewTable(LBMHANDLE h, const char* name, int columns, const char* columnList);
VEXA_API int VEXA_RsAddRow(LBMHANDLE h); /* 0; cells keep the previous row's values until set */
/* 0; 1 null text (by number) or unknown column (by name); 2 number out of range; -3 no memory. */
VEXA_API int VEXA_RsSetCol(LBMHANDLE h, int column, const char* text);
VEXA_API int VEXA_RsSetColByName(LBMHANDLE h, const char* columnName, const char* text);
/* 0 or VEXA_SetVal's code; -1 null bytes; 20 the "_BLOB_" reference not stored; 1 unknown name;
 * size 0 or less stores the bytes as text. */
VEXA_API int VEXA_RsSetVal(LBMHANDLE h, int column, const unsigned char* bytes, long size);
VEXA_API int VEXA_RsSetValByName(LBMHANDLE h, const char* columnName, const unsigned char* bytes, long size);
/* 0; 1 no memory or the host refused an intermediate block; 2 the escaped row exceeds 24000
 * characters (nothing written; the row may be set again and saved). */
VEXA_API int VEXA_RsSaveRow(LBMHANDLE h);
/* Result sets, reading the response now in the comm area (after a call). */
VEXA_API int VEXA_RsOpen(LBMHANDLE h); /* as VEXA_RsMore, for set 1 */
VEXA_API int VEXA_RsMore(LBMHANDLE h); /* 0; 1 no further set; 6 end field missing; 7 bad columns */
/* 0; 1 no more rows in the set; 3 row over 24000 characters (skipped); 4 no memory; 5 row absent. */
VEXA_API int VEXA_RsFetchRow(LBMHANDLE h);
VEXA_API int VEXA_RsClose(LBMHANDLE h); /* 0 */
/* Copies a cell, whole or at most count characters (buffer count + 1): 0; 1 null buffer;
 * 2 column out of range or unknown. */
VEXA_API int VEXA_RsGetCol(LBMHANDLE h, int column, char* buffer);
VEXA_API int VEXA_RsGetColN(LBMHANDLE h, int column, char* buffer, int count);
VEXA_API int VEXA_RsGetColByName(LBMHANDLE h, const char* columnName, char* buffer);
VEXA_API int VEXA_RsGetColByNameN(LBMHANDLE h, const char* columnName, char* buffer, int count);
/* A cell as bytes (a "_BLOB_" cell gives its binary field): 0; 2 out of range; 1 unknown name;
 * 13 no memory; or VEXA_GetVal's code. The bytes stay owned by the handle. */
VEXA_API int VEXA_RsGetVal(LBMHANDLE h, int column, unsigned char** bytes, long* size);
VEXA_API int VEXA_RsGetValByName(LBMHANDLE h, const char* columnName, unsigned char** bytes, long* size);
VEXA_API int VEXA_RsGetRowNum(LBMHANDLE h, int* rows);    /* 0 */
VEXA_API int VEXA_RsGetColNum(LBMHANDLE h, int* columns); /* 0 */
/* From the table list: 0; rows: 2 no such set, 3 malformed entry; columns: 1, 2 likewise. */
VEXA_API int VEXA_RsGetTableRowNum(LBMHANDLE h, int set, int* rows);
VEXA_API int VEXA_RsGetTableColNum(LBMHANDLE h, int set, int* columns);
VEXA_API int VEXA_RsGetColName(LBMHANDLE h, int column, char* buffer, int size); /* 0; 1 absent */
/* 0; 100 the list exactly fills the buffer (no terminator); -1 it does not fit. */
VEXA_API int VEXA_RsGetColNames(LBMHANDLE h, char* buffer, int size);
VEXA_API int VEXA_RsGetCursorName(LBMHANDLE h, char* buffer, int size); /* 0; 100 cut */

/* Calls, transactions, publishing, XA, memory. */
VEXA_API int VEXA_Call(LBMHANDLE h, const char* target, int flag); /* 0; 1; -1 no program */
VEXA_API int VEXA_CallProgram(LBMHANDLE h, const char* program);   /* 0; 1 the host failed */
/* The answer replaces *commArea (a buffer realloc/free accept) and *commLen: 0; 1. */
VEXA_API int VEXA_CallProgramByCA(LBMHANDLE h, const char* program, char** commArea, int* commLen);
VEXA_API int VEXA_CallProgramExt(LBMHANDLE h, const char* program);                       /* 0; 1 */
VEXA_API int VEXA_CallProgramSys(LBMHANDLE h, const char* program, const char* sysId);    /* 0; 1 */
VEXA_API int VEXA_CallProgramSysExt(LBMHANDLE h, const char* program, const char* sysId); /* 0; 1 */
/* Calls program; its answer becomes this program's final response; throws CLBMException. */
VEXA_NORETURN VEXA_API void VEXA_CallProgramXCTL(LBMHANDLE h, const char* program);
/* Sends topic and at most length bytes of data to the program "system": the call's code;
 * -1 null control or no memory; 1/2 a field did not fit or was null. */
VEXA_API int VEXA_Publish(LBMHANDLE h, tagVEXACallCtrl* control, const char* topic, const char* data, int length);
VEXA_API int VEXA_Begin(LBMHANDLE h);    /* 0 */
VEXA_API int VEXA_Commit(LBMHANDLE h);   /* the host's result */
VEXA_API int VEXA_RollBack(LBMHANDLE h); /* the host's result */
/* The host's result and the resource's handle; -1 (no host call) for a name over 32 characters. */
VEXA_API int VEXA_XASelect(LBMHANDLE h, const char* name, void** handle);
VEXA_API int VEXA_GetXAHandle(LBMHANDLE h, const char* name, void** handle);
VEXA_API int VEXA_GetDBProcess(LBMHANDLE h, void** handle);              /* VEXA_XASelect of the empty name */
VEXA_API int VEXA_GetCurrentXAName(LBMHANDLE h, char* buffer, int size); /* host's; 100 cut */
VEXA_API int VEXA_Sleep(LBMHANDLE h, int seconds);                       /* 0, after the whole interval */
VEXA_API void* VEXA_Malloc(LBMHANDLE h, int bytes, bool shared);         /* the host's memory, or null */
VEXA_API int VEXA_Free(LBMHANDLE h, void* pointer);                      /* 0; 1 null pointer */

/* Common work area. Copies take no lock: a read-modify-write goes between VEXA_LockCwa and
 * VEXA_UnLockCwa of the same region. */
VEXA_API int VEXA_GetCwa(LBMHANDLE h, char** address, int* size); /* 0 */
/* 0; 1 null buffer; 2 negative position or length, or beyond the area's size. */
VEXA_API int VEXA_LoadFromCwa(LBMHANDLE h, int position, void* destination, int length);
VEXA_API int VEXA_SaveToCwa(LBMHANDLE h, int position, const void* source, int length);
/* Length 0: the text stored at the position. The host's result (reference host: 0 locked,
 * 1 held elsewhere, 3 held by a caller of this program); -1 for a bad position or length. */
VEXA_API int VEXA_LockCwa(LBMHANDLE h, int position, int length); /* sync flag 0: waits */
VEXA_API int VEXA_UnLockCwa(LBMHANDLE h, int position, int length);

#ifdef __cplusplus
} /* extern "C" */
#endif

static_assert(sizeof(XAItem) % alignof(void*) == 0, "XAItem layout");
static_assert(offsetof(XAItem, hDLL) == 1376, "XAItem: texts take 1370 bytes, padded to 8");
static_assert(offsetof(WarningItem, szDescription) == 40, "WarningItem layout");
static_assert(offsetof(LBMCA, pInData) == 40, "LBMCA layout");

#endif
