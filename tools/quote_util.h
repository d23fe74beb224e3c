// Helpers of `vexa quote`: showing the library's status texts on the terminal, and finding out
// why a quote server cannot be logged in to when the library only says that it failed.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::tool {

// A status text of the quote client (UTF-8, or GBK where the library keeps it so) in the
// terminal's encoding, with control bytes escaped.
std::string ForTerminal(const std::string& text);

// Where and how the quote client connects.
struct QuoteRoute {
  std::string host;
  int port = 0;
  char proxyKind = 0;  // 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT, 0 none
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyUser, proxyPassword;
  std::string user, password;
  int timeoutMs = 5000;
};

// Tries the route step by step (name, connection, proxy, login) and says in words which step
// fails and why: "unknown host ...", "connection refused by ...", "the proxy refused the
// credentials", "the server refused the login: <its reason>", and so on. Returns an empty
// text when every step succeeds.
std::string DiagnoseLogin(const QuoteRoute& route);

// A logged-in connection to a quote server, read frame by frame exactly as the frames come:
// the tool's own transport for recording, since the library hands its host decoded records,
// never the frames themselves. One thread uses a link at a time.
class QuoteLink {
 public:
  QuoteLink() = default;
  ~QuoteLink() { Close(); }
  QuoteLink(const QuoteLink&) = delete;
  QuoteLink& operator=(const QuoteLink&) = delete;

  // Connects along the route and sends a plain login asking the server to resume after
  // `serial` (all ones: nothing to resume). Empty text on success, with the login reply exactly
  // as it came in *reply (when not null); otherwise the reason in words, as DiagnoseLogin gives it.
  std::string Open(const QuoteRoute& route, uint64_t serial, std::string* reply);

  enum class Got { kFrame, kIdle, kLost };
  // The next frame, header and body, exactly as received; valid until the next call. Frames are
  // taken as the quote client takes them: compression byte 0-2, big-endian header, at most
  // 64 MiB, no pause above 0.6 s inside a frame; a header whose total length is below 20 is an
  // empty frame of its 19 bytes. kIdle: nothing arrived within waitMs. kLost: the connection
  // ended or sent something that is not a frame; *why says which.
  Got Next(std::string_view* frame, int waitMs, std::string* why);
  // Steady-clock time at which the bytes of the last frame returned by Next had all arrived.
  std::chrono::steady_clock::time_point Arrival() const { return arrival_; }
  // Sends the bytes whole, waiting at most 5 s for room; false when that fails.
  bool Send(const std::string& bytes);
  void Close();

 private:
  enum class Fill { kData, kIdle, kInterrupted, kLost };
  Fill Receive(int waitMs, std::string* why);

  int fd_ = -1;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, head_ = 0, tail_ = 0;
  std::chrono::steady_clock::time_point arrival_{};
};

}  // namespace vexa::tool
