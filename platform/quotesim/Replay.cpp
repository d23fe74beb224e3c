// The simulator's replay of recordings: loading a recording's frames (the format is the quote
// client's, Recording.h) and sending them again to each push session in their recorded rhythm,
// resuming clients where they were cut off.
#include <algorithm>
#include <chrono>

#include "ServerConn.h"
#include "quotesim/Recording.h"

namespace quotesim {

bool LoadReplay(const std::string& path, ReplaySource* out, std::string* error) {
  RecordingReader reader;
  if (!reader.Open(path)) {
    *error = reader.error();
    return false;
  }
  if (LoadReplay(reader, out, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool LoadReplay(RecordingReader& reader, ReplaySource* out, std::string* error) {
  out->server = reader.header().server;
  Record r;
  for (;;) {
    RecordingReader::Next n = reader.Read(&r);
    if (n == RecordingReader::Next::kEnd) break;
    if (n == RecordingReader::Next::kTruncated) {
      out->truncated = true;
      break;
    }
    if (n == RecordingReader::Next::kError) {
      *error = reader.error();
      return false;
    }
    if (r.kind != RecordKind::kFrame) continue;
    Frame f;
    size_t used = 0;
    Decode d = DecodeFrame(r.data.data(), r.data.size(), &f, &used);
    if (d == Decode::kOk && f.code == kLoginAccepted) continue;
    ReplayFrame rf;
    rf.offset_us = r.offset_us;
    if (d == Decode::kOk && f.code == kQuotePush) {
      PushBody push = ParsePush(f.body);
      rf.has_serial = push.has_serial;
      rf.serial = push.serial;
    }
    rf.wire = std::move(r.data);
    out->frames.push_back(std::move(rf));
  }
  return true;
}

size_t Server::ReplayStart(const LoginRecord& r, const std::string& identity) {
  const std::vector<ReplayFrame>& frames = opt_.replay->frames;
  if (r.code == kLoginRequest) {
    if (!r.has_serial || r.serial == 0 || r.serial == ~uint64_t(0)) return 0;  // a fresh client
    // Right after the frame the client applied last; failing that, the first one it has not seen.
    uint32_t s = uint32_t(r.serial);
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].has_serial && frames[i].serial == s) return i + 1;
    for (size_t i = 0; i < frames.size(); ++i)
      if (frames[i].has_serial && frames[i].serial > s) return i;
    return frames.size();
  }
  // A login carrying the subscription list has no serial: it continues where the same client
  // was cut off, or starts at the beginning for a client not seen before.
  vexa::MutexLock lock(replay_mu_);
  auto it = replay_next_.find(identity);
  return it == replay_next_.end() ? 0 : it->second;
}

void Server::MaybeStartReplay(const std::shared_ptr<Conn>& c) {
  if (c->replay_started || !c->push || !c->logged_in) return;
  {
    vexa::MutexLock lock(market_mu_);
    auto it = subs_.find(c.get());
    if (it == subs_.end() || it->second.ids.empty()) return;
  }
  c->replay_started = true;
  c->replay_thread = std::thread([this, c] { ReplayLoop(c); });
}

bool Server::SendRecorded(Conn& c, const ReplayFrame& f) {
  Fault fault = fault_.exchange(Fault::kNone);
  vexa::MutexLock lock(c.send_mu);
  if (!c.open) return false;
  if (fault != Fault::kNone) {
    Frame plain;
    size_t used = 0;
    if (DecodeFrame(f.wire.data(), f.wire.size(), &plain, &used) == Decode::kOk)
      return SendFaulty(c, fault, plain.code, plain.body);
  }
  return SendAll(c.fd, f.wire.data(), f.wire.size());
}

void Server::ReplayLoop(std::shared_ptr<Conn> c) {
  const std::vector<ReplayFrame>& frames = opt_.replay->frames;
  if (frames.empty()) return;
  const double speed = opt_.replay_speed > 0 ? opt_.replay_speed : 1.0;
  // Rounds of a looped replay follow one another with the recording's mean frame interval.
  const uint64_t span = frames.back().offset_us - frames.front().offset_us;
  const uint64_t interval = frames.size() > 1 ? std::max<uint64_t>(span / (frames.size() - 1), 1000) : 1000000;
  size_t i = c->replay_from;
  const auto base = std::chrono::steady_clock::now();
  const uint64_t first = i < frames.size() ? frames[i].offset_us : frames.front().offset_us;
  uint64_t shift = 0;  // added to recorded times in later rounds
  while (running_ && c->open) {
    if (i >= frames.size()) {
      if (!opt_.replay_loop) return;
      shift += frames.back().offset_us + interval - frames.front().offset_us;
      i = 0;
    }
    if (!opt_.replay_max) {
      uint64_t at = frames[i].offset_us + shift;
      auto due = base + std::chrono::microseconds(at > first ? uint64_t(double(at - first) / speed) : 0);
      for (auto now = std::chrono::steady_clock::now(); now < due && running_ && c->open;
           now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(5)));
      if (!running_ || !c->open) return;
    }
    if (!SendRecorded(*c, frames[i])) {
      c->Close();
      return;
    }
    ++replayed_;
    ++i;
    vexa::MutexLock lock(replay_mu_);
    replay_next_[c->identity] = i;
  }
}

}  // namespace quotesim
