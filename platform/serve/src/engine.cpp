// The engine of the server.
//
// A slot is a thread with a queue connection of its own (so each request can be a unit of work of
// its own) and a worker process; the main thread watches signals and idleness. A slot takes a
// request under a unit; its worker runs the program; the answer is put under the same unit, which
// is then committed. A program that crashes, runs past its time-out or rolls back gets its unit
// backed out, so the request is taken again, until it has had its runs: then it goes to the
// dead-letter queue and its caller gets an error answer. A server that dies leaves its units to
// the queue, which returns their requests.
//
// Faults of the queue that pass (a lost connection, a database restarting, a full disk, a lock
// held too long) do not stop serving: a slot whose connection broke reconnects with a capped
// back-off and goes on with its worker; a unit the queue still holds after a failed commit or
// backout (SQLite keeps it) is ended again until it can be, so a program never runs again for
// a request it ran and a backout is never lost. Only a fault that cannot pass (an unknown queue
// manager, a refused login, a wrong name) ends the server.
#include "engine.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "packetop.h"
#include "vexahost.h"

namespace vexa::serve {

namespace {

// Set by the signal handler, read by every slot thread: lock-free atomics are safe for both.
std::atomic<int> g_signals{0};
std::atomic<int> g_lastSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Written by the signal handler and by each slot that ends: the main thread sleeps on it.
std::atomic<int> g_wakeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void WakeMain() {
  int fd = g_wakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t written = write(fd, &one, sizeof one);  // async-signal-safe
  (void)written;
}

void OnSignal(int signo) {
  g_lastSignal = signo;
  ++g_signals;
  WakeMain();
}

// Making a packet handle sets flags of the whole packet library: one slot at a time.
vexa::Mutex g_packetMu;

using Clock = std::chrono::steady_clock;

// How long a slot waits on the queue before it looks at the stop flags again (the wait itself
// ends as soon as a request is put).
constexpr int kSliceMs = 500;
constexpr int kPassOverMs = 5000;  // how long requests the dead-letter queue refused are passed over
constexpr size_t kMaxToldOf = 10000;

// The back-off between reconnections and retries: at once, then doubling up to a second.
int NextDelayMs(int ms) { return ms == 0 ? 50 : ms >= 500 ? 1000 : ms * 2; }

// Reasons after which serving cannot go on by itself: the queue manager is not known, the login
// is refused, a name or an option is wrong; by name, a queue file that cannot be opened at all.
// Every other failure passes: a lost connection, a database restarting, a full disk, a lock.
bool Passes(int reason, bool byName) {
  switch (reason) {
    case OMRA_RC_Q_MGR_NAME_ERROR:
    case OMRA_RC_NOT_AUTHORIZED:
    case OMRA_RC_UNKNOWN_OBJECT:
    case OMRA_RC_OPTIONS_ERROR:
    case OMRA_RC_BUFFER_ERROR: return false;
    case OMRA_RC_Q_MGR_NOT_AVAILABLE: return !byName;
    default: return true;
  }
}

// Reasons of a failed commit or backout after which the queue still holds the unit (the SQLite
// storage keeps it): it can be ended again. After any other, the unit is gone with its
// connection or its transaction, and its request returns to the queue.
bool UnitKept(int reason) { return reason == OMRA_RC_STORE_FAILED || reason == OMRA_RC_BUSY; }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// The current time in format (strftime), local or UTC, with its milliseconds and suffix after it.
std::string TimeWithMs(bool utc, const char* format, const char* suffix) {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  if (utc)
    gmtime_r(&secs, &tm);
  else
    localtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d%s", static_cast<int>(ms), suffix);
  return buf;
}

// "2026-12-13 04:55:12.345": the local time, as every log line starts.
std::string Timestamp() { return TimeWithMs(false, "%Y-%m-%d %H:%M:%S", ""); }

// "2026-12-13T04:55:12.345Z": the time of a JSON log line (RFC 3339, UTC, milliseconds).
std::string JsonTime() { return TimeWithMs(true, "%Y-%m-%dT%H:%M:%S", "Z"); }

// A JSON string of text: quote, backslash and control bytes escaped, and every byte above 0x7f
// as \u00XX, so that the line is ASCII and each byte reads back as itself.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + '"';
}

// True when fd is the journal's stream that JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (!stream || fstat(fd, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
}

const char* LevelName(int level) { return level <= kLogErrors ? "warning" : level == kLogRequests ? "info" : "debug"; }

// An answer packet's room and the host's error answer behind it.
// _ERRMSG of a worker's answer.
std::string ErrorText(const WorkerAnswer& a) {
  vexa::MutexLock lock(g_packetMu);
  Handle h;
  VEXAOP_SetCommArea(h.h, a.packet.c_str() + kAnswerRoom);
  char text[512] = "";
  VEXAOP_GetErrorMsg(h.h, text, sizeof text - 1);
  return text;
}

std::string ErrorPacket(int errNo, const std::string& why) {
  return std::string(kAnswerRoom, ' ') + vexa::host::ErrorResponse(errNo, why);
}

}  // namespace

Engine::Engine(const ServerConfig& config, std::map<std::string, std::string> entries)
    : config_(config),
      entries_(std::move(entries)),
      outJournal_(IsJournal(1)),
      errJournal_(IsJournal(2)),
      pid_(static_cast<unsigned>(getpid())) {}

Engine::Event::Event(const char* n, const ReceivedPacket& r)
    : name(n), serial(r.head.VEXASerial), service(r.head.ServiceName) {}

Engine::~Engine() {
  metrics_.Stop();
  slots_.clear();  // the slots' threads have ended; their workers are stopped
  if (abortFd_ >= 0) close(abortFd_);
  if (wakeFd_ >= 0) {
    g_wakeFd = -1;
    close(wakeFd_);
  }
}

