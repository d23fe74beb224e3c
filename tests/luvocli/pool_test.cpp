// The quote pool's decoders on hand-built bodies, and the thread base and frame queue.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ZqQuotCliPool.h"
#include "ZqThread.h"
#include "quotesim/QuoteSim.h"

using luvo::CZipData;
using luvo::CZqQuotCliPool;

namespace {

// Clearing first matters because the frame is reused across steps; the quote push code is what
// makes the pool decode the body as a quote list.
void PushFrame(CZipData& f, const std::string& body) {
  f.clear();
  f.push_back(body.data(), int(body.size()));
  f.SetFuncCode(luvo::kQuotePushCode);
}

// Only market, id and a fixed update time are set; every other field keeps the defaults of
// quotesim::Quote.
quotesim::Quote Q(char market, const std::string& id) {
  quotesim::Quote q;
  q.market = market;
  q.id = id;
  q.time = 101500;
  return q;
}

// Takes exactly BodyLength bytes, so embedded and trailing NULs count when comparing with the
// expected message.
std::string Text(const CZipData& f) { return std::string(f.Body(), size_t(f.BodyLength())); }

}  // namespace

// The first id has 40 characters; the test expects it stored and keyed as its first 31, with the
// second item and the push's serial 9 still decoded after it.
TEST(QuotePool, LongIdsAreCutTo31AndTheNextItemStillDecodes) {
  CZqQuotCliPool pool;
  std::string body, longId(40, 'a');
  quotesim::AppendItem(&body, Q('S', longId), 0x80, 0);
  quotesim::Quote next = Q('S', "cu2409");
  next.last = 5.5;
  quotesim::AppendItem(&body, next, 0x80, 0x08);
  quotesim::EndPush(&body, 9);
  CZipData f;
  PushFrame(f, body);
  ASSERT_EQ(pool.GetRecvFivQuotbuf(f), 2);
  // The decoded body is consecutive records; copying them out avoids casting the body pointer to
  // the record type.
  tagInfoQuot r[2];
  std::memcpy(r, f.Body(), sizeof r);
  EXPECT_EQ(std::string(r[0].szInstrumentId), std::string(31, 'a'));
  // The unary plus passes a copy of the field instead of binding gtest's reference parameter to
  // it.
  EXPECT_EQ(+r[1].dLastPrice, 5.5);
  EXPECT_EQ(pool.LastSNo(), 9u);
  EXPECT_NE(pool.GetQuot(("S" + std::string(31, 'a')).c_str()), nullptr);
}

// Each body is one good item followed by a bad one; one record means decoding stopped at the bad
// item but kept what came before.
TEST(QuotePool, BadItemsEndTheList) {
  struct Case {
    const char* name;
    std::string body;
    int records;
  };
  std::string good;
  quotesim::AppendItem(&good, Q('S', "cu2409"), 0x80, 0);
  quotesim::Quote deep = Q('S', "al2409");
  deep.asks = 11;  // beyond the ten slots of a side
  std::string tooDeep = good;
  quotesim::AppendItem(&tooDeep, deep, 0x80, 0);
  std::string badMarket = good;
  quotesim::AppendItem(&badMarket, Q('~', "x"), 0x80, 0);
  // The explicit length of 7 keeps the embedded NUL bytes that a plain literal would end at.
  std::string noNul = good + std::string("\x80\x00\x00Sabc", 7);
  std::string cut = good;
  // Here the good item itself is truncated, and it is still expected as one record.
  cut.resize(good.size() - 3);  // the update time cut short
  const Case cases[] = {
      {"depth nibble above 10", tooDeep, 1},
      {"market code outside 0..z", badMarket, 1},
      {"instrument id without NUL", noNul, 1},
      {"item cut short is still delivered", cut, 1},
      {"empty list", std::string(1, '\0') + std::string(8, '\1'), 0},
  };
  // A fresh pool per case keeps one case's serial number from showing up in the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZqQuotCliPool pool;
    CZipData f;
    PushFrame(f, c.body);
    EXPECT_EQ(pool.GetRecvFivQuotbuf(f), c.records);
    if (c.records == 0) {
      // sizeof counts the terminating NUL, so the reply must carry it.
      EXPECT_EQ(Text(f), std::string("没收到行情！", sizeof "没收到行情！"));
      EXPECT_EQ(pool.LastSNo(), 0u);
    }
  }
}

// Setting the compress flag and an expand length makes the pool try to expand the body; the
// expected failure is function code -238 with the message and its NUL.
TEST(QuotePool, UnexpandableBodyReportsDataError) {
  CZqQuotCliPool pool;
  CZipData f;
  PushFrame(f, "garbage that is not zlib");
  f.m_pHead->cCompress = 1;
  f.m_pHead->nExpandLen = 1000;
  EXPECT_EQ(pool.GetRecvFivQuotbuf(f), 0);
  EXPECT_EQ(f.FuncCode(), -238);
  EXPECT_EQ(Text(f), std::string("数据错误！", sizeof "数据错误！"));
}

