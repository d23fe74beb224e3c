/*
 * Decodes quote-push frames into per-instrument records kept in a pool keyed by market code plus
 * instrument id, and answers lookups from that pool. CFrameReader walks a frame body field by
 * field, keeping its position in the frame's own m_nReadPos, so every reader made on one frame
 * continues where the last one stopped. GetRecvFivQuotbuf reads item after item, finds or adds
 * each record under the writer flag, decodes its fields and collects a copy. It then rebuilds the
 * frame as a plain host-order body of those copies. Other threads read through ReadGuard, which
 * holds the writer off.
 */
#include "ZqQuotCliPool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace luvo {
namespace {

// Accepts the ASCII range '0' to 'z' inclusive: '1' and 'A' pass, a space or NUL fails.
bool ValidMarket(char c) { return c >= '0' && c <= 'z'; }

// Zeroes a record from the previous-day extra price to its end: a new trading day.
void ResetDay(tagInfoQuot* r) {
  // Only the bytes laid out before dPreExtraPrice survive; GetBufQuot10 writes the new trading day
  // right after this reset.
  constexpr size_t from = offsetof(tagInfoQuot, dPreExtraPrice);
  std::memset(reinterpret_cast<char*>(r) + from, 0, sizeof(tagInfoQuot) - from);
}

}  // namespace

// At most 32 characters: ('1', "IF2406") gives "1IF2406". Unlike the key built in
// GetRecvFivQuotbuf, this one does not stop at a NUL inside id.
std::string PoolKey(char market, std::string_view id) {
  std::string key(1, market);
  key.append(id.substr(0, std::min<size_t>(id.size(), 31)));
  return key;
}

// A frame without a header, or one whose expansion fails, gives an empty body, so every read
// fails. A position outside the body is moved to its end.
CFrameReader::CFrameReader(CZipData& frame) : m_frame(frame), m_pBody(nullptr), m_nLen(0) {
  if (frame.m_pHead && frame.UnZip() == 0) {
    m_pBody = frame.Body();
    m_nLen = frame.BodyLength();
  }
  if (m_frame.m_nReadPos < 0 || m_frame.m_nReadPos > m_nLen) m_frame.m_nReadPos = m_nLen;
}

bool CFrameReader::Byte(void* out) {
  if (Left() < 1) return false;
  std::memcpy(out, m_pBody + m_frame.m_nReadPos++, 1);
  return true;
}

// Converted from big-endian and stored through memcpy, so `out` may be an unaligned field of a
// packed record; with fewer than 4 bytes left nothing moves.
bool CFrameReader::Int32(void* out) {
  if (Left() < 4) return false;
  uint32_t v = wire::LoadBE32(m_pBody + m_frame.m_nReadPos);
  std::memcpy(out, &v, 4);
  m_frame.m_nReadPos += 4;
  return true;
}

bool CFrameReader::Int16(void* out) {
  if (Left() < 2) return false;
  uint16_t v = wire::LoadBE16(m_pBody + m_frame.m_nReadPos);
  std::memcpy(out, &v, 2);
  m_frame.m_nReadPos += 2;
  return true;
}

// Copied with no byte reordering, unlike the integer fields.
bool CFrameReader::Double(void* out) {
  if (Left() < 8) return false;
  std::memcpy(out, m_pBody + m_frame.m_nReadPos, 8);
  m_frame.m_nReadPos += 8;
  return true;
}

// The view points into the frame's buffer and lasts only while the frame is neither cleared nor
// grown. With no NUL in the rest of the body, the position jumps to the end so later reads fail
// too.
bool CFrameReader::View(std::string_view* out) {
  int left = Left();
  if (left < 1) return false;
  const char* p = m_pBody + m_frame.m_nReadPos;
  const void* nul = std::memchr(p, 0, size_t(left));
  if (!nul) {
    m_frame.m_nReadPos = m_nLen;
    return false;
  }
  size_t n = size_t(static_cast<const char*>(nul) - p);
  *out = std::string_view(p, n);
  m_frame.m_nReadPos += int(n) + 1;
  return true;
}

// With `zero`, keep + 1 bytes are cleared, so `out` must hold that many and the text ends
// NUL-terminated. Without it, no terminator is written; text longer than `keep` is cut.
bool CFrameReader::String(char* out, int keep, bool zero) {
  std::string_view s;
  if (!View(&s)) return false;
  if (zero) std::memset(out, 0, size_t(keep) + 1);
  size_t n = std::min(s.size(), size_t(keep));
  std::memcpy(out, s.data(), n);
  return true;
}

