// SQLite storage of a queue manager: one database file shared by every process of the machine.
// WAL mode lets readers poll while a writer works; each get removes its message inside an
// immediate (write-locked) transaction, so two processes never take the same message.
//
// Units of work never hold a database transaction open (that would lock out every other writer
// for as long as a program runs): a message got under a unit is marked with the unit's name
// (uow, kind 1), invisible to getters until the unit ends; a message put under one is kept by
// the connection and written by the unit's commit, in the same transaction that removes the
// messages got, so a request served takes two write transactions: its take and its commit. A
// unit that puts more than a few hundred KiB writes its puts as they come instead, stored marked
// (kind 2) and published or dropped when the unit ends. A unit's name starts with its process
// id and start time, so a live process can tell the marks of a process that died and return its
// messages.
//
// Write transactions take the writers' lock of the wake page beside the file, and every commit
// that makes a message visible rings the queue's bell there: see wake.cpp.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "omramq.h"
#include "store.h"
#include "wake.h"

namespace omramq {
namespace {

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS omra_queue("
    " name TEXT PRIMARY KEY, max_depth INTEGER NOT NULL, def_priority INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS omra_msg("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, priority INTEGER NOT NULL,"
    " expiry INTEGER NOT NULL, msg_id TEXT NOT NULL, correl_id TEXT NOT NULL, group_id TEXT NOT NULL,"
    " type INTEGER NOT NULL, put_time INTEGER NOT NULL, data BLOB NOT NULL,"
    " uow TEXT, uow_kind INTEGER NOT NULL DEFAULT 0, backout INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS omra_msg_order ON omra_msg(queue, priority DESC, id);"
    "CREATE INDEX IF NOT EXISTS omra_msg_pieces ON omra_msg(queue, msg_id, correl_id);"
    "DROP INDEX IF EXISTS omra_msg_msgid;";
// Files made before units of work existed get their columns; run after kSchema when the
// uow column is missing.
const char* const kAddUnitColumns =
    "ALTER TABLE omra_msg ADD COLUMN uow TEXT;"
    "ALTER TABLE omra_msg ADD COLUMN uow_kind INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE omra_msg ADD COLUMN backout INTEGER NOT NULL DEFAULT 0;";
// The layout the statements above make, kept in the file's user_version once it is made.
constexpr int kLayoutVersion = 1;
const char* const kUnitIndex = "CREATE INDEX IF NOT EXISTS omra_msg_uow ON omra_msg(uow) WHERE uow IS NOT NULL;";

// Start time of a process (clock ticks since boot, field 22 of /proc/PID/stat), 0 when it does
// not run. Together with the pid it names a process for as long as the machine runs.
unsigned long long ProcessStart(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!f || !std::getline(f, stat)) return 0;
  size_t p = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (p == std::string::npos) return 0;
  unsigned long long start = 0;
  // After ") ": state, then fields 4..21, then starttime (22).
  const char* q = stat.c_str() + p + 1;
  for (int field = 3; field < 22 && *q; ++field) {
    while (*q == ' ') ++q;
    while (*q && *q != ' ') ++q;
  }
  std::sscanf(q, " %llu", &start);
  return start;
}

std::string FailureText(int sqliteCode) {
  switch (sqliteCode & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "queue file busy past the time-out";
    case SQLITE_READONLY: return "queue file is read-only";
    case SQLITE_NOTADB: return "file is not a queue database";
    case SQLITE_CORRUPT: return "queue database is corrupted";
    case SQLITE_CANTOPEN: return "cannot open the queue file";
    case SQLITE_FULL: return "queue database full";
    case SQLITE_IOERR: return "input/output error on the queue file";
    case SQLITE_TOOBIG: return "message too big";
    default: return "queue storage error";
  }
}

// A unit's process is gone when its pid runs no more or runs a later process.
bool UnitProcessGone(const std::string& unit) {
  long pid = 0;
  unsigned long long start = 0;
  if (std::sscanf(unit.c_str(), "%ld.%llu.", &pid, &start) != 2 || pid <= 0) return false;  // not ours to judge
  return ProcessStart(pid) != start;
}

// Owns a prepared statement; reset (not finalized) after each use.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }
  int Prepare(sqlite3* db, const char* sql) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr);
  }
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