void Engine::CatchSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;  // no SA_RESTART: a wait returns early and the loop looks at the flag
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a worker that died while being written to shows as a failed write
}

double Engine::RunMs(const Slot& s) {
  return std::chrono::duration<double, std::milli>(Clock::now() - s.started).count();
}

void Engine::Log(int level, const Event& ev, const char* fmt, ...) {
  if (level > config_.logLevel) return;
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n));
  std::free(text);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  Emit(stdout, LevelName(level), ev, line);
}

void Engine::Warn(const Event& ev, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  std::string line(text, static_cast<size_t>(n));
  std::free(text);
  Emit(stderr, "error", ev, line);
}

void Engine::Emit(FILE* out, const char* level, const Event& ev, const std::string& text) {
  std::string line;
  if (config_.jsonLog) {
    line = "{\"time\":\"" + JsonTime() + "\",\"level\":\"" + level + "\",\"event\":\"" + ev.name + '"';
    if (!ev.service.empty()) line += ",\"service\":" + JsonString(ev.service);
    if (!ev.serial.empty()) line += ",\"serial\":" + JsonString(ev.serial);
    if (ev.ms >= 0) {
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f", ev.ms);
      line += std::string(",\"duration_ms\":") + ms;
    }
    if (ev.hasErrNo) line += ",\"errno\":" + std::to_string(ev.errNo);
    line += ",\"message\":" + JsonString(text) + "}\n";
  } else {
    bool journal = out == stdout ? outJournal_ : errJournal_;
    if (!journal) line = Timestamp() + " ";
    if (out == stderr) line += "error: ";
    line += text + "\n";
  }
  vexa::MutexLock lock(outMu_);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

bool Engine::Open(std::string* error) {
  abortFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  g_wakeFd = wakeFd_;
  if (abortFd_ < 0 || wakeFd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  // The server makes itself known first: requests sent from now on wait for its workers. Without
  // its presence record it still serves; callers then have to queue anyway.
  std::string why;
  presenceId_ = NewMessageId();
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  for (char* c = host; *c; ++c)
    if (*c <= ' ' || *c > '~') *c = '_';  // one word of the record
  presenceHost_ = std::string("host=") + host;
  presenceOpen_ = presence_.Open(config_.qmgr, kPresenceQueue, config_.user, &why);
  if (presenceOpen_)
    RenewPresence();
  else
    Warn("presence_failed", "the presence record cannot be kept: %s", why.c_str());
  for (int i = 0; i < config_.workers; ++i) {
    auto s = std::make_unique<Slot>();
    s->queue = std::make_unique<XaQueue>();
    if (!s->queue->Open(config_.qmgr, config_.requestQueue, config_.user, error)) return false;
    (*s->queue)->SetLifeTime(config_.expirySeconds);
    if (!s->worker.Start(config_.args, error)) return false;
    Log(kLogDetail, "worker_started", "worker %d started (pid %d)\n", i + 1, static_cast<int>(s->worker.pid()));
    slots_.push_back(std::move(s));
  }
  if (config_.metricsPort >= 0) {
    if (!metrics_.Start(
            config_.metricsHost, config_.metricsPort, [this](const std::string& path) { return Metrics(path); }, error))
      return false;
    bool v6 = config_.metricsHost.find(':') != std::string::npos;
    Log(kLogRequests, "metrics", "metrics and health on http://%s%s%s:%d/\n", v6 ? "[" : "",
        config_.metricsHost.c_str(), v6 ? "]" : "", metrics_.port());
  }
  return true;
}

MetricsEndpoint::Reply Engine::Metrics(const std::string& path) {
  MetricsEndpoint::Reply r;
  std::array<int, 3> depths{-1, -1, -1};
  bool reachable = QueueDepths(&depths);
  bool up = ready_ && !Stopping();
  int busy = BusyWorkers();
  std::string queue = PrometheusLabel(config_.requestQueue);
  if (path == "/health") {
    // Healthy: taking requests with every worker up, and the queue answers.
    bool healthy = up && reachable && !presenceFailing_;
    const char* status = healthy ? "serving" : !ready_ ? "starting" : Stopping() ? "stopping" : "queue_unreachable";
    r.status = healthy ? 200 : 503;
    r.type = "application/json";
    r.body = std::string("{\"status\":\"") + status + "\",\"queue\":" + JsonString(config_.requestQueue) +
             ",\"queue_reachable\":" + (reachable ? "true" : "false") +
             ",\"workers\":" + std::to_string(slots_.size()) + ",\"workers_busy\":" + std::to_string(busy) + "}\n";
    return r;
  }
  std::string label = "queue=\"" + queue + "\"";
  auto metric = [&](const char* name, const char* type, const char* help, long long value) {
    r.body += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + "{" + label +
              "} " + std::to_string(value) + "\n";
  };
  r.body += "# HELP vexa_serve_build_info The server's version, 1.\n# TYPE vexa_serve_build_info gauge\n";
  r.body += "vexa_serve_build_info{" + label + ",version=\"" VEXA_SERVE_VERSION "\",compiler=\"" +
            PrometheusLabel(__VERSION__) + "\"} 1\n";
  metric("vexa_serve_up", "gauge", "1 while the server takes requests.", up ? 1 : 0);
  metric("vexa_serve_queue_reachable", "gauge", "1 while the queue manager answers the server.", reachable ? 1 : 0);
  metric("vexa_serve_workers", "gauge", "Worker processes.", static_cast<long long>(slots_.size()));
  metric("vexa_serve_workers_busy", "gauge", "Workers running a program.", busy);
  metric("vexa_serve_worker_restarts_total", "counter", "Workers started again after a crash, a time-out or an exit.",
         workerRestarts_);
  metric("vexa_serve_requests_taken_total", "counter", "Requests taken from the request queue.", taken_);
  metric("vexa_serve_answers_total", "counter", "Answers put, error answers included.", answered_);
  metric("vexa_serve_error_answers_total", "counter", "Answers with an error number.", errors_);
  metric("vexa_serve_worker_crashes_total", "counter", "Programs that crashed.", crashes_);
  metric("vexa_serve_timeouts_total", "counter", "Programs that ran past their time-out.", timeouts_);
  metric("vexa_serve_rollbacks_total", "counter", "Programs that rolled back.", rollbacks_);
  metric("vexa_serve_backouts_total", "counter", "Requests backed out for another run after a failed one.", backouts_);
  metric("vexa_serve_dead_letters_total", "counter", "Requests and messages dead-lettered.", deadLetters_);
  metric("vexa_serve_not_requests_total", "counter", "Messages that were not requests.", malformed_);
  metric("vexa_serve_reconnections_total", "counter", "Queue connections made again after a fault.", reconnects_);
  if (reachable) {
    r.body +=
        "# HELP vexa_serve_queue_depth Messages on the server's queues, by role.\n"
        "# TYPE vexa_serve_queue_depth gauge\n";
    const char* roles[3] = {"request", "answer", "dead_letter"};
    for (int k = 0; k < 3; ++k)
      if (depths[k] >= 0)
        r.body += "vexa_serve_queue_depth{" + label + ",role=\"" + roles[k] + "\",name=\"" +
                  PrometheusLabel(*Queues()[k]) + "\"} " + std::to_string(depths[k]) + "\n";
  }
  stats_.Append(&r.body, label);
  r.type = "text/plain; version=0.0.4; charset=utf-8";
  return r;
}

bool Engine::QueueDepths(std::array<int, 3>* depths) {
  std::string error;
  if (!probe_) {
    auto q = std::make_unique<XaQueue>();
    if (!q->Open(config_.qmgr, config_.requestQueue, config_.user, &error)) return false;
    probe_ = std::move(q);
  }
  OMRA_HCONN h;
  OMRA_HOBJ unused;
  probe_->conn().GetHandle(h, unused);
  for (int k = 0; k < 3; ++k) {
    const std::string& name = *Queues()[k];
    if (name.empty()) continue;
    int rs = 0, depth = QueueDepth(h, name, &rs);
    if (depth < 0 && rs == OMRA_RC_UNKNOWN_OBJECT) continue;  // not made yet
    if (depth < 0) {
      probe_.reset();  // made again at the next look
      return false;
    }
    (*depths)[k] = depth;
  }
  return true;
}

std::array<const std::string*, 3> Engine::Queues() const {
  return {&config_.requestQueue, &config_.answerQueue, &config_.deadQueue};
}

int Engine::BusyWorkers() const {
  return static_cast<int>(std::count_if(slots_.begin(), slots_.end(), [](auto& s) { return s->busy.load(); }));
}

void Engine::Count(const Slot& s, ServeStats::Outcome outcome, bool ran) {
  stats_.Count(s.request.head.ServiceName, outcome, ran ? RunMs(s) / 1000 : -1);
}

void Engine::RenewPresence() {
  // A poll may wake a little early; a failing renewal is tried again at once.
  if (!presenceOpen_ || (!presenceFailing_ && NowMs() - presenceAtMs_ < kPresenceBeatMs - 50)) return;
  std::string why;
  // What `vexa serve --status` shows of this server.
  std::string detail = presenceHost_ + " state=" + (ready_ ? "serving" : "starting") +
                       " workers=" + std::to_string(config_.workers) + " busy=" + std::to_string(BusyWorkers()) +
                       " taken=" + std::to_string(taken_.load());
  bool ok = AnnouncePresence(presence_.conn(), presenceId_, ++presenceSeq_, config_.requestQueue, &why, detail) == 0;
  if (ok) presenceAtMs_ = NowMs();
  if (!ok && !presenceFailing_) Warn("presence_failed", "the presence record was not renewed: %s", why.c_str());
  if (ok && presenceFailing_) Log(kLogRequests, "presence_renewed", "the presence record is renewed again\n");
  presenceFailing_ = !ok;
}

bool Engine::Unit(Slot& s, const char* op) {
  bool begin = std::strcmp(op, "begin") == 0, commit = std::strcmp(op, "commit") == 0;
  int delayMs = 0;
  for (int attempt = 0;; ++attempt) {
    OMRA_HCONN h;
    OMRA_HOBJ q;
    s.queue->conn().GetHandle(h, q);
    int cc = 0, rs = 0;
    if (begin)
      OMRA_Begin(h, &cc, &rs);
    else if (commit)
      OMRA_Cmit(h, &cc, &rs);
    else
      OMRA_Back(h, &cc, &rs);
    if (cc != OMRA_CC_FAILED) {
      if (attempt > 0)
        Log(kLogErrors, "unit_retried", "%s of a unit of work done after %d attempt(s)\n", op, attempt + 1);
      return true;
    }
    std::string text = QueueErrorText();
    if (commit && rs == OMRA_RC_Q_FULL) {
      // A put of the unit was refused at its commit: like a refused answer, the request goes
      // back to be run again (and, failing that, dead-lettered).
      Warn("commit_failed", "commit of a unit of work failed (reason %d%s): backed out", rs, text.c_str());
      Unit(s, "back");
      return false;
    }
    if (begin || !UnitKept(rs)) {
      Reconnect(s, rs, std::string(op) + " of a unit of work failed");
      return false;
    }
    // Still held: ended again once the queue can, however long that takes. Only a second signal
    // or a fault of the whole server gives it up (the connection then closes and its request
    // returns to the queue uncounted).
    if (abort_ || failed_) return false;
    if (attempt == 0 || attempt % 60 == 0)
      Warn("unit_retrying", "%s of a unit of work failed (reason %d%s); the queue keeps the unit, trying again", op, rs,
           text.c_str());
    delayMs = NextDelayMs(delayMs);
    SleepUnlessAborted(delayMs);
  }
}

bool Engine::Reconnect(Slot& s, int reason, const std::string& what) {
  bool byName = config_.qmgr.find(':') == std::string::npos;
  std::string text = QueueErrorText();
  if (!Passes(reason, byName)) {
    Warn("queue_fatal", "%s (reason %d%s): serving cannot go on", what.c_str(), reason, text.c_str());
    failed_ = true;
    return false;
  }
  ConnectClass& c = s.queue->conn();
  Warn("reconnecting", "%s (reason %d%s); reconnecting", what.c_str(), reason, text.c_str());
  ++reconnects_;
  int delayMs = 0;
  // No request is under way in this slot any more (the unit went with the connection): a stop
  // (a signal, --count, --idle, another slot's fatal fault) ends the attempts.
  for (int attempt = 1; !Stopping(); ++attempt) {
    if (c.ReOpen()) {
      Log(kLogErrors, "reconnected", "queue connection open again (attempt %d)\n", attempt);
      return true;
    }
    int rs = static_cast<int>(c.GetLastError());
    if (!Passes(rs, byName)) {
      Warn("queue_fatal", "reconnecting failed (reason %d%s): serving cannot go on", rs, QueueErrorText().c_str());
      failed_ = true;
      return false;
    }
    if (attempt == 1 || attempt % 60 == 0)
      Warn("reconnect_failed", "reconnecting failed (reason %d%s); trying again", rs, QueueErrorText().c_str());
    delayMs = NextDelayMs(delayMs);
    SleepUnlessAborted(delayMs);
  }
  return false;
}

void Engine::SleepUnlessAborted(int ms) {
  pollfd p{abortFd_, POLLIN, 0};
  poll(&p, 1, ms);
}

bool Engine::BeginWatch(bool wait) {
  vexa::MutexLock lock(watchMu_);
  if (watched_ && wait) watchCv_.wait_for(lock.native(), std::chrono::milliseconds(kSliceMs));
  if (watched_) return false;
  watched_ = true;
  return true;
}

void Engine::EndWatch() {
  {
    vexa::MutexLock lock(watchMu_);
    watched_ = false;
  }
  watchCv_.notify_one();
}

bool Engine::TakeRequest(Slot& s) {
  // A slot waits on the queue when no other slot does. Otherwise one that has just served looks
  // without waiting (its connection may hold the next request already), and one that found the
  // queue empty waits for its turn.
  bool watching = false;
  if (!PassingOver()) {
    watching = BeginWatch(false) || (s.idle && BeginWatch(true));
    if (s.idle && !watching) return false;
  }
  struct Watch {
    Engine* e;
    bool on;
    void End() {
      if (on) e->EndWatch();
      on = false;
    }
    ~Watch() { End(); }
  } watch{this, watching};
  if (!Unit(s, "begin")) return false;
  std::string error;
  ReceivedPacket& r = s.request;
  std::string pick;  // a request chosen while others are passed over
  if (PassingOver()) {
    int found = FindRequest(s, &pick, &error);
    if (found <= 0) {
      Unit(s, "back");
      if (found < 0) {
        Warn("take_failed", "%s; trying again", error.c_str());
        SleepUnlessAborted(200);
      }
      return false;
    }
  }
  Receive got =
      ReceivePacket(s.queue->conn(), pick.empty() && watching ? kSliceMs : 0, &r, &error, pick, config_.requestLimits);
  watch.End();
  s.idle = got == Receive::Nothing;
  switch (got) {
    case Receive::Nothing:
      Unit(s, "back");
      SweepLatePieces(s);
      return false;
    case Receive::Failed:
      if (!s.queue->conn().IsConnect() || !Passes(r.failReason, config_.qmgr.find(':') == std::string::npos)) {
        Reconnect(s, r.failReason, error);  // the connection dropped what it had taken
      } else {
        Unit(s, "back");
        Warn("take_failed", "%s; trying again", error.c_str());
        SleepUnlessAborted(200);
      }
      return false;
    case Receive::Malformed:
      ++malformed_;
      Log(kLogErrors, "not_a_request", "message %s is not a request: %s -> %s\n", Escaped(r.msgId).c_str(),
          error.c_str(), config_.deadQueue.c_str());
      // The pieces of it still on the queue, and those that come later, follow it.
      if (!r.msgId.empty()) {
        vexa::MutexLock lock(passMu_);
        if (rejected_.size() >= kMaxToldOf) rejected_.clear();
        rejected_[r.msgId] = NowMs();
      }
      GiveUp(s, 0, "not a request: " + error, false, -1, true);
      return false;
    case Receive::Got: break;
  }
  ++taken_;
  lastTakeMs_ = NowMs();
  std::string service = r.head.ServiceName;
  auto it = entries_.find(service);
  if (it == entries_.end()) it = entries_.find("");
  if (it == entries_.end()) {
    std::string why = "no program serves '" + Escaped(service) + "'";
    if (PutAnswer(s, kNoProgram, ErrorPacket(kNoProgram, why)) && Unit(s, "commit"))
      Count(s, ServeStats::kNoProgram, false);
    Log(kLogErrors, Event("no_program", r).Err(kNoProgram), "request %s for %s: error answer %d: %s\n",
        Escaped(r.head.VEXASerial).c_str(), Escaped(service).c_str(), kNoProgram, why.c_str());
    return true;
  }
  Log(kLogDetail, Event("request_taken", r),
      "request %s taken: service %s, message %s, %d piece(s), %zu bytes, backed out %d time(s)\n",
      Escaped(r.head.VEXASerial).c_str(), Escaped(service).c_str(), Escaped(r.msgId).c_str(), r.pieces, r.body.size(),
      r.backout);
  if (r.backout >= config_.maxBackouts) {
    GiveUp(s, kBackedOutTooOften, "request backed out " + std::to_string(r.backout) + " times", true);
    return true;
  }
  Dispatch(s, it->second);
  return true;
}

void Engine::Dispatch(Slot& s, const std::string& entry) {
  s.started = Clock::now();
  if (!s.worker.Send(entry, s.request.body)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = true;
  // The caller's time-out travels as the request's lifetime: a program may not run past it.
  s.timeoutMs = config_.timeoutSeconds * 1000LL;
  if (s.request.lifetimeMs > 0 && (s.timeoutMs == 0 || s.request.lifetimeMs < s.timeoutMs))
    s.timeoutMs = s.request.lifetimeMs;
  s.deadline = s.timeoutMs > 0 ? s.started + std::chrono::milliseconds(s.timeoutMs) : Clock::time_point::max();
  Log(kLogDetail, Event("program_started", s.request), "request %s: program %s on worker pid %d, %s\n",
      Escaped(s.request.head.VEXASerial).c_str(), entry.c_str(), static_cast<int>(s.worker.pid()),
      s.timeoutMs > 0 ? ("time-out " + std::to_string(s.timeoutMs) + " ms").c_str() : "no time-out");
}

void Engine::HandleAnswer(Slot& s) {
  WorkerAnswer a;
  if (!s.worker.Read(&a)) return WorkerFailed(s, kCrashed, "program " + s.worker.Reap());
  s.busy = false;
  double ms = RunMs(s);
  const ReceivedPacket& r = s.request;
  if (a.unit == vexa::host::Result::Unit::RollBack) {
    ++rollbacks_;
    if (r.backout + 1 >= config_.maxBackouts)
      return GiveUp(s, kRolledBack, "program rolled back " + std::to_string(r.backout + 1) + " times", true, ms);
    Log(kLogErrors, Event("request_rolled_back", r).Ms(ms),
        "request %s: program rolled back after %.1f ms; backed out for another run\n",
        Escaped(r.head.VEXASerial).c_str(), ms);
    if (Unit(s, "back")) {
      ++backouts_;
      Count(s, ServeStats::kRolledBack, true);
    }
    return;
  }
  size_t answerBytes = a.TextSize();
  std::string serial = Escaped(r.head.VEXASerial), service = Escaped(r.head.ServiceName);
  LogProgramLines(serial, service, a.log);
  // An error answer is marked with its number and text, as the callers report it.
  std::string marked;
  if (a.errNo) marked = " (error answer " + std::to_string(a.errNo) + ": " + Escaped(ErrorText(a)) + ")";
  if (!PutAnswer(s, a.errNo, std::move(a.packet)) || !Unit(s, "commit")) return;
  Count(s, a.errNo ? ServeStats::kProgramError : ServeStats::kAnswered, true);
  Event ev("request_answered", r);
  ev.Ms(ms);
  if (a.errNo) ev.Err(a.errNo);
  Log(a.errNo ? kLogErrors : kLogRequests, ev,
      "request %s for %s: %zu bytes in %d piece(s) -> answer of %zu bytes%s; program %.1f ms\n", serial.c_str(),
      service.c_str(), r.body.size(), r.pieces, answerBytes, marked.c_str(), ms);
}

void Engine::LogProgramLines(const std::string& serial, const std::string& service, const std::string& log) {
  Event ev("program_output");
  ev.serial = serial;
  ev.service = service;
  for (size_t p = 0; p < log.size();) {
    size_t e = log.find('\n', p);
    if (e == std::string::npos) e = log.size();
    Log(kLogRequests, ev, "request %s for %s: %s\n", serial.c_str(), service.c_str(),
        Escaped(std::string_view(log).substr(p, e - p)).c_str());
    p = e + 1;
  }
}

void Engine::WorkerFailed(Slot& s, int errNo, const std::string& why) {
  s.busy = false;
  double ms = RunMs(s);
  if (errNo == kTimedOut)
    ++timeouts_;
  else
    ++crashes_;
  StartWorker(s);
  const ReceivedPacket& r = s.request;
  if (r.backout + 1 >= config_.maxBackouts)
    return GiveUp(s, errNo,
                  why + " (run " + std::to_string(r.backout + 1) + " of " + std::to_string(config_.maxBackouts) + ")",
                  true, ms);
  Log(kLogErrors, Event("request_backed_out", r).Ms(ms), "request %s: %s after %.1f ms; backed out for another run\n",
      Escaped(r.head.VEXASerial).c_str(), why.c_str(), ms);
  if (Unit(s, "back")) {
    ++backouts_;
    Count(s, errNo == kTimedOut ? ServeStats::kTimedOut : ServeStats::kCrashed, true);
  }
}

void Engine::RestartIdleWorker(Slot& s) {
  std::string how = s.worker.Reap();
  Log(kLogErrors, "worker_replaced", "an idle worker %s; starting another\n", how.c_str());
  StartWorker(s);
}

void Engine::StartWorker(Slot& s) {
  std::string error;
  if (s.worker.Start(config_.args, &error)) {
    ++workerRestarts_;
    Log(kLogDetail, "worker_started", "worker started (pid %d)\n", static_cast<int>(s.worker.pid()));
    return;
  }
  Warn("worker_start_failed", "cannot start a worker: %s", error.c_str());
  failed_ = true;
}

void Engine::GiveUp(Slot& s, int errNo, const std::string& why, bool answer, double ms, bool allPieces) {
  const ReceivedPacket& r = s.request;
  if (!PutDeadLetters(s, why)) return;
  if (allPieces && !r.msgId.empty()) DeadLetterPieces(s, r.msgId, why);
  if (answer && !PutAnswer(s, errNo, ErrorPacket(errNo, why))) return;
  if (!Unit(s, "commit")) return;
  ++deadLetters_;
  if (answer) Count(s, ServeStats::kDeadLettered, ms >= 0);
  char ran[48] = "";
  if (ms >= 0) std::snprintf(ran, sizeof ran, " (last run %.1f ms)", ms);
  if (answer)
    Log(kLogErrors, Event("request_dead_lettered", r).Ms(ms).Err(errNo), "request %s: %s%s -> %s, error answer %d\n",
        Escaped(r.head.VEXASerial).c_str(), why.c_str(), ran, config_.deadQueue.c_str(), errNo);
}

void Engine::PutDeadLetter(OMRA_HCONN h, OMRA_MD md, const std::string& data, int* cc, int* rs) {
  OMRA_OD od{};
  od.iObjectType = OMRA_OT_Q;
  std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", config_.deadQueue.c_str());
  md.cbMsgType = 1;
  md.iPriority = 5;
  md.iLifeTime = 0;  // dead letters never expire
  OMRA_PMO pmo{};
  pmo.Options = OMRA_PMO_SYNCPOINT | (md.strMsgId[0] ? 0 : OMRA_PMO_NEW_MSG_ID);
  OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(data.size()), data.data(), cc, rs);
}

bool Engine::PutDeadLetters(Slot& s, const std::string& why) {
  const ReceivedPacket& r = s.request;
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  std::string line = DeadLetterLine(config_.requestQueue, r.backout, why);
  size_t pieces = r.heads.size() + (r.badPiece.empty() ? 0 : 1);
  size_t offset = 0;
  for (size_t k = 0; k < pieces; ++k) {
    std::string data = line;
    if (k < r.heads.size()) {
      data += r.heads[k];
      data.append(r.body, offset, r.bodyLens[k]);
      offset += r.bodyLens[k];
    } else {
      data += r.badPiece;
    }
    if (data.size() > OMRA_MAX_MSG_LEN) data.resize(OMRA_MAX_MSG_LEN);  // only a 4 MiB piece loses its tail
    OMRA_MD md{};
    std::memcpy(md.strMsgId, r.msgId.data(), std::min(r.msgId.size(), sizeof md.strMsgId));
    std::snprintf(md.strCorrelId, sizeof md.strCorrelId, "%zu", k);
    std::memcpy(md.strGroupId, r.groupId.data(), std::min(r.groupId.size(), sizeof md.strGroupId));
    int cc = 0, rs = 0;
    PutDeadLetter(h, md, data, &cc, &rs);
    if (cc == OMRA_CC_FAILED && rs == OMRA_RC_Q_FULL) {
      // The message stays on the request queue; this server passes it over for a while and
      // answers the requests behind it.
      Unit(s, "back");
      PassOver(r.msgId);
      return false;
    }
    if (cc == OMRA_CC_FAILED) {
      Warn("dead_letter_failed", "put to %s failed (reason %d%s)", config_.deadQueue.c_str(), rs,
           QueueErrorText().c_str());
      if (s.queue->conn().IsConnect())
        Unit(s, "back");
      else
        Reconnect(s, rs, "put of a dead letter failed");
      return false;
    }
  }
  return true;
}

void Engine::DeadLetterPieces(Slot& s, const std::string& msgId, const std::string& why) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  std::string line = DeadLetterLine(config_.requestQueue, 0, why + " (a piece of that message)");
  std::string buf(64 << 10, '\0');  // grown to a longer piece when one is there
  for (int k = 0; k < 100000; ++k) {
    OMRA_MD md{};
    long len = 0;
    int cc = 0, rs = 0;
    for (;;) {
      md = OMRA_MD{};
      std::memcpy(md.strMsgId, msgId.data(), std::min(msgId.size(), sizeof md.strMsgId));
      OMRA_GMO gmo{};
      gmo.Options = OMRA_GMO_SYNCPOINT;
      gmo.MatchOptions = OMRA_MO_MSG_ID;
      OMRA_Get(h, q, &md, &gmo, static_cast<long>(buf.size()), buf.data(), &len, &cc, &rs);
      if (rs != OMRA_RC_TRUNCATED_MSG || len <= static_cast<long>(buf.size()) || len > OMRA_MAX_MSG_LEN) break;
      buf.resize(static_cast<size_t>(len));
    }
    if (cc != OMRA_CC_OK) return;  // no more (a failure shows at the commit)
    std::string data = line;
    data.append(buf.data(),
                static_cast<size_t>(std::min<long>(len, OMRA_MAX_MSG_LEN - static_cast<long>(line.size()))));
    PutDeadLetter(h, md, data, &cc, &rs);
    if (cc == OMRA_CC_FAILED) return;
  }
}

void Engine::SweepLatePieces(Slot& s) {
  std::vector<std::string> ids;
  {
    vexa::MutexLock lock(passMu_);
    int64_t now = NowMs();
    // A request's pieces come within its assembly time: later ones are no longer looked for.
    int64_t window = std::max(config_.requestLimits.assemblyMs, 5000) + 10000LL;
    for (auto it = rejected_.begin(); it != rejected_.end();)
      it = now - it->second > window ? rejected_.erase(it) : std::next(it);
    for (auto& [id, at] : rejected_) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    if (!Unit(s, "begin")) return;
    DeadLetterPieces(s, id, "a late piece of a message that was no request");
    Unit(s, "commit");
  }
}

void Engine::PassOver(const std::string& msgId) {
  vexa::MutexLock lock(passMu_);
  if (passedOver_.empty()) passingSinceMs_ = NowMs();
  passedOver_.insert(msgId);
  if (toldOf_.size() >= kMaxToldOf) toldOf_.clear();
  if (toldOf_.insert(msgId).second)
    Warn("dead_queue_full",
         "message %s cannot be dead-lettered: %s is full; it stays on %s and is passed over while it is full",
         Escaped(msgId).c_str(), config_.deadQueue.c_str(), config_.requestQueue.c_str());
}

bool Engine::PassingOver() {
  vexa::MutexLock lock(passMu_);
  if (passedOver_.empty()) return false;
  if (NowMs() - passingSinceMs_ < kPassOverMs) return true;
  // Time to try them again: one that still finds no room is passed over again, unlogged.
  passedOver_.clear();
  return false;
}

int Engine::FindRequest(Slot& s, std::string* msgId, std::string* error) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  s.queue->conn().GetHandle(h, q);
  auto end = Clock::now() + std::chrono::milliseconds(kSliceMs);
  // From the first request on, then asleep until the next put, until the slice ends.
  for (int options = OMRA_GMO_BROWSE_FIRST; Clock::now() < end && !Stopping(); options = OMRA_GMO_BROWSE_NEXT) {
    OMRA_MD md{};
    md.strCorrelId[0] = '0';
    OMRA_GMO gmo{};
    gmo.Options = options | OMRA_GMO_ACCEPT_TRUNCATED | OMRA_GMO_FAIL_IF_STOPPING;
    if (options == OMRA_GMO_BROWSE_NEXT) {
      gmo.Options |= OMRA_GMO_WAIT;
      gmo.WaitInterval = static_cast<int>(
          std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    }
    gmo.MatchOptions = OMRA_MO_CORREL_ID;
    long len = 0;
    int cc = 0, rs = 0;
    OMRA_Get(h, q, &md, &gmo, 0, nullptr, &len, &cc, &rs);
    if (cc == OMRA_CC_FAILED && rs == OMRA_RC_NO_MSG_AVAILABLE) {
      if (options == OMRA_GMO_BROWSE_FIRST) continue;  // nothing yet: wait for a put
      return 0;
    }
    if (cc == OMRA_CC_FAILED) {
      *error = "looking for a request failed (reason " + std::to_string(rs) + QueueErrorText() + ")";
      return -1;
    }
    std::string id(md.strMsgId, strnlen(md.strMsgId, OMRA_ID_LEN));
    vexa::MutexLock lock(passMu_);
    if (!passedOver_.count(id)) {
      *msgId = id;
      return 1;
    }
  }
  return 0;
}

namespace {

// Makes packet (kAnswerRoom bytes of room, then the answer's text) the answer packet exactly as
// the packet library writes it for this comm area: its header in the room, the text, and the '&'
// that ends a write. Passing the text through the library would hold the answer three times.
void MakeAnswerPacket(const ReceivedPacket& r, int errNo, std::string& packet) {
  VEXAPacketHeadCooked cooked;
  {
    vexa::MutexLock lock(g_packetMu);
    Handle h;
    VEXAOP_BeginWrite(h.h);
    VEXAOP_SetSystemParam(h.h, 3, r.head.VEXASerial);
    VEXAOP_SetSystemParam(h.h, 6, r.head.ServiceName);
    VEXAOP_SetSystemParam(h.h, 13, std::to_string(errNo).c_str());
    VEXAOP_EndWrite(h.h);  // marks the answer's last piece
    std::vector<char> empty(static_cast<size_t>(VEXAOP_GetVEXAPacketLen(h.h)) + 1);
    int len = 0;
    VEXAOP_GetVEXAPacket(h.h, empty.data(), static_cast<int>(empty.size()), &len);
    PacketHeadRaw2Cooked(&cooked, reinterpret_cast<const VEXAPacketHeadRaw*>(empty.data()));
  }
  cooked.PacketLength = static_cast<int32_t>(packet.size() - kAnswerRoom + 1);
  VEXAPacketHeadRaw raw;
  static_assert(sizeof raw == kAnswerRoom);
  PacketHeadCooked2Raw(&raw, &cooked);
  std::memcpy(packet.data(), &raw, sizeof raw);
  packet += '&';
}

}  // namespace

bool Engine::PutAnswer(Slot& s, int errNo, std::string packet) {
  const ReceivedPacket& r = s.request;
  MakeAnswerPacket(r, errNo, packet);
  // The answer carries the request's message id (its caller takes it by that id) and a group id
  // of its own, so that the pieces of two answers to one request are never mixed.
  char group[OMRA_ID_LEN + 1];
  std::snprintf(group, sizeof group, "A%08X%08X", pid_, ++answerSeq_);
  ConnectClass& c = s.queue->conn();
  c.SetGroupId(group);
  std::string error;
  long rc = SendPacket(c, config_.answerQueue, packet, &error, r.msgId);
  c.SetGroupId("");
  if (rc != 0) {
    Warn(Event("answer_put_failed", r), "%s", error.c_str());
    // A full answer queue is this answer's trouble: the request goes back to be tried again
    // (and, failing that, dead-lettered); any other failure is the queue's: the slot
    // reconnects, and the request returns to the queue as the queue left it.
    if (rc == OMRA_RC_Q_FULL || c.IsConnect())
      Unit(s, "back");
    else
      Reconnect(s, static_cast<int>(rc), "put of an answer failed");
    return false;
  }
  ++answered_;
  if (errNo) ++errors_;
  return true;
}

int Engine::StopAtOnce(int signo) {
  abort_ = true;
  notifier_.Send("STOPPING=1");
  metrics_.Stop();   // it reads the slots, which go below
  uint64_t one = 1;  // wakes every slot that waits on its worker: the counter is written once
  ssize_t written = write(abortFd_, &one, sizeof one);
  (void)written;
  int under = 0;
  for (auto& s : slots_) {
    if (s->busy) ++under;
    if (s->worker.pid() > 0) kill(s->worker.pid(), SIGKILL);  // the slot reaps it
  }
  for (auto& s : slots_) s->thread.join();
  slots_.clear();  // each connection closes with its unit backed out: its request returns
  Log(kLogRequests, "stopped_at_once",
      "second signal: stopped at once, %d request(s) under way returned to the queue\n", under);
  Summary();
  return 128 + signo;
}

void Engine::Summary() {
  Log(kLogRequests, "summary",
      "served %d request(s): %d answered (%d with an error), %d worker crash(es), %d time-out(s), %d rollback(s), "
      "%d dead letter(s) (%d not a request)%s\n",
      taken_.load(), answered_.load(), errors_.load(), crashes_.load(), timeouts_.load(), rollbacks_.load(),
      deadLetters_.load(), malformed_.load(),
      reconnects_ ? (", " + std::to_string(reconnects_.load()) + " reconnection(s)").c_str() : "");
}

bool Engine::Stopping() const { return g_signals > 0 || failed_ || stop_ || abort_; }

void Engine::SlotLoop(Slot& s) {
  while (!Stopping()) {
    // A worker that died between requests is replaced before it is given one.
    pollfd p{s.worker.fd(), POLLIN, 0};
    if (poll(&p, 1, 0) > 0) RestartIdleWorker(s);
    if (config_.count >= 0 && reserved_.fetch_add(1) >= config_.count) {
      --reserved_;
      return;
    }
    if (!TakeRequest(s)) {
      if (config_.count >= 0) --reserved_;
      continue;
    }
    if (s.busy) AwaitAnswer(s);
    s.request = ReceivedPacket();  // a large request is not kept while the slot waits for the next
  }
}

void Engine::AwaitAnswer(Slot& s) {
  // Woken by the answer, by the worker's end, by a second signal or by the deadline: a first
  // signal lets the request finish, so nothing else needs a look.
  for (;;) {
    if (abort_) return;  // the worker is being killed; its unit goes back with the connection
    int waitMs = -1;
    if (s.deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now()).count();
      if (left <= 0) {
        s.worker.Kill();
        return WorkerFailed(s, kTimedOut, "program ran past its time-out of " + std::to_string(s.timeoutMs) + " ms");
      }
      waitMs = static_cast<int>(left < INT_MAX ? left : INT_MAX);
    }
    pollfd p[2] = {{s.worker.fd(), POLLIN, 0}, {abortFd_, POLLIN, 0}};
    if (poll(p, 2, waitMs) > 0 && !abort_ && p[0].revents) return HandleAnswer(s);
  }
}

