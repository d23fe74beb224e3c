// Storage behind the queue-manager connections: one Store per connection (an SQLite database
// file or a PostgreSQL session). All ids are texts of at most 24 bytes.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace omramq {

struct PutRecord {
  std::string msgId, correlId, groupId;
  int priority = 0;  // negative = the queue's default
  int type = 0;
  int64_t expiryMs = 0;  // absolute, ms since the epoch; 0 = never
  const void* data = nullptr;
  long length = 0;
  const std::string* unit = nullptr;  // put under this unit of work (invisible until committed)
};

struct MatchSpec {
  std::optional<std::string> msgId, correlId, groupId;
};

struct GetResult {
  long length = 0;  // full length of the message found
  std::string msgId, correlId, groupId;
  int priority = 0, type = 0;
  int64_t putTime = 0;
  int backout = 0;
  int64_t expiryMs = 0;  // absolute, 0 = never
  int64_t rowId = 0;     // position for browsing on
};

struct QueueAttrs {
  int maxDepth = 50000;
  int defPriority = 0;
};

// A unit-of-work name unique on this machine while it runs: "<pid>.<process start>.<sequence>".
std::string NewUnitName();

inline int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A put made under a unit, kept by the connection until the unit ends (the data copied only
// when asked: a put written at once reads it from its record).
struct KeptPut {
  std::string queue, msgId, correlId, groupId, data;
  int priority = 0, type = 0;
  int64_t expiryMs = 0, putTime = 0;
  KeptPut() = default;
  KeptPut(const std::string& q, const PutRecord& r, bool copyData)
      : queue(q),
        msgId(r.msgId),
        correlId(r.correlId),
        groupId(r.groupId),
        priority(r.priority),
        type(r.type),
        expiryMs(r.expiryMs),
        putTime(NowMs() / 1000) {
    if (copyData && r.length > 0) data.assign(static_cast<const char*>(r.data), static_cast<size_t>(r.length));
  }
};

// A message a commit took ahead for the connection's next unit, and the get it answers.
struct TakenAhead {
  std::string queue, data;
  MatchSpec match;
  GetResult meta;
  // True when a get of queue by m (under a unit) is the one it was taken for, and it is alive.
  bool Answers(const std::string& q, const MatchSpec& m, int64_t nowMs) const {
    return q == queue && m.msgId == match.msgId && m.correlId == match.correlId && m.groupId == match.groupId &&
           (meta.expiryMs == 0 || meta.expiryMs > nowMs);
  }
  // Gives it to a get with a buffer of bufSize bytes: false when it is longer and truncation is
  // not accepted (what fits is copied and it stays taken ahead).
  bool CopyOut(long bufSize, bool acceptTruncated, void* buf, GetResult& out) const {
    out = meta;
    long copy = static_cast<long>(data.size()) < bufSize ? static_cast<long>(data.size()) : bufSize;
    if (copy > 0 && buf) std::memcpy(buf, data.data(), static_cast<size_t>(copy));
    return out.length <= bufSize || acceptTruncated;
  }
};

// Adds s to v unless it is there.
inline void AddOnce(std::vector<std::string>& v, const std::string& s) {
  for (const auto& x : v)
    if (x == s) return;
  v.push_back(s);
}

// Each operation returns a reason code (0 = done). Get returns OMRA_RC_NO_MSG_AVAILABLE when
// nothing matches, and OMRA_RC_TRUNCATED_MSG (message left in place, first bufSize bytes copied)
// when the message is longer than bufSize and truncation is not accepted.
//
// Units of work: a non-null `unit` names the connection's open unit (a text unique to the
// connection and its process). Commit and Backout end it; Backout with raiseCount false is the
// backout of a connection closed with its unit open.
class Store {
 public:
  virtual ~Store() = default;
  virtual int EnsureQueue(const std::string& queue) = 0;
  virtual int Put(const std::string& queue, const PutRecord& rec) = 0;
  virtual int Get(const std::string& queue, const MatchSpec& match, int64_t nowMs, long bufSize, bool acceptTruncated,
                  void* buf, const std::string* unit, GetResult& out) = 0;
  // Copies the first visible message after rowId (oldest first) without taking it.
  virtual int Browse(const std::string& queue, const MatchSpec& match, int64_t nowMs, int64_t afterRowId, long bufSize,
                     void* buf, GetResult& out) = 0;
  virtual int Commit(const std::string& unit) = 0;
  virtual int Backout(const std::string& unit, bool raiseCount) = 0;
  // True while the storage itself holds a unit open (a database transaction).
  virtual bool HoldsUnit() const { return false; }
  // A name for the connection's next unit of work.
  virtual std::string NewUnit() = 0;
  virtual int Purge(const std::string& queue) = 0;
  virtual int Depth(const std::string& queue, int64_t nowMs, long& depth) = 0;
  // Every queue the storage knows (opened or put to once), by name.
  virtual int QueueNames(std::vector<std::string>& names) = 0;
  virtual int Attrs(const std::string& queue, QueueAttrs& attrs) = 0;
  // Sets how long a put or get may wait for locked storage (ms).
  virtual void SetBusyTimeout(int ms) = 0;

  // Waiting for a message: a getter takes a token before it looks at the queue and, finding
  // nothing, waits with it; the wait returns when a message may have arrived on the queue since
  // the token was taken, or after ms (a look that finds nothing again is harmless).
  virtual uint64_t WaitToken(const std::string& queue) = 0;
  virtual void WaitForPut(const std::string& queue, uint64_t token, int ms) = 0;
};

// How an SQLite queue file is written.
struct SqliteOptions {
  QueueAttrs defaults;
  int busyMs = 5000;
  int fileMode = 0600;
  bool fullSync = false;  // synchronous=FULL: a commit survives a power loss, not only a crash
};

// Opens (creating when missing, with mode options.fileMode) an SQLite queue database; returns
// null and a reason on failure.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const SqliteOptions& options, int& reason);
// Where a PostgreSQL queue manager is and how it is reached. Each text goes to libpq as the
// setting of the same name; an empty one is left to libpq, which takes it from the service file,
// its environment (PGHOST, PGSSLMODE, PGSSLROOTCERT, PGSERVICE, ...) or its default. When
// neither chooses an sslmode, a server that is not on this machine gets "verify-full".
struct PgSettings {
  std::string host, port, user, password, dbname, service, sslMode, sslRootCert;
  QueueAttrs defaults;  // attributes of the queues this connection creates
};

// Logs into a PostgreSQL server; returns null and a reason on failure. The PostgreSQL store lives
// in a module of its own (libomramq_pg.so beside the queue library), loaded on the first such
// connection, so that a process using SQLite queues never loads the PostgreSQL client.
std::unique_ptr<Store> OpenPgStore(const PgSettings& settings, int& reason);

// What the queue library hands the module when it opens a PostgreSQL store (entry point
// omramq_pg_open_v2: a module built for another layout is not found instead of misread).
struct PgOpenArgs {
  PgSettings settings;
  void (*setErrorText)(const char*);  // the library's per-thread error text
};

// Queue-manager file: sections [QMgr], [QMgr1], [QMgr2], ... each naming one queue manager by
// QMgrName=. The one reader of the file: the queue, the serving engine and the tools use it.
struct QMgrSection {
  std::string head;  // "QMgr", "QMgr1", ...
  std::string name;  // its QMgrName
  std::string body;  // its lines, spaces and tabs dropped
};
// Every named section of the file, in order; false (errno set) when the file cannot be read.
bool ReadQMgrSections(const std::string& file, std::vector<QMgrSection>& out);
// Value of a "key=value" line of a section; false when it has none.
bool SectionKey(const QMgrSection& section, const std::string& key, std::string& value);
// Looks up a queue manager's section by QMgrName and reads a key of it. Returns false when the
// file, the manager or the key is missing.
bool ReadQMgrKey(const std::string& file, const std::string& qmgr, const std::string& key, std::string& value);
// Path of the queue-manager file: $OMRAMQ_CONFIG or /etc/omramq/omramq.ini.
std::string QMgrFilePath();

// Text of the last failure on this thread ("" = none); OMRA_ErrorText reads it.
void SetErrorText(const std::string& text);

}  // namespace omramq
