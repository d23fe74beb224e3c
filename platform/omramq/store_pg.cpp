// PostgreSQL storage of a queue manager reached by address: queues shared between machines.
// A get removes its message with one DELETE over a row locked FOR UPDATE SKIP LOCKED, so
// concurrent getters never take the same message and never wait on one another.
// A unit of work is one database transaction: a get under it locks its row FOR UPDATE (skipped
// by other getters) and the commit deletes it; a backout raises its count while it is still
// locked; the server rolls the transaction back when the connection drops.
// Every put notifies the queue's channel (delivered at its commit); a waiting getter listens.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "omramq.h"
#include "pg_tls.h"
#include "store.h"

namespace omramq {
namespace {

// Each statement runs only when its object is missing: CREATE INDEX IF NOT EXISTS would wait
// for a share lock on the table, that is for every unit of work open on it.
const char* const kSchema =
    "SELECT pg_advisory_lock(79310451);"
    "DO $$ BEGIN"
    " IF to_regclass('omra_queue') IS NULL THEN"
    "  CREATE TABLE omra_queue(name text PRIMARY KEY, max_depth integer NOT NULL, def_priority integer NOT NULL);"
    " END IF;"
    " IF to_regclass('omra_msg') IS NULL THEN"
    "  CREATE TABLE omra_msg(id bigserial PRIMARY KEY, queue text NOT NULL, priority integer NOT NULL,"
    "   expiry bigint NOT NULL, msg_id text NOT NULL, correl_id text NOT NULL, group_id text NOT NULL,"
    "   type integer NOT NULL, put_time bigint NOT NULL, data bytea NOT NULL, backout integer NOT NULL DEFAULT 0);"
    "  CREATE INDEX omra_msg_order ON omra_msg(queue, priority DESC, id);"
    "  CREATE INDEX omra_msg_pieces ON omra_msg(queue, msg_id, correl_id);"
    " END IF;"
    // A piece is looked up by message id and piece number in one index step (tables made
    // before had the message id alone).
    " IF to_regclass('omra_msg_pieces') IS NULL THEN"
    "  CREATE INDEX omra_msg_pieces ON omra_msg(queue, msg_id, correl_id);"
    "  DROP INDEX IF EXISTS omra_msg_msgid;"
    " END IF;"
    // Tables made before units of work existed get the backout count.
    " IF NOT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema()"
    "  AND table_name = 'omra_msg' AND column_name = 'backout') THEN"
    "  ALTER TABLE omra_msg ADD COLUMN backout integer NOT NULL DEFAULT 0;"
    " END IF;"
    " END $$;"
    "SELECT pg_advisory_unlock(79310451);";

// Owns a result.
struct Result {
  PGresult* r;
  explicit Result(PGresult* p) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ExecStatusType status() const { return PQresultStatus(r); }
};

int64_t BeInt64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<int64_t>(v);
}
int32_t BeInt32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(ntohl(v));
}

// Parameters of one statement, kept as texts except the message data (binary).
class Params {
 public:
  void Text(const std::string& s) { Add(s, 0); }
  void Int(long long v) { Add(std::to_string(v), 0); }
  void Null() {
    vals_.emplace_back();
    null_.push_back(true);
    fmt_.push_back(0);
  }
  void Binary(const void* p, long n) {
    bin_ = p;
    binLen_ = static_cast<int>(n);
    vals_.emplace_back();
    null_.push_back(false);
    fmt_.push_back(1);
  }
  PGresult* Exec(PGconn* c, const char* sql, int resultFormat) { return Run(c, sql, nullptr, resultFormat, false); }
  PGresult* ExecPrepared(PGconn* c, const char* name, int resultFormat) {
    return Run(c, nullptr, name, resultFormat, false);
  }
  // Sends a prepared statement, or a statement, without waiting (pipeline mode): true when sent.
  bool SendPrepared(PGconn* c, const char* name, int resultFormat) {
    return Run(c, nullptr, name, resultFormat, true) != nullptr;
  }
  bool Send(PGconn* c, const char* sql) { return Run(c, sql, nullptr, 0, true) != nullptr; }

 private:
  PGresult* Run(PGconn* c, const char* sql, const char* name, int resultFormat, bool send) {
    std::vector<const char*> v(vals_.size());
    std::vector<int> len(vals_.size());
    for (size_t i = 0; i < vals_.size(); ++i) {
      if (null_[i])
        v[i] = nullptr;
      else if (fmt_[i] == 1)
        v[i] = bin_ ? static_cast<const char*>(bin_) : "", len[i] = binLen_;
      else
        v[i] = vals_[i].c_str(), len[i] = static_cast<int>(vals_[i].size());
    }
    int n = static_cast<int>(v.size());
    if (send) {
      static PGresult* const kSent = reinterpret_cast<PGresult*>(1);  // a mark, never used as a result
      int ok = name ? PQsendQueryPrepared(c, name, n, v.data(), len.data(), fmt_.data(), resultFormat)
                    : PQsendQueryParams(c, sql, n, nullptr, v.data(), len.data(), fmt_.data(), resultFormat);
      return ok ? kSent : nullptr;
    }
    return name ? PQexecPrepared(c, name, n, v.data(), len.data(), fmt_.data(), resultFormat)
                : PQexecParams(c, sql, n, nullptr, v.data(), len.data(), fmt_.data(), resultFormat);
  }

