// Storage behind the queue-manager connections: one Store per connection (an SQLite database
// file or a PostgreSQL session). All ids are texts of at most 24 bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace omramq {

struct PutRecord {
  std::string msgId, correlId, groupId;
  int priority = 0;       // negative = the queue's default
  int type = 0;
  int64_t expiryMs = 0;   // absolute, ms since the epoch; 0 = never
  const void* data = nullptr;
  long length = 0;
};

struct MatchSpec {
  std::optional<std::string> msgId, correlId, groupId;
};

struct GetResult {
  long length = 0;  // full length of the message found
  std::string msgId, correlId, groupId;
  int priority = 0, type = 0;
  int64_t putTime = 0;
};

struct QueueAttrs {
  int maxDepth = 50000;
  int defPriority = 0;
};

// Each operation returns a reason code (0 = done). Get returns OMRA_RC_NO_MSG_AVAILABLE when
// nothing matches, and OMRA_RC_TRUNCATED_MSG (message left in place, first bufSize bytes copied)
// when the message is longer than bufSize and truncation is not accepted.
class Store {
 public:
  virtual ~Store() = default;
  virtual int EnsureQueue(const std::string& queue) = 0;
  virtual int Put(const std::string& queue, const PutRecord& rec) = 0;
  virtual int Get(const std::string& queue, const MatchSpec& match, int64_t nowMs, long bufSize,
                  bool acceptTruncated, void* buf, GetResult& out) = 0;
  virtual int Purge(const std::string& queue) = 0;
  virtual int Depth(const std::string& queue, int64_t nowMs, long& depth) = 0;
  virtual int Attrs(const std::string& queue, QueueAttrs& attrs) = 0;
  // Sets how long a put or get may wait for locked storage (ms).
  virtual void SetBusyTimeout(int ms) = 0;
};

// Opens (creating when missing) an SQLite queue database; returns null and a reason on failure.
std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const QueueAttrs& defaults, int busyMs,
                                       int& reason);
// Logs into a PostgreSQL server; returns null and a reason on failure.
std::unique_ptr<Store> OpenPgStore(const std::string& host, int port, const std::string& user,
                                   const std::string& password, int& reason);

// Queue-manager file: looks up a queue manager's section by QMgrName and reads a key of it.
// Returns false when the file, the manager or the key is missing.
bool ReadQMgrKey(const std::string& file, const std::string& qmgr, const std::string& key, std::string& value);
// Path of the queue-manager file: $OMRAMQ_CONFIG or /etc/omramq/omramq.ini.
std::string QMgrFilePath();

int64_t NowMs();

}  // namespace omramq
