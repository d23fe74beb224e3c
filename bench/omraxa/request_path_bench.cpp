// The request path, each figure beside a bare reference measured in the same run.
//
// A request is put on a queue by a long-lived caller, taken by a server process, answered on an
// answer queue and taken by the caller (matched by the request's message id). The bare
// pipelines do that with the database's own API only, the least statements, one write
// transaction per request in the server and a wake-up by notification (a futex on a shared page
// for SQLite, LISTEN/NOTIFY for PostgreSQL); ours is a real `vexa serve` with its workers.
//
// Figures: round trip back to back; round trip with requests 20 ms apart (the gap not counted);
// requests per second with 16 requests in flight; CPU of the server side per request (the server
// process, its threads and its worker processes, from /proc); CPU of one `vexa call` beside
// /bin/true; CPU of an idle `vexa serve`. Ratio counters: lat_x_REF (latency / the reference's),
// rate_x_REF (requests/s / the reference's), cpu_x_REF (CPU per request / the reference's).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "omraxa.h"
#include "packetop.h"
#include "served.h"
#include "vexacall.h"

using namespace omraxa_test;
using namespace serve_bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindow = 16;       // requests in flight for the rate figures
constexpr int kGapMs = 20;        // pause between spaced round trips
constexpr int kWaitSeconds = 30;  // longest wait for one answer: a bound for a lost server
const char kRequestQueue[] = "RP.REQ";
const char kAnswerQueue[] = "RP.ANS";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- CPU of a process and the processes below it

// The fields of /proc/PID/stat after the command name: [1] parent, [11] utime, [12] stime,
// [13] cutime, [14] cstime (clock ticks). Empty when the process is gone.
std::vector<long long> StatFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<long long> fields;
  size_t close = s.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(s.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(std::strtoll(field.c_str(), nullptr, 10));
  return fields;
}

// CPU seconds of one process: the run time of its threads (schedstat, in ns), or its user and
// system ticks when schedstat is missing.
double ProcessCpu(pid_t pid, const std::vector<long long>& stat, double tick) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  bool read = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream s(dir + "/" + e->d_name + "/schedstat");
      double run = 0;
      if (s >> run) {
        ns += run;
        read = true;
      }
    }
    closedir(d);
  }
  if (read) return ns * 1e-9;
  return stat.size() > 12 ? static_cast<double>(stat[11] + stat[12]) * tick : 0;
}

// CPU seconds used so far by process root and every live process below it, plus what the
// children they have reaped used.
double TreeCpu(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::vector<long long>> stats;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      auto pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::vector<long long> f = StatFields(pid);
      if (f.size() > 14) {
        children[static_cast<pid_t>(f[1])].push_back(pid);
        stats[pid] = std::move(f);
      }
    }
    closedir(d);
  }
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    const std::vector<long long>& f = stats[p];
    if (f.size() > 14) total += static_cast<double>(f[13] + f[14]) * tick;
    total += ProcessCpu(p, f, tick);
    for (pid_t c : children[p]) todo.push_back(c);
  }
  return total;
}

// ---- Wake-ups of the bare pipelines

// A count in shared memory that one process rings and another sleeps on (a futex).
struct Doorbell {
  std::atomic<uint32_t> rings{0};
  std::atomic<uint32_t> sleepers{0};

  long Futex(int op, uint32_t value, const timespec* limit) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&rings), op, value, limit, nullptr, 0);
  }
  void Ring() {
    rings.fetch_add(1);
    if (sleepers.load() != 0) Futex(FUTEX_WAKE, INT_MAX, nullptr);
  }
  // Sleeps until the count moves past seen, read before the caller last looked for work (so a
  // ring in between is not lost). At most a second: a bound for a lost peer, not the pace.
  void Wait(uint32_t seen) {
    sleepers.fetch_add(1);
    timespec limit{1, 0};
    if (rings.load() == seen) Futex(FUTEX_WAIT, seen, &limit);
    sleepers.fetch_sub(1);
  }
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// The page a bare pipeline's caller and server share.
struct SharedPage {
  Doorbell requests, answers;
  // Taken around every write transaction of the SQLite pipeline: writers wait for each other
  // here (a futex) and never meet a busy database, whose handler would sleep.
  pthread_mutex_t writer;
  std::atomic<int> ready{0};
  std::atomic<int> stop{0};
};