  void Add(std::string s, int f) {
    vals_.push_back(std::move(s));
    null_.push_back(false);
    fmt_.push_back(f);
  }
  std::vector<std::string> vals_;
  std::vector<bool> null_;
  std::vector<int> fmt_;
  const void* bin_ = nullptr;
  int binLen_ = 0;
};

// A server's message on one line: its line breaks become "; ", the last one dropped.
std::string Trimmed(const char* msg) {
  std::string s;
  for (const char* p = msg; *p; ++p) {
    if (*p != '\n') {
      s += *p;
    } else if (p[1]) {
      s += "; ";
    }
  }
  return s;
}

// Notification channel of a queue: every put to it notifies (at its commit), every getter
// that waits listens.
std::string Channel(const std::string& queue) { return "omra." + queue; }

// Ids as a literal list "1,2,3" (numbers made here: nothing from outside goes into the text).
std::string IdList(const std::vector<int64_t>& ids) {
  std::string s;
  for (int64_t id : ids) s += (s.empty() ? "" : ",") + std::to_string(id);
  return s;
}

class PgStore final : public Store {
  struct FirstGet {
    std::string queue;
    MatchSpec match;
  };

 public:
  PgStore(PGconn* c, const QueueAttrs& defaults) : c_(c), defaults_(defaults) {}
  ~PgStore() override { PQfinish(c_); }

  int Init() {
    Result r(PQexec(c_, kSchema));
    if (r.status() != PGRES_TUPLES_OK && r.status() != PGRES_COMMAND_OK) return Reason();
    // The statements of the common path, parsed and planned once per connection.
    const std::string cols = kColumns;
    const struct {
      const char* name;
      std::string sql;
    } prepared[] = {
        {"omra_put",
         "WITH ins AS (INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
         " SELECT $1, CASE WHEN $2::integer < 0 THEN q.def_priority ELSE $2::integer END,"
         " $3, $4, $5, $6, $7, $8, $9 FROM omra_queue q WHERE q.name = $1"
         " AND (SELECT count(*) FROM omra_msg WHERE queue = $1) < q.max_depth RETURNING id)"
         " SELECT id, pg_notify($10, '') FROM ins"},
        // A put under a unit, run by its commit: instead of inserting nothing, it fails (the data
        // NULL, against its NOT NULL) when the queue is full or unknown, so that the commit sent
        // after it in the same round trip finds the transaction failed.
        {"omra_put_unit",
         "WITH ins AS (INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
         " SELECT $1, CASE WHEN $2::integer < 0 THEN coalesce(q.def_priority, 0) ELSE $2::integer END,"
         " $3, $4, $5, $6, $7, $8, CASE WHEN q.name IS NOT NULL AND"
         " (SELECT count(*) FROM omra_msg WHERE queue = $1) < q.max_depth THEN $9::bytea END"
         " FROM (SELECT 1) one LEFT JOIN omra_queue q ON q.name = $1 RETURNING id)"
         " SELECT id, pg_notify($10, '') FROM ins"},
        {"omra_take", "WITH c AS (SELECT id FROM omra_msg WHERE " + std::string(kWhere) +
                          " ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED)"
                          " DELETE FROM omra_msg m USING c WHERE m.id = c.id AND length(m.data) <= $6 RETURNING " +
                          cols},
        // Under a unit the message is locked, not removed: the commit removes it, and a backout
        // raises its count in the same transaction, while no other getter can take it.
        // ($6, the length limit, is looked at after the lock: a longer first message is not
        // passed over for a later one.)
        {"omra_lock", "SELECT " + cols + " FROM omra_msg m WHERE " + std::string(kWhere) +
                          " AND $6::integer IS NOT NULL ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED"},
        {"omra_probe", "SELECT 1 FROM omra_msg WHERE " + std::string(kWhere) + " AND length(data) <= $6 LIMIT 1"},
    };
    for (const auto& p : prepared) {
      Result q(PQprepare(c_, p.name, p.sql.c_str(), 0, nullptr));
      if (q.status() != PGRES_COMMAND_OK) return Reason();
    }
    return 0;
  }

  void SetBusyTimeout(int ms) override {
    if (ms == busyMs_) return;  // one round trip only when it changes
    busyMs_ = ms;
    std::string sql = "SET lock_timeout = " + std::to_string(ms > 0 ? ms : 5000);
    Result r(PQexec(c_, sql.c_str()));
  }

  int EnsureQueue(const std::string& queue) override {
    Params p;
    p.Text(queue);
    p.Int(defaults_.maxDepth);
    p.Int(defaults_.defPriority);
    Result r(p.Exec(c_,
                    "INSERT INTO omra_queue(name, max_depth, def_priority) VALUES($1, $2, $3)"
                    " ON CONFLICT (name) DO NOTHING",
                    0));
    return r.status() == PGRES_COMMAND_OK ? 0 : Reason();
  }