bool CFrameReader::Skip(int n) {
  if (Left() < n) return false;
  m_frame.m_nReadPos += n;
  return true;
}

CZqQuotCliPool::~CZqQuotCliPool() { FreeAll(); }

void CZqQuotCliPool::FreeAll() {
  m_maps.AssertOwner();
  // m_index holds raw pointers into the records that m_records owns.
  m_index.clear();  // first: it points into the records
  m_records.clear();
}

CZqQuotCliPool::ReadGuard::ReadGuard(CZqQuotCliPool& pool) : m_pool(pool) {
  // Registering under the writer's spin flag means a writer that holds the flag sees every reader
  // counted before it, and no new reader starts until it lets go.
  vexa::SpinGuard lock(m_pool.m_nWriteFlag);
  m_pool.m_nReaders.fetch_add(1, std::memory_order_acq_rel);
  m_pool.m_maps.AcquireShared();
}

CZqQuotCliPool::ReadGuard::~ReadGuard() {
  m_pool.m_maps.ReleaseShared();
  m_pool.m_nReaders.fetch_sub(1, std::memory_order_acq_rel);
}

size_t CZqQuotCliPool::Size() {
  ReadGuard reading(*this);
  return m_records.size();
}

tagInfoQuot* CZqQuotCliPool::FindOrAdd(std::string_view key) {
  m_maps.AssertOwner();
  auto it = m_index.find(key);
  if (it != m_index.end()) return it->second;
  // The key's bytes go to the start of the record; the record is owned by m_records, while m_index
  // keeps only the raw pointer.
  auto rec = std::make_unique<tagInfoQuot>();
  std::memcpy(rec.get(), key.data(), key.size());  // market code, then the NUL-terminated id
  tagInfoQuot* raw = rec.get();
  auto placed = m_records.emplace(std::string(key), std::move(rec)).first;
  try {
    m_index.emplace(std::string(key), raw);
  } catch (...) {
    m_records.erase(placed);  // both maps hold a key or neither does
    throw;
  }
  return raw;
}

int CZqQuotCliPool::GetRecvbuf(CZipData& frame) {
  if (!frame.m_pHead) return 0;
  // Quote pushes are decoded into pool records and return their count; data pushes are only
  // expanded and return the body length.
  switch (frame.FuncCode()) {
    case kQuotePushCode: return GetRecvFivQuotbuf(frame);
    case kDataPushCode: return frame.UnZip() == 0 ? frame.BodyLength() : 0;
    default: return 0;
  }
}

void CZqQuotCliPool::GetRecvbuf(const void* data, int length) {
  if (!data || length < kFrameHeadSize) return;
  CZipData frame;
  // The bytes after the caller's 19-byte header become the body: 119 bytes in gives a 100-byte
  // body and a total of 119. The caller's compression flag and expanded length are kept, so
  // GetRecvbuf can still expand the body.
  frame.push_back(static_cast<const char*>(data) + kFrameHeadSize, length - kFrameHeadSize);
  // The caller's header, with the total length of what was actually wrapped.
  wire::FrameHead head = wire::ReadHead(static_cast<const char*>(data));
  head.total = length;
  wire::WriteHead(head, frame.m_pBuffer);
  (void)GetRecvbuf(frame);
}

// Fields both record layouts share, in wire order: first-mask groups 0x04, 0x08, 0x10, 0x40.
template <class R>
void ReadDayFields(CFrameReader& in, uint8_t m1, R* r) {
  // A read that fails leaves its field unchanged and the next read tries the same position.
  if (m1 & 0x04) {
    in.Int32(&r->nPreOpenInterest);
    in.Double(&r->dPreSettlementPrice);
    in.Double(&r->dPreExtraPrice);
  }
  if (m1 & 0x08) in.Double(&r->dOpenPrice);
  if (m1 & 0x10) {
    in.Double(&r->dUpperLimitPrice);
    in.Double(&r->dLowerLimitPrice);
  }
  if (m1 & 0x40) in.Double(&r->dExtraPriceA);
}

// The update time and the second-mask groups, in wire order.
template <class R>
void ReadTradeFields(CFrameReader& in, uint8_t m2, R* r) {
  // The update time is present whatever the second mask holds.
  in.Int16(&r->nUpdateMillisec);
  in.Int32(&r->nUpdateTime);
  if (m2 & 0x01) in.Byte(&r->cExtraByte2);
  if (m2 & 0x02) in.Int32(&r->nOpenInterest);
  if (m2 & 0x04) {
    in.Double(&r->dVolume);
    in.Double(&r->dTurnover);
  }
  if (m2 & 0x08) in.Double(&r->dLastPrice);
  if (m2 & 0x10) in.Double(&r->dAveragePrice);
  if (m2 & 0x20) in.Double(&r->dHighPrice);
  if (m2 & 0x40) in.Double(&r->dLowPrice);
}

