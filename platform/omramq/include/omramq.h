/* omramq: the OMRA message-queue client library, as run on a single machine or a small site.
 *
 * Every operation reports a completion code (OMRA_CC_OK 0, OMRA_CC_WARNING 1, OMRA_CC_FAILED 2)
 * and a reason code (OMRA_RC_*, 0 when none) through its last two pointer arguments.
 *
 * Two kinds of queue manager:
 *  - by name (OMRA_Conn): the name is looked up in the queue-manager file, a sectioned text
 *    file with sections [QMgr], [QMgr1], [QMgr2], ... each holding QMgrName=<name> and
 *    DataFile=<path of an SQLite database>, or instead Host=/Service= (with Port=, User=,
 *    Database=, SslMode=, SslRootCert=) of a PostgreSQL server; the file is named by the
 *    environment variable OMRAMQ_CONFIG (default /etc/omramq/omramq.ini). Every process that
 *    connects to that name shares the database.
 *  - by address (OMRA_Connx): a PostgreSQL server at that address and port, logged into with
 *    the given user and password; the database is OMRAMQ_PGDATABASE (default: the user name).
 *
 * A PostgreSQL server that is not on this machine (not the Unix socket, localhost, 127.0.0.0/8
 * or ::1) is reached with sslmode verify-full unless SslMode=, PGSSLMODE or the libpq service
 * choose a mode: TLS, the certificate checked against the trusted roots (SslRootCert=,
 * PGSSLROOTCERT) and the host name. A refused verification fails the connection with
 * OMRA_RC_Q_MGR_NOT_AVAILABLE and OMRA_ErrorText gives libpq's reason.
 *
 * Handles are small integers; -1 means none. A connection handle may be used by one thread at a
 * time; different handles may be used from different threads.
 *
 * Units of work. A get made under a unit (OMRA_GMO_SYNCPOINT, or any get between OMRA_Begin and
 * the end of the unit) takes the message out of sight of every other getter without removing
 * it; a put made under a unit (OMRA_PMO_SYNCPOINT, or after OMRA_Begin) stays invisible. One
 * unit per connection. OMRA_Cmit ends the unit: messages got are removed, messages put become
 * visible. OMRA_Back ends it the other way: messages put are dropped, messages got return to
 * their queue with their backout count (OMRA_MD.iBackoutCount) raised by one. A connection
 * closed with a unit open, and the unit of a process that dies, are backed out without raising
 * the count (the failure was not the message's): the SQLite backend marks each message got with
 * its process, and any live process that finds a queue empty (at most once a second) returns
 * the messages of processes that no longer run; the PostgreSQL backend holds the unit in one
 * database transaction, rolled back by the server when the connection drops. On the PostgreSQL
 * backend every operation of a connection with an open unit takes part in it.
 *
 * The queue file (SQLite) is created with mode FileMode of its section (octal, default 0600), and
 * each operation checks that the file it opened is still the one at its path: a file removed or
 * replaced while open fails the operation with OMRA_RC_STORE_FAILED instead of writing into a
 * file nobody will read. OMRA_ErrorText tells which failure a reason code stands for.
 */
#ifndef OMRAMQ_H
#define OMRAMQ_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OMRAMQ_API __attribute__((visibility("default")))
#else
#define OMRAMQ_API
#endif

typedef int OMRA_HCONN;
typedef int OMRA_HOBJ;

#define OMRA_HCONN_NONE (-1)
#define OMRA_HOBJ_NONE (-1)

/* Completion codes. */
#define OMRA_CC_OK 0
#define OMRA_CC_WARNING 1
#define OMRA_CC_FAILED 2

/* Reason codes. The four "broken" ones ask the caller to reconnect. */
#define OMRA_RC_NONE 0
#define OMRA_RC_LINK_BROKEN 2003         /* connection to the queue manager lost: reconnect */
#define OMRA_RC_STORE_FAILED 2004        /* storage failed under the connection: reconnect */
#define OMRA_RC_BUSY 2009                /* storage busy past its time-out: retry later */
#define OMRA_RC_NO_MSG_AVAILABLE 2011    /* get found no matching message */
#define OMRA_RC_HCONN_ERROR 2018         /* unknown connection handle */
#define OMRA_RC_HOBJ_ERROR 2019          /* unknown queue handle */
#define OMRA_RC_BUFFER_ERROR 2026        /* null buffer or descriptor */
#define OMRA_RC_MSG_TOO_BIG 2030         /* message longer than OMRA_MAX_MSG_LEN */
#define OMRA_RC_NOT_AUTHORIZED 2035      /* the server refused the user or password */
#define OMRA_RC_OPTIONS_ERROR 2046       /* unsupported option, selector or object type */
#define OMRA_RC_Q_FULL 2053              /* queue at its maximum depth */
#define OMRA_RC_HANDLE_STALE 2054        /* handle of an earlier connection: reconnect */
#define OMRA_RC_QMGR_RESTARTED 2055      /* the queue manager was restarted: reconnect */
#define OMRA_RC_Q_MGR_NAME_ERROR 2058    /* queue manager name not in the queue-manager file */
#define OMRA_RC_Q_MGR_NOT_AVAILABLE 2059 /* storage or server cannot be reached */
#define OMRA_RC_TRUNCATED_MSG 2080       /* message longer than the buffer; left on the queue */
#define OMRA_RC_UNKNOWN_OBJECT 2085      /* bad queue or node name */
#define OMRA_RC_RESOURCE_PROBLEM 2102    /* out of memory */
#define OMRA_RC_UNEXPECTED_ERROR 2195    /* anything else */