  // A put under a unit is kept by the connection and sent by the commit, in its round trip (a
  // unit that puts more than 256 KiB sends its puts as it makes them).
  int Put(const std::string& queue, const PutRecord& rec) override {
    DropAhead();
    if (rec.unit && !InUnit()) return Reason();
    if (rec.unit) {
      if (!known_.count(queue)) {
        if (int rc = EnsureQueue(queue)) return rc;  // a queue never opened here (a node's queue)
        known_.insert(queue);
      }
      if (pendingBytes_ + static_cast<size_t>(rec.length) <= kPendingLimit) {
        KeptPut k(queue, rec, true);
        pendingBytes_ += k.data.size();
        pending_.push_back(std::move(k));
        return 0;
      }
      if (int rc = SendPending()) return rc;
    }
    // A failed put under a unit leaves the transaction aborted: the caller backs the unit out.
    for (int attempt = 0; attempt < 2; ++attempt) {
      Params p = PutParams(queue, rec.priority, rec.expiryMs, rec.msgId, rec.correlId, rec.groupId, rec.type,
                           NowMs() / 1000, rec.data, rec.length);
      Result r(p.ExecPrepared(c_, "omra_put", 0));
      if (r.status() != PGRES_TUPLES_OK) return Reason();
      if (PQntuples(r.r) == 1) {
        if (rec.unit) put_.push_back(std::atoll(PQgetvalue(r.r, 0, 0)));
        return 0;
      }
      if (attempt == 0) {
        int rc = EnsureQueue(queue);  // a queue never opened here (a node's queue)
        if (rc) return rc;
      }
    }
    return OMRA_RC_Q_FULL;
  }

  int Get(const std::string& queue, const MatchSpec& m, int64_t nowMs, long bufSize, bool acceptTruncated, void* buf,
          const std::string* unit, GetResult& out) override {
    if (ahead_.held) {
      int rc = FromAhead(queue, m, nowMs, bufSize, acceptTruncated, buf, unit, out);
      if (rc >= 0) return rc;
    }
    DropAhead();
    bool began = unit && !inUnit_;
    if (began && polling_) {
      // A getter that found nothing last time is polling: a read-only look first spares it a
      // transaction for nothing.
      Params probe = MatchParams(queue, m, nowMs, OMRA_MAX_MSG_LEN + 1);
      Result r(probe.ExecPrepared(c_, "omra_probe", 0));
      if (r.status() != PGRES_TUPLES_OK) return Reason();
      if (PQntuples(r.r) == 0) return OMRA_RC_NO_MSG_AVAILABLE;
    }
    // A unit begun for a get that takes nothing holds nothing: its transaction ends at once.
    struct EndIfEmpty {
      PgStore* s;
      bool began;
      bool took = false;
      ~EndIfEmpty() {
        if (began && !took) s->Backout("", false);
        if (began) s->polling_ = !took;
      }
    } endIfEmpty{this, began};
    long limit = acceptTruncated ? OMRA_MAX_MSG_LEN + 1 : bufSize;
    Params p = MatchParams(queue, m, nowMs, limit);
    Result r(began ? BeginThen(p, "omra_lock") : p.ExecPrepared(c_, unit ? "omra_lock" : "omra_take", 1));
    if (began && !inUnit_) return Reason();
    if (r.status() != PGRES_TUPLES_OK) return Reason();
    if (PQntuples(r.r) == 1) {
      Fill(r.r, bufSize, buf, out);
      if (!unit || out.length <= limit) {
        if (unit) {
          if (taken_.empty()) firstGet_ = FirstGet{queue, m};
          taken_.push_back(out.rowId);
          AddOnce(takenQueues_, queue);
        }
        endIfEmpty.took = true;
        if (++gets_ % 64 == 0) DropExpired(queue, nowMs);
        return 0;
      }
      // Locked under the unit but longer than the buffer: left where it is (a unit begun for
      // this get ends at once and unlocks it; a longer unit keeps its lock until it ends, and a
      // get of this connection with a larger buffer takes it).
      return OMRA_RC_TRUNCATED_MSG;
    }
    if (acceptTruncated || unit) return OMRA_RC_NO_MSG_AVAILABLE;
    // Nothing taken: either nothing matches, or the first match is longer than the buffer.
    std::string peek = std::string(
                           "SELECT id, length(data), msg_id, correl_id, group_id, priority, type, put_time,"
                           " substring(data from 1 for $6), backout, expiry FROM omra_msg WHERE ") +
                       kWhere + " ORDER BY priority DESC, id LIMIT 1";
    Result q(p.Exec(c_, peek.c_str(), 1));
    if (q.status() != PGRES_TUPLES_OK) return Reason();
    if (PQntuples(q.r) == 0) return OMRA_RC_NO_MSG_AVAILABLE;
    Fill(q.r, bufSize, buf, out);
    return out.length > bufSize ? OMRA_RC_TRUNCATED_MSG : OMRA_RC_NO_MSG_AVAILABLE;
  }

  int Browse(const std::string& queue, const MatchSpec& m, int64_t nowMs, int64_t afterRowId, long bufSize, void* buf,
             GetResult& out) override {
    DropAhead();
    Params p = MatchParams(queue, m, nowMs, bufSize);
    p.Int(afterRowId);
    std::string sql = std::string(
                          "SELECT id, length(data), msg_id, correl_id, group_id, priority, type, put_time,"
                          " substring(data from 1 for $6), backout, expiry FROM omra_msg WHERE ") +
                      kWhere + " AND id > $7 ORDER BY id LIMIT 1";
    Result r(p.Exec(c_, sql.c_str(), 1));
    if (r.status() != PGRES_TUPLES_OK) return Reason();
    if (PQntuples(r.r) == 0) return OMRA_RC_NO_MSG_AVAILABLE;
    Fill(r.r, bufSize, buf, out);
    return 0;
  }