int Engine::Run() {
  Log(kLogRequests, "serving", "serving %s on %s, answers to %s, %d worker(s)\n", config_.requestQueue.c_str(),
      config_.qmgr.c_str(), config_.answerQueue.c_str(), config_.workers);
  lastTakeMs_ = NowMs();
  for (auto& s : slots_) {
    Slot* slot = s.get();
    s->thread = std::thread([this, slot] {
      SlotLoop(*slot);
      slot->ended = true;
      WakeMain();
    });
  }
  // The queue is open and every slot takes requests: a service manager may now count on it.
  ready_ = true;
  if (notifier_.Enabled())
    Log(kLogDetail, "notify", "telling the service manager through %s\n",
        notifier_.ThroughLibrary() ? "libsystemd's sd_notify" : "its socket directly");
  notifier_.Send("READY=1\nSTATUS=serving " + config_.requestQueue + " on " + config_.qmgr);
  bool announced = false, stopping = false;
  for (;;) {
    if (!Stopping()) {
      RenewPresence();
      // The watchdog is fed from this loop, which renews the presence record on the queue: a
      // server stuck here (or in its queue) is restarted by the service manager.
      notifier_.PingWatchdog(NowMs());
    } else if (!stopping) {
      stopping = true;
      notifier_.Send("STOPPING=1");
      if (presenceOpen_) {
        // Taking no more requests: callers learn it at once.
        EndPresence(presence_.conn(), presenceId_);
        presenceOpen_ = false;
      }
    }
    // Asleep until a signal, a slot's end, the next renewal of the presence record (sooner
    // while renewing fails: callers find the server again as soon as the queue is back) or the
    // next ping of the watchdog.
    int waitMs = presenceFailing_ ? kPresenceBeatMs / 5 : kPresenceBeatMs;
    if (notifier_.WatchdogPingMs() > 0) waitMs = std::min(waitMs, notifier_.WatchdogPingMs());
    pollfd p{wakeFd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0) {
      uint64_t n;
      ssize_t got = read(wakeFd_, &n, sizeof n);
      (void)got;
    }
    if (g_signals >= 2) return StopAtOnce(g_lastSignal);
    int under = BusyWorkers();
    if (g_signals > 0 && !announced) {
      announced = true;
      Log(kLogRequests, "stopping", "signal %d: stopping, finishing %d request(s) under way\n",
          static_cast<int>(g_lastSignal), under);
    }
    if (config_.idleSeconds > 0 && !stop_ && under == 0 && NowMs() - lastTakeMs_ >= config_.idleSeconds * 1000LL) {
      Log(kLogRequests, "stopping", "no request for %d s: stopping\n", config_.idleSeconds);
      stop_ = true;
    }
    // Every slot ends by itself once it may take no more and has answered what it took.
    bool running = false;
    for (auto& s : slots_) running |= !s->ended;
    if (!running) break;
  }
  if (presenceOpen_) EndPresence(presence_.conn(), presenceId_);
  for (auto& s : slots_) s->thread.join();
  metrics_.Stop();
  Summary();
  return failed_ ? 1 : 0;
}

}  // namespace vexa::serve
