// The simulator's reading of what clients send (frames cut from the stream, logins, id lists)
// and the quote item grammar of push and query bodies. The frame and the login body are the
// quote client's (QuoteWire.h); only their use is here.
#include <cstring>

#include "quotesim/QuoteSim.h"

namespace quotesim {

using luvo::wire::BodyReader;
using luvo::wire::PutBE16;
using luvo::wire::PutBE32;
using luvo::wire::PutDouble;

void RequestReader::Append(const char* data, size_t n) {
  // After a refusal, input is ignored.
  if (!problem_.empty() || n == 0) return;
  // Taken bytes are dropped once they are the larger part, so the buffer holds about what waits.
  if (used_ > 0 && used_ >= in_.size() / 2) {
    in_.erase(0, used_);
    used_ = 0;
  }
  in_.append(data, n);
}

RequestReader::Next RequestReader::Refuse(std::string why) {
  // The reason is kept for problem() and the buffer is freed, and every later Take returns
  // kRefused.
  problem_ = std::move(why);
  in_.clear();
  in_.shrink_to_fit();
  used_ = 0;
  return Next::kRefused;
}

// The declared lengths are checked as soon as the header is in, so an oversized claim is refused
// at once instead of being buffered. The checks run in this order: total below the header size,
// total above limit_, a compressed expand out of range, waiting for more bytes, then decoding.
RequestReader::Next RequestReader::Take(Frame* out) {
  if (!problem_.empty()) return Next::kRefused;
  const char* p = in_.data() + used_;
  const size_t pending = Pending();
  if (pending < size_t(kHeadSize)) return Next::kNeedMore;
  const luvo::wire::FrameHead head = luvo::wire::ReadHead(p);
  const int64_t total = head.total;
  const int64_t expand = head.expand;
  if (total < kHeadSize) return Refuse("a frame length of " + std::to_string(total) + " bytes, below its header");
  if (uint64_t(total) > limit_)
    return Refuse("a frame of " + std::to_string(total) + " bytes, above the " + std::to_string(limit_) +
                  " a request may have");
  // Expand is checked only for compressed frames, since a plain frame does not use it.
  if (head.compression != luvo::wire::kCompressNone && (expand < kHeadSize || uint64_t(expand) > limit_))
    return Refuse("a frame expanding to " + std::to_string(expand) + " bytes, outside 19 to " + std::to_string(limit_));
  if (pending < size_t(total)) return Next::kNeedMore;
  size_t used = 0;
  // The decoded size is checked against limit_ as well, so a compressed frame cannot expand past
  // it.
  if (DecodeFrame(p, pending, out, &used) != Decode::kOk || out->body.size() + kHeadSize > limit_)
    return Refuse("a frame whose body does not expand as its header says");
  used_ += used;
  // Once everything has been taken, the buffer starts over from empty.
  if (used_ == in_.size()) {
    in_.clear();
    used_ = 0;
  }
  return Next::kFrame;
}

// The shared login fields come from ReadLogin. After them, a kLoginRequest may carry an 8-byte
// big-endian serial; if it is missing, that is not an error and has_serial stays false. For any
// other code, the remaining bytes are kept as the request.
bool ParseLogin(const Frame& f, LoginRecord* r) {
  r->code = f.code;
  r->big_endian = f.big_endian;
  r->compression = f.compression;
  luvo::wire::LoginFields login;
  size_t pos = 0;
  if (!luvo::wire::ReadLogin(f.body, &login, &pos)) return false;
  r->client_id = std::move(login.client_id);
  r->correlation_id = std::move(login.correlation_id);
  r->user = std::move(login.user);
  r->password = std::move(login.password);
  r->program = std::move(login.program);
  r->mac = std::move(login.mac);
  r->proxy_kind = login.proxy_kind;
  r->proxy_host = std::move(login.proxy_host);
  r->proxy_port = login.proxy_port;  // the client's (little-endian) order
  if (f.code == kLoginRequest) {
    BodyReader rest(f.body.data() + pos, f.body.size() - pos);
    r->has_serial = rest.BE64(&r->serial);
  } else {
    r->request.assign(f.body, pos, std::string::npos);
  }
  return true;
}

// Ids are separated by NUL, and empty pieces are skipped: "A\0\0B" gives A and B. A final piece
// without a NUL is still taken.
std::vector<std::string> SplitIds(const std::string& body) {
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\0', pos);
    if (end == std::string::npos) end = body.size();
    if (end > pos) ids.push_back(body.substr(pos, end - pos));
    pos = end + 1;
  }
  return ids;
}

