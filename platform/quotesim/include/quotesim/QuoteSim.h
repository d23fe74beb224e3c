// Quote server simulator: a stand-in for the quote server that the quote client talks to.
// It accepts TCP connections on a loopback port, reads frames in either byte order with plain,
// zlib or LZMA bodies, records login bodies, accepts or refuses logins, keeps per-connection
// subscriptions, pushes random-walk quotes for subscribed instruments, answers quote, K-line and
// command requests, and misbehaves on request so that clients can be tested against broken servers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QuoteRecording.h"
#include "QuoteWire.h"
#include "thread_safety.h"

namespace quotesim {

// The frame and its codes are the quote client's (QuoteWire.h).
inline constexpr int kHeadSize = luvo::wire::kFrameHeadSize;
inline constexpr int kMaxFrame = luvo::wire::kMaxFrameLength;
// Largest frame the server takes from a client, as sent and as expanded: above any valid request
// (a subscription list of 100,000 instruments is 3.3 MB) and the 1 MiB bodies of the transport
// tests' echoes.
inline constexpr size_t kMaxRequest = size_t(4) * 1024 * 1024;
using luvo::wire::kAddSubscription;
using luvo::wire::kDataPush;
using luvo::wire::kDeleteSubscription;  // also the heartbeat, body "#@FFFFF"
using luvo::wire::kKLineQuery;
using luvo::wire::kListLogin;  // login carrying the subscription list; command
using luvo::wire::kLoginAccepted;
using luvo::wire::kLoginRequest;
using luvo::wire::kQuotePush;
using luvo::wire::kQuoteQuery;
using luvo::wire::kReplaceSubscription;

// The name of a function code of the quote protocol ("quote push", "login", ...), or null.
using luvo::wire::FunctionName;

// How the server packs the bodies it sends. kAuto: plain up to 5119 bytes, zlib above.
using luvo::wire::Packing;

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

// A frame as received (expanded body), its encoding and decoding (QuoteWire.h).
using luvo::wire::Decode;
using luvo::wire::DecodeFrame;
using luvo::wire::EncodeFrame;
using luvo::wire::Frame;

// What a client sends, cut into whole frames as they complete. A frame whose header claims more
// than the limit (sent or expanded) is refused as soon as the header is in, so bytes are kept
// only for a frame that may be valid and never beyond the limit (plus what one read brings).
class RequestReader {
 public:
  enum class Next { kFrame, kNeedMore, kRefused };
  explicit RequestReader(size_t limit = kMaxRequest) : limit_(limit) {}
  void Append(const char* data, size_t n);
  // The next whole frame (kFrame), or kNeedMore, or kRefused with the reason in problem(); a
  // refused stream stays refused.
  Next Take(Frame* out);
  // Bytes received and not yet taken as frames.
  size_t Pending() const { return in_.size() - used_; }
  const std::string& problem() const { return problem_; }

 private:
  Next Refuse(std::string why);
  size_t limit_;
  std::string in_;
  size_t used_ = 0;
  std::string problem_;
};
// Splits a body of NUL-terminated ids (subscription lists and quote queries); empty ids are
// skipped and a last id may lack its NUL.
std::vector<std::string> SplitIds(const std::string& body);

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
  size_t replayed = 0;  // push frames resent after this login (serial above the client's)
};
bool ParseLogin(const Frame& frame, LoginRecord* out);

// Full state of one instrument, as the server knows it.
struct Quote {
  char market = 'S';
  std::string id;  // instrument id without the market code
  std::string extra_text;
  char extra1 = 0, extra2 = 0;
  int32_t trading_day = 0, pre_open_interest = 0, open_interest = 0, time = 0;
  int16_t millisec = 0;
  double pre_settlement = 0, pre_extra = 0, open = 0, upper = 0, lower = 0, extra_a = 0, extra_b = 0;
  double volume = 0, turnover = 0, last = 0, average = 0, high = 0, low = 0;
  int asks = 0, bids = 0;  // levels that follow (0..15 on the wire; 10 are meaningful)
  double ask_price[16] = {}, bid_price[16] = {};
  int32_t ask_volume[16] = {}, bid_volume[16] = {};
};
// Appends one quote item with the fields selected by the masks (mask1 0x80 selects none).
void AppendItem(std::string* body, const Quote& q, uint8_t mask1, uint8_t mask2);
// Ends a push body: the zero terminator and the 8-byte trailer with the serial number.
void EndPush(std::string* body, uint32_t serial);