  bool HoldsUnit() const override { return inUnit_; }
  std::string NewUnit() override { return "transaction"; }  // a unit is the connection's transaction

  // The messages got are removed and the transaction committed, in one round trip.
  // The unit's kept puts, the removal of what it got and its COMMIT go in one round trip. A put
  // refused there (its queue full) fails the transaction: it is rolled back, what the unit got
  // returns with its count raised (as a backout would), and the commit fails with 2053.
  int Commit(const std::string&) override {
    DropAhead();
    if (!inUnit_) return 0;
    Params del;
    del.Text("{" + IdList(taken_) + "}");
    std::vector<std::function<bool()>> sends = PendingSends();
    if (!taken_.empty())
      sends.push_back([this, &del] { return del.Send(c_, "DELETE FROM omra_msg WHERE id = ANY($1::bigint[])"); });
    sends.push_back([this] { return PQsendQueryParams(c_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1; });
    size_t own = sends.size();
    // The next message the unit's first get would take, locked in a transaction of its own for the
    // connection's next unit, in the same round trip.
    std::optional<FirstGet> next = firstGet_;
    Params lock = next ? MatchParams(next->queue, next->match, NowMs(), OMRA_MAX_MSG_LEN + 1) : Params();
    if (next) {
      sends.push_back([this] { return PQsendQueryParams(c_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1; });
      sends.push_back([this, &lock] { return lock.SendPrepared(c_, "omra_lock", 1); });
    }
    std::vector<PGresult*> results = RunPipeline(sends);
    PGresult* begun = next ? results[own] : nullptr;
    PGresult* locked = next ? results[own + 1] : nullptr;
    results.resize(own);
    bool full = false, ok = true;
    for (size_t i = 0; i < results.size(); ++i) {
      ExecStatusType st = results[i] ? PQresultStatus(results[i]) : PGRES_FATAL_ERROR;
      bool good = i < pending_.size() ? st == PGRES_TUPLES_OK && PQntuples(results[i]) == 1 : st == PGRES_COMMAND_OK;
      if (i + 1 == results.size() && good) good = std::strcmp(PQcmdStatus(results[i]), "COMMIT") == 0;
      if (!good && ok && i < pending_.size() && results[i]) {
        const char* state = PQresultErrorField(results[i], PG_DIAG_SQLSTATE);
        full = state && std::strcmp(state, "23502") == 0;  // the NULL data of a refused put
      }
      ok = ok && good;
      PQclear(results[i]);
    }
    if (ok) {
      EndUnitState();
      TakeAhead(begun, locked, *next);
      return 0;
    }
    PQclear(begun);
    PQclear(locked);
    int reason = Reason();
    std::vector<int64_t> taken = taken_;
    std::vector<std::string> queues = takenQueues_;
    EndUnitState();
    if (PQstatus(c_) != CONNECTION_OK) return reason;
    if (PQtransactionStatus(c_) != PQTRANS_IDLE) Result x(PQexec(c_, "ROLLBACK"));
    if (!full) return reason;
    std::string notify;
    for (const auto& q : queues) notify += "SELECT pg_notify(" + Literal(Channel(q)) + ", '');";
    if (!taken.empty()) {
      std::string sql = "UPDATE omra_msg SET backout = backout + 1 WHERE id IN (" + IdList(taken) + ");" + notify;
      Result u(PQexec(c_, sql.c_str()));
    }
    SetErrorText("queue full: the unit's put was refused and the unit backed out");
    return OMRA_RC_Q_FULL;
  }

  // Backs the unit out. With the count raised, in the unit's own transaction (one round trip):
  // what it put is deleted, what it got keeps its lock while its count goes up, so no other
  // getter sees the message before its new count. Without: the transaction is rolled back.
  // Either way the getters waiting on the queues of the messages got are told they are back.
  int Backout(const std::string&, bool raiseCount) override {
    pending_.clear();
    pendingBytes_ = 0;
    DropAhead();
    if (!inUnit_) return 0;
    std::string notify;
    for (const auto& q : takenQueues_) notify += "SELECT pg_notify(" + Literal(Channel(q)) + ", '');";
    if (raiseCount && !taken_.empty() && PQtransactionStatus(c_) == PQTRANS_INTRANS) {
      std::string sql = put_.empty() ? "" : "DELETE FROM omra_msg WHERE id IN (" + IdList(put_) + ");";
      sql += "UPDATE omra_msg SET backout = backout + 1 WHERE id IN (" + IdList(taken_) + ");";
      return EndTransaction(sql + notify + "COMMIT", "COMMIT");
    }
    std::vector<int64_t> taken = taken_;
    int rc = EndTransaction("ROLLBACK", "ROLLBACK");
    if (rc || taken.empty()) return rc;
    if (raiseCount) {
      // The transaction had failed: the count is raised after the rollback, on its own.
      std::string sql = "UPDATE omra_msg SET backout = backout + 1 WHERE id IN (" + IdList(taken) + ")";
      Result u(PQexec(c_, sql.c_str()));
      if (u.status() != PGRES_COMMAND_OK) return Reason();
    }
    Result n(PQexec(c_, notify.c_str()));
    return 0;
  }

  int Purge(const std::string& queue) override {
    DropAhead();
    Params p;
    p.Text(queue);
    Result r(p.Exec(c_, "DELETE FROM omra_msg WHERE queue = $1", 0));
    if (r.status() != PGRES_COMMAND_OK) return Reason();
    return std::strcmp(PQcmdTuples(r.r), "0") == 0 ? OMRA_RC_NO_MSG_AVAILABLE : 0;
  }

  int Depth(const std::string& queue, int64_t nowMs, long& depth) override {
    DropAhead();
    Params p;
    p.Text(queue);
    p.Int(nowMs);
    Result r(p.Exec(c_, "SELECT count(*) FROM omra_msg WHERE queue = $1 AND (expiry = 0 OR expiry > $2)", 0));
    if (r.status() != PGRES_TUPLES_OK) return Reason();
    depth = std::atol(PQgetvalue(r.r, 0, 0));
    return 0;
  }

  int QueueNames(std::vector<std::string>& names) override {
    DropAhead();
    Params p;
    Result r(p.Exec(c_, "SELECT name FROM omra_queue UNION SELECT queue FROM omra_msg ORDER BY 1", 0));
    if (r.status() != PGRES_TUPLES_OK) return Reason();
    for (int i = 0; i < PQntuples(r.r); ++i) names.emplace_back(PQgetvalue(r.r, i, 0));
    return 0;
  }

  int Attrs(const std::string& queue, QueueAttrs& a) override {
    DropAhead();
    Params p;
    p.Text(queue);
    Result r(p.Exec(c_, "SELECT max_depth, def_priority FROM omra_queue WHERE name = $1", 0));
    if (r.status() != PGRES_TUPLES_OK) return Reason();
    if (PQntuples(r.r) == 0) return OMRA_RC_UNKNOWN_OBJECT;
    a.maxDepth = std::atoi(PQgetvalue(r.r, 0, 0));
    a.defPriority = std::atoi(PQgetvalue(r.r, 0, 1));
    return 0;
  }

  // Before a look: the connection listens on the queue's channel (outside a transaction, where
  // LISTEN takes effect at once) and drops the notifications it already had.
  uint64_t WaitToken(const std::string& queue) override {
    if (!inUnit_ && !listening_.count(queue)) {
      std::string sql = "LISTEN " + Identifier(Channel(queue));
      Result r(PQexec(c_, sql.c_str()));
      if (r.status() == PGRES_COMMAND_OK) listening_.insert(queue);
    }
    PQconsumeInput(c_);
    while (PGnotify* n = PQnotifies(c_)) PQfreemem(n);
    return 0;
  }

  // After a look that found nothing: waits on the connection's socket for a notification of the
  // queue's channel. Inside a transaction none is delivered: the wait is the fallback look's.
  void WaitForPut(const std::string& queue, uint64_t, int ms) override {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string channel = Channel(queue);
    bool listening = !inUnit_ && listening_.count(queue);
    // A notification that came in with the look's own answer is already read off the socket and
    // waits in the connection: it is looked for before the socket is.
    auto ours = [&] {
      bool found = false;
      while (PGnotify* note = PQnotifies(c_)) {
        found |= channel == note->relname;
        PQfreemem(note);
      }
      return found;
    };
    // Told of a put: the next get under a unit takes at once instead of looking first.
    if (listening && ours()) {
      polling_ = false;
      return;
    }
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;
      if (!listening) {
        std::this_thread::sleep_for(std::chrono::milliseconds(left));
        return;
      }
      pollfd pfd{PQsocket(c_), POLLIN, 0};
      int n = poll(&pfd, 1, static_cast<int>(left));
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (!PQconsumeInput(c_)) return;  // the connection broke: the look will say so
      if (ours()) {
        polling_ = false;
        return;
      }
    }
  }

 private:
  // $1 queue, $2 now, $3..$5 the ids to match (null = any), $6 the longest data to take.
  static constexpr const char* kWhere =
      "queue = $1 AND (expiry = 0 OR expiry > $2) AND ($3::text IS NULL OR msg_id = $3)"
      " AND ($4::text IS NULL OR correl_id = $4) AND ($5::text IS NULL OR group_id = $5)";
  static constexpr const char* kColumns =
      "m.id, length(m.data), m.msg_id, m.correl_id, m.group_id, m.priority, m.type, m.put_time, m.data, m.backout,"
      " m.expiry";

  static Params MatchParams(const std::string& queue, const MatchSpec& m, int64_t nowMs, long limit) {
    Params p;
    p.Text(queue);
    p.Int(nowMs);
    m.msgId ? p.Text(*m.msgId) : p.Null();
    m.correlId ? p.Text(*m.correlId) : p.Null();
    m.groupId ? p.Text(*m.groupId) : p.Null();
    // Longer than any message: OMRA_MAX_MSG_LEN + 1 stands for "no limit" and keeps $6 an integer.
    p.Int(limit > OMRA_MAX_MSG_LEN ? OMRA_MAX_MSG_LEN + 1 : limit);
    return p;
  }

  int Reason() const {
    std::string text = Trimmed(PQerrorMessage(c_));
    if (PQstatus(c_) != CONNECTION_OK) {
      SetErrorText("queue database unreachable: " + text);
      return OMRA_RC_LINK_BROKEN;
    }
    SetErrorText(text);
    return OMRA_RC_UNEXPECTED_ERROR;
  }

  // Ends the unit's transaction with sql; done when the last command's tag is `tag` (a COMMIT of
  // a failed transaction answers ROLLBACK: that is a failure, not a commit).
  // Keeps what a commit locked ahead for the next unit (begun and locked: the pipeline's results;
  // both are cleared here). A transaction that found nothing is ended at once: a connection
  // inside one is told of no put.
  void TakeAhead(PGresult* begun, PGresult* locked, const FirstGet& next) {
    bool inTx = begun && PQresultStatus(begun) == PGRES_COMMAND_OK;
    if (inTx && locked && PQresultStatus(locked) == PGRES_TUPLES_OK && PQntuples(locked) == 1) {
      Fill(locked, 0, nullptr, ahead_.meta);
      ahead_.data.assign(PQgetvalue(locked, 0, 8), static_cast<size_t>(PQgetlength(locked, 0, 8)));
      ahead_.queue = next.queue;
      ahead_.match = next.match;
      ahead_.held = true;
      inUnit_ = aheadTx_ = true;
    } else if (PQtransactionStatus(c_) != PQTRANS_IDLE && PQstatus(c_) == CONNECTION_OK) {
      Result x(PQexec(c_, "ROLLBACK"));
    }
    PQclear(begun);
    PQclear(locked);
  }

  // A get the message locked ahead answers: >= 0 is the get's result; -1 when it is not this
  // get's.
  int FromAhead(const std::string& queue, const MatchSpec& m, int64_t nowMs, long bufSize, bool acceptTruncated,
                void* buf, const std::string* unit, GetResult& out) {
    if (!unit || !ahead_.Answers(queue, m, nowMs)) return -1;
    if (!ahead_.CopyOut(bufSize, acceptTruncated, buf, out)) return OMRA_RC_TRUNCATED_MSG;  // kept for a larger buffer
    aheadTx_ = false;  // the transaction is this unit's now
    firstGet_ = FirstGet{queue, m};
    taken_.push_back(out.rowId);
    AddOnce(takenQueues_, queue);
    ahead_ = Ahead();
    return 0;
  }

  // Before any other work: a message locked ahead that this work does not take is given back,
  // uncounted, and its waiters are told.
  void DropAhead() {
    if (!aheadTx_) {
      ahead_ = Ahead();
      return;
    }
    std::string sql = "ROLLBACK;SELECT pg_notify(" + Literal(Channel(ahead_.queue)) + ", '')";
    ahead_ = Ahead();
    aheadTx_ = inUnit_ = false;
    Result x(PQexec(c_, sql.c_str()));
  }

  void EndUnitState() {
    inUnit_ = aheadTx_ = false;
    firstGet_.reset();
    ahead_ = Ahead();
    taken_.clear();
    put_.clear();
    takenQueues_.clear();
    pending_.clear();
    pendingBytes_ = 0;
  }

  // The statements that write the unit's kept puts, for a pipeline.
  std::vector<std::function<bool()>> PendingSends() {
    std::vector<std::function<bool()>> sends;
    for (const KeptPut& k : pending_) {
      sends.push_back([this, &k] {
        Params p = PutParams(k.queue, k.priority, k.expiryMs, k.msgId, k.correlId, k.groupId, k.type, k.putTime,
                             k.data.data(), static_cast<long>(k.data.size()));
        return p.SendPrepared(c_, "omra_put_unit", 0);
      });
    }
    return sends;
  }

  // Sends the unit's kept puts now (in one round trip), before a put too large to keep.
  int SendPending() {
    if (pending_.empty()) return 0;
    std::vector<std::function<bool()>> sends = PendingSends();
    std::vector<PGresult*> results = RunPipeline(sends);
    bool ok = true, full = false;
    for (PGresult* r : results) {
      bool good = r && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
      if (!good && ok && r) {
        const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
        full = state && std::strcmp(state, "23502") == 0;
      }
      if (good) put_.push_back(std::atoll(PQgetvalue(r, 0, 0)));
      ok = ok && good;
      PQclear(r);
    }
    pending_.clear();
    pendingBytes_ = 0;
    if (ok) return 0;
    // The transaction has failed: the caller backs the unit out.
    return full ? OMRA_RC_Q_FULL : Reason();
  }

  // Sends each statement in pipeline mode, then a sync, and returns the first result of each
  // (null where none came: the connection broke, or a statement was not sent).
  std::vector<PGresult*> RunPipeline(const std::vector<std::function<bool()>>& sends) {
    std::vector<PGresult*> results(sends.size(), nullptr);
    if (!PQenterPipelineMode(c_)) return results;
    size_t sent = 0;
    while (sent < sends.size() && sends[sent]()) ++sent;
    bool synced = PQpipelineSync(c_) == 1;
    for (size_t i = 0; i < sent && synced; ++i) {
      while (PGresult* x = PQgetResult(c_)) {
        if (!results[i])
          results[i] = x;
        else
          PQclear(x);
      }
    }
    while (synced) {  // up to the sync point
      PGresult* x = PQgetResult(c_);
      if (!x) break;
      bool sync = PQresultStatus(x) == PGRES_PIPELINE_SYNC;
      PQclear(x);
      if (sync) break;
    }
    PQexitPipelineMode(c_);
    return results;
  }

  static Params PutParams(const std::string& queue, int priority, int64_t expiryMs, const std::string& msgId,
                          const std::string& correlId, const std::string& groupId, int type, int64_t putTime,
                          const void* data, long length) {
    Params p;
    p.Text(queue);
    p.Int(priority);
    p.Int(expiryMs);
    p.Text(msgId);
    p.Text(correlId);
    p.Text(groupId);
    p.Int(type);
    p.Int(putTime);
    p.Binary(data, length);
    p.Text(Channel(queue));
    return p;
  }

  int EndTransaction(const std::string& sql, const char* tag) {
    EndUnitState();
    Result r(PQexec(c_, sql.c_str()));
    if (r.status() == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r.r), tag) == 0) return 0;
    if (r.status() == PGRES_COMMAND_OK) {
      SetErrorText("the unit's transaction had failed and was rolled back");
      return OMRA_RC_UNEXPECTED_ERROR;
    }
    int reason = Reason();
    if (PQtransactionStatus(c_) != PQTRANS_IDLE) Result x(PQexec(c_, "ROLLBACK"));
    return reason;
  }

  // Opens the unit's transaction and runs a prepared statement in it, in one round trip (the two
  // are pipelined). Returns the statement's result (null when the connection broke); inUnit_
  // tells whether the transaction began.
  PGresult* BeginThen(Params& p, const char* name) {
    std::vector<PGresult*> r = RunPipeline({
        [this] { return PQsendQueryParams(c_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1; },
        [this, &p, name] { return p.SendPrepared(c_, name, 1); },
    });
    inUnit_ = r[0] && PQresultStatus(r[0]) == PGRES_COMMAND_OK;
    PQclear(r[0]);
    return r[1];
  }

  // Opens the unit's transaction on first use; false when the server refused.
  bool InUnit() {
    if (inUnit_) return true;
    Result r(PQexec(c_, "BEGIN"));
    inUnit_ = r.status() == PGRES_COMMAND_OK;
    return inUnit_;
  }

  std::string Literal(const std::string& s) const {
    char* e = PQescapeLiteral(c_, s.data(), s.size());
    std::string out = e ? e : "''";
    PQfreemem(e);
    return out;
  }
  std::string Identifier(const std::string& s) const {
    char* e = PQescapeIdentifier(c_, s.data(), s.size());
    std::string out = e ? e : "\"\"";
    PQfreemem(e);
    return out;
  }

  static std::string Col(PGresult* r, int i) { return std::string(PQgetvalue(r, 0, i), PQgetlength(r, 0, i)); }

  static void Fill(PGresult* r, long bufSize, void* buf, GetResult& out) {
    out.length = BeInt32(PQgetvalue(r, 0, 1));
    out.msgId = Col(r, 2);
    out.correlId = Col(r, 3);
    out.groupId = Col(r, 4);
    out.priority = BeInt32(PQgetvalue(r, 0, 5));
    out.type = BeInt32(PQgetvalue(r, 0, 6));
    out.putTime = BeInt64(PQgetvalue(r, 0, 7));
    out.backout = BeInt32(PQgetvalue(r, 0, 9));
    out.expiryMs = BeInt64(PQgetvalue(r, 0, 10));
    out.rowId = BeInt64(PQgetvalue(r, 0, 0));
    long have = PQgetlength(r, 0, 8);
    long copy = have < bufSize ? have : bufSize;
    if (copy > 0 && buf) std::memcpy(buf, PQgetvalue(r, 0, 8), static_cast<size_t>(copy));
  }

  void DropExpired(const std::string& queue, int64_t nowMs) {
    Params p;
    p.Text(queue);
    p.Int(nowMs);
    Result r(p.Exec(c_, "DELETE FROM omra_msg WHERE queue = $1 AND expiry <> 0 AND expiry <= $2", 0));
  }

  PGconn* c_;
  int busyMs_ = -1;
  QueueAttrs defaults_;
  unsigned gets_ = 0;
  bool inUnit_ = false;
  bool polling_ = false;  // the last get under a unit found nothing
  // The open unit: ids of the messages it locked (got) and inserted (put), and the queues got from.
  std::vector<int64_t> taken_, put_;
  std::vector<std::string> takenQueues_;
  std::set<std::string> listening_;  // queues whose channel this connection listens on
  std::set<std::string> known_;      // queues this connection has made sure of
  // Puts of the open unit kept until its commit.
  std::vector<KeptPut> pending_;
  size_t pendingBytes_ = 0;
  static constexpr size_t kPendingLimit = 256 * 1024;
  // The unit's first get, and the message a commit locked ahead for the next unit by it, in a
  // transaction begun for that (aheadTx_: no unit has done anything in it yet).
  std::optional<FirstGet> firstGet_;
  struct Ahead : TakenAhead {
    bool held = false;
  } ahead_;
  bool aheadTx_ = false;
};

}  // namespace

