// The simulator's market: a random walk of every subscribed instrument, push bodies with the
// fields that changed, resumable push history, quote and K-line answers, day change and clear-all.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "ServerConn.h"

namespace quotesim {

namespace {
// Packs local wall-clock time as HHMMSS. For example, 14:05:09 gives 140509.
int32_t ClockTime() {
  time_t t = ::time(nullptr);
  tm lt;
  ::localtime_r(&t, &lt);
  return lt.tm_hour * 10000 + lt.tm_min * 100 + lt.tm_sec;
}
}  // namespace

// Returns the stored quote, or creates one on first use. Callers in this file hold market_mu_
// while calling it. The key's first character is the market and the rest is the id; an empty key
// gives market 'S', and a one-character key gives id "X". For a drawn base of 5000, the limits are
// 5350 and 4650, the asks are 5001..5010 and the bids are 4999..4990.
Quote& Server::Instrument(const std::string& key) {
  auto it = market_.find(key);
  if (it != market_.end()) return it->second;
  Quote q;
  q.market = key.empty() ? 'S' : key[0];
  q.id = key.size() > 1 ? key.substr(1) : "X";
  q.extra_text = "sim";
  q.trading_day = day_;
  double base = 1000.0 + double(rng_() % 90000);
  q.pre_settlement = base;
  q.pre_open_interest = int32_t(rng_() % 100000);
  q.open = q.last = q.high = q.low = q.average = base;
  q.upper = base * 1.07;
  q.lower = base * 0.93;
  q.open_interest = q.pre_open_interest;
  q.asks = q.bids = 10;
  for (int i = 0; i < 10; ++i) {
    q.ask_price[i] = base + (i + 1);
    q.bid_price[i] = base - (i + 1);
    q.ask_volume[i] = int32_t(1 + rng_() % 200);
    q.bid_volume[i] = int32_t(1 + rng_() % 200);
  }
  return market_.emplace(key, q).first->second;
}

void Server::Step(Quote& q) {
  // Last moves by -2..+2 and is clamped to the limits, and high and low follow it. Volume is at
  // least 1 after this step, so the average is turnover divided by volume.
  int move = int(rng_() % 5) - 2;
  q.last += move;
  if (q.last > q.upper) q.last = q.upper;
  if (q.last < q.lower) q.last = q.lower;
  if (q.last > q.high) q.high = q.last;
  if (q.last < q.low) q.low = q.last;
  int traded = int(1 + rng_() % 50);
  q.volume += traded;
  q.turnover += traded * q.last;
  q.average = q.volume > 0 ? q.turnover / q.volume : q.last;
  // Open interest drifts by -10..+10 per step, and the ten-level book is rebuilt around the new
  // last price.
  q.open_interest += int32_t(rng_() % 21) - 10;
  q.time = ClockTime();
  q.millisec = int16_t(rng_() % 1000);
  for (int i = 0; i < 10; ++i) {
    q.ask_price[i] = q.last + (i + 1);
    q.bid_price[i] = q.last - (i + 1);
    q.ask_volume[i] = int32_t(1 + rng_() % 200);
    q.bid_volume[i] = int32_t(1 + rng_() % 200);
  }
}

// Keys shorter than 2, or with a market character outside '0'..'z' (the range ParsePush accepts),
// are skipped. The first item for a key carries every field (0x7f/0x7f) and marks the key in
// full_sent. Later items use mask1 0x80, which sets none of the bits AppendItem tests, and send
// only open interest, volume/turnover, last, average, high and low. Passing all=true resends every
// field.
std::string Server::PushBodyFor(Subscriptions& s, bool all) {
  std::string body;
  for (const std::string& key : s.ids) {
    if (key.size() < 2 || key[0] < '0' || key[0] > 'z') continue;
    Quote& q = Instrument(key);
    if (all || !s.full_sent.count(key)) {
      AppendItem(&body, q, 0x7f, 0x7f);
      s.full_sent.insert(key);
    } else {
      AppendItem(&body, q, 0x80, 0x02 | 0x04 | 0x08 | 0x10 | 0x20 | 0x40);
    }
  }
  return body;
}

// The serial is cut to 32 bits before the comparison. PushNow keeps at most 256 history entries,
// so older pushes cannot be returned.
std::vector<std::pair<uint32_t, std::string>> Server::PushesAfter(uint64_t serial) {
  std::vector<std::pair<uint32_t, std::string>> out;
  vexa::MutexLock lock(market_mu_);
  for (auto& h : history_)
    if (h.first > uint32_t(serial)) out.push_back(h);
  return out;
}

void Server::Subscribe(Conn& c, const std::vector<std::string>& ids) {
  vexa::MutexLock lock(market_mu_);
  Subscriptions& s = subs_[&c];
  s.ids.insert(ids.begin(), ids.end());
  // Clearing full_sent makes the next push carry every subscribed instrument in full, not only the
  // new ones.
  s.full_sent.clear();
}

int Server::SendPush(Conn& c, std::string body) {
  Packing p = packing_.load();
  // Under auto packing, only pushes whose plain frame exceeds kPlainSendLimit are counted. Every
  // lzma_every-th of them is forced to LZMA; for example, with 3 that is the 3rd, 6th and so on.
  // The others keep auto. push_counters[0] counts attempts and [1] counts successful sends.
  if (p == Packing::kAuto && kHeadSize + body.size() > size_t(luvo::wire::kPlainSendLimit)) {
    uint64_t n = ++large_pushes_;
    if (opt_.lzma_every > 0 && n % uint64_t(opt_.lzma_every) == 0) p = Packing::kLzma;
  }
  if (opt_.push_counters) opt_.push_counters[0]++;
  if (!SendPacked(c, kQuotePush, body, p)) return -1;
  if (opt_.push_counters) opt_.push_counters[1]++;
  pushes_++;
  return 1;
}

// Each subscribed key is stepped once per round, even when several sessions share it. Serials and
// history are assigned under market_mu_, and the actual sends happen after the lock is released,
// so a slow socket does not block the market. Returns the number of pushes that were sent.
int Server::PushNow() {
  const Conns conns = Snapshot();
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> out;
  {
    vexa::MutexLock lock(market_mu_);
    // Sessions that subscribed to something; a connection never gets an entry here from this
    // thread, so one that is gone cannot come back under a reused address.
    std::vector<std::pair<std::shared_ptr<Conn>, Subscriptions*>> pushing;
    for (auto& c : conns) {
      auto it = subs_.find(c.get());
      if (c->open && c->logged_in && c->push && it != subs_.end() && !it->second.ids.empty())
        pushing.emplace_back(c, &it->second);
    }
    std::set<std::string> keys;
    for (auto& [c, subs] : pushing) keys.insert(subs->ids.begin(), subs->ids.end());
    for (const std::string& k : keys)
      if (k.size() >= 2) Step(Instrument(k));
    for (auto& [c, subs] : pushing) {
      std::string body = PushBodyFor(*subs, false);
      if (body.empty()) continue;
      uint32_t serial = ++serial_;
      EndPush(&body, serial);
      history_.emplace_back(serial, body);
      // Only the newest 256 push bodies are kept for resuming clients.
      if (history_.size() > 256) history_.erase(history_.begin());
      out.emplace_back(c, std::move(body));
    }
  }
  int sent = 0;
  for (auto& [c, body] : out)
    if (SendPush(*c, body) > 0) ++sent;
  return sent;
}

// Sends one body unchanged to every logged-in push session, without assigning a serial or adding a
// history entry.
int Server::PushRaw(const std::string& body) {
  int sent = 0;
  for (auto& c : Snapshot())
    if (c->open && c->logged_in && c->push && SendPush(*c, body) > 0) ++sent;
  return sent;
}

// On a new day, the old last price becomes pre_settlement, open, high, low and average, and volume
// and turnover restart from zero. Clearing full_sent makes the next push carry the new trading day
// in full.
void Server::ChangeTradingDay(int day) {
  vexa::MutexLock lock(market_mu_);
  day_ = day;
  for (auto& [key, q] : market_) {
    q.trading_day = day;
    q.pre_settlement = q.last;
    q.open = q.high = q.low = q.average = q.last;
    q.volume = q.turnover = 0;
  }
  for (auto& [conn, s] : subs_) s.full_sent.clear();
}

// Builds a single item with market '@', id DELALL and masks 0x80/0, so it holds only the header,
// millisec and time. It is added to history, so a resuming client receives it again.
int Server::ClearAll() {
  std::string body;
  {
    vexa::MutexLock lock(market_mu_);
    Quote q;
    q.market = '@';
    q.id = "DELALL";
    q.time = ClockTime();
    AppendItem(&body, q, 0x80, 0);
    uint32_t serial = ++serial_;
    EndPush(&body, serial);
    history_.emplace_back(serial, body);
    for (auto& [conn, s] : subs_) s.full_sent.clear();
  }
  return PushRaw(body);
}

// Looks up a quote without creating one, unlike Instrument.
bool Server::GetQuote(const std::string& key, Quote* out) const {
  vexa::MutexLock lock(market_mu_);
  auto it = market_.find(key);
  if (it == market_.end()) return false;
  *out = it->second;
  return true;
}

void Server::SetQuote(const std::string& key, const Quote& q) {
  vexa::MutexLock lock(market_mu_);
  market_[key] = q;
}

std::vector<std::string> Server::LastSubscriptions() const {
  vexa::MutexLock lock(mu_);
  return last_subs_;
}

// Unknown ids are skipped. The closing NUL is the zero mask byte that ends an item list for
// ParsePush; there is no serial trailer.
std::string Server::QueryReply(const std::string& ids) {
  std::string body;
  vexa::MutexLock lock(market_mu_);
  for (const std::string& key : SplitIds(ids)) {
    auto it = market_.find(key);
    if (it != market_.end()) AppendItem(&body, it->second, 0x7f, 0x7f);
  }
  body.push_back('\0');
  return body;
}

// A request that does not decode gets a single NUL. A count of 0 asks for 10 bars, and larger
// counts are capped at 500, so 800 gives 500.
std::string Server::KLineReply(const std::string& block) {
  std::string body;
  luvo::wire::KLineRequest request;
  if (!luvo::wire::DecodeKLineRequest(block, &request)) return std::string(1, '\0');
  const char market = request.market;
  const std::string& id = request.id;
  const uint32_t value = uint32_t(request.value);
  int bars = value == 0 ? 10 : int(std::min<uint32_t>(value, 500));
  vexa::MutexLock lock(market_mu_);
  // The longest known instrument of that market whose id starts with the requested one.
  const Quote* found = nullptr;
  for (auto& [key, q] : market_)
    if (q.market == market && q.id.compare(0, id.size(), id) == 0) found = &q;
  body.push_back(market);
  body.append(found ? found->id : id);
  body.push_back('\0');
  luvo::wire::PutBE32(&body, found ? uint32_t(found->trading_day) : 0);
  // An unknown instrument gets its market, the requested id and a zero day, with no bars.
  if (!found) return body;
  double px = found->pre_settlement, vol = 0, turn = 0;
  for (int i = 0; i < bars; ++i) {
    double open = px;
    // Each bar moves price by -3..+3 and trades 1..500. The values are cumulative volume,
    // cumulative turnover, open, close, average, max+1 and min-1. Bar times start at 09:00 one
    // minute apart: i=0 gives 90000 and i=61 gives 100100.
    px += double(int(rng_() % 7) - 3);
    double v = double(1 + rng_() % 500);
    vol += v;
    turn += v * px;
    double values[7] = {vol, turn, open, px, turn / vol, std::max(open, px) + 1, std::min(open, px) - 1};
    int minute = 9 * 60 + i;
    AppendBar(&body, 0, (minute / 60) * 10000 + (minute % 60) * 100, found->open_interest + i, values);
  }
  return body;
}

void Server::PushLoop() {
  while (running_) {
    // The gap is 1000/rate ms, slept in 5 ms steps so Stop is noticed quickly. A rate of 4 gives
    // 250 ms, a rate above 1000 gives no wait at all, and rates of 0 or less count as 1.
    int rate = std::max(1, opt_.push_rate);
    for (int waited = 0; waited < 1000 / rate && running_; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (running_) PushNow();
  }
}

}  // namespace quotesim
