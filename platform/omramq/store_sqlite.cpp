// SQLite storage of a queue manager: one database file shared by every process of the machine.
// WAL mode lets readers poll while a writer works; each get removes its message inside an
// immediate (write-locked) transaction, so two processes never take the same message.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "omramq.h"
#include "store.h"

namespace omramq {
namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS omra_queue("
    " name TEXT PRIMARY KEY, max_depth INTEGER NOT NULL, def_priority INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS omra_msg("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, priority INTEGER NOT NULL,"
    " expiry INTEGER NOT NULL, msg_id TEXT NOT NULL, correl_id TEXT NOT NULL, group_id TEXT NOT NULL,"
    " type INTEGER NOT NULL, put_time INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS omra_msg_order ON omra_msg(queue, priority DESC, id);"
    "CREATE INDEX IF NOT EXISTS omra_msg_msgid ON omra_msg(queue, msg_id);";

// Owns a prepared statement; reset (not finalized) after each use.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  int Prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr); }
  sqlite3_stmt* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

// Resets and unbinds a statement when leaving a scope.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

void BindText(sqlite3_stmt* s, int i, const std::string& t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

std::string ColText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i)) : std::string();
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, const QueueAttrs& defaults) : db_(db), defaults_(defaults) {}
  // close_v2 defers the real close until the member statements are finalized just after.
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  int Init(int busyMs) {
    SetBusyTimeout(busyMs);
    // Processes that open a new database file at the same moment race to switch it to WAL and
    // to create the tables; SQLite answers some of those lock upgrades with an immediate BUSY
    // instead of waiting, so these first statements are retried within the busy time-out.
    if (ExecRetry("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", busyMs) != SQLITE_OK) return Reason();
    if (ExecRetry((std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;").c_str(), busyMs) != SQLITE_OK)
      return Reason();
    if (put_.Prepare(db_,
                     "INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
                     " SELECT ?1, CASE WHEN ?2 < 0 THEN q.def_priority ELSE ?2 END, ?3, ?4, ?5, ?6, ?7, ?8, ?9"
                     " FROM omra_queue q WHERE q.name = ?1"
                     " AND (SELECT count(*) FROM omra_msg WHERE queue = ?1) < q.max_depth") != SQLITE_OK)
      return Reason();
    return 0;
  }

  int ExecRetry(const char* sql, int busyMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs > 0 ? busyMs : 5000);
    for (;;) {
      int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) return rc;
      if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void SetBusyTimeout(int ms) override {
    if (ms == busyMs_) return;
    busyMs_ = ms;
    sqlite3_busy_timeout(db_, ms > 0 ? ms : 5000);
  }

  int EnsureQueue(const std::string& queue) override {
    Stmt s;
    if (s.Prepare(db_, "INSERT OR IGNORE INTO omra_queue(name, max_depth, def_priority) VALUES(?1, ?2, ?3)") != SQLITE_OK)
      return Reason();
    BindText(s.get(), 1, queue);
    sqlite3_bind_int(s.get(), 2, defaults_.maxDepth);
    sqlite3_bind_int(s.get(), 3, defaults_.defPriority);
    return sqlite3_step(s.get()) == SQLITE_DONE ? 0 : Reason();
  }

  int Put(const std::string& queue, const PutRecord& r) override {
    sqlite3_stmt* s = put_.get();
    Reset guard{s};
    BindText(s, 1, queue);
    sqlite3_bind_int(s, 2, r.priority);
    sqlite3_bind_int64(s, 3, r.expiryMs);
    BindText(s, 4, r.msgId);
    BindText(s, 5, r.correlId);
    BindText(s, 6, r.groupId);
    sqlite3_bind_int(s, 7, r.type);
    sqlite3_bind_int64(s, 8, NowMs() / 1000);
    sqlite3_bind_blob(s, 9, r.length ? r.data : "", static_cast<int>(r.length), SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) return Reason();
    if (sqlite3_changes(db_) == 1) return 0;
    // Nothing inserted: the queue is full, or it was never created here (a node's queue).
    int rc = EnsureQueue(queue);
    if (rc) return rc;
    sqlite3_reset(s);
    if (sqlite3_step(s) != SQLITE_DONE) return Reason();
    return sqlite3_changes(db_) == 1 ? 0 : OMRA_RC_Q_FULL;
  }

  int Get(const std::string& queue, const MatchSpec& m, int64_t nowMs, long bufSize, bool acceptTruncated,
          void* buf, GetResult& out) override {
    int k = MatchKind(m);
    // Look without the write lock first, so idle polling never blocks putters.
    Stmt* peek = Prepared(peek_[k], "SELECT id", "", m);
    if (!peek) return Reason();
    {
      Reset guard{peek->get()};
      Bind(peek->get(), queue, m, nowMs);
      int rc = sqlite3_step(peek->get());
      if (rc == SQLITE_DONE) return OMRA_RC_NO_MSG_AVAILABLE;
      if (rc != SQLITE_ROW) return Reason();
    }
    // One statement finds and removes the message, so two getters never take the same one.
    Stmt* take = Prepared(take_[k], "DELETE FROM omra_msg WHERE id = (SELECT id",
                          ") AND length(data) <= ?6 RETURNING id, length(data), msg_id, correl_id, group_id,"
                          " priority, type, put_time, data",
                          m);
    if (!take) return Reason();
    {
      sqlite3_stmt* s = take->get();
      Reset guard{s};
      Bind(s, queue, m, nowMs);
      sqlite3_bind_int64(s, 6, acceptTruncated ? INT64_MAX : bufSize);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        Fill(s, bufSize, buf, out);
        while (rc == SQLITE_ROW) rc = sqlite3_step(s);  // completes the statement (and its commit)
        if (rc != SQLITE_DONE) return Reason();
        if (++gets_ % 64 == 0) DropExpired(queue, nowMs);
        return 0;
      }
      if (rc != SQLITE_DONE) return Reason();
    }
    if (acceptTruncated) return OMRA_RC_NO_MSG_AVAILABLE;
    // Nothing taken: another getter was first, or the message is longer than the buffer.
    Stmt* big = Prepared(big_[k],
                         "SELECT id, length(data), msg_id, correl_id, group_id, priority, type, put_time,"
                         " substr(data, 1, ?6)",
                         "", m);
    if (!big) return Reason();
    sqlite3_stmt* s = big->get();
    Reset guard{s};
    Bind(s, queue, m, nowMs);
    sqlite3_bind_int64(s, 6, bufSize);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return OMRA_RC_NO_MSG_AVAILABLE;
    if (rc != SQLITE_ROW) return Reason();
    Fill(s, bufSize, buf, out);
    return out.length > bufSize ? OMRA_RC_TRUNCATED_MSG : OMRA_RC_NO_MSG_AVAILABLE;
  }

  int Purge(const std::string& queue) override {
    Stmt s;
    if (s.Prepare(db_, "DELETE FROM omra_msg WHERE queue = ?1") != SQLITE_OK) return Reason();
    BindText(s.get(), 1, queue);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Reason();
    return sqlite3_changes(db_) > 0 ? 0 : OMRA_RC_NO_MSG_AVAILABLE;
  }

  int Depth(const std::string& queue, int64_t nowMs, long& depth) override {
    Stmt s;
    if (s.Prepare(db_, "SELECT count(*) FROM omra_msg WHERE queue = ?1 AND (expiry = 0 OR expiry > ?2)") != SQLITE_OK)
      return Reason();
    BindText(s.get(), 1, queue);
    sqlite3_bind_int64(s.get(), 2, nowMs);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return Reason();
    depth = static_cast<long>(sqlite3_column_int64(s.get(), 0));
    return 0;
  }

  int Attrs(const std::string& queue, QueueAttrs& a) override {
    Stmt s;
    if (s.Prepare(db_, "SELECT max_depth, def_priority FROM omra_queue WHERE name = ?1") != SQLITE_OK) return Reason();
    BindText(s.get(), 1, queue);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return OMRA_RC_UNKNOWN_OBJECT;
    if (rc != SQLITE_ROW) return Reason();
    a.maxDepth = sqlite3_column_int(s.get(), 0);
    a.defPriority = sqlite3_column_int(s.get(), 1);
    return 0;
  }

 private:

  int Reason() const {
    switch (sqlite3_errcode(db_) & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED: return OMRA_RC_BUSY;
      case SQLITE_TOOBIG: return OMRA_RC_MSG_TOO_BIG;
      case SQLITE_IOERR:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB:
      case SQLITE_CANTOPEN:
      case SQLITE_READONLY:
      case SQLITE_FULL: return OMRA_RC_STORE_FAILED;
      default: return OMRA_RC_UNEXPECTED_ERROR;
    }
  }

  static int MatchKind(const MatchSpec& m) { return (m.msgId ? 1 : 0) | (m.correlId ? 2 : 0) | (m.groupId ? 4 : 0); }

  // Statements are prepared once per combination of match options; the SQL text is fixed and
  // every value is bound.
  Stmt* Prepared(Stmt& slot, const char* head, const char* tail, const MatchSpec& m) {
    if (!slot) {
      int k = MatchKind(m);
      std::string sql = std::string(head) + " FROM omra_msg WHERE queue = ?1 AND (expiry = 0 OR expiry > ?2)";
      if (k & 1) sql += " AND msg_id = ?3";
      if (k & 2) sql += " AND correl_id = ?4";
      if (k & 4) sql += " AND group_id = ?5";
      sql += " ORDER BY priority DESC, id LIMIT 1";
      sql += tail;
      if (slot.Prepare(db_, sql.c_str()) != SQLITE_OK) return nullptr;
    }
    return &slot;
  }

  static void Bind(sqlite3_stmt* s, const std::string& queue, const MatchSpec& m, int64_t nowMs) {
    BindText(s, 1, queue);
    sqlite3_bind_int64(s, 2, nowMs);
    if (m.msgId) BindText(s, 3, *m.msgId);
    if (m.correlId) BindText(s, 4, *m.correlId);
    if (m.groupId) BindText(s, 5, *m.groupId);
  }

  static void Fill(sqlite3_stmt* s, long bufSize, void* buf, GetResult& out) {
    out.length = static_cast<long>(sqlite3_column_int64(s, 1));
    out.msgId = ColText(s, 2);
    out.correlId = ColText(s, 3);
    out.groupId = ColText(s, 4);
    out.priority = sqlite3_column_int(s, 5);
    out.type = sqlite3_column_int(s, 6);
    out.putTime = sqlite3_column_int64(s, 7);
    long have = sqlite3_column_bytes(s, 8);
    long copy = have < bufSize ? have : bufSize;
    if (copy > 0 && buf) std::memcpy(buf, sqlite3_column_blob(s, 8), static_cast<size_t>(copy));
  }

  // Expired messages are dropped now and then by the getters.
  void DropExpired(const std::string& queue, int64_t nowMs) {
    Stmt x;
    if (x.Prepare(db_, "DELETE FROM omra_msg WHERE queue = ?1 AND expiry <> 0 AND expiry <= ?2") != SQLITE_OK) return;
    BindText(x.get(), 1, queue);
    sqlite3_bind_int64(x.get(), 2, nowMs);
    sqlite3_step(x.get());
  }

  sqlite3* db_;
  QueueAttrs defaults_;
  Stmt put_;
  Stmt peek_[8], take_[8], big_[8];
  unsigned gets_ = 0;
  int busyMs_ = -1;
};

}  // namespace

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const QueueAttrs& defaults, int busyMs, int& reason) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(db, defaults);
  reason = store->Init(busyMs);
  if (reason) return nullptr;
  return store;
}

}  // namespace omramq