namespace {
// The queue library's setter, handed over by every open (always the same function) while other
// connections' threads read it.
std::atomic<void (*)(const char*)> g_setErrorText{nullptr};
}  // namespace

void SetErrorText(const std::string& text) {
  if (auto set = g_setErrorText.load(std::memory_order_relaxed)) set(text.c_str());
}

}  // namespace omramq

// The module's one entry point, looked up by the queue library when a connection names a
// PostgreSQL server.
extern "C" __attribute__((visibility("default"))) omramq::Store* omramq_pg_open_v2(const omramq::PgOpenArgs* a,
                                                                                   int* reason) {
  using namespace omramq;
  try {
    g_setErrorText.store(a->setErrorText, std::memory_order_relaxed);
    auto store = OpenPgStore(a->settings, *reason);
    return store.release();
  } catch (...) {
    *reason = OMRA_RC_RESOURCE_PROBLEM;
    return nullptr;
  }
}

namespace omramq {
namespace {

// Settings for libpq as keyword and value arrays (PQconnectdbParams without expanding dbname):
// each value is only that setting, so no value can bring in others. A setting with an empty
// value is left out, for libpq to fill in from the service file, its environment or its default.
class Keywords {
 public:
  void Add(const char* key, const std::string& value) {
    if (!value.empty()) keys_.push_back(key), vals_.push_back(value);
  }
  template <class F>
  auto Use(F f) const {
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keys_.size(); ++i) k.push_back(keys_[i]), v.push_back(vals_[i].c_str());
    k.push_back(nullptr), v.push_back(nullptr);
    return f(k.data(), v.data());
  }

