// A process of the vexa tool in a test, its output in a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace serve_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process of the vexa tool, its output in a file; killed with its scope if still running.
class Proc {
 public:
  Proc(std::vector<std::string> args, const std::string& out) : out_(out) {
    // Everything the child needs is made before the fork: callers run on several threads.
    args.insert(args.begin(), VEXA_TOOL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
      execv(argv[0], argv.data());
      _exit(121);
    }
    if (fd >= 0) close(fd);
  }
  ~Proc() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  void Signal(int sig) { kill(pid_, sig); }
  // Peak resident memory of the process so far (VmHWM), in bytes; -1 when unknown.
  long PeakBytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) * 1024;
    return -1;
  }
  // Pids of the process's children (a server's workers).
  std::vector<pid_t> Children() const {
    std::vector<pid_t> pids;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  // Exit status (128 + signal when killed); -1 after limitMs (the process is then killed).
  int Wait(int limitMs = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Output() const { return ReadAll(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

}  // namespace serve_test
