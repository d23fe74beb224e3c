// omraxa: VEXA packets over the OMRA message queue, and the XA switch a transaction manager uses
// to create, open and close such a queue connection.
//
// Conventions: methods returning bool report success; methods returning long report 0 on
// success, else a reason code of the queue library (see omramq.h) or one of the connector's own
// codes: 99 missing queue manager name or address, 2601 argument too long, -1 bad send
// arguments, 9999 failure without a reason. GetLastError() gives the last code and text.
// A ConnectClass object is used by one thread at a time.
#ifndef OMRAXA_H
#define OMRAXA_H

#include "omramq.h"

/* The C entry points (the XA switch and the omra_ functions) are usable from C; the
 * ConnectClass part of this header is C++ only. */

#if defined(__GNUC__)
#define OMRAXA_API __attribute__((visibility("default")))
#else
#define OMRAXA_API
#endif
#if defined(__GNUC__)
#define OMRAXA_LOCAL __attribute__((visibility("hidden")))
#else
#define OMRAXA_LOCAL
#endif

#ifdef __cplusplus
#include <cstdio>

// One connection to a queue manager with one open queue.
class OMRAXA_API ConnectClass {
 public:
  ConnectClass();
  ~ConnectClass();  // Close(), closes the send log and wipes the kept password
  ConnectClass(const ConnectClass&) = delete;
  ConnectClass& operator=(const ConnectClass&) = delete;

  // Connects by queue-manager name and opens szQName (when not null).
  bool Open(const char* szQMName, const char* szQName);
  // Connects by address, port, user and password and opens szQName (when not null). The
  // password is kept in memory for ReOpen and is never logged.
  bool Open(const char* ip, const char* port, const char* user, const char* password, const char* szQName);
  bool OpenQueueManager(const char* szQMName);
  bool OpenQueueManager(const char* ip, const char* port, const char* user, const char* password);
  bool OpenQueue(const char* szQName);
  bool Close();  // always true
  bool CloseQueue();
  bool CloseQueueManager();
  // Closes and connects again with the kept parameters.
  bool ReOpen();
  bool IsConnect();
  // True for the reasons that mean a broken connection (2003, 2004, 2054, 2055).
  bool IsBroken(long reason);
  void GetHandle(OMRA_HCONN& hConn, OMRA_HOBJ& hObj);

  // Sends a packet (126-byte header + body) on the open queue, cut into pieces whose header
  // copies carry piece number, EOP and body length. 0, -1 for bad arguments, else the reason.
  long Send(const char* buf, long len, const char* pszMsgID, int priority);
  // Same, to a named queue of the connected queue manager.
  long Send(const char* queue, const char* buf, long len, const char* pszMsgID, int priority);
  // Same, to a queue of another node.
  long Send(const char* node, const char* queue, const char* buf, long len, const char* pszMsgID, int priority);
  // Sends buf unchanged as one message with the correlation id pszCorrelID. 0 or 2.
  long Send(const char* node, const char* queue, const char* buf, long len, const char* pszCorrelID,
            const char* pszMsgID, int priority);
  // Receives one message into buf (lBuffSize + 1 bytes; the data is terminated). Matches
  // pszMsgID when not empty, the correlation id SetCorrelId set, and the group id. Returns the
  // completion code (0 ok, 2 failed; reason 2011 = nothing there, not an error).
  long Recv(char* buf, long lBuffSize, long* lMsgLen, const char* pszMsgID);
  // Removes every message of the open queue; returns the completion code.
  long EmptyQueue();

  const char* GetMsgID();
  void SetMsgID(const char* id);
  void SetGroupId(const char* id);
  int SetCorrelId(int n);  // returns the old value
  // How a piece goes to the open queue: kPutFirst (OMRA_Put) or kPutSecond (OMRA_Put2).
  enum PutMethod { kPutFirst = 0, kPutSecond = 2 };
  int SetPutMethod(int n);  // returns the old value

  int SetSendTime(int s);  // return the old value; negative stored as -1
  int SetWaitTime(int ms);
  int SetLifeTime(int s);
  int GetSendTime();
  int GetWaitTime();
  int GetLifeTime();

  void SetQueueLong(int attr);
  int GetQueueLong();
  int GetQueueType();  // 2
  int GetPlatform();   // 2
  bool IsUseMQ();      // false

  // Targets of a piece-wise send (the three Send overloads taking a packet).
  enum SendForm { kSendOpenQueue = 0, kSendNamedQueue = 1, kSendNodeQueue = 2 };

  long GetMaxDepth();        // -1 on failure
  long GetCurrentDepth();    // -1 on failure
  int GetDefaultPriority();  // -1 on failure

  // Keys (any case): "omrasendlog", "omramsglen", "omraloghead", "bodysize". 0, or -1 for an
  // unknown key.
  int SetOption(const char* key, const char* value);
  int GetOption(const char* key, char* buf, int size);

  long GetLastError();
  long GetLastError(char* buf, int size);