 private:
  std::vector<const char*> keys_;
  std::vector<std::string> vals_;
};

// The value libpq settled on for a setting of a connection ("" when none).
std::string Setting(PGconn* c, const char* key) {
  std::string value;
  PQconninfoOption* options = PQconninfo(c);
  for (PQconninfoOption* o = options; o && o->keyword; ++o)
    if (std::strcmp(o->keyword, key) == 0 && o->val) value = o->val;
  PQconninfoFree(options);
  return value;
}

// The sslmode to ask for, "" to leave it to libpq. A mode the settings name is used as it is;
// one that PGSSLMODE or the service file names is libpq's to apply. Otherwise the host decides:
// libpq is asked what it would connect to (the service file and PGHOST/PGHOSTADDR applied) with
// a target_session_attrs it refuses while it checks the settings, before any lookup or socket.
// A service file that names "prefer" cannot be told from libpq's default and is treated as it.
std::string ChooseSslMode(const PgSettings& s, const Keywords& k) {
  if (!s.sslMode.empty()) return s.sslMode;
  const char* env = std::getenv("PGSSLMODE");
  if (env && *env) return "";
  Keywords probe = k;
  probe.Add("target_session_attrs", "not-a-session-attribute");
  PGconn* c =
      probe.Use([](const char* const* keys, const char* const* vals) { return PQconnectStartParams(keys, vals, 0); });
  std::string mode = c ? Setting(c, "sslmode") : "";
  std::string host = c ? Setting(c, "host") : s.host, hostaddr = c ? Setting(c, "hostaddr") : "";
  PQfinish(c);
  if (!mode.empty() && mode != "prefer") return "";
  return DefaultSslMode(host, hostaddr);
}

// A connection failure the server itself answered with a refusal of the login (an unknown user
// or database, a wrong password), not one of reaching it or of checking who it is.
bool LoginRefused(const char* msg) {
  return std::strstr(msg, "FATAL:") && (std::strstr(msg, "authentication") || std::strstr(msg, "does not exist"));
}

}  // namespace

