// Recordings for the quote traffic tests: made-up sessions written with the recording writer,
// what a fresh quote client delivers for a recording (computed with the client's own pool),
// and a summary of a recording's records.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZipData.h"
#include "ZqQuotCliPool.h"
#include "luvocli.h"
#include "quotesim/QuoteSim.h"
#include "quotesim/Recording.h"

namespace quotetest {

// One instrument of the made-up market, its fields derived from `seed`.
inline quotesim::Quote MadeUpQuote(int instrument, uint32_t seed) {
  quotesim::Quote q;
  q.market = "SDZ"[instrument % 3];
  q.id = "cu24" + std::to_string(10 + instrument);
  q.extra_text = "x" + std::to_string(seed % 7);
  q.extra1 = char(seed % 3);
  q.extra2 = char(seed % 5);
  q.trading_day = 20260105 + int32_t(seed / 1000);
  q.pre_open_interest = int32_t(1000 + instrument);
  q.open_interest = int32_t(2000 + seed);
  q.time = 93000 + int32_t(seed % 60);
  q.millisec = int16_t(seed % 1000);
  q.pre_settlement = 4500.5 + instrument;
  q.pre_extra = 1.25;
  q.open = 4501 + instrument;
  q.upper = 4800;
  q.lower = 4200;
  q.extra_a = 0.5;
  q.extra_b = 0.75;
  q.volume = 10.0 * seed;
  q.turnover = 45000.0 * seed;
  q.last = 4500 + double(seed % 17) + instrument;
  q.average = 4501.5;
  q.high = 4600;
  q.low = 4400;
  q.asks = int(seed % 11);
  q.bids = int((seed + 3) % 11);
  for (int i = 0; i < 10; ++i) {
    q.ask_price[i] = q.last + 1 + i;
    q.bid_price[i] = q.last - 1 - i;
    q.ask_volume[i] = int32_t(5 + i + seed % 9);
    q.bid_volume[i] = int32_t(7 + i + seed % 13);
  }
  return q;
}

// A push body of `items` instruments with serial `serial`: every field the first time, then
// the moving ones.
inline std::string MadeUpPush(uint32_t serial, int items) {
  std::string body;
  for (int i = 0; i < items; ++i)
    quotesim::AppendItem(&body, MadeUpQuote(i, serial), serial == 1 ? 0x7f : 0x80, serial == 1 ? 0x7f : 0x7e);
  quotesim::EndPush(&body, serial);
  return body;
}

// Twenty instruments of the simulator's market: its pushes for them pass 5119 bytes and go
// zlib, every fourth of those LZMA.
inline constexpr char kTwentyInstruments[] =
    "Scu2409,Sal2409,Szn2409,Dm2409,Dy2409,Zrb2410,Zag2412,FIF2409,Sni2409,Spb2409,"
    "Ssn2409,Sau2412,Dc2409,Dp2409,Zsr2409,Zcf2409,Zma2409,Zta2409,Iss2409,Irr2409";

// A made-up recording, as if recorded from 127.0.0.1:7000, written record by record.
class MadeUpWriter {
 public:
  MadeUpWriter(const std::string& path, const std::string& subscriptions, int64_t start_us = 1767600000000000) {
    header_.start_us = start_us;
    header_.server = "127.0.0.1:7000";
    header_.subscriptions = subscriptions;
    std::string error;
    EXPECT_TRUE(w_.Open(path, header_, &error)) << error;
  }
  void Put(quotesim::RecordKind kind, uint64_t at, const std::string& data) {
    EXPECT_TRUE(w_.Append(kind, at, data.data(), data.size())) << w_.error();
  }
  void Frame(uint64_t at, const std::string& frame) { Put(quotesim::RecordKind::kFrame, at, frame); }
  void Close() { EXPECT_TRUE(w_.Close()) << w_.error(); }
  const quotesim::RecordingHeader& header() const { return header_; }

