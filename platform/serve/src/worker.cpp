// Worker processes of the server, and the frames they exchange with it over their socket.
#include "worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "vexaserve.h"

namespace vexa::serve {

namespace {

// Frames, each written in one call: a request is {RequestHead, request, entry}; an answer is
// {AnswerHead, text, log}. The entry follows the request, so that the worker reads the request
// straight into the text it runs the program on and cuts the entry off its end.
struct RequestHead {
  uint64_t requestLen;
  uint32_t entryLen;
  uint32_t spare;
};
struct AnswerHead {
  uint64_t textLen;
  int32_t errNo;
  int32_t unit;
  uint32_t logLen;
  uint32_t spare;
};
static_assert(sizeof(RequestHead) == 16 && sizeof(AnswerHead) == 24, "no padding bytes cross the socket");

// What the first read of a frame takes besides its head: most requests and answers whole.
constexpr size_t kFirstRead = 16 << 10;
constexpr uint32_t kMaxEntry = 4096;

constexpr int kWorkerFd = 3;
const char kWorkerEnv[] = "VEXA_SERVE_WORKER";  // "<server pid>" in a worker

// Drops the first `done` bytes of the n parts at iov, and the parts that are then empty.
void Consume(iovec*& iov, int& n, size_t done) {
  while (n > 0 && done >= iov->iov_len) {
    done -= iov->iov_len;
    ++iov;
    --n;
  }
  if (n > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + done;
    iov->iov_len -= done;
  }
}

// Writes the n parts at iov whole, in one call unless the socket takes less; false when the
// peer is gone.
bool WriteAll(int fd, iovec* iov, int n) {
  Consume(iov, n, 0);
  while (n > 0) {
    ssize_t w = writev(fd, iov, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    Consume(iov, n, static_cast<size_t>(w));
  }
  return true;
}

// Reads into the n parts at iov until at least `least` bytes came, taking what else is there as
// far as the parts reach. The number of bytes read, or -1 when the peer is gone.
ssize_t ReadAtLeast(int fd, iovec* iov, int n, size_t least) {
  size_t got = 0;
  while (got < least) {
    ssize_t r = readv(fd, iov, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
    Consume(iov, n, static_cast<size_t>(r));
  }
  return static_cast<ssize_t>(got);
}

// Reads a frame: its head into *head, and its bytes (as many as lengthOf finds in the head) into
// dst from offset on, dst resized to end with them. The head and the first bytes come in one
// read. False when the peer is gone or lengthOf refuses the head.
template <class Head, class LengthOf>
bool ReadFrame(int fd, Head* head, std::string& dst, size_t offset, LengthOf lengthOf) {
  dst.resize(offset + kFirstRead);
  iovec first[2] = {{head, sizeof *head}, {dst.data() + offset, kFirstRead}};
  ssize_t got = ReadAtLeast(fd, first, 2, sizeof *head);
  if (got < 0) return false;
  size_t have = static_cast<size_t>(got) - sizeof *head, len = 0;
  if (!lengthOf(*head, &len) || have > len) return false;
  dst.reserve(offset + len + 1);  // a byte more: an answer packet ends with one
  dst.resize(offset + len);
  iovec rest{dst.data() + offset + have, len - have};
  return have == len || ReadAtLeast(fd, &rest, 1, rest.iov_len) >= 0;
}

// What a program writes to stdout and stderr goes to a memory file, read back after each run. The
// worker points both at it once, when it starts serving (it writes nothing of its own there: a
// failure of its socket ends it silently and the server reports it), so that a run costs a flush
// and a look at the file's size, and a read only when the program wrote something.
class OutputCapture {
 public:
  OutputCapture() : fd_(static_cast<int>(syscall(SYS_memfd_create, "vexa-program-output", MFD_CLOEXEC))) {
    if (fd_ < 0) return;
    std::fflush(nullptr);
    dup2(fd_, 1);
    dup2(fd_, 2);
  }
  ~OutputCapture() {
    if (fd_ >= 0) close(fd_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // The output of the run, at most `limit` bytes; *more: how many bytes were left out.
  std::string End(size_t limit, size_t* more) {
    *more = 0;
    if (fd_ < 0) return "";
    std::fflush(nullptr);
    struct stat st {};
    if (fstat(fd_, &st) != 0 || st.st_size == 0) return "";
    size_t size = static_cast<size_t>(st.st_size);
    std::string out(std::min(size, limit), '\0');
    ssize_t got = pread(fd_, out.data(), out.size(), 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    *more = size - out.size();
    if (ftruncate(fd_, 0) != 0) *more = size;
    lseek(fd_, 0, SEEK_SET);  // stdout and stderr share this offset: the next run writes from 0
    return out;
  }

 private:
  int fd_;
};

// The program's log lines and its output as lines, within kMaxProgramLog bytes.
std::string ProgramLog(const std::vector<std::string>& logLines, const std::string& output, size_t outputMore) {
  std::string log;
  size_t more = outputMore;
  auto add = [&](const std::string& prefix, std::string_view line) {
    if (log.size() + prefix.size() + line.size() + 1 > kMaxProgramLog) {
      more += line.size() + 1;
      return;
    }
    log.append(prefix).append(line).push_back('\n');
  };
  for (const std::string& line : logLines) add("log: ", line);
  for (size_t p = 0; p < output.size();) {
    size_t e = output.find('\n', p);
    if (e == std::string::npos) e = output.size();
    add("output: ", std::string_view(output).substr(p, e - p));
    p = e + 1;
  }
  if (more) log += "(" + std::to_string(more) + " more bytes of log and output left out)\n";
  return log;
}

}  // namespace

bool Worker::Started(int* fd) {
  const char* env = std::getenv(kWorkerEnv);
  if (!env) return false;
  pid_t server = static_cast<pid_t>(std::atol(env));
  unsetenv(kWorkerEnv);  // not the programs' business
  // A worker whose server died ends with it; one whose server died before this line ends now.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server) _exit(0);
  // Programs that start programs of their own do not hand them the server's socket.
  fcntl(kWorkerFd, F_SETFD, FD_CLOEXEC);
  *fd = kWorkerFd;
  return true;
}

void Worker::Run(int fd, vexa::host::Host& host, size_t answerLimit) {
  // The server decides when its workers stop; a signal to the whole process group (Ctrl-C) is
  // not theirs to act on.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  OutputCapture output;
  for (;;) {
    RequestHead h;
    std::string request;
    if (!ReadFrame(fd, &h, request, 0, [](const RequestHead& head, size_t* len) {
          *len = head.requestLen + head.entryLen;
          return head.entryLen <= kMaxEntry && head.requestLen <= kMaxPacketBytes;
        }))
      _exit(0);
    std::string entry = request.substr(h.requestLen);
    request.resize(h.requestLen);
    vexa::host::Result r = host.Run(entry, request);
    size_t outputMore = 0;
    std::string printed = output.End(kMaxProgramLog, &outputMore);
    std::string log = r.log.empty() && printed.empty() && !outputMore ? "" : ProgramLog(r.log, printed, outputMore);
    request = std::string();
    AnswerHead a{0, r.errNo, static_cast<int32_t>(r.unit), static_cast<uint32_t>(log.size()), 0};
    std::string text = r.Joined();
    r = vexa::host::Result();  // the answer is held once
    if (text.size() > answerLimit) {
      a.errNo = kAnswerTooLarge;
      text = vexa::host::ErrorResponse(a.errNo, "answer of " + std::to_string(text.size()) +
                                                    " bytes is larger than the limit of " +
                                                    std::to_string(answerLimit) + " bytes");
    }
    a.textLen = text.size();
    iovec out[3] = {{&a, sizeof a}, {text.data(), text.size()}, {log.data(), log.size()}};
    if (!WriteAll(fd, out, 3)) _exit(0);
  }
}

bool Worker::Start(const std::vector<std::string>& args, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  // Everything is made before the spawn: the server runs threads, so the child may do no more
  // than posix_spawn does before it runs the program.
  std::string exe = "/proc/self/exe";
  std::vector<std::string> argv = {"vexa"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  std::string mark = std::string(kWorkerEnv) + "=" + std::to_string(getpid());
  // The programs see the server's environment less the secrets that open the queue: the site
  // secret and the queue password in any form (the server has read what it needs of them). Nor
  // do they see the service manager's socket: only the server speaks for itself there.
  static const char* const kSecrets[] = {
      kWorkerEnv,   "VEXACRYPT_SECRET", "VEXACRYPT_SECRET_FILE", "VEXA_QUEUE_ENCIPHERED", "VEXA_QUEUE_PASSWORD",
      "PGPASSWORD", "NOTIFY_SOCKET",    "WATCHDOG_USEC",         "WATCHDOG_PID"};
  auto secret = [](const char* entry) {
    for (const char* name : kSecrets) {
      size_t n = std::strlen(name);
      if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
    }
    return false;
  };
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!secret(*e)) env.push_back(*e);
  env.push_back(mark.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, sv[1], kWorkerFd);  // dup2 clears close-on-exec
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, av.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(sv[1]);
  if (rc != 0) {
    *error = std::string("posix_spawn: ") + std::strerror(rc);
    close(sv[0]);
    return false;
  }
  pid_ = pid;
  fd_ = sv[0];
  return true;
}

bool Worker::Send(const std::string& entry, const std::string& request) {
  RequestHead h{request.size(), static_cast<uint32_t>(entry.size()), 0};
  iovec iov[3] = {{&h, sizeof h},
                  {const_cast<char*>(request.data()), request.size()},
                  {const_cast<char*>(entry.data()), entry.size()}};
  return WriteAll(fd_, iov, 3);
}

bool Worker::Read(WorkerAnswer* answer) {
  AnswerHead a;
  if (!ReadFrame(fd_, &a, answer->packet, kAnswerRoom, [](const AnswerHead& head, size_t* len) {
        *len = head.textLen + head.logLen;
        return head.textLen <= kMaxPacketBytes && head.logLen <= kMaxProgramLog + 256;
      }))
    return false;
  // The log follows the text: cut off into a string of its own.
  answer->log.assign(answer->packet, answer->packet.size() - a.logLen, a.logLen);
  answer->packet.resize(answer->packet.size() - a.logLen);
  answer->errNo = a.errNo;
  answer->unit = static_cast<vexa::host::Result::Unit>(a.unit);
  return true;
}

void Worker::Kill() {
  if (pid_ > 0) kill(pid_.load(), SIGKILL);
  Reap();
}

std::string Worker::Reap() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (pid_ <= 0) return "not running";
  int status = 0;
  pid_t r;
  do r = waitpid(pid_.load(), &status, 0);
  while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return "lost";
  if (WIFSIGNALED(status))
    return "crashed (signal " + std::to_string(WTERMSIG(status)) + ", " + strsignal(WTERMSIG(status)) + ")";
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

void Worker::Stop() {
  if (pid_ <= 0) return;
  close(fd_);  // an idle worker reads the end and exits
  fd_ = -1;
  // Waits for that end, woken by the end itself, for a second at most.
  int ended = 0;
  if (int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_.load(), 0)); pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    do ended = poll(&p, 1, 1000);
    while (ended < 0 && errno == EINTR);
    close(pidfd);
  }
  if (ended > 0)
    Reap();
  else
    Kill();
}

}  // namespace vexa::serve
