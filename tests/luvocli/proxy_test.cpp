// Every proxy kind end to end with the real proxy programs: connect through the proxy to the
// simulator, log in, exchange frames both ways; and each proxy's refusals mapped to their codes.
#include <gtest/gtest.h>

#include <functional>

#include "ZqCliSession.h"
#include "quotesim/QuoteSim.h"
#include "test_util.h"

using luvo::CZipData;
using luvo::CZqCliSession;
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