 private:
  quotesim::RecordingHeader header_;
  quotesim::RecordingWriter w_;
};

// Writes a session of `frames` quote pushes (serials 1..frames, `interval_us` apart, packed in
// turn plain, zlib and LZMA) after a login, as the recorder would.
inline void WriteMadeUpRecording(const std::string& path, int frames, int items, uint64_t interval_us) {
  MadeUpWriter w(path, "Scu2410,Dcu2411");
  w.Put(quotesim::RecordKind::kConnected, 100, w.header().server);
  w.Frame(100, quotesim::EncodeFrame(quotesim::kLoginAccepted, std::string("ok", 3), quotesim::Packing::kPlain));
  const quotesim::Packing packings[] = {quotesim::Packing::kPlain, quotesim::Packing::kZlib, quotesim::Packing::kLzma};
  for (int i = 1; i <= frames; ++i)
    w.Frame(1000 + uint64_t(i) * interval_us,
            quotesim::EncodeFrame(quotesim::kQuotePush, MadeUpPush(uint32_t(i), items), packings[i % 3]));
  w.Put(quotesim::RecordKind::kEnd, 2000 + uint64_t(frames) * interval_us, "time limit");
  w.Close();
}

// The records a fresh quote client hands its receive callback for the recording's frames, in
// order: each push frame applied to the client's own quote pool, as its callback thread does
// (`rounds` times over for a looped replay).
inline std::vector<tagInfoQuot> ExpectedRecords(const std::string& path, int rounds = 1) {
  std::vector<tagInfoQuot> out;
  luvo::CZqQuotCliPool pool;
  for (int round = 0; round < rounds; ++round) {
    quotesim::RecordingReader reader;
    EXPECT_TRUE(reader.Open(path)) << reader.error();
    quotesim::Record r;
    while (reader.Read(&r) == quotesim::RecordingReader::Next::kRecord) {
      if (r.kind != quotesim::RecordKind::kFrame || r.data.size() <= size_t(luvo::kFrameHeadSize)) continue;
      luvo::CZipData f;
      f.push_back(r.data.data() + luvo::kFrameHeadSize, int(r.data.size()) - luvo::kFrameHeadSize);
      std::memcpy(f.m_pBuffer, r.data.data(), luvo::kFrameHeadSize);
      // Login replies are taken by the login itself and never reach the callbacks.
      if (f.UnZip() != 0 || f.FuncCode() != luvo::kQuotePushCode) continue;
      int n = pool.GetRecvbuf(f);
      for (int i = 0; i < n; ++i) {
        tagInfoQuot q;
        std::memcpy(&q, f.Body() + size_t(i) * sizeof q, sizeof q);
        out.push_back(q);
      }
    }
  }
  return out;
}

// What a recording holds, record by record.
struct Scan {
  bool opened = false;
  quotesim::RecordingReader::Next ending = quotesim::RecordingReader::Next::kError;
  std::string error, end;  // the reader's error; the end record's reason
  size_t frames = 0, connects = 0, losts = 0;
  size_t packed[3] = {};          // frames plain, zlib, LZMA
  std::vector<uint32_t> serials;  // of the quote pushes, in order
  std::string bytes;              // every payload, for searching
};

inline Scan ScanRecording(const std::string& path) {
  Scan s;
  quotesim::RecordingReader reader;
  s.opened = reader.Open(path);
  if (!s.opened) {
    s.error = reader.error();
    return s;
  }
  quotesim::Record r;
  while ((s.ending = reader.Read(&r)) == quotesim::RecordingReader::Next::kRecord) {
    s.bytes += r.data;
    switch (r.kind) {
      case quotesim::RecordKind::kConnected: ++s.connects; break;
      case quotesim::RecordKind::kLost: ++s.losts; break;
      case quotesim::RecordKind::kEnd: s.end = r.data; break;
      case quotesim::RecordKind::kFrame: {
        ++s.frames;
        uint8_t c = uint8_t(r.data[0]);
        s.packed[c == 0 ? 0 : c == 2 ? 2 : 1]++;
        quotesim::Frame f;
        size_t used = 0;
        if (quotesim::DecodeFrame(r.data.data(), r.data.size(), &f, &used) == quotesim::Decode::kOk &&
            f.code == quotesim::kQuotePush) {
          quotesim::PushBody push = quotesim::ParsePush(f.body);
          if (push.has_serial) s.serials.push_back(push.serial);
        }
        break;
      }
    }
  }
  s.error = reader.error();
  return s;
}

}  // namespace quotetest