// One quote item as it came: its masks, its depth byte and the fields they select (the others
// stay zero).
struct PushItem {
  uint8_t mask1 = 0, mask2 = 0, depth = 0;
  Quote quote;
  bool complete = true;  // false: the body ended inside the item
};
// The items of a push body (or, without trailer, of a query reply), read as the client reads
// them: the list ends at a zero first mask, at a market code outside '0'..'z', at a depth
// nibble above 10 or where the body ends; the terminator and the 8-byte trailer follow.
struct PushBody {
  std::vector<PushItem> items;
  bool terminated = false;  // the zero terminator was there
  bool has_serial = false;
  uint32_t serial = 0;
  std::string problem;  // why the list ended early, empty when it ended as it should
};
PushBody ParsePush(const std::string& body, bool trailer = true);
// The pool key (market code followed by instrument id) of an item.
std::string PoolKeyOf(const Quote& q);
// A K-line bar as it goes on the wire inside a 207 reply.
void AppendBar(std::string* body, int16_t millisec, int32_t time, int32_t open_interest, const double values[7]);

// A recording loaded for serving: the frames a server sends again, in order, with their
// arrival times and the serial numbers of quote pushes (for resuming clients).
struct ReplayFrame {
  uint64_t offset_us = 0;
  std::string wire;  // the frame as recorded (header and body, still compressed)
  bool has_serial = false;
  uint32_t serial = 0;
};
struct ReplaySource {
  std::vector<ReplayFrame> frames;
  std::string server;  // where it was recorded
  bool truncated = false;
};
// Loads the frames of a recording (Recording.h), leaving out login replies: a replaying server
// answers logins itself. False with *error for a file that is not a sound recording; a file
// cut short loads up to its last whole record (truncated is set).
bool LoadReplay(const std::string& path, ReplaySource* out, std::string* error);
using luvo::wire::RecordingReader;
// The same from a reader whose header has been read (Recording.h).
bool LoadReplay(RecordingReader& reader, ReplaySource* out, std::string* error);

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  std::string user;   // when set, logins must carry this user and password
  std::string password;
  Packing packing = Packing::kAuto;
  int stall_ms = 1500;         // pause of kStallMidBody
  int refuse_code = 171;       // reply code of a refused login
  bool echo_requests = false;  // answer logins carrying a request, and commands, with their own body
  int push_rate = 0;           // push frames per second to each subscribed connection (0: none)
  int trading_day = 20260105;
  int lzma_every = 4;  // every n-th push frame above 5119 bytes goes LZMA, the others zlib
  uint32_t seed = 7;
  // When set, quote push frames are counted here: [0] before each send, [1] after each completed
  // one. A test that kills the server reads them from shared memory to know what it sent.
  std::atomic<uint64_t>* push_counters = nullptr;
  // Instruments the market knows from the start (pool keys: market code + id); any other
  // subscribed key is created on first use.
  std::vector<std::string> instruments = {"Scu2409", "Sal2409", "Szn2409", "Dm2409",
                                          "Dy2409",  "Zrb2410", "Zag2412", "FIF2409"};
  // Replay: every push session, once it has subscribed, gets the recorded frames in order,
  // paced by their recorded times divided by replay_speed, or back to back with replay_max.
  // A plain login carrying serial S resumes after the frame of serial S; a login carrying the
  // subscription list (which has no serial) resumes where the same client (same user,
  // program, MAC text and correlation id) was cut off. With replay_loop the recording starts
  // again after its end.
  std::shared_ptr<const ReplaySource> replay;
  double replay_speed = 1.0;
  bool replay_max = false;
  bool replay_loop = false;
  // Largest frame taken from a client (as sent and as expanded); a client that sends a larger
  // one, or a frame that does not decode, is disconnected with a log line.
  size_t max_request = kMaxRequest;
  // What is kept of what clients send, for Logins() and Received(): the most recent entries up
  // to these bounds (older ones are dropped; WaitLogins and WaitReceived count every arrival).
  size_t keep_entries = 4096;
  size_t keep_bytes = size_t(16) << 20;
  // Receives the server's log lines (a client disconnected and why); unset: standard error.
  std::function<void(const std::string&)> log;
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

  // The logins and the frames other than logins that are kept, in arrival order (see
  // Options::keep_entries).
  std::vector<LoginRecord> Logins() const;
  std::vector<Frame> Received() const;
  size_t Connections() const { return accepted_.load(); }
  // Waits until at least n logins (or n other frames) have arrived in all; false on time-out.
  bool WaitLogins(size_t n, int ms) const;
  bool WaitReceived(size_t n, int ms) const;
  // Sends a frame to every logged-in connection; returns how many got it.
  int Broadcast(int code, const std::string& body);
  // Closes every open client connection (the server keeps listening).
  void DropAll();

  // Push sessions: a random-walk step of every subscribed instrument and one frame per
  // subscribed connection with the changed fields; returns frames sent.
  int PushNow();
  // Sends a push body (items, terminator and trailer already in it) to every push session.
  int PushRaw(const std::string& body);
  // The next items carry the new trading day (with full fields).
  void ChangeTradingDay(int day);
  // Sends the clear-all item "@DELALL" to every push session.
  int ClearAll();
  // Copy of the market's state of a pool key (false when unknown).
  bool GetQuote(const std::string& key, Quote* out) const;
  void SetQuote(const std::string& key, const Quote& q);
  // Subscriptions of the push session that logged in last (empty when none).
  std::vector<std::string> LastSubscriptions() const;
  size_t Heartbeats() const { return heartbeats_.load(); }
  uint32_t LastSerial() const { return serial_.load(); }
  uint64_t PushesSent() const { return pushes_.load(); }
  uint64_t FramesReplayed() const { return replayed_.load(); }

 private:
  struct Conn;
  // What the market knows of one push session: its instruments, and those already sent with
  // every field.
  struct Subscriptions {
    std::set<std::string> ids;
    std::set<std::string> full_sent;
  };
  using Conns = std::vector<std::shared_ptr<Conn>>;

  // Listener and sessions (Server.cpp)
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> c);
  void Reap();
  void Forget(const Conns& closed) VEXA_EXCLUDES(market_mu_);
  Conns Snapshot() const VEXA_EXCLUDES(mu_);
  bool Handle(Conn& c, const Frame& f);
  bool HandleLogin(Conn& c, const Frame& f);
  bool HandleRequest(Conn& c, const Frame& f);
  bool ChangeSubscriptions(Conn& c, const Frame& f);
  std::string LoginReply(const LoginRecord& r, bool push);
  bool Send(Conn& c, int code, const std::string& body);
  bool SendPacked(Conn& c, int code, const std::string& body, Packing packing);
  void Log(const std::string& line) const;
  // Faults (Faults.cpp)
  bool SendFaulty(Conn& c, Fault f, int code, const std::string& body);
  // Market (Market.cpp)
  void PushLoop();
  std::string QueryReply(const std::string& ids) VEXA_EXCLUDES(market_mu_);
  std::string KLineReply(const std::string& block) VEXA_EXCLUDES(market_mu_);
  Quote& Instrument(const std::string& key) VEXA_REQUIRES(market_mu_);
  void Step(Quote& q) VEXA_REQUIRES(market_mu_);
  std::string PushBodyFor(Subscriptions& s, bool all) VEXA_REQUIRES(market_mu_);
  std::vector<std::pair<uint32_t, std::string>> PushesAfter(uint64_t serial) VEXA_EXCLUDES(market_mu_);
  void Subscribe(Conn& c, const std::vector<std::string>& ids) VEXA_EXCLUDES(market_mu_);
  int SendPush(Conn& c, std::string body);
  // Replay (Replay.cpp)
  void MaybeStartReplay(const std::shared_ptr<Conn>& c);
  size_t ReplayStart(const LoginRecord& r, const std::string& identity);
  void ReplayLoop(std::shared_ptr<Conn> c);
  bool SendRecorded(Conn& c, const ReplayFrame& f);

  Options opt_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<Fault> fault_{Fault::kNone};
  std::atomic<Packing> packing_;
  std::atomic<size_t> accepted_{0};
  std::thread acceptor_;
  std::thread pusher_;

  mutable vexa::Mutex mu_;
  mutable std::condition_variable cv_;  // signalled under mu_ when a login or a frame is kept
  Conns conns_ VEXA_GUARDED_BY(mu_);
  std::deque<LoginRecord> logins_ VEXA_GUARDED_BY(mu_);
  std::deque<Frame> received_ VEXA_GUARDED_BY(mu_);
  size_t logins_total_ VEXA_GUARDED_BY(mu_) = 0;
  size_t logins_bytes_ VEXA_GUARDED_BY(mu_) = 0;
  size_t received_total_ VEXA_GUARDED_BY(mu_) = 0;
  size_t received_bytes_ VEXA_GUARDED_BY(mu_) = 0;
  std::vector<std::string> last_subs_ VEXA_GUARDED_BY(mu_);

  mutable vexa::Mutex market_mu_;
  std::map<std::string, Quote> market_ VEXA_GUARDED_BY(market_mu_);
  std::mt19937 rng_ VEXA_GUARDED_BY(market_mu_);
  int day_ VEXA_GUARDED_BY(market_mu_) = 0;
  std::map<const Conn*, Subscriptions> subs_ VEXA_GUARDED_BY(market_mu_);
  // Recent push bodies with their serial numbers, for clients that resume.
  std::vector<std::pair<uint32_t, std::string>> history_ VEXA_GUARDED_BY(market_mu_);

  std::atomic<uint32_t> serial_{0};
  std::atomic<size_t> heartbeats_{0};
  std::atomic<uint64_t> pushes_{0};
  std::atomic<uint64_t> large_pushes_{0};
  std::atomic<uint64_t> replayed_{0};
  vexa::Mutex replay_mu_;
  // Client identity -> next frame to replay.
  std::map<std::string, size_t> replay_next_ VEXA_GUARDED_BY(replay_mu_);
};

}  // namespace quotesim