class SharedMapping {
 public:
  SharedMapping() {
    void* p = mmap(nullptr, sizeof(SharedPage), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    page_ = new (p) SharedPage;
    pthread_mutexattr_t shared;
    pthread_mutexattr_init(&shared);
    pthread_mutexattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&page_->writer, &shared);
    pthread_mutexattr_destroy(&shared);
  }
  ~SharedMapping() {
    pthread_mutex_destroy(&page_->writer);
    munmap(page_, sizeof(SharedPage));
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;
  SharedPage* operator->() const { return page_; }
  SharedPage* get() const { return page_; }

 private:
  SharedPage* page_;
};

class WriterLock {
 public:
  explicit WriterLock(SharedPage* page) : m_(&page->writer) { pthread_mutex_lock(m_); }
  ~WriterLock() { pthread_mutex_unlock(m_); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

// ---- Pipes: a caller's way to its answers

// A caller puts requests with message ids of its choosing and takes the answers, which a server
// process (and its workers) makes.
class Pipe {
 public:
  virtual ~Pipe() = default;
  virtual bool Put(const std::string& id) = 0;
  // Takes the answer to request id (to any request when id is empty), waiting for it; *got is
  // the message id of the answer.
  virtual bool Take(const std::string& id, std::string* got) = 0;
  // The process whose CPU (with its descendants) is the server side's; 0 when it cannot be
  // counted (the database server does part of the work).
  virtual pid_t ServerPid() const = 0;
  std::string error;  // why the pipe failed, or could not be set up
};

std::string NextId() {
  static long n = 0;
  return "RP" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

bool Overdue(Clock::time_point start) { return Clock::now() - start > std::chrono::seconds(kWaitSeconds); }

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The bare SQLite pipeline

// The queue's message table, in a database file of its own.
const char kSqliteSchema[] =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS omra_msg("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, priority INTEGER NOT NULL,"
    " expiry INTEGER NOT NULL, msg_id TEXT NOT NULL, correl_id TEXT NOT NULL, group_id TEXT NOT NULL,"
    " type INTEGER NOT NULL, put_time INTEGER NOT NULL, data BLOB NOT NULL,"
    " uow TEXT, uow_kind INTEGER NOT NULL DEFAULT 0, backout INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS omra_msg_order ON omra_msg(queue, priority DESC, id);"
    "CREATE INDEX IF NOT EXISTS omra_msg_msgid ON omra_msg(queue, msg_id);"
    "CREATE INDEX IF NOT EXISTS omra_msg_uow ON omra_msg(uow) WHERE uow IS NOT NULL;"
    "DELETE FROM omra_msg;";
const char kSqlitePut[] =
    "INSERT INTO omra_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
    " VALUES(?1, 5, 0, ?2, '0', '', 1, ?3, ?4)";
const char kSqliteTakeAny[] =
    "DELETE FROM omra_msg WHERE id = (SELECT id FROM omra_msg WHERE queue = ?1 ORDER BY priority DESC, id LIMIT 1)"
    " RETURNING msg_id, data";
const char kSqliteTakeId[] =
    "DELETE FROM omra_msg WHERE id = (SELECT id FROM omra_msg WHERE queue = ?1 AND msg_id = ?2"
    " ORDER BY priority DESC, id LIMIT 1) RETURNING msg_id, data";

// A connection and its prepared statements.
class SqliteDb {
 public:
  explicit SqliteDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 5000);
    ok_ = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  }
  ~SqliteDb() {
    for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  bool ok() const { return ok_; }
  const char* Error() const { return sqlite3_errmsg(db_); }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) ok_ = false;
    stmts_.push_back(s);
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  std::vector<sqlite3_stmt*> stmts_;
};

// Runs a statement without rows to its end. False on an error.
bool StepDone(sqlite3_stmt* s) {
  bool ok = sqlite3_step(s) == SQLITE_DONE;
  sqlite3_reset(s);
  return ok;
}

// Runs a take (DELETE ... RETURNING msg_id, data): 1 a message taken (*id, *data), 0 none, -1 error.
int StepTake(sqlite3_stmt* s, std::string* id, std::string* data) {
  int rc = sqlite3_step(s);
  int taken = rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
  if (taken == 1) {
    id->assign(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    if (data)
      data->assign(static_cast<const char*>(sqlite3_column_blob(s, 1)),
                   static_cast<size_t>(sqlite3_column_bytes(s, 1)));
    if (sqlite3_step(s) != SQLITE_DONE) taken = -1;
  }
  sqlite3_reset(s);
  return taken;
}

class BareSqlite : public Pipe {
 public:
  BareSqlite(std::string payload) : path_(SqliteSite() + "/bare_pipeline.db"), payload_(std::move(payload)) {
    {
      SqliteDb setup(path_);
      if (!setup.ok() || !setup.Exec(kSqliteSchema)) {
        error = std::string("bare database: ") + setup.Error();
        return;
      }
    }
    server_ = StartChild([](void* self) { return static_cast<BareSqlite*>(self)->Serve(); }, this, 600);
    db_ = std::make_unique<SqliteDb>(path_);
    put_ = db_->Prepare(kSqlitePut);
    takeAny_ = db_->Prepare(kSqliteTakeAny);
    takeId_ = db_->Prepare(kSqliteTakeId);
    if (!db_->ok()) error = std::string("bare database: ") + db_->Error();
    sqlite3_bind_text(takeAny_, 1, kAnswerQueue, -1, SQLITE_STATIC);
    sqlite3_bind_text(takeId_, 1, kAnswerQueue, -1, SQLITE_STATIC);
    sqlite3_bind_text(put_, 1, kRequestQueue, -1, SQLITE_STATIC);
    sqlite3_bind_blob(put_, 4, payload_.data(), static_cast<int>(payload_.size()), SQLITE_STATIC);
  }
  ~BareSqlite() override {
    if (server_ <= 0) return;
    page_->stop = 1;
    page_->requests.Ring();
    WaitChild(server_);
  }
  BareSqlite(const BareSqlite&) = delete;
  BareSqlite& operator=(const BareSqlite&) = delete;

  bool Put(const std::string& id) override {
    sqlite3_bind_text(put_, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(put_, 3, NowMs());
    {
      WriterLock w(page_.get());
      if (!StepDone(put_)) return Fail("put");
    }
    page_->requests.Ring();
    return true;
  }
  bool Take(const std::string& id, std::string* got) override {
    sqlite3_stmt* take = id.empty() ? takeAny_ : takeId_;
    if (!id.empty()) sqlite3_bind_text(take, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    for (auto start = Clock::now();;) {
      uint32_t seen = page_->answers.rings.load();
      int taken = 0;
      {
        WriterLock w(page_.get());
        taken = StepTake(take, got, nullptr);
      }
      if (taken == 1) return true;
      if (taken < 0) return Fail("take");
      if (Overdue(start)) return Fail("no answer");
      page_->answers.Wait(seen);
    }
  }
  pid_t ServerPid() const override { return server_; }

 private:
  bool Fail(const char* what) {
    error = std::string(what) + ": " + db_->Error();
    return false;
  }

  // The server process: one write transaction per request (take the request, put the answer,
  // commit), then a ring; when there is nothing to take, a sleep on the request bell.
  int Serve() {
    SqliteDb db(path_);
    sqlite3_stmt* begin = db.Prepare("BEGIN IMMEDIATE");
    sqlite3_stmt* commit = db.Prepare("COMMIT");
    sqlite3_stmt* take = db.Prepare(kSqliteTakeAny);
    sqlite3_stmt* put = db.Prepare(kSqlitePut);
    if (!db.ok()) return 1;
    sqlite3_bind_text(take, 1, kRequestQueue, -1, SQLITE_STATIC);
    sqlite3_bind_text(put, 1, kAnswerQueue, -1, SQLITE_STATIC);
    std::string id, data;
    while (!page_->stop) {
      uint32_t seen = page_->requests.rings.load();
      int taken = -1;
      {
        WriterLock w(page_.get());
        if (!StepDone(begin)) return 2;
        taken = StepTake(take, &id, &data);
        if (taken == 1) {
          // The answer is the request's bytes, under its message id.
          sqlite3_bind_text(put, 2, id.c_str(), static_cast<int>(id.size()), SQLITE_STATIC);
          sqlite3_bind_int64(put, 3, NowMs());
          sqlite3_bind_blob(put, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
          if (!StepDone(put)) taken = -1;
        }
        if (!StepDone(commit)) taken = -1;
      }
      if (taken < 0) return 3;
      if (taken == 1)
        page_->answers.Ring();
      else
        page_->requests.Wait(seen);
    }
    return 0;
  }

  std::string path_, payload_;
  SharedMapping page_;
  pid_t server_ = 0;
  std::unique_ptr<SqliteDb> db_;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* takeAny_ = nullptr;
  sqlite3_stmt* takeId_ = nullptr;
};

// ---- The bare PostgreSQL pipeline

// The queue's message table under another name, in the fixture's database.
const char kPgSchema[] =
    "CREATE TABLE IF NOT EXISTS bare_msg(id bigserial PRIMARY KEY, queue text NOT NULL, priority integer NOT NULL,"
    " expiry bigint NOT NULL, msg_id text NOT NULL, correl_id text NOT NULL, group_id text NOT NULL,"
    " type integer NOT NULL, put_time bigint NOT NULL, data bytea NOT NULL, backout integer NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS bare_msg_order ON bare_msg(queue, priority DESC, id);"
    "CREATE INDEX IF NOT EXISTS bare_msg_msgid ON bare_msg(queue, msg_id);"
    "DELETE FROM bare_msg;";
// A request: its row and the notification, one statement and one transaction.
const char kPgPut[] =
    "WITH m AS (INSERT INTO bare_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
    " VALUES('RP.REQ', 5, 0, $1, '0', '', 1, $2, $3) RETURNING 1) SELECT pg_notify('bare_req', '') FROM m";
const char kPgTakeAny[] =
    "DELETE FROM bare_msg WHERE id = (SELECT id FROM bare_msg WHERE queue = 'RP.ANS'"
    " ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING msg_id";
const char kPgTakeId[] =
    "DELETE FROM bare_msg WHERE id = (SELECT id FROM bare_msg WHERE queue = 'RP.ANS' AND msg_id = $1"
    " ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING msg_id";
// The server's step: take a request, put its answer, notify; one row when a request was served.
const char kPgServe[] =
    "WITH t AS (DELETE FROM bare_msg WHERE id = (SELECT id FROM bare_msg WHERE queue = 'RP.REQ'"
    " ORDER BY priority DESC, id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING msg_id, data),"
    " a AS (INSERT INTO bare_msg(queue, priority, expiry, msg_id, correl_id, group_id, type, put_time, data)"
    " SELECT 'RP.ANS', 5, 0, msg_id, '0', '', 1, $1, data FROM t RETURNING 1)"
    " SELECT pg_notify('bare_ans', '') FROM a";

// A connection to the fixture's database with prepared statements.
class PgDb {
 public:
  PgDb() {
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* vals[] = {Pg().host.c_str(), Pg().port.c_str(), PgUser(), PgPassword(), PgUser(), nullptr};
    c_ = PQconnectdbParams(keys, vals, 0);
    ok_ = PQstatus(c_) == CONNECTION_OK;
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
  }
  ~PgDb() { PQfinish(c_); }
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;
  bool ok() const { return ok_; }
  const char* Error() const { return PQerrorMessage(c_); }

  bool Exec(const char* sql) {
    PGresult* r = PQexec(c_, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok_ = ok_ && ok;
  }
  void Prepare(const char* name, const char* sql) {
    PGresult* r = PQprepare(c_, name, sql, 0, nullptr);
    ok_ = ok_ && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  // Runs a prepared statement with text parameters (the last one binary when binaryLast): the
  // rows it returned, or -1 on an error. *first: the first column of the first row.
  int Run(const char* name, const std::vector<std::string>& params, bool binaryLast = false,
          std::string* first = nullptr) {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const std::string& p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(0);
    }
    if (binaryLast && !formats.empty()) formats.back() = 1;
    PGresult* r =
        PQexecPrepared(c_, name, static_cast<int>(params.size()), values.data(), lengths.data(), formats.data(), 0);
    int rows = PQresultStatus(r) == PGRES_TUPLES_OK ? PQntuples(r) : -1;
    if (rows > 0 && first) first->assign(PQgetvalue(r, 0, 0), static_cast<size_t>(PQgetlength(r, 0, 0)));
    PQclear(r);
    return rows;
  }
  // Takes the notifications already read (their payloads into *payloads when not null); when
  // there were none, waits up to ms for more on the socket. True when any came.
  bool AwaitNotify(int ms, std::vector<std::string>* payloads) {
    if (Drain(payloads)) return true;
    pollfd p{PQsocket(c_), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || PQconsumeInput(c_) == 0) return false;
    return Drain(payloads);
  }

 private:
  bool Drain(std::vector<std::string>* payloads) {
    bool any = false;
    while (PGnotify* n = PQnotifies(c_)) {
      if (payloads) payloads->emplace_back(n->extra);
      PQfreemem(n);
      any = true;
    }
    return any;
  }

  PGconn* c_;
  bool ok_;
};

class BarePg : public Pipe {
 public:
  // kQueue: requests and answers are rows of the table; kNotify: a notification and its echo,
  // with no table (the floor of a wake-up between two processes).
  enum Mode { kQueue, kNotify };

  BarePg(Mode mode, std::string payload) : mode_(mode), payload_(std::move(payload)) {
    if (std::string problem = BackendProblem(kPg); !problem.empty()) {
      error = problem;
      return;
    }
    db_ = std::make_unique<PgDb>();
    if (!Check(db_->ok(), "connect") || !Check(db_->Exec(kPgSchema), "schema")) return;
    server_ = StartChild([](void* self) { return static_cast<BarePg*>(self)->Serve(); }, this, 600);
    if (!Check(WaitFor([&] { return page_->ready.load() != 0; }), "the bare server did not start")) return;
    db_->Exec(mode_ == kQueue ? "LISTEN bare_ans" : "LISTEN bare_pong");
    db_->Prepare("put", kPgPut);
    db_->Prepare("take_any", kPgTakeAny);
    db_->Prepare("take_id", kPgTakeId);
    db_->Prepare("ping", "SELECT pg_notify('bare_ping', $1)");
    Check(db_->ok(), "prepare");
  }
  ~BarePg() override {
    if (server_ <= 0) return;
    page_->stop = 1;
    db_->Exec(mode_ == kQueue ? "NOTIFY bare_req" : "NOTIFY bare_ping");
    WaitChild(server_);
  }
  BarePg(const BarePg&) = delete;
  BarePg& operator=(const BarePg&) = delete;

  bool Put(const std::string& id) override {
    int rows =
        mode_ == kQueue ? db_->Run("put", {id, std::to_string(NowMs()), payload_}, true) : db_->Run("ping", {id});
    return Check(rows == 1, "put");
  }
  bool Take(const std::string& id, std::string* got) override {
    for (auto start = Clock::now();;) {
      if (mode_ == kQueue) {
        int rows = id.empty() ? db_->Run("take_any", {}, false, got) : db_->Run("take_id", {id}, false, got);
        if (rows == 1) return true;
        if (rows < 0) return Check(false, "take");
      } else {
        auto it = id.empty() ? pongs_.begin() : pongs_.find(id);
        if (it != pongs_.end()) {
          *got = *it;
          pongs_.erase(it);
          return true;
        }
      }
      if (Overdue(start)) return Check(false, "no answer");
      std::vector<std::string> payloads;
      db_->AwaitNotify(1000, &payloads);
      if (mode_ == kNotify) pongs_.insert(payloads.begin(), payloads.end());
    }
  }
  // The database server does most of the work: its processes are not the pipeline's.
  pid_t ServerPid() const override { return 0; }

 private:
  bool Check(bool ok, const char* what) {
    if (!ok && error.empty()) error = std::string(what) + (db_ ? std::string(": ") + db_->Error() : "");
    return ok;
  }

  // The server process: takes and answers requests while there are any, then waits for a
  // notification (kQueue); or echoes each ping's payload as a pong (kNotify).
  int Serve() {
    PgDb db;
    db.Exec(mode_ == kQueue ? "LISTEN bare_req" : "LISTEN bare_ping");
    db.Prepare("serve", kPgServe);
    db.Prepare("pong", "SELECT pg_notify('bare_pong', $1)");
    if (!db.ok()) return 1;
    page_->ready = 1;
    std::vector<std::string> pings;
    while (!page_->stop) {
      if (mode_ == kQueue) {
        int rows = db.Run("serve", {std::to_string(NowMs())});
        if (rows < 0) return 2;
        if (rows == 0) db.AwaitNotify(1000, nullptr);
        continue;
      }
      pings.clear();
      db.AwaitNotify(1000, &pings);
      for (const std::string& p : pings)
        if (db.Run("pong", {p}) != 1) return 3;
    }
    return 0;
  }

  Mode mode_;
  std::string payload_;
  SharedMapping page_;
  pid_t server_ = 0;
  std::unique_ptr<PgDb> db_;
  std::multiset<std::string> pongs_;
};

// ---- Ours: a long-lived caller and a real `vexa serve`

class Served : public Pipe {
 public:
  Served(Backend b, int workers, const std::string& program, const std::string& service)
      : packet_(Request(service, 1)), buf_(32001) {
    if (std::string problem = BackendProblem(b); !problem.empty()) {
      error = problem;
      return;
    }
    if (!Connect(req_, b, kRequestQueue) || !Connect(ans_, b, kAnswerQueue)) {
      error = "queue open failed";
      return;
    }
    req_.EmptyQueue();
    ans_.EmptyQueue();
    ans_.SetWaitTime(kWaitSeconds * 1000);
    server_ = std::make_unique<Server>(b, workers, kRequestQueue, kAnswerQueue, std::vector<std::string>{program});
    // The first answer: the server and its workers are up.
    std::string id = NextId(), got;
    if (!Put(id) || !Take(id, &got)) error = "no answer from the server: " + error;
  }

  bool Put(const std::string& id) override {
    if (req_.Send(packet_.data(), static_cast<long>(packet_.size()), id.c_str(), 0) == 0) return true;
    return Fail(req_, "send");
  }
  bool Take(const std::string& id, std::string* got) override {
    long len = 0;
    if (ans_.Recv(buf_.data(), static_cast<long>(buf_.size()) - 1, &len, id.c_str()) != 0 || len <= 0)
      return Fail(ans_, "receive");
    *got = ans_.GetMsgID();
    return true;
  }
  pid_t ServerPid() const override { return server_ ? server_->pid() : 0; }

 private:
  bool Fail(ConnectClass& c, const char* what) {
    char text[256] = "";
    c.GetLastError(text, sizeof text);
    error = std::string(what) + ": " + text;
    return false;
  }

  std::string packet_;
  std::vector<char> buf_;
  ConnectClass req_, ans_;
  std::unique_ptr<Server> server_;  // stopped before the connections close
};

// ---- Ours through the client library: one client, calls in flight on it

class Client : public Pipe {
 public:
  explicit Client(int workers) {
    if (std::string problem = BackendProblem(kSqlite); !problem.empty()) {
      error = problem;
      return;
    }
    ConnectClass req, ans;
    if (!Connect(req, kSqlite, kRequestQueue) || !Connect(ans, kSqlite, kAnswerQueue)) {
      error = "queue open failed";
      return;
    }
    req.EmptyQueue();
    ans.EmptyQueue();
    std::string packet = Request("ACCTQRY", 1);
    VEXAOP_Init(&request_);
    VEXAOP_PutVEXAPacket(request_, packet.data(), static_cast<int>(packet.size()));
    server_ = std::make_unique<Server>(kSqlite, workers, kRequestQueue, kAnswerQueue,
                                       std::vector<std::string>{SampleProgram()});
    char why[512] = "";
    if (vexacall_open("QM1", kRequestQueue, kAnswerQueue, nullptr, &client_, why, sizeof why) != VEXACALL_OK) {
      error = why;
      return;
    }
    // The first answer: the server and its workers are up.
    std::string got;
    if (!Put("first") || !Take("first", &got)) error = "no answer from the server: " + error;
  }
  ~Client() override {
    for (auto& [id, call] : calls_) vexacall_free(call);
    vexacall_close(client_);
    VEXAOP_Exit(request_);
  }

  bool Put(const std::string& id) override {
    vexacall_call* call = nullptr;
    int rc = vexacall_start(client_, "ACCTQRY", request_, kWaitSeconds * 1000, 0, &call);
    if (rc != VEXACALL_PENDING) {
      error = std::string("start: ") + vexacall_why(call);
      vexacall_free(call);
      return false;
    }
    order_.push_back(id);
    calls_[id] = call;
    return true;
  }
  // The oldest call when id is empty: answers come nearly in the order of their requests.
  bool Take(const std::string& id, std::string* got) override {
    std::string which = id.empty() ? order_.front() : id;
    order_.erase(std::find(order_.begin(), order_.end(), which));
    vexacall_call* call = calls_[which];
    calls_.erase(which);
    int rc = vexacall_wait(call, -1);
    if (rc != VEXACALL_OK) error = std::string("wait: ") + vexacall_why(call);
    vexacall_free(call);
    *got = which;
    return rc == VEXACALL_OK;
  }
  pid_t ServerPid() const override { return server_ ? server_->pid() : 0; }

 private:
  void* request_ = nullptr;
  vexacall_client* client_ = nullptr;
  std::deque<std::string> order_;
  std::map<std::string, vexacall_call*> calls_;
  std::unique_ptr<Server> server_;
};

const char kSlowProgram[] = "SLOW1MS=" SLOW_LIB ":SLOW1MS";

// ---- Measuring

struct Run {
  long requests = 0;
  double seconds = 0;    // wall time of the requests (gaps left out), or CPU time of commands
  double serverCpu = 0;  // CPU seconds of the server side over the same stretch
};

// n requests, each put when the answer to the one before is taken, gapMs apart.
bool RoundTrips(Pipe& p, long n, int gapMs, Run* r) {
  pid_t server = p.ServerPid();
  double cpu = server ? TreeCpu(server) : 0;
  Clock::duration busy{};
  for (long i = 0; i < n; ++i) {
    if (gapMs) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    std::string id = NextId(), got;
    auto start = Clock::now();
    if (!p.Put(id) || !p.Take(id, &got)) return false;
    busy += Clock::now() - start;
  }
  r->requests = n;
  r->seconds = Seconds(busy);
  r->serverCpu = server ? TreeCpu(server) - cpu : 0;
  return true;
}

// n answers taken with `window` requests in flight: each answer taken (of any request still
// waiting) makes room for the next request.
bool Windowed(Pipe& p, long n, int window, Run* r) {
  std::set<std::string> waiting;
  std::string got;
  for (int i = 0; i < window; ++i) {
    std::string id = NextId();
    if (!p.Put(id)) return false;
    waiting.insert(id);
  }
  pid_t server = p.ServerPid();
  double cpu = server ? TreeCpu(server) : 0;
  auto start = Clock::now();
  for (long i = 0; i < n; ++i) {
    if (!p.Take("", &got)) return false;
    if (waiting.erase(got) != 1) {
      p.error = "an answer to no request of this run: " + got;
      return false;
    }
    std::string id = NextId();
    if (!p.Put(id)) return false;
    waiting.insert(id);
  }
  r->requests = n;
  r->seconds = Seconds(Clock::now() - start);
  r->serverCpu = server ? TreeCpu(server) - cpu : 0;
  // The window's last answers, so that nothing is left behind.
  for (size_t k = waiting.size(); k > 0; --k)
    if (!p.Take("", &got)) return false;
  return true;
}

// Runs args to its end with its output thrown away; *cpu: its user and system time in seconds.
bool CommandCpu(const std::vector<std::string>& args, double* cpu) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A spawn (vfork and exec) rather than a fork: the child is charged with the command only,
  // not with a copy of this process.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage ru{};
  if (spawned != 0 || wait4(pid, &status, 0, &ru) != pid) return false;
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  *cpu = sec(ru.ru_utime) + sec(ru.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// n runs of a command; seconds is their CPU.
bool CommandRuns(const std::vector<std::string>& args, long n, Run* r, std::string* error) {
  for (long i = 0; i < n; ++i) {
    double cpu = 0;
    if (!CommandCpu(args, &cpu)) {
      *error = args[0] + " failed";
      return false;
    }
    r->seconds += cpu;
  }
  r->requests = n;
  return true;
}

enum Kind { kLatency, kRate, kCpu };  // what a figure is, and so how its ratios read

// One benchmark case: a figure, the references it is compared with, and how to measure it.
struct Figure {
  const char* name;
  long n;  // requests, or command runs
  Kind kind;
  std::vector<std::pair<const char*, const char*>> refs;  // ratio name, name of the reference figure
  std::function<bool(long n, Run*, std::string*)> measure;
};

// A measure over a pipe: round trips gapMs apart (window 0) or requests with a window.
template <class P, class... A>
std::function<bool(long, Run*, std::string*)> Over(int gapMs, int window, A... pipeArgs) {
  return [=](long n, Run* r, std::string* error) {
    P pipe(pipeArgs...);
    bool ok = pipe.error.empty() && (window ? Windowed(pipe, n, window, r) : RoundTrips(pipe, n, gapMs, r));
    if (!ok) *error = pipe.error;
    return ok;
  };
}

const std::vector<Figure>& Figures() {
  static const std::string request = Request("ACCTQRY", 1);
  static const std::string sample = SampleProgram();
  static const std::vector<Figure> figures = {
      {"Bare/Sqlite/RoundTrip", 3000, kLatency, {}, Over<BareSqlite>(0, 0, request)},
      {"Bare/Sqlite/RoundTrip20ms", 100, kLatency, {}, Over<BareSqlite>(kGapMs, 0, request)},
      {"Bare/Sqlite/Window16", 6000, kRate, {}, Over<BareSqlite>(0, kWindow, request)},
      {"Ours/Sqlite/RoundTrip",
       1000,
       kLatency,
       {{"bare", "Bare/Sqlite/RoundTrip"}},
       Over<Served>(0, 0, kSqlite, 1, sample, "ACCTQRY")},
      {"Ours/Sqlite/RoundTrip20ms",
       100,
       kLatency,
       {{"bare", "Bare/Sqlite/RoundTrip20ms"}},
       Over<Served>(kGapMs, 0, kSqlite, 1, sample, "ACCTQRY")},
      {"Ours/Sqlite/Window16/sample/workers:1",
       2000,
       kRate,
       {{"bare", "Bare/Sqlite/Window16"}},
       Over<Served>(0, kWindow, kSqlite, 1, sample, "ACCTQRY")},
      {"Ours/Sqlite/Window16/sample/workers:2",
       2000,
       kRate,
       {{"bare", "Bare/Sqlite/Window16"}, {"1w", "Ours/Sqlite/Window16/sample/workers:1"}},
       Over<Served>(0, kWindow, kSqlite, 2, sample, "ACCTQRY")},
      {"Client/Sqlite/RoundTrip", 1000, kLatency, {{"conn", "Ours/Sqlite/RoundTrip"}}, Over<Client>(0, 0, 1)},
      {"Client/Sqlite/Window16/sample/workers:1",
       2000,
       kRate,
       {{"conn", "Ours/Sqlite/Window16/sample/workers:1"}},
       Over<Client>(0, kWindow, 1)},
      {"Ours/Sqlite/Window16/slow1ms/workers:1",
       1000,
       kRate,
       {},
       Over<Served>(0, kWindow, kSqlite, 1, std::string(kSlowProgram), "SLOW1MS")},
      {"Ours/Sqlite/Window16/slow1ms/workers:2",
       1000,
       kRate,
       {{"1w", "Ours/Sqlite/Window16/slow1ms/workers:1"}},
       Over<Served>(0, kWindow, kSqlite, 2, std::string(kSlowProgram), "SLOW1MS")},
      {"Bare/Postgres/NotifyRoundTrip", 2000, kLatency, {}, Over<BarePg>(0, 0, BarePg::kNotify, request)},
      {"Bare/Postgres/RoundTrip", 2000, kLatency, {}, Over<BarePg>(0, 0, BarePg::kQueue, request)},
      {"Bare/Postgres/Window16", 4000, kRate, {}, Over<BarePg>(0, kWindow, BarePg::kQueue, request)},
      {"Ours/Postgres/RoundTrip",
       500,
       kLatency,
       {{"bare", "Bare/Postgres/RoundTrip"}, {"notify", "Bare/Postgres/NotifyRoundTrip"}},
       Over<Served>(0, 0, kPg, 1, sample, "ACCTQRY")},
      {"Ours/Postgres/Window16/sample/workers:1",
       1500,
       kRate,
       {{"bare", "Bare/Postgres/Window16"}},
       Over<Served>(0, kWindow, kPg, 1, sample, "ACCTQRY")},
      {"Ours/Postgres/Window16/sample/workers:2",
       1500,
       kRate,
       {{"bare", "Bare/Postgres/Window16"}, {"1w", "Ours/Postgres/Window16/sample/workers:1"}},
       Over<Served>(0, kWindow, kPg, 2, sample, "ACCTQRY")},
      {"Bare/Exec/bin_true",
       50,
       kCpu,
       {},
       [](long n, Run* r, std::string* error) { return CommandRuns({"/bin/true"}, n, r, error); }},
      {"Ours/Exec/vexa_call",
       30,
       kCpu,
       {{"true", "Bare/Exec/bin_true"}},
       [](long n, Run* r, std::string* error) {
         Served served(kSqlite, 1, SampleProgram(), "ACCTQRY");
         if (!served.error.empty()) {
           *error = served.error;
           return false;
         }
         return CommandRuns({VEXA_TOOL, "call", "QM1", kRequestQueue, kAnswerQueue, "--service", "ACCTQRY", "--summary",
                             "acct=1001", "amt=5"},
                            n, r, error);
       }},
  };
  return figures;
}

// The figures measured so far in this run, by name.
std::map<std::string, Run>& Measured() {
  static std::map<std::string, Run> runs;
  return runs;
}

// The reference figure `name`: measured earlier in this run by its own case, or now (when a
// filter left that case out). Null when it cannot be measured.
const Run* Reference(const std::string& name) {
  auto it = Measured().find(name);
  if (it != Measured().end()) return &it->second;
  for (const Figure& f : Figures()) {
    Run r;
    std::string error;
    if (name == f.name && f.measure(f.n, &r, &error)) return &(Measured()[name] = r);
  }
  return nullptr;
}

void Measure(benchmark::State& state, const Figure* f) {
  Run r;
  std::string error;
  bool ok = true;
  while (ok && state.KeepRunningBatch(f->n)) {
    ok = f->measure(f->n, &r, &error);
    if (ok)
      state.SetIterationTime(r.seconds);
    else
      state.SkipWithError(error.c_str());
  }
  if (!ok) return;
  Measured()[f->name] = r;
  auto perRequest = [](const Run& x) { return x.seconds / static_cast<double>(x.requests); };
  auto cpuPerRequest = [](const Run& x) { return x.serverCpu / static_cast<double>(x.requests); };
  if (f->kind != kCpu) state.counters["req/s"] = 1.0 / perRequest(r);
  if (r.serverCpu > 0) state.counters["cpu_us"] = 1e6 * cpuPerRequest(r);
  static const char* const kPrefix[] = {"lat_x_", "rate_x_", "cpu_x_"};
  for (const auto& [ratio, refName] : f->refs) {
    const Run* ref = Reference(refName);
    if (!ref) continue;
    // Latency and CPU: this figure's time per request over the reference's; rate: the inverse.
    double x = perRequest(r) / perRequest(*ref);
    state.counters[std::string(kPrefix[f->kind]) + ratio] = f->kind == kRate ? 1.0 / x : x;
    if (f->kind != kCpu && r.serverCpu > 0 && ref->serverCpu > 0)
      state.counters[std::string("cpu_x_") + ratio] = cpuPerRequest(r) / cpuPerRequest(*ref);
  }
}

// CPU of a `vexa serve` with nothing to do, as a share of one core, over 2.5 s once it has
// answered a first request and settled.
void IdleServe(benchmark::State& state) {
  Served served(kSqlite, static_cast<int>(state.range(0)), SampleProgram(), "ACCTQRY");
  if (!served.error.empty()) return state.SkipWithError(served.error.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  double cpu = 0, wall = 0;
  while (state.KeepRunning()) {
    double before = TreeCpu(served.ServerPid());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cpu = TreeCpu(served.ServerPid()) - before;
    wall = Seconds(Clock::now() - start);
    state.SetIterationTime(wall);
  }
  state.counters["core_%"] = 100.0 * cpu / wall;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const Figure& f : Figures())
    benchmark::RegisterBenchmark(f.name, Measure, &f)
        ->Iterations(f.n)
        ->UseManualTime()
        ->Unit(f.kind == kCpu ? benchmark::kMillisecond : benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Ours/Idle/serve", IdleServe)
      ->ArgName("workers")
      ->Arg(1)
      ->Arg(2)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