/* Largest message a queue takes. */
#define OMRA_MAX_MSG_LEN (4 * 1024 * 1024)
/* Length of message, correlation and group ids. */
#define OMRA_ID_LEN 24

/* Object types of the object descriptor. */
#define OMRA_OT_Q 1    /* strObjectName = queue, strQmgrName = queue manager (empty = this one) */
#define OMRA_OT_NODE 4 /* strObjectName = node, strQmgrName = queue of that node */

/* Put options. */
#define OMRA_PMO_SYNCPOINT 2   /* put under the connection's unit of work */
#define OMRA_PMO_NEW_MSG_ID 64 /* generate a message id and return it in the descriptor */

/* Get options (others are accepted and have no effect). */
#define OMRA_GMO_WAIT 1              /* wait up to WaitInterval ms for a message */
#define OMRA_GMO_SYNCPOINT 2         /* get under the connection's unit of work */
#define OMRA_GMO_BROWSE_FIRST 16     /* copy the first matching message, oldest first; remove nothing */
#define OMRA_GMO_BROWSE_NEXT 32      /* copy the next one after the last browsed through this handle */
#define OMRA_GMO_ACCEPT_TRUNCATED 64 /* remove a message even when it did not fit */
#define OMRA_GMO_NO_SYNCPOINT 256
#define OMRA_GMO_PURGE 1024 /* remove every message of the queue */
#define OMRA_GMO_FAIL_IF_STOPPING 8192

/* Match options of the get. */
#define OMRA_MO_MSG_ID 1
#define OMRA_MO_CORREL_ID 2
#define OMRA_MO_GROUP_ID 4

/* Inquiry selectors. */
#define OMRA_IA_DEF_PRIORITY 32
#define OMRA_IA_MAX_Q_DEPTH 64
#define OMRA_IA_CURRENT_Q_DEPTH 96

/* Message descriptor. Ids are texts of up to 24 bytes, zero-padded (not necessarily terminated). */
typedef struct tagOMRA_MD {
  char strStrucId[8];
  char strVersion[8];
  int cbMsgType;
  int iLifeTime; /* ms; -1 or 0 = never expires. On get: what is left of it (-1: never) */
  int iPriority; /* higher first; negative = the queue's default priority */
  char strMsgId[OMRA_ID_LEN];
  char strCorrelId[OMRA_ID_LEN];
  char strGroupId[OMRA_ID_LEN];
  int iPutTime;      /* on get: seconds since the epoch when the message was put */
  int iBackoutCount; /* on get: how often the message was backed out of a unit of work */
} OMRA_MD;

/* Object descriptor. */
typedef struct tagOMRA_OD {
  char strStrucId[8];
  char strVersion[8];
  int iObjectType;
  char strObjectName[48];
  char strQmgrName[48];
} OMRA_OD;

/* Put options. */
typedef struct tagOMRA_PMO {
  char strStrucId[8];
  char strVersion[8];
  int Options;
  int Timeout; /* seconds the put may wait for busy storage; <= 0 = the default */
  int Hobj;
} OMRA_PMO;

/* Get options. */
typedef struct tagOMRA_GMO {
  char strStrucId[8];
  char strVersion[8];
  int Options;
  int WaitInterval; /* ms, with OMRA_GMO_WAIT */
  int MatchOptions;
  char GroupStatus;
  char SegmentStatus;
  char Segmentation;
} OMRA_GMO;

/* Connects by queue-manager name (see the file format above). */
OMRAMQ_API void OMRA_Conn(const char* qmgrName, OMRA_HCONN* hConn, int* compCode, int* reason);
/* Connects to the PostgreSQL server at address:port as user with password. */
OMRAMQ_API void OMRA_Connx(const char* address, int port, const char* user, const char* password, OMRA_HCONN* hConn,
                           int* compCode, int* reason);
/* Ends a connection and every queue handle opened through it; *hConn becomes -1. */
OMRAMQ_API void OMRA_Disconn(OMRA_HCONN* hConn, int options, int* compCode, int* reason);
/* Opens the queue named by a type-1 descriptor (created on first use). */
OMRAMQ_API void OMRA_Open(OMRA_HCONN hConn, OMRA_OD* od, unsigned int options, OMRA_HOBJ* hObj, int* compCode,
                          int* reason);