// The end of the statements that take a message: the length check and what they return.
const char* const kTakeTail =
    ") AND length(data) <= ?6 RETURNING id, length(data), msg_id, correl_id, group_id, priority, type, put_time,"
    " data, backout, expiry";

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* db, const QueueAttrs& defaults) : db_(db), defaults_(defaults) {}
  // close_v2 defers the real close until the member statements are finalized just after.
  ~SqliteStore() override {
    if (prefetch_.held) ReleasePrefetch();
    sqlite3_close_v2(db_);
  }

  int Init(const std::string& path, const SqliteOptions& o) {
    int busyMs = o.busyMs;
    SetBusyTimeout(busyMs);
    wake_.Open(path, o.fileMode);
    // Processes that open a new database file at the same moment race to switch it to WAL and
    // to create the tables; SQLite answers some of those lock upgrades with an immediate BUSY
    // instead of waiting, so these first statements are retried within the busy time-out.
    const char* mode = o.fullSync ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
    if (ExecRetry(mode, busyMs) != SQLITE_OK) return Reason();
    // Checkpoints are run here, after the writers' lock is given back, not by the commit that
    // fills the log (which would hold every other writer through the checkpoint's disk syncs).
    sqlite3_wal_hook(db_, &SqliteStore::OnWal, this);
    if (int rc = MakeLayout(busyMs)) return rc;
    if (begin_.Prepare(db_, "BEGIN IMMEDIATE") != SQLITE_OK || commit_.Prepare(db_, "COMMIT") != SQLITE_OK ||
        rollback_.Prepare(db_, "ROLLBACK") != SQLITE_OK)
      return Reason();
    ReclaimDeadUnits();
    if (put_.Prepare(db_,
                     "INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data,"
                     " uow, uow_kind)"
                     " SELECT ?1, CASE WHEN ?2 < 0 THEN q.def_priority ELSE ?2 END, ?3, ?4, ?5, ?6, ?7, ?8, ?9,"
                     " ?10, CASE WHEN ?10 IS NULL THEN 0 ELSE 2 END"
                     " FROM omra_queue q WHERE q.name = ?1"
                     " AND (SELECT count(*) FROM omra_msg WHERE queue = ?1) < q.max_depth") != SQLITE_OK)
      return Reason();
    return 0;
  }

  // Makes the tables, or brings those of an older file up to date, once per file: the file's
  // user_version then marks its layout as current, and later opens (every process's, every
  // connection's) skip the write transaction and the statements.
  int MakeLayout(int busyMs) {
    if (LayoutVersion() == kLayoutVersion) return 0;
    if (ExecRetry((std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;").c_str(), busyMs) != SQLITE_OK)
      return Reason();
    if (!HasUnitColumns() &&
        ExecRetry((std::string("BEGIN IMMEDIATE;") + kAddUnitColumns + "COMMIT;").c_str(), busyMs) != SQLITE_OK &&
        !HasUnitColumns())  // another process may have added them first
      return Reason();
    if (ExecRetry(kUnitIndex, busyMs) != SQLITE_OK) return Reason();
    std::string mark = "PRAGMA user_version = " + std::to_string(kLayoutVersion);
    return ExecRetry(mark.c_str(), busyMs) == SQLITE_OK ? 0 : Reason();
  }

  // The file's layout version (0: a new file, or one made before layouts were marked).
  int LayoutVersion() {
    Stmt s;
    if (s.Prepare(db_, "PRAGMA user_version") != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW) return -1;
    return sqlite3_column_int(s.get(), 0);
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
    busyLimit_ = std::chrono::milliseconds(ms > 0 ? ms : 5000);
    sqlite3_busy_handler(db_, &SqliteStore::OnBusy, this);
  }

  // Waits for a lock held by another connection. SQLite's own handler sleeps in steps of up to
  // 100 ms, far longer than any queue transaction holds the lock; this one retries after 50 us,
  // doubling up to 2 ms, within the same time-out.
  static int OnBusy(void* self, int attempt) {
    auto* s = static_cast<SqliteStore*>(self);
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0) s->busySince_ = now;
    if (now - s->busySince_ >= s->busyLimit_) return 0;
    int us = attempt < 6 ? 50 << attempt : 2000;
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return 1;
  }

  int EnsureQueue(const std::string& queue) override {
    Stmt* s = Cached(ensure_, "INSERT OR IGNORE INTO omra_queue(name, max_depth, def_priority) VALUES(?1, ?2, ?3)");
    if (!s) return Reason();
    WriteScope w(this);
    Reset guard{s->get()};
    BindText(s->get(), 1, queue);
    sqlite3_bind_int(s->get(), 2, defaults_.maxDepth);
    sqlite3_bind_int(s->get(), 3, defaults_.defPriority);
    return sqlite3_step(s->get()) == SQLITE_DONE ? 0 : Reason();
  }

  int Put(const std::string& queue, const PutRecord& r) override {
    if (int rc = CheckFile()) return rc;
    if (r.unit) return PutLater(queue, r);
    KeptPut p(queue, r, false);
    int rc;
    {
      WriteScope w(this);
      rc = Insert(p, nullptr, &r);
    }
    if (rc == 0) wake_.Ring(queue);
    return rc;
  }

  int Get(const std::string& queue, const MatchSpec& m, int64_t nowMs, long bufSize, bool acceptTruncated, void* buf,
          const std::string* unit, GetResult& out) override {
    if (int rc = CheckFile()) return rc;
    if (prefetch_.held) {
      int rc = FromPrefetch(queue, m, nowMs, bufSize, acceptTruncated, buf, unit, out);
      if (rc >= 0) return rc;
    }
    int k = MatchKind(m);
    // Look without the write lock first, so idle polling never blocks putters.
    Stmt* peek = Prepared(peek_[k], "SELECT id", "", m);
    if (!peek) return Reason();
    {
      Reset guard{peek->get()};
      Bind(peek->get(), queue, m, nowMs);
      int rc = sqlite3_step(peek->get());
      if (rc == SQLITE_DONE) return NothingThere(nowMs);
      if (rc != SQLITE_ROW) return Reason();
    }
    // One statement finds and takes the message (removes it, or marks it as the unit's), so two
    // getters never take the same one.
    Stmt* take =
        unit ? Prepared(takeUnit_[k], "UPDATE omra_msg SET uow = ?7, uow_kind = 1 WHERE id = (SELECT id", kTakeTail, m)
             : Prepared(take_[k], "DELETE FROM omra_msg WHERE id = (SELECT id", kTakeTail, m);
    if (!take) return Reason();
    {
      sqlite3_stmt* s = take->get();
      WriteScope w(this);
      Reset guard{s};
      Bind(s, queue, m, nowMs);
      sqlite3_bind_int64(s, 6, acceptTruncated ? INT64_MAX : bufSize);
      if (unit) BindText(s, 7, *unit);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        Fill(s, bufSize, buf, out);
        while (rc == SQLITE_ROW) rc = sqlite3_step(s);  // completes the statement (and its commit)
        if (rc != SQLITE_DONE) return Reason();
        if (unit) {
          if (!unitGot_) firstGet_ = FirstGet{queue, m};
          unitGot_ = true;
          AddOnce(gotQueues_, queue);
        }
        if (++gets_ % 64 == 0) DropExpired(queue, nowMs);
        return 0;
      }
      if (rc != SQLITE_DONE) return Reason();
    }
    if (acceptTruncated) return OMRA_RC_NO_MSG_AVAILABLE;
    // Nothing taken: another getter was first, or the message is longer than the buffer.
    Stmt* big = Prepared(big_[k],
                         "SELECT id, length(data), msg_id, correl_id, group_id, priority, type, put_time,"
                         " substr(data, 1, ?6), backout, expiry",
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

  int Browse(const std::string& queue, const MatchSpec& m, int64_t nowMs, int64_t afterRowId, long bufSize, void* buf,
             GetResult& out) override {
    if (int rc = CheckFile()) return rc;
    Stmt& slot = browse_[MatchKind(m)];
    if (!slot) {
      std::string sql =
          "SELECT id, length(data), msg_id, correl_id, group_id, priority, type, put_time, substr(data, 1, ?6),"
          " backout, expiry"
          " FROM omra_msg WHERE queue = ?1 AND (expiry = 0 OR expiry > ?2) AND uow_kind <> 2 AND id > ?7" +
          MatchClause(m) + " ORDER BY id LIMIT 1";
      if (slot.Prepare(db_, sql.c_str()) != SQLITE_OK) return Reason();
    }
    sqlite3_stmt* s = slot.get();
    Bind(s, queue, m, nowMs);
    sqlite3_bind_int64(s, 6, bufSize);
    sqlite3_bind_int64(s, 7, afterRowId);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) Fill(s, bufSize, buf, out);
    int reason = rc == SQLITE_ROW ? 0 : rc == SQLITE_DONE ? OMRA_RC_NO_MSG_AVAILABLE : Reason();
    sqlite3_reset(s);  // a read left open would hold back checkpoints
    return reason;
  }

  // Ends a unit in one write transaction: its puts written (or published), its gets removed.
  // A failure rolls the transaction back and leaves the unit open, to be committed again or
  // backed out. A unit that got a message also takes, in the same transaction, the next message
  // its first get would take, for the connection's next unit (a server's next request): a
  // request served is then one write transaction.
  int Commit(const std::string& unit) override {
    if (!HoldsUnit()) return 0;
    if (int rc = CheckFile()) return rc;
    if (prefetch_.held && prefetch_.unit == unit) ReleasePrefetch();  // issued, not taken: not this unit's
    bool next = unitGot_ && firstGet_.has_value() && !prefetch_.held;
    int rc = CommitTx(unit, next);
    if (rc && next) rc = CommitTx(unit, false);  // the commit first, the next message another time
    if (rc) return rc;
    for (const KeptPut& p : pending_) AddOnce(putQueues_, p.queue);
    for (const auto& q : putQueues_) wake_.Ring(q);
    EndUnitState();
    return 0;
  }

  // The name of the connection's next unit: the one the last commit took a message for, if any.
  std::string NewUnit() override {
    if (prefetch_.held && !prefetch_.issued) {
      prefetch_.issued = true;
      return prefetch_.unit;
    }
    return NewUnitName();
  }

  int Backout(const std::string& unit, bool raiseCount) override {
    pending_.clear();
    pendingBytes_ = 0;
    if (prefetch_.held && prefetch_.unit == unit) ReleasePrefetch();
    if (!unitGot_ && !unitPut_) return 0;
    int rc;
    {
      WriteScope w(this);
      rc = EndUnitBackward(unit, unitGot_, unitPut_, raiseCount);
    }
    if (rc) return rc;  // the unit stays open: its messages are still its own
    for (const auto& q : gotQueues_) wake_.Ring(q);
    EndUnitState();
    return 0;
  }

  bool HoldsUnit() const override { return unitGot_ || unitPut_ || !pending_.empty(); }

  uint64_t WaitToken(const std::string& queue) override { return wake_.Token(queue); }
  void WaitForPut(const std::string& queue, uint64_t token, int ms) override {
    wake_.Wait(queue, static_cast<uint32_t>(token), ms);
  }

  int Purge(const std::string& queue) override {
    WriteScope w(this);
    Stmt s;
    if (s.Prepare(db_, "DELETE FROM omra_msg WHERE queue = ?1 AND uow IS NULL") != SQLITE_OK) return Reason();
    BindText(s.get(), 1, queue);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Reason();
    return sqlite3_changes(db_) > 0 ? 0 : OMRA_RC_NO_MSG_AVAILABLE;
  }

  int Depth(const std::string& queue, int64_t nowMs, long& depth) override {
    Stmt s;
    const char* sql =
        "SELECT count(*) FROM omra_msg WHERE queue = ?1 AND (expiry = 0 OR expiry > ?2) AND uow_kind <> 2";
    if (s.Prepare(db_, sql) != SQLITE_OK) return Reason();
    BindText(s.get(), 1, queue);
    sqlite3_bind_int64(s.get(), 2, nowMs);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return Reason();
    depth = static_cast<long>(sqlite3_column_int64(s.get(), 0));
    return 0;
  }

  int QueueNames(std::vector<std::string>& names) override {
    Stmt s;
    if (s.Prepare(db_, "SELECT name FROM omra_queue UNION SELECT queue FROM omra_msg ORDER BY 1") != SQLITE_OK)
      return Reason();
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) names.push_back(ColText(s.get(), 0));
    return rc == SQLITE_DONE ? 0 : Reason();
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
  // Holds the writers' lock for a scope; leaving the outermost one runs a checkpoint that is due.
  struct WriteScope {
    explicit WriteScope(SqliteStore* s) : s(s) {
      ++s->writeDepth_;
      g.emplace(s->wake_);
    }
    ~WriteScope() {
      g.reset();
      if (--s->writeDepth_ == 0) s->CheckpointIfDue();
    }
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    SqliteStore* s;
    std::optional<WriterGuard> g;
  };

  // After each commit: a checkpoint is due once the log holds a thousand pages (SQLite's own
  // threshold).
  static int OnWal(void* self, sqlite3*, const char*, int pages) {
    if (pages >= 1000) static_cast<SqliteStore*>(self)->checkpointDue_ = true;
    return SQLITE_OK;
  }

  // A passive checkpoint copies what it can without waiting for readers or holding off writers.
  void CheckpointIfDue() {
    if (!checkpointDue_ || !sqlite3_get_autocommit(db_)) return;
    checkpointDue_ = false;
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // Maps the connection's last SQLite error to a reason code and tells which failure it was.
  int Reason() const {
    int code = sqlite3_errcode(db_) & 0xff;
    SetErrorText(FailureText(code) + " (" + sqlite3_errmsg(db_) + ")");
    switch (code) {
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

  // A file removed or replaced under an open connection would take writes nobody reads again.
  int CheckFile() const {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
      SetErrorText("queue file was removed or replaced while open: reconnect");
      return OMRA_RC_STORE_FAILED;
    }
    return 0;
  }

  bool HasUnitColumns() {
    Stmt s;
    return s.Prepare(db_, "SELECT uow, uow_kind, backout FROM omra_msg LIMIT 0") == SQLITE_OK;
  }

  Stmt* Cached(Stmt& slot, const char* sql) {
    if (!slot && slot.Prepare(db_, sql) != SQLITE_OK) return nullptr;
    return &slot;
  }

  int CommitTx(const std::string& unit, bool next) {
    Stmt* publish =
        unitPut_ ? Cached(commitPut_, "UPDATE omra_msg SET uow = NULL, uow_kind = 0 WHERE uow = ?1 AND uow_kind = 2")
                 : nullptr;
    Stmt* remove = unitGot_ ? Cached(commitGot_, "DELETE FROM omra_msg WHERE uow = ?1 AND uow_kind = 1") : nullptr;
    if ((unitPut_ && !publish) || (unitGot_ && !remove)) return Reason();
    Stmt* take = nullptr;
    if (next) {
      take = Prepared(takeUnit_[MatchKind(firstGet_->match)],
                      "UPDATE omra_msg SET uow = ?7, uow_kind = 1 WHERE id = (SELECT id", kTakeTail, firstGet_->match);
      if (!take) return Reason();
    }
    bool tx = pending_.size() + (publish ? 1 : 0) + (remove ? 1 : 0) + (take ? 1 : 0) > 1;
    WriteScope w(this);
    if (tx && Step(begin_) != SQLITE_DONE) return Reason();
    for (const KeptPut& p : pending_) {
      if (int rc = Insert(p, nullptr)) return tx ? Abort(rc) : rc;
    }
    for (Stmt* st : {publish, remove}) {
      if (!st) continue;
      Reset guard{st->get()};
      BindText(st->get(), 1, unit);
      if (sqlite3_step(st->get()) != SQLITE_DONE) return tx ? Abort(Reason()) : Reason();
    }
    Prefetch got;
    if (take) {
      sqlite3_stmt* st = take->get();
      Reset guard{st};
      int64_t nowMs = NowMs();
      got.unit = NewUnitName();
      Bind(st, firstGet_->queue, firstGet_->match, nowMs);
      sqlite3_bind_int64(st, 6, INT64_MAX);
      BindText(st, 7, got.unit);
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        Fill(st, 0, nullptr, got.meta);
        got.data.assign(static_cast<const char*>(sqlite3_column_blob(st, 8)),
                        static_cast<size_t>(sqlite3_column_bytes(st, 8)));
        got.held = true;
        while (rc == SQLITE_ROW) rc = sqlite3_step(st);
      }
      if (rc != SQLITE_DONE) return Abort(Reason());
    }
    if (tx && Step(commit_) != SQLITE_DONE) return Abort(Reason());
    if (got.held) {
      got.queue = firstGet_->queue;
      got.match = firstGet_->match;
      prefetch_ = std::move(got);
    }
    return 0;
  }

  // A get the message taken ahead answers: >= 0 is the get's result; -1 when it is not this get's
  // (it is then given back, and the get looks at the queue).
  int FromPrefetch(const std::string& queue, const MatchSpec& m, int64_t nowMs, long bufSize, bool acceptTruncated,
                   void* buf, const std::string* unit, GetResult& out) {
    Prefetch& p = prefetch_;
    if (!unit || *unit != p.unit || !p.Answers(queue, m, nowMs)) {
      ReleasePrefetch();
      return -1;
    }
    if (!p.CopyOut(bufSize, acceptTruncated, buf, out)) return OMRA_RC_TRUNCATED_MSG;  // held for a larger buffer
    if (!unitGot_) firstGet_ = FirstGet{queue, m};
    unitGot_ = true;
    AddOnce(gotQueues_, queue);
    p = Prefetch();
    return 0;
  }

  // Gives a message taken ahead back to its queue, uncounted.
  void ReleasePrefetch() {
    Stmt* s = Cached(release_, "UPDATE omra_msg SET uow = NULL, uow_kind = 0 WHERE id = ?1 AND uow = ?2");
    std::string queue = prefetch_.queue;
    if (s) {
      WriteScope w(this);
      Reset guard{s->get()};
      sqlite3_bind_int64(s->get(), 1, prefetch_.meta.rowId);
      BindText(s->get(), 2, prefetch_.unit);
      sqlite3_step(s->get());  // a failure leaves it marked: returned once this process is gone
    }
    prefetch_ = Prefetch();
    wake_.Ring(queue);
  }

  int Step(Stmt& st) {
    Reset guard{st.get()};
    return sqlite3_step(st.get());
  }

  // Rolls back the open transaction and gives back the reason of the failure that made it.
  int Abort(int reason) {
    if (!sqlite3_get_autocommit(db_)) Step(rollback_);
    return reason;
  }

  void EndUnitState() {
    unitGot_ = unitPut_ = false;
    firstGet_.reset();
    pending_.clear();
    pendingBytes_ = 0;
    gotQueues_.clear();
    putQueues_.clear();
  }

  // Inserts one message (under the caller's transaction, if any): visible at once, or marked as
  // put by `unit`. The caller holds the writers' lock. The ids and the data come from r when
  // given (a put written as it is made), else from p.
  int Insert(const KeptPut& p, const std::string* unit, const PutRecord* r = nullptr) {
    const std::string& queue = p.queue;
    sqlite3_stmt* s = put_.get();
    Reset guard{s};
    BindText(s, 1, queue);
    sqlite3_bind_int(s, 2, p.priority);
    sqlite3_bind_int64(s, 3, p.expiryMs);
    BindText(s, 4, r ? r->msgId : p.msgId);
    BindText(s, 5, r ? r->correlId : p.correlId);
    BindText(s, 6, r ? r->groupId : p.groupId);
    sqlite3_bind_int(s, 7, p.type);
    sqlite3_bind_int64(s, 8, p.putTime);
    const void* data = r ? (r->length ? r->data : "") : p.data.data();
    int length = static_cast<int>(r ? r->length : static_cast<long>(p.data.size()));
    sqlite3_bind_blob(s, 9, data, length, SQLITE_STATIC);
    if (unit) BindText(s, 10, *unit);
    if (sqlite3_step(s) != SQLITE_DONE) return Reason();
    if (sqlite3_changes(db_) == 1) return 0;
    // Nothing inserted: the queue is full, or it was never created here (a node's queue).
    int rc = EnsureQueue(queue);
    if (rc) return rc;
    sqlite3_reset(s);
    if (sqlite3_step(s) != SQLITE_DONE) return Reason();
    return sqlite3_changes(db_) == 1 ? 0 : OMRA_RC_Q_FULL;
  }

  // A put under a unit: checked now (the queue has room), written by the commit. A unit that puts
  // much (a large answer in pieces) writes its puts as they come instead, marked as its own and
  // published by the commit, so that the connection never holds them.
  int PutLater(const std::string& queue, const PutRecord& r) {
    if (unitPut_ || pendingBytes_ + static_cast<size_t>(r.length) > kPendingLimit) return PutMarked(queue, r);
    if (int rc = CheckRoom(queue)) return rc;
    KeptPut p(queue, r, true);
    pendingBytes_ += p.data.size();
    pending_.push_back(std::move(p));
    return 0;
  }

  // Whether queue has room for one more put (0) or is full. A queue found at most half full
  // within the last second is not asked again until this connection's puts since would have
  // filled it to half: a server's answers then cost no read of the queue each. The commit's
  // insert holds every queue within its depth all the same, as it must for what other
  // processes put between this look and the commit; such a commit fails with the queue full.
  int CheckRoom(const std::string& queue) {
    int64_t nowMs = NowMs();
    auto seen = roomSeen_.find(queue);
    if (seen != roomSeen_.end() && nowMs >= seen->second.atMs && nowMs - seen->second.atMs < 1000 &&
        seen->second.free > seen->second.max / 2) {
      --seen->second.free;
      return 0;
    }
    Stmt* room = Cached(
        room_, "SELECT max_depth, (SELECT count(*) FROM omra_msg WHERE queue = ?1) FROM omra_queue WHERE name = ?1");
    if (!room) return Reason();
    for (int attempt = 0;; ++attempt) {
      Reset guard{room->get()};
      BindText(room->get(), 1, queue);
      int rc = sqlite3_step(room->get());
      if (rc == SQLITE_ROW) {
        int64_t max = sqlite3_column_int64(room->get(), 0), depth = sqlite3_column_int64(room->get(), 1);
        if (depth >= max) return OMRA_RC_Q_FULL;
        if (roomSeen_.size() >= 64) roomSeen_.clear();
        roomSeen_[queue] = SeenRoom{nowMs, max, max - depth - 1};
        return 0;
      }
      if (rc != SQLITE_DONE) return Reason();
      if (attempt > 0) return OMRA_RC_UNKNOWN_OBJECT;
      sqlite3_reset(room->get());
      if (int e = EnsureQueue(queue)) return e;  // a queue never opened here (a node's queue)
    }
  }

  // Writes a put under the unit now, marked as its own, after what the unit kept until now.
  int PutMarked(const std::string& queue, const PutRecord& r) {
    KeptPut p(queue, r, false);
    bool tx = !pending_.empty();
    {
      WriteScope w(this);
      if (tx && Step(begin_) != SQLITE_DONE) return Reason();
      for (const KeptPut& k : pending_) {
        if (int rc = Insert(k, r.unit)) return tx ? Abort(rc) : rc;
      }
      if (int rc = Insert(p, r.unit, &r)) return tx ? Abort(rc) : rc;
      if (tx && Step(commit_) != SQLITE_DONE) return Abort(Reason());
    }
    for (const KeptPut& k : pending_) AddOnce(putQueues_, k.queue);
    AddOnce(putQueues_, queue);
    pending_.clear();
    pendingBytes_ = 0;
    unitPut_ = true;
    return 0;
  }

  // Backs a unit out: what it put is dropped, what it got returns (counted or not).
  int EndUnitBackward(const std::string& unit, bool got, bool put, bool raiseCount) {
    Stmt* drop = put ? Cached(backPut_, "DELETE FROM omra_msg WHERE uow = ?1 AND uow_kind = 2") : nullptr;
    Stmt* back = nullptr;
    if (got && raiseCount)
      back = Cached(backGotCounted_,
                    "UPDATE omra_msg SET uow = NULL, uow_kind = 0, backout = backout + 1"
                    " WHERE uow = ?1 AND uow_kind = 1");
    else if (got)
      back = Cached(backGot_, "UPDATE omra_msg SET uow = NULL, uow_kind = 0 WHERE uow = ?1 AND uow_kind = 1");
    return EndUnit(unit, drop, back);
  }

  // Ends a unit: one statement on its own, two in one write transaction. A null statement is
  // one not needed; both null: nothing to do. The caller holds the writers' lock.
  int EndUnit(const std::string& unit, Stmt* first, Stmt* second) {
    if ((first && !*first) || (second && !*second)) return Reason();  // a statement did not prepare
    if (!first && !second) return 0;
    if (int rc = CheckFile()) return rc;
    bool both = first && second;
    if (both && Step(begin_) != SQLITE_DONE) return Reason();
    for (Stmt* st : {first, second}) {
      if (!st) continue;
      Reset guard{st->get()};
      BindText(st->get(), 1, unit);
      if (sqlite3_step(st->get()) != SQLITE_DONE) return both ? Abort(Reason()) : Reason();
    }
    if (both && Step(commit_) != SQLITE_DONE) return Abort(Reason());
    return 0;
  }

  // Nothing for this getter: now and then, return the messages of units whose process died.
  int NothingThere(int64_t nowMs) {
    if (nowMs - lastReclaimMs_ >= 1000) ReclaimDeadUnits();
    return OMRA_RC_NO_MSG_AVAILABLE;
  }

  void ReclaimDeadUnits() {
    lastReclaimMs_ = NowMs();
    std::vector<std::string> dead;
    {
      Stmt s;
      if (s.Prepare(db_, "SELECT DISTINCT uow FROM omra_msg WHERE uow IS NOT NULL") != SQLITE_OK) return;
      while (sqlite3_step(s.get()) == SQLITE_ROW) {
        std::string unit = ColText(s.get(), 0);
        if (UnitProcessGone(unit)) dead.push_back(unit);
      }
    }
    if (dead.empty()) return;
    {
      WriteScope w(this);
      for (const auto& unit : dead) EndUnitBackward(unit, true, true, false);
    }
    wake_.RingAll();  // their messages are back, on queues not known here
  }

  static int MatchKind(const MatchSpec& m) { return (m.msgId ? 1 : 0) | (m.correlId ? 2 : 0) | (m.groupId ? 4 : 0); }

  // Statements are prepared once per combination of match options; the SQL text is fixed and
  // every value is bound.
  static std::string MatchClause(const MatchSpec& m) {
    std::string sql;
    if (m.msgId) sql += " AND msg_id = ?3";
    if (m.correlId) sql += " AND correl_id = ?4";
    if (m.groupId) sql += " AND group_id = ?5";
    return sql;
  }

  Stmt* Prepared(Stmt& slot, const char* head, const char* tail, const MatchSpec& m) {
    if (!slot) {
      std::string sql = std::string(head) + " FROM omra_msg WHERE queue = ?1 AND (expiry = 0 OR expiry > ?2)" +
                        " AND uow IS NULL" + MatchClause(m);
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
    out.backout = sqlite3_column_int(s, 9);
    out.expiryMs = sqlite3_column_int64(s, 10);
    out.rowId = sqlite3_column_int64(s, 0);
    long have = sqlite3_column_bytes(s, 8);
    long copy = have < bufSize ? have : bufSize;
    if (copy > 0 && buf) std::memcpy(buf, sqlite3_column_blob(s, 8), static_cast<size_t>(copy));
  }

  // Expired messages are dropped now and then by the getters.
  void DropExpired(const std::string& queue, int64_t nowMs) {
    Stmt* x = Cached(expire_, "DELETE FROM omra_msg WHERE queue = ?1 AND expiry <> 0 AND expiry <= ?2 AND uow IS NULL");
    if (!x) return;
    WriteScope w(this);
    Reset guard{x->get()};
    BindText(x->get(), 1, queue);
    sqlite3_bind_int64(x->get(), 2, nowMs);
    sqlite3_step(x->get());
  }

  sqlite3* db_;
  QueueAttrs defaults_;
  Stmt put_;
  Stmt peek_[8], take_[8], takeUnit_[8], big_[8], browse_[8];
  Stmt begin_, commit_, rollback_, ensure_, room_, expire_, release_;
  Stmt commitGot_, commitPut_, backPut_, backGot_, backGotCounted_;
  WakePage wake_;
  int writeDepth_ = 0;  // WriteScopes open
  bool checkpointDue_ = false;
  // The open unit of this connection: whether it got messages (and from which queues), and the
  // messages it put, written at its commit.
  bool unitGot_ = false, unitPut_ = false;  // unitPut_: it has messages written marked
  std::vector<std::string> gotQueues_, putQueues_;
  std::vector<KeptPut> pending_;
  size_t pendingBytes_ = 0;
  static constexpr size_t kPendingLimit = 256 * 1024;
  // The open unit's first get (what its commit takes the next message by).
  struct FirstGet {
    std::string queue;
    MatchSpec match;
  };
  std::optional<FirstGet> firstGet_;
  // A message the last commit took for the connection's next unit.
  struct Prefetch : TakenAhead {
    bool held = false, issued = false;
    std::string unit;  // the next unit's name, marked on the message
  } prefetch_;
  // The room each queue had at this connection's last look, less its puts since (CheckRoom).
  struct SeenRoom {
    int64_t atMs, max, free;
  };
  std::map<std::string, SeenRoom> roomSeen_;
  unsigned gets_ = 0;
  int64_t lastReclaimMs_ = 0;
  int busyMs_ = -1;
  std::chrono::milliseconds busyLimit_{5000};
  std::chrono::steady_clock::time_point busySince_;
};

}  // namespace

std::string NewUnitName() {
  // The start time is read again in a child forked from the process that read it first: a unit
  // named with its parent's start time would look like a dead process's and be taken from it.
  static std::atomic<unsigned> seq{0};
  static std::atomic<long> cachedPid{-1};
  static std::atomic<unsigned long long> cachedStart{0};
  long pid = getpid();
  if (cachedPid.load() != pid) {
    cachedStart = ProcessStart(pid);
    cachedPid = pid;
  }
  return std::to_string(pid) + "." + std::to_string(cachedStart.load()) + "." + std::to_string(++seq);
}

std::unique_ptr<Store> OpenSqliteStore(const std::string& path, const SqliteOptions& options, int& reason) {
  int fileMode = options.fileMode;
  std::string folder = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetErrorText("folder of the queue file is missing: " + folder);
    reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  // The file holds whole packets: it is made with the configured mode (SQLite gives its WAL and
  // shared-memory files the same mode), not with the process's umask.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
  if (fd >= 0) {
    fchmod(fd, static_cast<mode_t>(fileMode));
    close(fd);
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    SetErrorText(FailureText(rc) + ": " + path);
    sqlite3_close_v2(db);
    reason = OMRA_RC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  auto store = std::make_unique<SqliteStore>(db, options.defaults);
  reason = store->Init(path, options);
  if (reason) return nullptr;
  return store;
}

}  // namespace omramq
