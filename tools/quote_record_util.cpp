#include "quote_record_util.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "QuoteWire.h"
#include "quotesim/QuoteSim.h"
#include "quotesim/Recording.h"

namespace vexa::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Failed logins in a row after which the server counts as gone (the quote client's default).
constexpr int kFailTries = 6;
constexpr auto kReconnectStep = std::chrono::milliseconds(300);
constexpr auto kFlushEvery = std::chrono::milliseconds(100);
constexpr auto kQuietBeforeHeartbeat = std::chrono::seconds(1);

bool IdChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '*' ||
         c == '&' || c == '/';
}

// The serial number in the trailer of a quote push frame; false when it has none.
bool SerialOf(const std::string& wire, uint32_t* serial) {
  quotesim::Frame f;
  size_t used = 0;
  if (quotesim::DecodeFrame(wire.data(), wire.size(), &f, &used) != quotesim::Decode::kOk) return false;
  quotesim::PushBody push = quotesim::ParsePush(f.body);
  *serial = push.serial;
  return push.has_serial;
}

int32_t CodeOf(std::string_view frame) { return luvo::wire::ReadHead(frame.data()).code; }

// One recording session: the file, the counters and the connection.
class Recorder {
 public:
  Recorder(const RecordOptions& o, const volatile std::sig_atomic_t* stop) : o_(o), stop_(stop) {}
  int Run();

 private:
  uint64_t Offset(Clock::time_point t) const {
    return t <= start_ ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(t - start_).count());
  }
  double Seconds(Clock::time_point t) const { return double(Offset(t)) / 1e6; }
  // Why the recording should end now, or null to go on.
  const char* Limit(Clock::time_point now) const {
    if (*stop_) return "interrupted";
    if (o_.frames > 0 && frames_ >= o_.frames) return "frame limit";
    if (o_.seconds > 0 && now >= deadline_) return "time limit";
    return nullptr;
  }
  bool Write(quotesim::RecordKind kind, Clock::time_point at, std::string_view data);
  // Receives until a limit is reached (its reason returned) or the connection is lost (null,
  // with *why set).
  const char* Receive(std::string* why);
  // Sleeps before the n-th reconnect, waking early for a limit.
  void Pause(int failures);
  // Prepares the frames to send and creates the file; the exit status when that fails, else 0.
  int Begin();
  // Writes the end record, closes the file and prints the summary; returns the exit status.
  int Finish(const std::string& endReason, int rc, int connections);

  const RecordOptions& o_;
  const volatile std::sig_atomic_t* stop_;
  const std::string server_ = o_.route.host + ":" + std::to_string(o_.route.port);
  Clock::time_point start_, deadline_;
  quotesim::RecordingWriter writer_;
  QuoteLink link_;
  std::string subscribe_, heartbeat_;
  std::string lastPush_;  // the last quote push received, for the serial to resume after
  long frames_ = 0;
  uint64_t bytes_ = 0;
  bool writeFailed_ = false;
};

bool Recorder::Write(quotesim::RecordKind kind, Clock::time_point at, std::string_view data) {
  if (writer_.Append(kind, Offset(at), data.data(), data.size())) return true;
  if (!writeFailed_) std::fprintf(stderr, "vexa: quote: %s\n", writer_.error().c_str());
  writeFailed_ = true;
  return false;
}

const char* Recorder::Receive(std::string* why) {
  auto lastFlush = Clock::now(), lastData = lastFlush, lastBeat = lastFlush;
  for (;;) {
    auto now = Clock::now();
    if (const char* limit = Limit(now)) return limit;
    if (writeFailed_) return "write error";
    int waitMs = 100;
    if (o_.seconds > 0)
      waitMs = int(std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1, 0, 100));
    std::string_view frame;
    switch (link_.Next(&frame, waitMs, why)) {
      case QuoteLink::Got::kFrame:
        lastData = link_.Arrival();
        Write(quotesim::RecordKind::kFrame, lastData, frame);
        ++frames_;
        bytes_ += frame.size();
        if (frame.size() > size_t(quotesim::kHeadSize) && CodeOf(frame) == quotesim::kQuotePush)
          lastPush_.assign(frame);
        // Under a steady stream the file still gets whole records at least ten times a second.
        if (lastData - lastFlush >= kFlushEvery) {
          writer_.Flush();
          lastFlush = lastData;
        }
        break;
      case QuoteLink::Got::kIdle:
        writer_.Flush();
        lastFlush = now;
        // Keep the line alive as the quote client does: after a quiet second, at most once per
        // connect time-out.
        if (now - lastData >= kQuietBeforeHeartbeat &&
            now - lastBeat >= std::chrono::milliseconds(o_.route.timeoutMs)) {
          lastBeat = now;
          if (!link_.Send(heartbeat_)) {
            *why = "the heartbeat could not be sent";
            link_.Close();
            return nullptr;
          }
        }
        break;
      case QuoteLink::Got::kLost: return nullptr;
    }
  }
}

