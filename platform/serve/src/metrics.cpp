// The HTTP endpoint of the server's metrics and health.
#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vexa::serve {

namespace {

// Any status without its own text, 503 included, is named "Service Unavailable".
const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// Reads the request line and headers (up to the empty line) within the endpoint's bounds: 0 read,
// else the status that answers the attempt (408 too slow, 431 too long, 400 closed early).
int ReadRequest(int fd, std::string* head) {
  // One deadline covers the whole head: a client that trickles bytes still gets 408 after
  // kRequestMs in all, not per read.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(MetricsEndpoint::kRequestMs);
  char buf[1024];
  while (head->find("\r\n\r\n") == std::string::npos && head->find("\n\n") == std::string::npos) {
    // Reads are capped at the room left, so the head never grows past kMaxRequestBytes; reaching
    // that size without the empty line answers 431.
    if (head->size() >= MetricsEndpoint::kMaxRequestBytes) return 431;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 408;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes round again, where the deadline is checked
    // anew.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    size_t room = MetricsEndpoint::kMaxRequestBytes - head->size();
    ssize_t n = recv(fd, buf, room < sizeof buf ? room : sizeof buf, 0);
    // A client that closed before the empty line (recv returned 0) is answered 400.
    if (n <= 0) return n < 0 && errno == EINTR ? 0 : 400;
    head->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// MSG_NOSIGNAL turns a send to a closed client into an error instead of SIGPIPE, and the
// SO_SNDTIMEO that Loop sets bounds each send; on either, the rest of the answer is dropped.
void SendAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // a client gone, or too slow for the send time-out
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Only literal addresses are accepted, tried as IPv4 and then as IPv6; v4 and v6 view the same
// storage, and len records which one was filled.
bool MetricsEndpoint::Start(const std::string& host, int port, Handler handler, std::string* error) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    *error = "metrics: '" + host + "' is not an IP address";
    return false;
  }
  // The listening socket is non-blocking, so an accept after a connection vanished fails instead
  // of hanging the loop; accepted sockets are blocking, their waits bounded by poll and the send
  // time-out.
  listenFd_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (listenFd_ >= 0) setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listenFd_, 16) != 0) {
    *error = "metrics: cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    Stop();
    return false;
  }
  // With port 0 the system picks the port; getsockname reads back the one actually bound.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  // Stop writes to this eventfd to wake Loop's poll.
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    *error = std::string("metrics: eventfd: ") + std::strerror(errno);
    Stop();
    return false;
  }
  handler_ = std::move(handler);
  // The thread starts last, once handler_ and both descriptors are in place.
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// A request being served finishes first (up to kRequestMs to read, plus the send) before the loop
// sees the stop. A second call finds no joinable thread and both descriptors at -1, and does
// nothing.
void MetricsEndpoint::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t written = write(stopFd_, &one, sizeof one);
    (void)written;
    thread_.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
  listenFd_ = stopFd_ = -1;
}

void MetricsEndpoint::Loop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Stop is checked before accept, so a pending connection is not served once Stop was asked.
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // kRequestMs split into seconds and microseconds: 2000 gives {2, 0}.
    timeval tv{kRequestMs / 1000, (kRequestMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Serve(fd);
    // What the client sent past what was read would make the close a reset, which can cost it
    // the answer: its end is read away first, for a moment and a few KiB at most.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd c{fd, POLLIN, 0};
    // At most 16 reads of 4 KiB, each waited for up to 100 ms.
    for (int i = 0; i < 16 && poll(&c, 1, 100) > 0 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    close(fd);
  }
}

void MetricsEndpoint::Serve(int fd) {
  std::string head;
  Reply reply;
  reply.status = ReadRequest(fd, &head);
  if (reply.status == 0) {
    std::string line = head.substr(0, head.find_first_of("\r\n"));
    // For "GET /health HTTP/1.1", sp1 is 3 and sp2 is 11, so the path is the 7 bytes "/health" and
    // "HTTP/" must start at 12.
    size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string path = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Paths must match exactly: "/metrics?x" gets 404.
    if (sp1 == std::string::npos || sp2 == std::string::npos || line.compare(sp2 + 1, 5, "HTTP/") != 0)
      reply.status = 400;
    else if (method != "GET")
      reply.status = 405;
    else if (path != "/metrics" && path != "/health")
      reply.status = 404;
    else
      reply = handler_(path);
  }
  // An error the handler left without a body, such as a 503, gets its status text as the body; an
  // empty 200 stays empty.
  if (reply.status != 200 && reply.body.empty()) reply.body = std::string(StatusText(reply.status)) + "\n";
  // Every answer closes the connection, one request each; a 405 carries the Allow header that HTTP
  // requires with it.
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + StatusText(reply.status) +
                    "\r\nContent-Type: " + reply.type + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n" + (reply.status == 405 ? "Allow: GET\r\n" : "") + "\r\n" + reply.body;
  SendAll(fd, out);
}

}  // namespace vexa::serve