// ---------------------------------------------------------------------------------------------
// Quote items

void AppendItem(std::string* b, const Quote& q, uint8_t m1, uint8_t m2) {
  // An item is mask1, mask2, a depth byte, market, then id and NUL, then the mask1 fields,
  // millisec and time, the mask2 fields and the book. Note that bit 0x40 is written before 0x20.
  // The depth byte holds bids in its high nibble and asks in its low one, so 10 and 10 give 0xAA.
  b->push_back(char(m1));
  b->push_back(char(m2));
  b->push_back(char((q.bids & 0x0f) << 4 | (q.asks & 0x0f)));
  b->push_back(q.market);
  b->append(q.id);
  b->push_back('\0');
  if (m1 & 0x01) {
    b->append(q.extra_text);
    b->push_back('\0');
    b->push_back(q.extra1);
  }
  if (m1 & 0x02) PutBE32(b, uint32_t(q.trading_day));
  if (m1 & 0x04) {
    PutBE32(b, uint32_t(q.pre_open_interest));
    PutDouble(b, q.pre_settlement);
    PutDouble(b, q.pre_extra);
  }
  if (m1 & 0x08) PutDouble(b, q.open);
  if (m1 & 0x10) {
    PutDouble(b, q.upper);
    PutDouble(b, q.lower);
  }
  if (m1 & 0x40) PutDouble(b, q.extra_a);
  if (m1 & 0x20) PutDouble(b, q.extra_b);
  // Millisec and time are written whatever the masks say.
  PutBE16(b, uint16_t(q.millisec));
  PutBE32(b, uint32_t(q.time));
  if (m2 & 0x01) b->push_back(q.extra2);
  if (m2 & 0x02) PutBE32(b, uint32_t(q.open_interest));
  if (m2 & 0x04) {
    PutDouble(b, q.volume);
    PutDouble(b, q.turnover);
  }
  if (m2 & 0x08) PutDouble(b, q.last);
  if (m2 & 0x10) PutDouble(b, q.average);
  if (m2 & 0x20) PutDouble(b, q.high);
  if (m2 & 0x40) PutDouble(b, q.low);
  for (int i = 0; i < (q.asks & 0x0f); ++i) {
    PutDouble(b, q.ask_price[i]);
    PutBE32(b, uint32_t(q.ask_volume[i]));
  }
  for (int i = 0; i < (q.bids & 0x0f); ++i) {
    PutDouble(b, q.bid_price[i]);
    PutBE32(b, uint32_t(q.bid_volume[i]));
  }
}

// The 0 byte is a mask1 of zero, which ends the item list. The serial and a zero word follow, and
// ParsePush requires all 8 of those bytes.
void EndPush(std::string* b, uint32_t serial) {
  b->push_back('\0');
  PutBE32(b, serial);
  PutBE32(b, 0);
}

