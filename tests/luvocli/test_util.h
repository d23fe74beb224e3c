// Helpers of the quote client tests: loopback socket pairs, scripted peers and real proxy
// programs started on ephemeral loopback ports.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace luvotest {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Set-up that cannot go on without what it asked of the system.
inline void Must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A connected TCP pair on 127.0.0.1: {client, server}.
inline std::pair<int, int> LoopbackPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  Must(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 1) == 0 &&
           ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0,
       "loopback listener");
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Must(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "loopback connect");
  int s = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return {c, s};
}

inline void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads what is available within `ms` (stops at the first quiet 50 ms after some data).
inline std::string ReadSome(int fd, int ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buf, size_t(n));
      continue;
    }
    if (n == 0) break;
    if (!out.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, size_t(n));
        continue;
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return out;
}

inline uint16_t FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  Must(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
           ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0,
       "free port");
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool CanConnect(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// One proxy program run as a child process with its own config in a temporary directory.
class ProxyProcess {
 public:
  enum Kind { kDante, kMicrosocks, kTinyproxy };

  ProxyProcess(Kind kind, std::string user = "", std::string password = "")
      : kind_(kind), user_(std::move(user)), password_(std::move(password)) {}
  ~ProxyProcess() { Stop(); }

  // Starts the proxy and waits (at most 10 s) until it accepts connections. A port taken by
  // someone else between choosing and binding it costs one more attempt on another port.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (StartOnce()) return true;
      Stop();
    }
    return false;
  }

 private:
  bool StartOnce() {
    char tmpl[] = "/tmp/luvoproxyXXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    port_ = FreePort();
    std::vector<std::string> args;
    std::string p = std::to_string(port_);
    if (kind_ == kDante) {
      std::ofstream c(dir_ + "/danted.conf");
      c << "logoutput: " << dir_ << "/danted.log\n"
        << "internal: 127.0.0.1 port = " << p << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\n"
        << "socksmethod: none\n"
        << "user.privileged: root\n"
        << "user.unprivileged: root\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
      args = {"/usr/sbin/danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid", "-N", "1"};
    } else if (kind_ == kMicrosocks) {
      args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", p};
      if (!user_.empty()) args.insert(args.end(), {"-u", user_, "-P", password_});
    } else {
      std::ofstream c(dir_ + "/tinyproxy.conf");
      // No ConnectPort line: CONNECT is allowed to any port.
      c << "Port " << p << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
        << "PidFile \"" << dir_ << "/tinyproxy.pid\"\nAllow 127.0.0.1\n";
      if (!user_.empty()) c << "BasicAuth " << user_ << " " << password_ << "\n";
      args = {"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"};
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setpgid(0, 0);
      // The proxy ends with the test process, however that ends: a proxy left running would
      // keep its port and every descriptor it inherited.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    ::setpgid(pid_, pid_);  // also here, so that Stop finds the group however soon it runs
    for (int i = 0; i < 500; ++i) {
      if (CanConnect(port_)) return true;
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Ends the proxy (its own process group: danted runs helper processes) and removes its files.
 public:
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status;
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!gone) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }

  uint16_t Port() const { return port_; }
  std::string Log() const {
    std::ifstream in(dir_ + (kind_ == kDante ? "/danted.log" : "/tinyproxy.log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  Kind kind_;
  std::string user_, password_, dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace luvotest
