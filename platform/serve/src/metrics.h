// The server's HTTP endpoint for monitors: GET /metrics (its counters in the Prometheus text
// format) and GET /health, nothing else. One connection at a time, each bounded in the bytes of
// its request and in time, so a client cannot hold the endpoint or the server's memory.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace vexa::serve {

class MetricsEndpoint {
 public:
  // What GET of a path answers: the status (200, 503), the body and its content type.
  struct Reply {
    int status = 200;
    std::string body;
    const char* type = "text/plain; charset=utf-8";
  };
  using Handler = std::function<Reply(const std::string& path)>;

  MetricsEndpoint() = default;
  ~MetricsEndpoint() { Stop(); }
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on host (an IPv4 or IPv6 address) and port (0: one the system chooses) and answers
  // on a thread of its own. False with *error set.
  bool Start(const std::string& host, int port, Handler handler, std::string* error);
  // Stops answering and closes the socket; the handler is not called any more.
  void Stop();
  // The port listened on.
  int port() const { return port_; }

  static constexpr size_t kMaxRequestBytes = 4096;  // the request line and headers
  static constexpr int kRequestMs = 2000;           // to send them, and to take the answer

 private:
  void Loop();
  void Serve(int fd);

  int listenFd_ = -1, stopFd_ = -1, port_ = 0;
  Handler handler_;
  std::thread thread_;
};

}  // namespace vexa::serve
