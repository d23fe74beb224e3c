// Every proxy kind end to end with the real proxy programs: connect through the proxy to the
// simulator, log in, exchange frames both ways; each proxy's refusals mapped to their codes; and
// proxies and servers that trickle their answers, bounded by the client's time-outs.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ZqCliSession.h"
#include "client_fixture.h"
#include "quotesim/QuoteSim.h"
#include "test_util.h"

using luvo::CZipData;
using luvo::CZqCliSession;
using luvotest::ClientTest;
using luvotest::ProxyProcess;

namespace {

struct Route {
  const char* name;
  ProxyProcess::Kind program;
  uint8_t kind;  // 1 SOCKS4, 2 SOCKS5, 3 HTTP
  const char* user;
  const char* password;
};

const Route kRoutes[] = {
    {"dante_socks4", ProxyProcess::kDante, 1, "", ""},
    {"dante_socks5_noauth", ProxyProcess::kDante, 2, "", ""},
    {"microsocks_socks5_userpass", ProxyProcess::kMicrosocks, 2, "quoteuser", "quote pass"},
    {"tinyproxy_http", ProxyProcess::kTinyproxy, 3, "", ""},
    {"tinyproxy_http_basic", ProxyProcess::kTinyproxy, 3, "quoteuser", "qpass_9"},
};

int CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (luvo::CWLSocketException* e) {
    luvo::OwnedSocketException owned(e);
    int code = e->m_nCode;
    return code;
  }
  return 0;
}

void Configure(CZqCliSession& s, const Route& r, uint16_t proxyPort, uint16_t serverPort) {
  s.m_strClientId = "ZQQuot(CLIENT)L2";
  s.m_strServerHost = "127.0.0.1";
  s.m_nServerPort = serverPort;
  s.m_cProxyKind = r.kind;
  s.m_strProxyHost = "127.0.0.1";
  s.m_nProxyPort = proxyPort;
  s.m_strProxyUser = r.user;
  s.m_strProxyPassword = r.password;
  s.m_strLogin[3] = "trader";
  s.m_strPassword = "pw";
}

class ThroughProxy : public ::testing::TestWithParam<Route> {};

}  // namespace

TEST_P(ThroughProxy, ConnectLoginAndFramesBothWays) {
  const Route& r = GetParam();
  ProxyProcess proxy(r.program, r.user, r.password);
  ASSERT_TRUE(proxy.Start()) << r.name;
  quotesim::Options echo;
  echo.echo_requests = true;
  quotesim::Server sim(echo);
  ASSERT_TRUE(sim.Start());

  CZqCliSession s;
  Configure(s, r, proxy.Port(), sim.Port());
  s.m_nLastSNo = 99;
  ASSERT_EQ(CodeOf([&] { ASSERT_TRUE(s.Connect(5000)); }), 0);
  ASSERT_TRUE(s.Login(5000));
  auto login = sim.Logins().at(0);
  EXPECT_EQ(login.proxy_kind, r.kind);
  EXPECT_EQ(login.proxy_host, "127.0.0.1");
  EXPECT_EQ(login.proxy_port, proxy.Port());
  EXPECT_EQ(login.serial, 99u);

  for (size_t size : {size_t(300), size_t(200000)}) {
    std::string body(size, 'q');
    for (size_t i = 0; i < size; ++i) body[i] = char('a' + (i * 7 + i / 13) % 26);
    CZipData f;
    f.push_back(body.data(), int(body.size()));
    f.SetFuncCode(0x54321);
    f.PrepareForSend();
    ASSERT_TRUE(s.SendData(f));
    CZipData in;
    ASSERT_TRUE(s.WaitReadable(5000));
    ASSERT_TRUE(s.RecvData(in));
    ASSERT_EQ(in.UnZip(), 0);
    EXPECT_EQ(std::string(in.Body(), size_t(in.BodyLength())), body);
  }

  // A second session through the same proxy: a login that carries a request.
  CZqCliSession q;
  s.CopyPara(q);
  q.m_strClientId = "ZQQuot(CLIENT)L2";
  ASSERT_EQ(CodeOf([&] { ASSERT_TRUE(q.Connect(5000)); }), 0);
  CZipData req;
  req.push_back("cu2409", 7);
  req.SetFuncCode(203);
  ASSERT_TRUE(q.Login(req, 5000));
  ASSERT_EQ(req.UnZip(), 0);
  EXPECT_EQ(std::string(req.Body(), 7), std::string("cu2409", 7));
}