// The lookup request holds two comma-separated entries while the pool holds one quote, so exactly
// one record comes back.
TEST(QuotePool, LocalLookupAndDataPush) {
  CZqQuotCliPool pool;
  std::string body;
  quotesim::AppendItem(&body, Q('S', "cu2409"), 0x80, 0);
  quotesim::EndPush(&body, 1);
  CZipData f;
  PushFrame(f, body);
  ASSERT_EQ(pool.GetRecvFivQuotbuf(f), 1);
  f.clear();
  f.push_back("Scu2409 extra,Sal2409", 22);
  EXPECT_EQ(pool.SearchLocaQuot(f), 1);
  EXPECT_EQ(f.BodyLength(), luvo::kRecordSize);
  EXPECT_EQ(f.FuncCode(), 0);
  f.clear();
  f.push_back("raw", 4);
  f.SetFuncCode(luvo::kDataPushCode);
  EXPECT_EQ(pool.GetRecvbuf(f), 4);
  CZipData all;
  pool.GetAllLocaQuot(all);
  EXPECT_EQ(all.BodyLength(), luvo::kRecordSize);
}

// The decoder is called directly at a set read position; with six ask levels, the fifth ask price
// is 100 + 4 = 104, and the trailing 'Z' shows the sixth level was consumed.
TEST(QuotePool, OlderFiveLevelLayout) {
  quotesim::Quote q = Q('S', "cu2409");
  q.trading_day = 20260105;
  q.last = 7;
  q.asks = 6;  // the sixth level is read past
  q.bids = 1;
  for (int i = 0; i < 6; ++i) q.ask_price[i] = 100 + i;
  q.bid_price[0] = 99;
  std::string body;
  quotesim::AppendItem(&body, q, 0x82, 0x08);
  body += "Z";  // a byte after the item, to see where the decoder stopped
  CZipData f;
  f.push_back(body.data(), int(body.size()));
  f.m_nReadPos = 4 + 7;  // past masks, depth, market code and "cu2409\0"
  luvo::tagQuotInfo5 r;
  std::memset(&r, 0, sizeof r);
  CZqQuotCliPool::GetBufOldQuot5(f, char(0x82), 0x08, char(0x16), &r);
  EXPECT_EQ(+r.nTradingDay, 20260105);
  EXPECT_EQ(+r.dLastPrice, 7);
  EXPECT_EQ(+r.Levels[4].dPriceLow, 104);
  EXPECT_EQ(+r.Levels[0].dPriceHigh, 99);
  EXPECT_EQ(f.Body()[f.m_nReadPos], 'Z');
}

namespace {
class Throwing : public luvo::IZqThread {
 public:
  // Joining in the destructor keeps the thread from running past the object it calls into.
  ~Throwing() override { StopAndJoin(); }
  int TreadFunc() override {
    if (throws) throw 1;
    return 0;
  }
  bool throws = true;
};
}  // namespace

TEST(ZqThread, StartRulesAfterThrowingAndReturningBodies) {
  Throwing t;
  ASSERT_TRUE(t.StartWork());
  ASSERT_TRUE(t.WaitFinish(10000));
  EXPECT_TRUE(t.Failed());
  // Waits up to about a second for the flag to drop after the body threw.
  for (int i = 0; i < 1000 && t.Started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(t.Started());
  t.throws = false;
  ASSERT_TRUE(t.StartWork());  // a body that threw may be started again
  ASSERT_TRUE(t.WaitFinish(10000));
  EXPECT_TRUE(t.Started());  // a body that returned keeps the flag...
  try {
    t.StartWork();
    FAIL() << "started twice";
  } catch (luvo::CZQException& e) {
    EXPECT_STREQ(e.m_szMessage, "已运行");  // ...so the object refuses a second start
  }
}

// The queue takes ownership of each new frame from the producer; the consumer deletes what it
// takes.
TEST(ListenQue, EveryFrameArrivesInOrderAcrossThreads) {
  luvo::CListenQue q;
  CZipData* out = nullptr;
  EXPECT_FALSE(q.GetData(out, 20));  // empty: times out
  const int n = 20000;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) {
      auto* f = new CZipData();
      f->SetFuncCode(i);
      q.Put(f);
    }
  });
  int expected = 0;
  // The try bound ends the loop even if frames go missing, so the count check reports the loss
  // instead of the test hanging.
  for (int tries = 0; expected < n && tries < 10 * n; ++tries) {
    if (!q.GetData(out, 100)) continue;
    EXPECT_EQ(out->FuncCode(), expected);
    ++expected;
    delete out;
  }
  producer.join();
  EXPECT_EQ(expected, n);
}