void CZqQuotCliPool::GetBufQuot10(CZipData& frame, char mask1, char mask2, char depth, tagInfoQuot* r) {
  CFrameReader in(frame);
  const uint8_t m1 = uint8_t(mask1), m2 = uint8_t(mask2);
  if (m1 & 0x01) {
    in.String(r->szExtraText, 32, true);
    in.Byte(&r->cExtraByte1);
  }
  if (m1 & 0x02) {
    int32_t day;
    if (in.Int32(&day)) {
      if (day != r->nTradingDay) ResetDay(r);
      std::memcpy(&r->nTradingDay, &day, 4);
    }
  }
  ReadDayFields(in, m1, r);
  if (m1 & 0x20) in.Double(&r->dExtraPriceB);
  ReadTradeFields(in, m2, r);
  // Both sides are cleared on every update, so levels the item omits read as zero.
  std::memset(r->Bid, 0, sizeof r->Bid);
  std::memset(r->Ask, 0, sizeof r->Ask);
  // Levels beyond the ten slots of a side are never stored (callers end the list there).
  int asks = std::min(depth & 0x0f, kMaxDepth);
  int bids = std::min(uint8_t(depth) >> 4, kMaxDepth);
  for (int i = 0; i < asks; ++i) {
    in.Double(&r->Ask[i].dPrice);
    in.Int32(&r->Ask[i].nVolume);
  }
  for (int i = 0; i < bids; ++i) {
    in.Double(&r->Bid[i].dPrice);
    in.Int32(&r->Bid[i].nVolume);
  }
}

void CZqQuotCliPool::GetBufOldQuot5(CZipData& frame, char mask1, char mask2, char depth, tagQuotInfo5* r) {
  CFrameReader in(frame);
  const uint8_t m1 = uint8_t(mask1), m2 = uint8_t(mask2);
  if (m1 & 0x01) {
    in.String(r->szExtraText, 8, true);
    in.Byte(&r->cExtraByte1);
  }
  if (m1 & 0x02) {
    int32_t day;
    if (in.Int32(&day)) {
      if (day != r->nTradingDay) {
        // A new trading day clears everything from cExtraByte1 to the record's end.
        constexpr size_t from = offsetof(tagQuotInfo5, cExtraByte1);
        std::memset(reinterpret_cast<char*>(r) + from, 0, sizeof(tagQuotInfo5) - from);
      }
      std::memcpy(&r->nTradingDay, &day, 4);
    }
  }
  ReadDayFields(in, m1, r);
  // In this layout bit 0x20 carries dPreExtraPrice, not dExtraPriceB.
  if (m1 & 0x20) in.Double(&r->dPreExtraPrice);
  ReadTradeFields(in, m2, r);
  std::memset(r->Levels, 0, sizeof r->Levels);
  // Slots hold five levels; each further level is skipped as 12 bytes (an 8-byte price and a
  // 4-byte volume), keeping the reader aligned. Depth 0x27 stores 5 of 7 lows and skips 2.
  int lows = depth & 0x0f, highs = uint8_t(depth) >> 4;
  for (int i = 0; i < lows; ++i) {
    if (i < 5) {
      in.Double(&r->Levels[i].dPriceLow);
      in.Int32(&r->Levels[i].nVolumeLow);
    } else {
      in.Skip(12);
    }
  }
  for (int i = 0; i < highs; ++i) {
    if (i < 5) {
      in.Double(&r->Levels[i].dPriceHigh);
      in.Int32(&r->Levels[i].nVolumeHigh);
    } else {
      in.Skip(12);
    }
  }
}