std::unique_ptr<Store> OpenPgStore(const PgSettings& s, int& reason) {
  Keywords k;
  k.Add("host", s.host);
  k.Add("port", s.port);
  k.Add("user", s.user);
  k.Add("dbname", s.dbname);
  k.Add("service", s.service);
  k.Add("sslrootcert", s.sslRootCert);
  k.Add("sslmode", ChooseSslMode(s, k));
  k.Add("password", s.password);
  k.Add("connect_timeout", "10");
  k.Add("application_name", "omramq");
  PGconn* c = k.Use([](const char* const* keys, const char* const* vals) { return PQconnectdbParams(keys, vals, 0); });
  if (!c || PQstatus(c) != CONNECTION_OK) {
    const char* msg = c ? PQerrorMessage(c) : "out of memory";
    reason = LoginRefused(msg) ? OMRA_RC_NOT_AUTHORIZED : OMRA_RC_Q_MGR_NOT_AVAILABLE;
    SetErrorText(
        (reason == OMRA_RC_NOT_AUTHORIZED ? "queue database refused the login: " : "queue database unreachable: ") +
        Trimmed(msg));
    PQfinish(c);
    return nullptr;
  }
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  auto store = std::make_unique<PgStore>(c, s.defaults);
  reason = store->Init();
  if (reason) return nullptr;
  return store;
}

}  // namespace omramq
