// Worker processes of `vexa serve`.
#include "worker_util.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <thread>

#include "queue_util.h"

namespace vexa::tool {

namespace {

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Frames: a request is {u32 entry length, u64 request length, entry, request}; an answer is
// {i32 error number, i32 unit decision, u64 text length, text}.
struct RequestHead {
  uint32_t entryLen;
  uint64_t requestLen;
};
struct AnswerHead {
  int32_t errNo;
  int32_t unit;
  uint64_t textLen;
};

constexpr int kWorkerFd = 3;
const char kWorkerEnv[] = "VEXA_SERVE_WORKER";  // "<server pid>" in a worker

}  // namespace

bool Worker::Started(int* fd) {
  const char* env = std::getenv(kWorkerEnv);
  if (!env) return false;
  pid_t server = static_cast<pid_t>(std::atol(env));
  unsetenv(kWorkerEnv);  // not the programs' business
  // A worker whose server died ends with it; one whose server died before this line ends now.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server) _exit(0);
  *fd = kWorkerFd;
  return true;
}

void Worker::Run(int fd, vexa::host::Host& host, size_t answerLimit) {
  // The server decides when its workers stop; a signal to the whole process group (Ctrl-C) is
  // not theirs to act on.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  for (;;) {
    RequestHead h;
    if (!ReadAll(fd, &h, sizeof h) || h.entryLen > 4096 || h.requestLen > kMaxPacketBytes) _exit(0);
    std::string entry(h.entryLen, '\0'), request(h.requestLen, '\0');
    if (!ReadAll(fd, entry.data(), entry.size()) || !ReadAll(fd, request.data(), request.size())) _exit(0);
    vexa::host::Result r = host.Run(entry, request);
    request = std::string();
    AnswerHead a{r.errNo, static_cast<int32_t>(r.unit), 0};
    std::string text = r.Joined();
    r = vexa::host::Result();  // the answer is held once
    if (text.size() > answerLimit) {
      a.errNo = -5;
      text = vexa::host::ErrorResponse(a.errNo, "answer of " + std::to_string(text.size()) +
                                                    " bytes is larger than the limit of " +
                                                    std::to_string(answerLimit) + " bytes");
    }
    a.textLen = text.size();
    if (!WriteAll(fd, &a, sizeof a) || !WriteAll(fd, text.data(), text.size())) _exit(0);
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
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kWorkerEnv, sizeof kWorkerEnv - 1) != 0) env.push_back(*e);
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
  RequestHead h{static_cast<uint32_t>(entry.size()), request.size()};
  return WriteAll(fd_, &h, sizeof h) && WriteAll(fd_, entry.data(), entry.size()) &&
         WriteAll(fd_, request.data(), request.size());
}

bool Worker::Read(WorkerAnswer* answer) {
  AnswerHead a;
  if (!ReadAll(fd_, &a, sizeof a) || a.textLen > kMaxPacketBytes) return false;
  answer->errNo = a.errNo;
  answer->unit = static_cast<vexa::host::Result::Unit>(a.unit);
  answer->text.assign(a.textLen, '\0');
  return ReadAll(fd_, answer->text.data(), a.textLen);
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
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_.load(), nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Kill();
}

}  // namespace vexa::tool