INSTANTIATE_TEST_SUITE_P(RealProxies, ThroughProxy, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyRefusals, MapToTheirCodes) {
  quotesim::Options echo;
  echo.echo_requests = true;
  quotesim::Server sim(echo);
  ASSERT_TRUE(sim.Start());
  uint16_t closed = luvotest::FreePort();
  struct Case {
    const char* name;
    Route route;
    const char* proxy_password;  // what the proxy expects
    bool to_closed_port;
    int code;
  };
  const Case cases[] = {
      {"socks4 target refused (0x5B)", {"", ProxyProcess::kDante, 1, "", ""}, "", true, 58},
      {"socks5 target refused", {"", ProxyProcess::kDante, 2, "", ""}, "", true, 58},
      {"socks5 wrong password", {"", ProxyProcess::kMicrosocks, 2, "quoteuser", "wrong"}, "right", false, 5},
      {"http 407 wrong password", {"", ProxyProcess::kTinyproxy, 3, "quoteuser", "wrong"}, "right", false, 1225},
      {"http 407 no credentials", {"", ProxyProcess::kTinyproxy, 3, "", ""}, "right", false, 1225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = c.proxy_password[0] ? "quoteuser" : "";
    ProxyProcess proxy(c.route.program, user, c.proxy_password);
    ASSERT_TRUE(proxy.Start());
    CZqCliSession s;
    Configure(s, c.route, proxy.Port(), c.to_closed_port ? closed : sim.Port());
    EXPECT_EQ(CodeOf([&] { s.Connect(5000); }), c.code);
  }
  EXPECT_EQ(sim.Logins().size(), 0u);
}

TEST(ProxyRefusals, ProxyNotRunningIsTheSystemError) {
  CZqCliSession s;
  Route r{"", ProxyProcess::kDante, 2, "", ""};
  Configure(s, r, luvotest::FreePort(), 1);
  EXPECT_EQ(CodeOf([&] { s.Connect(5000); }), ECONNREFUSED);
}

namespace {

// A peer on 127.0.0.1 that answers one byte at a time: each reply of its script starts once the
// client has sent `after` bytes in all, and its bytes go out kGapMs apart (within the 0.6 s a
// frame may pause between pieces, so only an overall deadline ends the exchange).
class Trickler {
 public:
  static constexpr int kGapMs = 450;
  struct Reply {
    size_t after;
    std::string bytes;
  };

  explicit Trickler(std::vector<Reply> script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = luvotest::Loopback(0);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;
  uint16_t Port() const { return port_; }

 private:
  void Run() {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(60);
    int fd = -1;
    while (!stop_ && fd < 0 && Clock::now() < end) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    size_t got = 0, step = 0, pos = 0;
    auto next = Clock::now();
    char buf[4096];
    while (!stop_ && fd >= 0 && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;  // the client is gone
        if (n > 0) got += size_t(n);
      }
      if (step < script_.size() && got >= script_[step].after && Clock::now() >= next) {
        if (::send(fd, &script_[step].bytes[pos], 1, MSG_NOSIGNAL) != 1) break;
        next = Clock::now() + std::chrono::milliseconds(kGapMs);
        if (++pos == script_[step].bytes.size()) {
          ++step;
          pos = 0;
        }
      }
    }
    if (fd >= 0) ::close(fd);
  }

  std::vector<Reply> script_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// A login reply header (accepted, 100 body bytes) and its body.
std::string TrickledLoginReply() {
  std::string r = Bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 170, 0, 0, 0, 119, 0, 0, 0, 119});
  return r + std::string(100, 'x');
}

}  // namespace

// Each peer gives every answer it owes, only a byte at a time. With a connect and login time-out
// of one second the first login gives up within about that second instead of for as long as
// the peer cares to trickle (a reply header of 8 KiB from an HTTP proxy, or a long login reply).
TEST_F(ClientTest, TricklingPeersAreBoundedByTheTimeOuts) {
  struct Case {
    const char* name;
    uint8_t proxyKind;  // 0: the trickler is the quote server
    std::vector<Trickler::Reply> script;
  };
  const Case cases[] = {
      {"socks4 proxy", LUVO_PROXY_SOCKS4, {{9, Bytes({0, 0x5A, 0, 0, 0, 0, 0, 0})}}},
      {"socks5 proxy", LUVO_PROXY_SOCKS5, {{4, Bytes({5, 0})}, {14, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}},
      {"http connect proxy",
       LUVO_PROXY_HTTP,
       {{1, "HTTP/1.1 200 Connection established\r\nX-Pad: " + std::string(300, 'a')}}},
      {"quote server login reply", 0, {{1, TrickledLoginReply()}}},
  };
  ASSERT_EQ(api_.SetLogTimeOut(1), 0);
  api_.SetFailTryCount(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trickler peer(c.script);
    std::string host = "127.0.0.1";
    if (c.proxyKind) {
      // The target is never reached: the proxy's handshake is what takes the time.
      ASSERT_EQ(api_.SetProxyParam(char(c.proxyKind), "127.0.0.1", peer.Port(), "", ""), 0);
      ASSERT_EQ(api_.SetLinkParam(0, host.data(), luvotest::FreePort()), 0);
    } else {
      ASSERT_EQ(api_.SetProxyParam(0, "", 0, "", ""), 0);
      ASSERT_EQ(api_.SetLinkParam(0, host.data(), peer.Port()), 0);
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api_.InitComm(), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1000 + 2500) << "the first login took " << ms << " ms";
    EXPECT_TRUE(rec_.WaitMessage(-238, "StartWork::启动前失败"));
    EXPECT_EQ(api_.IsConneced(), -1);
  }
}