void Recorder::Pause(int failures) {
  auto until = Clock::now() + kReconnectStep * failures;
  while (Clock::now() < until && !Limit(Clock::now())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int Recorder::Begin() {
  std::vector<std::string> ids = SplitInstruments(o_.instruments);
  if (ids.empty()) {
    std::fprintf(stderr, "vexa: quote: no instrument id in \"%s\"\n", o_.instruments.c_str());
    return 2;
  }
  std::string list;
  for (const std::string& id : ids) list.append(id).push_back('\0');
  subscribe_ = quotesim::EncodeFrame(quotesim::kAddSubscription, list, quotesim::Packing::kAuto);
  heartbeat_ = quotesim::EncodeFrame(quotesim::kDeleteSubscription,
                                     std::string(luvo::wire::kHeartbeatBody, sizeof luvo::wire::kHeartbeatBody),
                                     quotesim::Packing::kPlain);

  quotesim::RecordingHeader header;
  header.start_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  start_ = Clock::now();
  deadline_ = start_ + std::chrono::seconds(o_.seconds);
  header.server = server_;
  header.subscriptions = o_.instruments;
  std::string error;
  if (!writer_.Open(o_.out, header, &error)) {
    std::fprintf(stderr, "vexa: quote: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "recording %s from %s to %s ...\n", o_.instruments.c_str(), server_.c_str(), o_.out.c_str());
  return 0;
}

int Recorder::Run() {
  if (int rc = Begin()) return rc;
  int connections = 0, failures = 0, rc = 0;
  std::string endReason;
  for (;;) {
    if (const char* limit = Limit(Clock::now())) {
      endReason = limit;
      break;
    }
    uint32_t serial = 0;
    bool resume = !lastPush_.empty() && SerialOf(lastPush_, &serial);
    std::string reply;
    std::string why = link_.Open(o_.route, resume ? serial : ~uint64_t(0), &reply);
    if (!why.empty()) {
      if (*stop_) continue;  // the signal cut the attempt short
      if (connections == 0) {
        // Nothing was recorded: no file is left behind.
        std::fprintf(stderr, "vexa: quote: cannot log in to %s: %s\n", server_.c_str(), why.c_str());
        writer_.Close();
        ::unlink(o_.out.c_str());
        return 1;
      }
      std::fprintf(stderr, "vexa: quote: %.3f s: login to %s failed: %s\n", Seconds(Clock::now()), server_.c_str(),
                   why.c_str());
      if (++failures >= kFailTries) {
        endReason = "gave up after " + std::to_string(kFailTries) + " failed logins: " + why;
        rc = 1;
        break;
      }
      Pause(failures);
      continue;
    }
    failures = 0;
    ++connections;
    const auto at = link_.Arrival();
    Write(quotesim::RecordKind::kConnected, at, server_);
    Write(quotesim::RecordKind::kFrame, at, reply);
    ++frames_;
    bytes_ += reply.size();
    if (connections > 1)
      std::fprintf(stderr, "vexa: quote: %.3f s: logged in again%s\n", Seconds(at),
                   resume ? (" (resuming after serial " + std::to_string(serial) + ")").c_str() : "");
    std::string lostWhy;
    const char* limit = nullptr;
    if (link_.Send(subscribe_))
      limit = Receive(&lostWhy);
    else
      lostWhy = "the subscription could not be sent";
    if (limit) {
      endReason = limit;
      break;
    }
    const auto lostAt = Clock::now();
    link_.Close();
    Write(quotesim::RecordKind::kLost, lostAt, lostWhy);
    writer_.Flush();
    std::fprintf(stderr, "vexa: quote: %.3f s: connection lost: %s; reconnecting\n", Seconds(lostAt), lostWhy.c_str());
  }
  return Finish(endReason, rc, connections);
}

int Recorder::Finish(const std::string& endReason, int rc, int connections) {
  link_.Close();
  const auto end = Clock::now();
  Write(quotesim::RecordKind::kEnd, end, endReason);
  if (!writer_.Close()) {
    std::fprintf(stderr, "vexa: quote: %s\n", writer_.error().c_str());
    rc = 1;
  }
  if (writeFailed_) rc = 1;
  double secs = Seconds(end);
  std::fprintf(stderr,
               "recorded %ld frames (%llu bytes) from %s in %.3f s (%.0f frames/s) over %d connection%s to %s; "
               "ended: %s\n",
               frames_, static_cast<unsigned long long>(bytes_), server_.c_str(), secs,
               secs > 0 ? double(frames_) / secs : 0.0, connections, connections == 1 ? "" : "s", o_.out.c_str(),
               endReason.c_str());
  return rc;
}

}  // namespace

std::vector<std::string> SplitInstruments(const std::string& list) {
  std::vector<std::string> ids;
  std::string id;
  for (char c : list) {
    if (c == '^') break;
    if (IdChar(c) && id.size() < 32) {
      id.push_back(c);
      continue;
    }
    if (!id.empty()) ids.push_back(id);
    id.clear();
    if (IdChar(c)) id.push_back(c);  // a 33rd character starts the next id
  }
  if (!id.empty()) ids.push_back(id);
  return ids;
}

int RecordQuotes(const RecordOptions& options, const volatile std::sig_atomic_t* stop) {
  return Recorder(options, stop).Run();
}

}  // namespace vexa::tool