/* Closes a queue handle; *hObj becomes -1. */
OMRAMQ_API void OMRA_Close(OMRA_HCONN hConn, OMRA_HOBJ* hObj, int options, int* compCode, int* reason);
/* Puts one message on an open queue; the message id used is written back into md. */
OMRAMQ_API void OMRA_Put(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data,
                         int* compCode, int* reason);
/* Same as OMRA_Put. */
OMRAMQ_API void OMRA_Put2(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data,
                          int* compCode, int* reason);
/* Puts one message on the queue an object descriptor names, without opening it: type 1 (queue of
 * this or another queue manager) or type 4 (queue of a node; nodes are queue-manager names of
 * the queue-manager file). */
OMRAMQ_API void OMRA_Put1(OMRA_HCONN hConn, OMRA_OD* od, OMRA_MD* md, OMRA_PMO* pmo, long length, const void* data,
                          int* compCode, int* reason);
/* Takes the matching message of highest priority, oldest first, into buffer. *dataLength gets
 * the message's length; when it is longer than bufferSize the first bufferSize bytes are copied
 * and, without OMRA_GMO_ACCEPT_TRUNCATED, the message stays (reason 2080). OMRA_GMO_PURGE
 * removes every message of the queue. */
OMRAMQ_API void OMRA_Get(OMRA_HCONN hConn, OMRA_HOBJ hObj, OMRA_MD* md, OMRA_GMO* gmo, long bufferSize, void* buffer,
                         long* dataLength, int* compCode, int* reason);
/* Starts a unit of work on the connection: every get and put that follows is part of it, whatever
 * its options, until OMRA_Cmit or OMRA_Back. Warning 1 with reason 0 when a unit is already open. */
OMRAMQ_API void OMRA_Begin(OMRA_HCONN hConn, int* compCode, int* reason);
/* Commits the connection's unit of work (nothing to do is not an error). */
OMRAMQ_API void OMRA_Cmit(OMRA_HCONN hConn, int* compCode, int* reason);
/* Backs out the connection's unit of work (nothing to do is not an error). */
OMRAMQ_API void OMRA_Back(OMRA_HCONN hConn, int* compCode, int* reason);
/* Copies into buf (size bytes, terminated) the text of the last failure of this thread's last
 * operation: which storage failure a reason code stands for ("queue file is read-only", ...), or
 * "" when the last operation did not fail. Returns the length of the text. */
OMRAMQ_API int OMRA_ErrorText(char* buf, int size);
/* The queue-manager file, read as OMRA_Conn reads it (file null or empty: the file OMRAMQ_CONFIG
 * names, else /etc/omramq/omramq.ini). Each copies its text into buffer (size bytes, terminated
 * when there is room) and returns the text's whole length, or -1 when the file cannot be read
 * (errno tells why).
 * OMRA_QMgrFilePath: the path of the file OMRA_Conn reads.
 * OMRA_QMgrKey: the value of key in the section of queue manager qmgr; -2 when no section names
 * qmgr, -3 when its section has no such key.
 * OMRA_QMgrNames: the names of the file's queue managers in section order, each ended by a
 * newline. */
OMRAMQ_API long OMRA_QMgrFilePath(char* buffer, long size);
OMRAMQ_API long OMRA_QMgrKey(const char* file, const char* qmgr, const char* key, char* buffer, long size);
OMRAMQ_API long OMRA_QMgrNames(const char* file, char* buffer, long size);
/* Names of every queue of the connection's queue manager (opened or put to once), in order, each
 * ended by a newline, into buffer (bufferSize bytes, terminated when there is room); *dataLength
 * gets the length of the whole list. A list longer than the buffer: warning with reason 2080. */
OMRAMQ_API void OMRA_InqQueueNames(OMRA_HCONN hConn, long bufferSize, char* buffer, long* dataLength, int* compCode,
                                   int* reason);
/* Reads integer attributes of an open queue (selectors OMRA_IA_*). */
OMRAMQ_API void OMRA_Inq(OMRA_HCONN hConn, OMRA_HOBJ hObj, int selectorCount, int* selectors, int* intAttrCount,
                         int* intAttrs, int charAttrLength, char* charAttrs, int* compCode, int* reason);

/* Test switch: the next `count` operations named `op` ("conn", "connx", "disconn", "open",
 * "close", "put", "put1", "put2", "get", "inq", "begin", "cmit", "back", or "*" for any) fail
 * with completion code 2 and `reason`, without effect. count 0 clears the switch. The same
 * can be set for a whole process with OMRAMQ_FAULT="op:reason[:count]", read at the first
 * operation. */
OMRAMQ_API void OMRA_InjectFault(const char* op, int reason, int count);

#ifdef __cplusplus
}
#endif
#endif /* OMRAMQ_H */
