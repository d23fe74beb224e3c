// Helpers of the quote traffic tests: the tools run as real processes (output in files, waits
// bounded in time, killed when the test ends), temporary folders, and the simulator program
// started on an ephemeral loopback port.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quotetest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A folder of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vexaquoteXXXXXX";
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One program run: standard output and error go to files; the destructor kills what still runs.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    Signal(SIGKILL);
    Wait(5000);
  }

  bool Start(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
    out_ = out;
    err_ = err;
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::dup2(in, 0);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }
  // The exit status (128 + signal for a killed program), or -1 when it did not end within ms.
  int Wait(int ms) {
    if (pid_ <= 0) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

// Runs a program to its end (at most ms); its exit status, -1 when it had to be killed.
inline int Run(const std::vector<std::string>& argv, const TempDir& dir, std::string* out, std::string* err,
               int ms = 30000) {
  Process p;
  if (!p.Start(argv, dir / "run.out", dir / "run.err")) return -1;
  int rc = p.Wait(ms);
  if (out) *out = p.Out();
  if (err) *err = p.Err();
  return rc;
}

// Waits until `cond` holds, at most ms; whether it did.
template <class Cond>
bool WaitUntil(Cond cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts the simulator program on a free loopback port with the given arguments; its port, or 0
// when it did not come up within 10 s.
inline uint16_t StartSimulator(Process& p, const std::string& program, std::vector<std::string> args,
                               const TempDir& dir, const std::string& name) {
  args.insert(args.begin(), program);
  args.insert(args.end(), {"--port", "0"});
  if (!p.Start(args, dir / (name + ".out"), dir / (name + ".err"))) return 0;
  const std::string key = "listening on 127.0.0.1:";
  std::string out;
  auto ready = [&] {
    out = p.Out();
    size_t at = out.find(key);
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  };
  if (!WaitUntil(ready, 10000)) return 0;
  return uint16_t(std::atoi(out.c_str() + out.find(key) + key.size()));
}

}  // namespace quotetest