namespace {

// The fields of one item after its header, in wire order; false when the body ends inside.
bool ReadItemFields(BodyReader& r, uint8_t m1, uint8_t m2, Quote* q) {
  // Reads in the same order AppendItem writes, so the two have to change together.
  if ((m1 & 0x01) && !(r.String(&q->extra_text) && r.Char(&q->extra1))) return false;
  if ((m1 & 0x02) && !r.BE32(&q->trading_day)) return false;
  if ((m1 & 0x04) && !(r.BE32(&q->pre_open_interest) && r.Double(&q->pre_settlement) && r.Double(&q->pre_extra)))
    return false;
  if ((m1 & 0x08) && !r.Double(&q->open)) return false;
  if ((m1 & 0x10) && !(r.Double(&q->upper) && r.Double(&q->lower))) return false;
  if ((m1 & 0x40) && !r.Double(&q->extra_a)) return false;
  if ((m1 & 0x20) && !r.Double(&q->extra_b)) return false;
  if (!r.BE16(&q->millisec) || !r.BE32(&q->time)) return false;
  if ((m2 & 0x01) && !r.Char(&q->extra2)) return false;
  if ((m2 & 0x02) && !r.BE32(&q->open_interest)) return false;
  if ((m2 & 0x04) && !(r.Double(&q->volume) && r.Double(&q->turnover))) return false;
  if ((m2 & 0x08) && !r.Double(&q->last)) return false;
  if ((m2 & 0x10) && !r.Double(&q->average)) return false;
  if ((m2 & 0x20) && !r.Double(&q->high)) return false;
  if ((m2 & 0x40) && !r.Double(&q->low)) return false;
  for (int i = 0; i < q->asks; ++i)
    if (!r.Double(&q->ask_price[i]) || !r.BE32(&q->ask_volume[i])) return false;
  for (int i = 0; i < q->bids; ++i)
    if (!r.Double(&q->bid_price[i]) || !r.BE32(&q->bid_volume[i])) return false;
  return true;
}
}  // namespace

std::string PoolKeyOf(const Quote& q) { return std::string(1, q.market) + q.id; }

// Parsing stops at the first problem and keeps the items read so far; an item cut short is kept
// with complete set to false. With trailer set, at least 8 bytes must follow the terminator, and
// only the first 4 are read, as the serial.
PushBody ParsePush(const std::string& body, bool trailer) {
  PushBody out;
  BodyReader r(body);
  for (;;) {
    PushItem it;
    if (!r.Byte(&it.mask1)) {
      out.problem = "the body ends before the terminator";
      return out;
    }
    if (it.mask1 == 0) break;
    if (!r.Byte(&it.mask2) || !r.Byte(&it.depth) || !r.Char(&it.quote.market)) {
      out.problem = "the body ends inside an item header";
      return out;
    }
    if (it.quote.market < '0' || it.quote.market > 'z') {
      out.problem = "market code " + std::to_string(uint8_t(it.quote.market)) + " outside '0'..'z' ends the list";
      return out;
    }
    // The depth byte is split into asks from the low nibble and bids from the high one, and each
    // must be at most 10.
    it.quote.asks = it.depth & 0x0f;
    it.quote.bids = it.depth >> 4;
    if (it.quote.asks > 10 || it.quote.bids > 10) {
      out.problem = "a depth above 10 levels ends the list";
      return out;
    }
    if (!r.String(&it.quote.id)) {
      out.problem = "the body ends inside an instrument id";
      return out;
    }
    it.complete = ReadItemFields(r, it.mask1, it.mask2, &it.quote);
    out.items.push_back(std::move(it));
    if (!out.items.back().complete) {
      out.problem = "the body ends inside the fields of " + PoolKeyOf(out.items.back().quote);
      return out;
    }
  }
  out.terminated = true;
  if (trailer && r.Left() >= 8) {
    out.has_serial = r.BE32(&out.serial);
  } else if (trailer) {
    out.problem = "no serial number after the items";
  }
  return out;
}

// Each bar is 66 bytes: 2 for millisec, 4 for time, 4 for open interest and 7 doubles of 8.
void AppendBar(std::string* b, int16_t ms, int32_t time, int32_t oi, const double v[7]) {
  PutBE16(b, uint16_t(ms));
  PutBE32(b, uint32_t(time));
  PutBE32(b, uint32_t(oi));
  for (int i = 0; i < 7; ++i) PutDouble(b, v[i]);
}

}  // namespace quotesim
