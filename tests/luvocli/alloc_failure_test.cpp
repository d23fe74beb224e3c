// The quote client with each allocation failing in turn: the pool's decoding of a push, the frame
// queue, and the exported setters and subscription calls (no server). A decode that meets a
// failed allocation throws std::bad_alloc (the callback thread drops that frame) and leaves the
// pool consistent; a queue that cannot take a frame frees it and stays usable; an export returns
// its failure code. Nothing stays allocated and no lock stays taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ZqQuotCliPool.h"
#include "ZqThread.h"
#include "failing_alloc.h"
#include "luvocli.h"
#include "quotesim/QuoteSim.h"

namespace {

// A push body with two quotes, built before any allocation is made to fail.
std::string PushBody(double lastPrice) {
  std::string body;
  quotesim::Quote a;
  a.market = 'S';
  a.id = "cu2409-with-a-long-instrument-id";  // past the short-string buffer: the keys allocate
  a.last = lastPrice;
  quotesim::Quote b = a;
  b.id = "ag2412-another-long-instrument-id";
  b.last = lastPrice + 1;
  quotesim::AppendItem(&body, a, 0x80, 0x08);
  quotesim::AppendItem(&body, b, 0x80, 0x08);
  quotesim::EndPush(&body, 7);
  return body;
}

// Decodes `body` into `pool`: the record count, or -2 when an allocation failed.
int Decode(luvo::CZqQuotCliPool& pool, const std::string& body) {
  luvo::CZipData f;
  f.push_back(body.data(), int(body.size()));
  f.SetFuncCode(luvo::kQuotePushCode);
  if (f.BodyLength() != int(body.size())) return -2;  // the frame itself could not be built
  try {
    return pool.GetRecvbuf(f);
  } catch (const std::bad_alloc&) {
    return -2;
  }
}

double LastPrice(luvo::CZqQuotCliPool& pool, const char* key) {
  tagInfoQuot q;
  return pool.GetQuotCopy(key, &q) ? q.dLastPrice : -1;
}

TEST(AllocationFailure, PoolDecodeFailsWholeOrLeavesConsistentRecords) {
  const std::string first = PushBody(10), second = PushBody(20);
  char keyA[40], keyB[40];
  std::snprintf(keyA, sizeof keyA, "S%.31s", "cu2409-with-a-long-instrument-id");
  std::snprintf(keyB, sizeof keyB, "S%.31s", "ag2412-another-long-instrument-id");
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(
      [&] {
        luvo::CZqQuotCliPool pool;
        int n = Decode(pool, first);
        EXPECT_TRUE(n == 2 || n == -2) << n;
        // The second push updates the records the first one made: a key that reached the ordered
        // map without the hash index would leave its record stale here.
        n = Decode(pool, second);
        EXPECT_TRUE(n == 2 || n == -2) << n;
        if (n == 2) {
          EXPECT_EQ(LastPrice(pool, keyA), 20);
          EXPECT_EQ(LastPrice(pool, keyB), 21);
        }
      },
      &leakAt);
  EXPECT_GT(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
}

TEST(AllocationFailure, FrameQueueFreesWhatItCannotTakeAndStaysUsable) {
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(
      [&] {
        std::unique_ptr<luvo::CListenQue> queue;
        try {
          queue = std::make_unique<luvo::CListenQue>();
        } catch (const std::bad_alloc&) {
          return;
        }
        for (int i = 0; i < 40; ++i) {
          try {
            queue->Put(new luvo::CZipData());  // owns the frame from here, even when it throws
          } catch (const std::bad_alloc&) {
          }
        }
        // The list's lock is free again: taking everything back neither hangs nor loses a frame.
        while (luvo::CZipData* f = queue->TryGet()) delete f;
        EXPECT_EQ(queue->Count(), 0u);
      },
      &leakAt);
  EXPECT_GT(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
}

TEST(AllocationFailure, ExportsReturnTheirFailureCode) {
  int round = 0;
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(
      [&] {
        // Texts longer each round, so every setter allocates afresh (no test-side allocation).
        char host[96], user[96], password[96];
        ++round;
        std::snprintf(host, sizeof host, "quote-%0*d.example.invalid", 20 + round % 40, round);
        std::snprintf(user, sizeof user, "user-%0*d", 20 + round % 40, round);
        std::snprintf(password, sizeof password, "password-%0*d", 20 + round % 40, round);
        for (int rc : {SetProxyParam(2, host, 1080, user, password), SetLogInfo(user, password),
                       SetLinkParam('S', host, 9000), AddLinkParam('S', user, 9001)})
          EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        // Back to a one-entry list (a refused reset kept the old list whole: the next one works,
        // as only one allocation fails).
        char shortHost[] = "q";
        if (SetLinkParam('S', shortHost, 1) != 0) {
          EXPECT_EQ(SetLinkParam('S', shortHost, 1), 0);
        }
        EXPECT_EQ(IsConneced(), -1);
        EXPECT_NE(GetConnAddr(), nullptr);
      },
      &leakAt);
  EXPECT_GT(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
}

// Without a running client each subscription call fails with -1 and queues a status message for
// the callback thread (which is not started here, so those messages stay: no leak check).
TEST(AllocationFailure, SubscriptionCallsWithoutAClientReturnTheirFailureCode) {
  char ids[] = "cu2409-with-a-long-instrument-id,ag2412-another-long-instrument-id";
  bool reachedEnd = false;
  for (long n = 1; n < 1000 && !reachedEnd; ++n) {
    failalloc::FailNth(n);
    EXPECT_EQ(AddSubScribe(ids), -1);
    EXPECT_EQ(DelSubScribe(ids), -1);
    EXPECT_EQ(ReSubScribe(ids), -1);
    EXPECT_EQ(SubScribeAll(), -1);
    failalloc::Off();
    reachedEnd = !failalloc::Fired();
  }
  EXPECT_TRUE(reachedEnd);
}

}  // namespace
