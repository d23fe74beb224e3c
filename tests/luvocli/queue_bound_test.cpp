// The frame queue between the receive thread and the callback thread, against the real simulator
// pushing as fast as it can to a host whose callback is slow: the receive thread stops reading
// the socket while the queue holds its bound, so memory stays bounded, nothing is lost or
// reordered, and the session is not taken for broken.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LuvoCliQuotRecv.h"
#include "ZqThread.h"
#include "quotesim/QuoteSim.h"

namespace {

constexpr int kFrames = 400;
constexpr size_t kLimit = 64 * 1024;
// Beyond the bound: the frame read when the bound was not yet reached, and status messages.
constexpr size_t kSlack = 64 * 1024;

// "回调处理跟不上接收…" / "回调处理已跟上接收…" (code 32)
const std::string kBehind = "回调处理跟不上接收";
const std::string kCaughtUp = "回调处理已跟上接收";

// The host: a callback that takes its time, and every status message.
struct SlowHost {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;  // update time of the first record of each delivery
  std::vector<std::pair<int, std::string>> messages;

  static int OnRecv(const char* data, int count, void* user) {
    auto* h = static_cast<SlowHost*>(user);
    tagInfoQuot first;
    std::memcpy(&first, data, sizeof first);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard<std::mutex> lock(h->mu);
    int time = first.nUpdateTime;  // a copy: the packed field may be misaligned
    if (count > 0) h->order.push_back(time);
    h->cv.notify_all();
    return 0;
  }
  static int OnErr(int code, const char* text, void* user) {
    auto* h = static_cast<SlowHost*>(user);
    std::lock_guard<std::mutex> lock(h->mu);
    h->messages.emplace_back(code, text ? text : "");
    h->cv.notify_all();
    return 0;
  }
  size_t Count(int code, const std::string& prefix) {
    size_t n = 0;
    for (auto& m : messages) n += m.first == code && m.second.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

// One push: the sequence item (its update time is the frame's number) and enough full items
// beside it to make a frame of a few KiB, which the simulator sends plain.
std::string PushBody(int n) {
  std::string body;
  quotesim::Quote seq;
  seq.market = 'S';
  seq.id = "seq";
  seq.time = n;
  quotesim::AppendItem(&body, seq, 0x80, 0x00);
  for (int i = 0; i < 12; ++i) {
    quotesim::Quote q;
    q.market = 'S';
    q.id = "fill" + std::to_string(i);
    q.last = 1000 + n;
    q.asks = q.bids = 10;
    for (int l = 0; l < 10; ++l) {
      q.ask_price[l] = q.last + l + 1;
      q.bid_price[l] = q.last - l - 1;
      q.ask_volume[l] = q.bid_volume[l] = 5 + l;
    }
    quotesim::AppendItem(&body, q, 0x7f, 0x7f);
  }
  quotesim::EndPush(&body, uint32_t(n));
  return body;
}

}  // namespace

TEST(FrameQueueBound, SlowCallbackHoldsBackReadingWithoutLossOrDrop) {
  ASSERT_GT(PushBody(1).size(), size_t(2000));
  ASSERT_LT(PushBody(1).size() + 19, size_t(5120));  // plain on the wire

  quotesim::Options o;
  o.packing = quotesim::Packing::kPlain;
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  SlowHost host;
  luvo::CLuvoCliQuotTreadApi api;
  luvo::CLuvoCliQuotRecv recv(&api);
  api.SetQueueLimit(kLimit);
  api.SetOnRecv(&SlowHost::OnRecv, &host);
  api.SetOnErr(&SlowHost::OnErr, &host);
  ASSERT_NO_THROW(api.StartWork());
  recv.SetAddress(0, "127.0.0.1", sim.Port());
  ASSERT_NO_THROW(recv.StartWork());  // the first login
  ASSERT_EQ(recv.State(), 0);

  // The simulator pushes back to back; its sends block once the line is full.
  std::thread pusher([&sim] {
    for (int n = 1; n <= kFrames; ++n)
      if (sim.PushRaw(PushBody(n)) != 1) return;
  });
  {
    std::unique_lock<std::mutex> lock(host.mu);
    EXPECT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(120), [&] { return host.order.size() >= kFrames; }));
  }
  pusher.join();
  // Caught up once the backlog is worked off (the receive thread looks at least once a second).
  {
    std::unique_lock<std::mutex> lock(host.mu);
    EXPECT_TRUE(host.cv.wait_for(lock, std::chrono::seconds(15), [&] {
      return host.Count(32, kCaughtUp) > 0 && host.Count(32, kCaughtUp) == host.Count(32, kBehind);
    }));
  }

  std::lock_guard<std::mutex> lock(host.mu);
  // Every frame, in order, once.
  ASSERT_EQ(host.order.size(), size_t(kFrames));
  for (int n = 1; n <= kFrames; ++n) ASSERT_EQ(host.order[size_t(n - 1)], n) << "delivery " << n;
  // The queue stayed within its bound, where it would otherwise have held most of the stream.
  EXPECT_LE(api.QueuedHighWater(), kLimit + kSlack);
  EXPECT_GE(api.QueuedHighWater(), kLimit);
  // Falling behind is reported, and catching up once for each time.
  EXPECT_GE(host.Count(32, kBehind), 1u);
  EXPECT_EQ(host.Count(32, kBehind), host.Count(32, kCaughtUp));
  // The session was never given up: no loss, no reconnect, one login on one connection.
  EXPECT_EQ(host.Count(-205, ""), 0u);
  EXPECT_EQ(host.Count(-222, ""), 0u);
  EXPECT_EQ(sim.Logins().size(), 1u);
  EXPECT_EQ(sim.Connections(), 1u);
  EXPECT_EQ(recv.State(), 0);
}

TEST(FrameQueueBound, EnvironmentSettingIsCheckedAndBounded) {
  struct Case {
    const char* text;
    bool ok;
    size_t bytes;
  };
  const Case cases[] = {
      {"4194304", true, 4194304},
      {"8M", true, size_t(8) << 20},
      {"512k", true, 512 * 1024},
      {"65536", true, 65536},
      {"1024", false, 0},
      {"2048M", false, 0},
      {"-5M", false, 0},
      {" 8M", false, 0},
      {"8MB", false, 0},
      {"", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    size_t bytes = 0;
    EXPECT_EQ(luvo::ParseQueueLimit(c.text, &bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
  EXPECT_FALSE(luvo::ParseQueueLimit(nullptr, nullptr));
}
