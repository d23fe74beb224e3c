// Quote server simulator: a stand-in for the quote server that the quote client talks to.
// It accepts TCP connections on a loopback port, reads frames in either byte order with plain,
// zlib or LZMA bodies, records login bodies, accepts or refuses logins, echoes every other
// frame back, and misbehaves on request so that clients can be tested against broken servers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quotesim {

inline constexpr int kHeadSize = 19;
inline constexpr int kMaxFrame = 64 * 1024 * 1024;
inline constexpr int kLoginRequest = 221;
inline constexpr int kLoginAccepted = 170;

// How the server packs the bodies it sends. kAuto: plain up to 5119 bytes, zlib above.
enum class Packing { kPlain, kZlib, kLzma, kAuto };

// One misbehaviour, applied to the next frame the server sends (on any connection).
enum class Fault {
  kNone,
  kDrop,            // close the connection instead of sending
  kStallMidBody,    // send the header and half the body, pause, then the rest
  kEmptyFrame,      // send a valid header-only frame before the real one
  kBadByteOrder,    // send the frame with byte-order byte 0 (little-endian integers)
  kBadCompression,  // send the frame with compression byte 3
  kHugeLength,      // send a header claiming 0x7fffffff bytes, then a little data
  kNegativeLength,  // send a header claiming -1 bytes, then the real frame
};
const char* FaultName(Fault f);
bool ParseFault(const std::string& name, Fault* out);
bool ParsePacking(const std::string& name, Packing* out);

struct Frame {
  int code = 0;
  std::string body;         // expanded body
  uint8_t compression = 0;  // as received
  bool big_endian = true;   // as received
};

// Builds a frame as it goes on the wire.
std::string EncodeFrame(int code, const std::string& body, Packing packing, bool big_endian = true);

enum class Decode { kOk, kNeedMore, kInvalid };
// Decodes the first frame of data[0..n): kOk with *consumed bytes used, kNeedMore when the frame
// is incomplete, kInvalid for lengths beyond kMaxFrame or a body that does not expand.
Decode DecodeFrame(const char* data, size_t n, Frame* out, size_t* consumed);

// The fields of a login body.
struct LoginRecord {
  int code = 0;  // 221 for a plain login, the request's code otherwise
  bool big_endian = true;
  uint8_t compression = 0;
  std::string client_id, correlation_id, user, password, program, mac;
  uint8_t proxy_kind = 0;
  std::string proxy_host;
  uint32_t proxy_port = 0;
  bool has_serial = false;
  uint64_t serial = 0;  // plain login: the serial number the client resumes from
  std::string request;  // login carrying a request: the request's body
  bool accepted = false;
};
bool ParseLogin(const Frame& frame, LoginRecord* out);

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;     // 0: an ephemeral port
  std::string user;      // when set, logins must carry this user and password
  std::string password;
  Packing packing = Packing::kAuto;
  int stall_ms = 1500;   // pause of kStallMidBody
  int refuse_code = 171; // reply code of a refused login
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and starts accepting; false when the address cannot be bound.
  bool Start();
  // Stops accepting, closes every connection and joins every thread.
  void Stop();
  uint16_t Port() const { return port_; }

  void InjectFault(Fault f) { fault_.store(f); }
  void SetPacking(Packing p) { packing_.store(p); }

  std::vector<LoginRecord> Logins() const;
  std::vector<Frame> Received() const;  // frames other than logins, in arrival order
  size_t Connections() const { return accepted_.load(); }
  // Waits until at least n logins (or n other frames) have arrived; false on time-out.
  bool WaitLogins(size_t n, int ms) const;
  bool WaitReceived(size_t n, int ms) const;
  // Sends a frame to every logged-in connection; returns how many got it.
  int Broadcast(int code, const std::string& body);
  // Closes every open client connection (the server keeps listening).
  void DropAll();

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c);
  void Reap();
  bool Handle(Conn& c, const Frame& f);
  bool Send(Conn& c, int code, const std::string& body);
  bool SendFaulty(Conn& c, Fault f, int code, const std::string& body);

  Options opt_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<Packing> packing_;
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;  // guards conns_, logins_, received_
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<LoginRecord> logins_;
  std::vector<Frame> received_;
};

}  // namespace quotesim