 private:
  OMRAXA_LOCAL void ClearError();
  OMRAXA_LOCAL void SetError(long code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  OMRAXA_LOCAL long SendPieces(SendForm form, const char* node, const char* queue, const char* buf, long len,
                               const char* pszMsgID, int priority);
  OMRAXA_LOCAL void WriteLogData(const char* head, const char* pszMsgID, const char* data, long len, long code);
  OMRAXA_LOCAL void ForgetPassword();
  OMRAXA_LOCAL bool OpenAgainIfLost();

  bool m_bConnect;
  int m_iTimeout;
  int m_iLifeTime;
  int m_iWaitTime;
  // Kept for the object's layout; nothing reads them.
  [[maybe_unused]] int m_iPriority;
  [[maybe_unused]] int m_iQueueType;
  [[maybe_unused]] int m_iPlatform;
  [[maybe_unused]] int m_iMaxPriority;
  long m_lError;
  unsigned int m_uOption;
  OMRA_HCONN m_hConn;
  OMRA_HOBJ m_hQObj;
  char m_szQueueManager[32];
  char m_szIpAddress[32];
  char m_szPort[32];
  char m_szUserId[32];
  char m_szPassword[32];
  char m_szQName[32];
  char m_szMsgID[25];
  char m_szLastError[200];
  int m_nPutMethod;
  int m_nCorrelId;
  FILE* m_pFile;
  int m_nSendLog;
  int m_nLogMsgLen;
  char m_szLogFlag[12];
  char m_szLogFile[300];
  int m_nSizeMode;
  char m_szGroupId[25];
};

extern "C" {
#endif /* __cplusplus */

// X/Open transaction identifier.
typedef struct {
  long formatID;
  long gtrid_length;
  long bqual_length;
  char data[128];
} xid_t;

// The XA switch, extended by one-phase init/exit, setopt, read and write entries. Every handle
// but the one omra_OnePhaseInit fills is the ConnectClass object it created. The struct tag lets
// other headers declare the type opaquely.
typedef struct VEXA_xa_switch_t {
  char name[32];
  long flags;
  long version;
  int (*xa_open_entry)(void* handle, const char* openString, int rmid, long flags);
  int (*xa_close_entry)(void* handle, const char* closeString, int rmid, long flags);
  int (*xa_start_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_end_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_rollback_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_prepare_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_commit_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_recover_entry)(void* handle, xid_t* xids, long count, int rmid, long flags);
  int (*xa_forget_entry)(void* handle, xid_t* xid, int rmid, long flags);
  int (*xa_complete_entry)(void* handle, int* handleOut, int* retval, int rmid, long flags);
  int (*xa_init_entry)(void** handle);
  int (*xa_exit_entry)(void* handle);
  int (*xa_setopt_entry)(void* handle, const char* option, const char* value);
  int (*xa_read_entry)(void* handle, void** data, long* length);
  int (*xa_write_entry)(void* handle, const void* data, long length);
  void* ax_reg_entry;
  void* ax_unreg_entry;
  void* xa_getopt_entry;
  void* xa_switch_entry;
} VEXA_xa_switch_t;

// X/Open codes: an invalid argument; a resource manager error (here: out of memory).
#define OMRA_XAER_INVAL (-5)
#define OMRA_XAER_RMERR (-3)

// The switch, "OMRA Offer".
OMRAXA_API extern const VEXA_xa_switch_t omraswitch;
// Address of omraswitch.
OMRAXA_API const VEXA_xa_switch_t* VEXA_OMRAXA(void);

// handle = new ConnectClass; 0, or -3 (OMRA_XAER_RMERR) when out of memory.
OMRAXA_API int omra_OnePhaseInit(void** handle);
// Destroys the object (closing queue, connection and log); 1 for a null handle, else 0.
OMRAXA_API int omra_OnePhaseExit(void* handle);
// Open string "qmgr-or-address:port,queue,user,enciphered-password". 0, -5, -3 when out of memory,
// or the reason.
OMRAXA_API int omra_open(void* handle, const char* openString, int rmid, long flags);
// 0, -5 for a null handle.
OMRAXA_API int omra_close(void* handle, const char* closeString, int rmid, long flags);
// "sendtime", "receivetime", "lifetime" with a value, or a list "k=v,k=v" with an empty value.
// 0, -5 for a null handle, -3 when out of memory.
OMRAXA_API int omra_setopt(void* handle, const char* option, const char* value);
// The transaction entries accept everything and return 0.
OMRAXA_API int omra_start(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_end(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_rollback(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_prepare(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_commit(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_recover(void* handle, xid_t* xids, long count, int rmid, long flags);
OMRAXA_API int omra_forget(void* handle, xid_t* xid, int rmid, long flags);
OMRAXA_API int omra_complete(void* handle, int* handleOut, int* retval, int rmid, long flags);
OMRAXA_API int omra_read(void* handle, void** data, long* length);
OMRAXA_API int omra_write(void* handle, const void* data, long length);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // OMRAXA_H