int CZqQuotCliPool::GetRecvFivQuotbuf(CZipData& frame) {
  // A missing buffer or a failed expansion turns the frame into the data-error text with code
  // -238.
  if (!frame.m_pBuffer || frame.UnZip() != 0) {
    frame.clear();
    frame.push_back(kTextDataError, int(sizeof kTextDataError));
    frame.SetFuncCode(-238);
    return 0;
  }
  frame.m_nReadPos = 0;
  m_out.clear();
  int count = 0;
  CFrameReader in(frame);
  for (;;) {
    char m1, m2, depth, market;
    std::string_view id;
    // Items end at a zero first mask, the end of the body, a market outside '0'..'z', an id
    // without NUL, or a depth DepthValid rejects.
    if (!in.Byte(&m1) || m1 == 0 || !in.Byte(&m2) || !in.Byte(&depth) || !in.Byte(&market) || !ValidMarket(market) ||
        !in.View(&id) || !DepthValid(depth))
      break;
    // The pool key: market code, then at most 31 characters of the id (up to its first NUL).
    char key[33];
    const size_t idLen = std::min<size_t>(::strnlen(id.data(), id.size()), 31);
    key[0] = market;
    std::memcpy(key + 1, id.data(), idLen);
    key[1 + idLen] = '\0';
    std::string_view keyView(key, 1 + idLen);
    {
      vexa::SpinGuard writing(m_nWriteFlag);
      while (m_nReaders.load(std::memory_order_acquire) != 0) ::usleep(1);
      tagInfoQuot* rec = FindOrAdd(keyView);
      // This decoder makes its own reader on the same frame, so it continues from the frame's
      // position, just past the id, and the loop's reader carries on after the item.
      GetBufQuot10(frame, m1, m2, depth, rec);
      const char* bytes = reinterpret_cast<const char*>(rec);
      m_out.insert(m_out.end(), bytes, bytes + kRecordSize);
      ++count;
      // The clear-all item is still copied out and counted before the whole pool is freed; the
      // rest of the body is not decoded.
      if (keyView == kClearAllKey) {
        FreeAll();
        break;
      }
    }
  }
  if (count > 0) {
    char trailer[8];
    // Only the trailer's first four bytes are used, read big-endian.
    if (in.Left() >= 8) {
      std::memcpy(trailer, frame.Body() + frame.m_nReadPos, 8);
      m_nLastSNo.store(wire::LoadBE32(trailer), std::memory_order_release);
    }
    frame.clear();
    frame.push_back(m_out.data(), int(m_out.size()));
    // Marked plain and host order so later UnZip calls and readers take the copied records as they
    // are.
    frame.m_pHead->cCompress = kCompressNone;
    frame.m_pHead->cByteOrder = kOrderHost;
    frame.SetFuncCode(kQuotePushCode);
    frame.m_nReadPos = 0;
    frame.m_nItemCount = count;
    return count;
  }
  frame.clear();
  frame.push_back(kTextNoQuote, int(sizeof kTextNoQuote));
  frame.m_nReadPos = 0;
  frame.SetFuncCode(0);
  return 0;
}

int CZqQuotCliPool::SearchLocaQuot(CZipData& frame) {
  std::string text;
  if (frame.m_pBuffer && frame.UnZip() == 0) {
    const char* b = frame.Body();
    int n = frame.BodyLength();
    const void* nul = std::memchr(b, 0, size_t(n));
    text.assign(b, nul ? size_t(static_cast<const char*>(nul) - b) : size_t(n));
  }
  frame.clear();
  m_maps.AssertOwner();  // lookups run on the writer thread, in order with the pushes
  int count = 0;
  size_t pos = 0;
  // `<=` lets the piece after the last comma be read as well; an empty text gives one empty piece
  // that sscanf rejects.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    // The first whitespace-delimited word of the piece, at most 31 characters.
    std::string piece = text.substr(pos, comma - pos);
    char key[32] = {};
    if (std::sscanf(piece.c_str(), "%31s", key) == 1) {
      auto it = m_records.find(std::string_view(key));
      if (it != m_records.end()) {
        frame.push_back(it->second.get(), kRecordSize);
        ++count;
      }
    }
    pos = comma + 1;
  }
  return count;
}

void CZqQuotCliPool::GetAllLocaQuot(CZipData& frame) {
  ReadGuard reading(*this);
  // Appends to whatever the frame already holds, in the map's key order.
  for (auto& kv : m_records) frame.push_back(kv.second.get(), kRecordSize);
}

tagInfoQuot* CZqQuotCliPool::GetQuot(const char* key) {
  if (!key) return nullptr;
  // The returned pointer leads into the pool, with no guard held once this returns.
  m_maps.AssertOwner();
  auto it = m_records.find(std::string_view(key));
  return it == m_records.end() ? nullptr : it->second.get();
}

bool CZqQuotCliPool::GetQuotCopy(const char* key, tagInfoQuot* out) {
  if (!key) return false;
  ReadGuard reading(*this);
  auto it = m_records.find(std::string_view(key));
  if (it == m_records.end()) return false;
  // The whole record is copied while the guard holds the writer off, so the copy is never
  // half-updated.
  std::memcpy(out, it->second.get(), sizeof *out);
  return true;
}

}  // namespace luvo
