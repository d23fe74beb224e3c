// End-to-end tests through the exports of libluvocli.so against the quote server simulator:
// lifecycle, login, pushes into records, subscriptions, reconnects, heartbeat, queries, commands
// and K-lines, and status texts byte for byte.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client_fixture.h"
#include "test_util.h"

using luvotest::ClientTest;
using quotesim::Quote;

namespace {

// Status texts in GBK, as the host receives them.
// "接口已经启动不可以在设置参数了"
const std::string kRefused =
    "\xbd\xd3\xbf\xda\xd2\xd1\xbe\xad\xc6\xf4\xb6\xaf\xb2\xbb\xbf\xc9\xd2\xd4\xd4\xda\xc9\xe8\xd6\xc3\xb2\xce\xca\xfd"
    "\xc1\xcb";
// "连接失败，接收线程退出"
const std::string kGiveUp = "\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc\xa3\xac\xbd\xd3\xca\xd5\xcf\xdf\xb3\xcc\xcd\xcb\xb3\xf6";
// "[回调线程" (start of the callback thread's greeting)
const std::string kCallbackStarted = "[\xbb\xd8\xb5\xf7\xcf\xdf\xb3\xcc*";
// "地址[127.0.0.1:%d]连接断开,正重连中。。。。。。"
std::string LostText(int port) {
  return "\xb5\xd8\xd6\xb7[127.0.0.1:" + std::to_string(port) +
         "]\xc1\xac\xbd\xd3\xb6\xcf\xbf\xaa,"
         "\xd5\xfd\xd6\xd8\xc1\xac\xd6\xd0\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3\xa1\xa3";
}
// "重连地址[127.0.0.1:%d]成功"
std::string ReconnectedText(int port) {
  return "\xd6\xd8\xc1\xac\xb5\xd8\xd6\xb7[127.0.0.1:" + std::to_string(port) + "]\xb3\xc9\xb9\xa6";
}

Quote MakeQuote(char market, const std::string& id) {
  Quote q;
  q.market = market;
  q.id = id;
  q.time = 93000;
  q.millisec = 500;
  return q;
}

double DoubleAt(const tagInfoQuot& r, size_t off) {
  double d;
  std::memcpy(&d, reinterpret_cast<const char*>(&r) + off, 8);
  return d;
}

std::string Ids(const quotesim::Frame& f) { return f.body; }

}  // namespace

TEST_F(ClientTest, BeforeStartAndWithoutAddresses) {
  EXPECT_EQ(api_.IsConneced(), -1);
  EXPECT_STREQ(api_.GetConnAddr(), "");
  EXPECT_EQ(api_.InitComm(), -1);  // empty address list: no connect attempt
  EXPECT_TRUE(rec_.WaitMessage(-238, "StartWork::启动前失败"));
  EXPECT_TRUE(rec_.WaitMessage(0, kCallbackStarted));
  std::string ids = "Scu2409";
  EXPECT_EQ(api_.AddSubScribe(ids.data()), -1);
  EXPECT_TRUE(rec_.WaitMessage(32, "订阅/删除行情[Scu2409 连接已断开]失败"));
  EXPECT_EQ(api_.SubScribeAll(), -1);
  EXPECT_TRUE(rec_.WaitMessage(32, "SubScrAllInstrId::连接未开启"));
}

TEST_F(ClientTest, LoginCarriesTheSettingsAndSettersAreRefusedWhileRunning) {
  StartSim();
  api_.OpenDebug(1);
  api_.OpenDebug(1);
  Connect();
  auto logins = sim_->Logins();
  ASSERT_EQ(logins.size(), 1u);
  const auto& l = logins[0];
  EXPECT_EQ(l.code, 221);
  EXPECT_EQ(l.client_id, "ZQQuot(CLIENT)L2");
  EXPECT_EQ(l.user, "trader");
  EXPECT_EQ(l.password, "secret");
  EXPECT_EQ(l.mac.size(), 12u);
  EXPECT_STREQ(api_.GetLocAddrInf(), l.mac.c_str());
  EXPECT_TRUE(l.has_serial);
  EXPECT_EQ(l.serial, 0u);
  EXPECT_EQ(api_.GetConnAddr(), "127.0.0.1:" + std::to_string(sim_->Port()));

  std::string host = "127.0.0.1";
  EXPECT_EQ(api_.SetProxyParam(2, "127.0.0.1", 1080, "u", "p"), -1);
  EXPECT_EQ(api_.SetLinkParam(0, host.data(), 1), -1);
  EXPECT_EQ(api_.AddLinkParam(0, host.data(), 2), -1);
  EXPECT_EQ(api_.SetLogInfo("x", "y"), -1);
  EXPECT_TRUE(rec_.WaitCount(-238, 4));
  EXPECT_TRUE(rec_.HasMessage(-238, kRefused));
  api_.OpenDebug(0);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind("LuvoCliQuot_", 0) == 0) {
      EXPECT_EQ(std::filesystem::file_size(e.path()), 0u);  // opened, never written
      std::filesystem::remove(e.path());
      ++files;
    }
  EXPECT_GE(files, 1);
}

TEST_F(ClientTest, PushesBecomeRecordsAtTheirOffsets) {
  StartSim();
  Connect();
  std::string body;
  Quote q = MakeQuote('S', "cu2409");
  quotesim::AppendItem(&body, q, 0x80, 0x00);  // new key: only id, time and millisecond
  q.last = 70010.5;
  q.asks = 2;
  q.bids = 3;
  for (int i = 0; i < 3; ++i) {
    q.ask_price[i] = 70011 + i;
    q.ask_volume[i] = 10 + i;
    q.bid_price[i] = 70009 - i;
    q.bid_volume[i] = 20 + i;
  }
  quotesim::AppendItem(&body, q, 0x80, 0x08);  // only the last price, and a 0x32 depth
  quotesim::EndPush(&body, 41);
  ASSERT_EQ(sim_->PushRaw(body), 1);
  ASSERT_TRUE(rec_.WaitRecords(2));
  auto r = rec_.Records();
  EXPECT_EQ(+(r[0].cMarket), 'S');
  EXPECT_STREQ(r[0].szInstrumentId, "cu2409");
  EXPECT_EQ(+(r[0].nUpdateTime), 93000);
  EXPECT_EQ(+(r[0].nUpdateMillisec), 500);
  EXPECT_EQ(+(r[0].dLastPrice), 0.0);
  EXPECT_EQ(DoubleAt(r[1], 83), 70010.5);
  EXPECT_EQ(+(r[1].Ask[1].dPrice), 70012);
  EXPECT_EQ(+(r[1].Ask[1].nVolume), 11);
  EXPECT_EQ(+(r[1].Ask[2].dPrice), 0);
  EXPECT_EQ(+(r[1].Bid[2].dPrice), 70007);
  EXPECT_EQ(+(r[1].Bid[3].nVolume), 0);

  // A new trading day zeroes everything from offset 67 before the item's own fields apply.
  body.clear();
  q.trading_day = 20260106;
  q.open = 69000;
  q.asks = q.bids = 0;
  quotesim::AppendItem(&body, q, 0x82 | 0x08, 0x00);
  quotesim::EndPush(&body, 42);
  rec_.ClearRecords();
  ASSERT_EQ(sim_->PushRaw(body), 1);
  ASSERT_TRUE(rec_.WaitRecords(1));
  r = rec_.Records();
  EXPECT_EQ(+(r[0].nTradingDay), 20260106);
  EXPECT_EQ(+(r[0].dOpenPrice), 69000);
  EXPECT_EQ(+(r[0].dLastPrice), 0.0);  // reset by the day change
  EXPECT_STREQ(r[0].szInstrumentId, "cu2409");

  // The clear-all item is delivered as a record and empties the pool; the serial survives.
  body.clear();
  quotesim::AppendItem(&body, MakeQuote('@', "DELALL"), 0x80, 0);
  quotesim::EndPush(&body, 43);
  rec_.ClearRecords();
  ASSERT_EQ(sim_->PushRaw(body), 1);
  ASSERT_TRUE(rec_.WaitRecords(1));
  EXPECT_EQ(rec_.Records()[0].cMarket, '@');
  EXPECT_STREQ(rec_.Records()[0].szInstrumentId, "DELALL");
}

TEST_F(ClientTest, SubscriptionFramesFollowTheListSyntax) {
  StartSim();
  Connect();
  EXPECT_EQ(Sub(api_.AddSubScribe, ";;Scu2409,Sal2409;;Szn 2409^Sxx"), 0);
  ASSERT_TRUE(sim_->WaitReceived(1, 10000));
  EXPECT_EQ(Ids(sim_->Received()[0]), std::string("Scu2409\0Sal2409\0Szn 2409\0", 25));
  EXPECT_EQ(sim_->Received()[0].code, 204);
  EXPECT_EQ(Sub(api_.DelSubScribe, "Snotthere"), 0);  // nothing subscribed by that name: no frame
  EXPECT_EQ(Sub(api_.AddSubScribe, "Scu2409"), 0);    // sent again, not duplicated
  EXPECT_EQ(Sub(api_.DelSubScribe, "Sal2409,Snone"), 0);
  ASSERT_TRUE(sim_->WaitReceived(3, 10000));
  auto got = sim_->Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].code, 204);
  EXPECT_EQ(Ids(got[1]), std::string("Scu2409", 8));
  EXPECT_EQ(got[2].code, 206);
  EXPECT_EQ(Ids(got[2]), std::string("Sal2409", 8));
  EXPECT_EQ(Sub(api_.ReSubScribe, ""), 0);  // empties the list, sends nothing

  // After a drop the login carries exactly the current list, in order, with code 222.
  EXPECT_EQ(Sub(api_.AddSubScribe, "Szn2409,Scu2409"), 0);
  ASSERT_TRUE(sim_->WaitReceived(4, 10000));
  sim_->DropAll();
  ASSERT_TRUE(sim_->WaitLogins(2, 15000));
  auto l = sim_->Logins().back();
  EXPECT_EQ(l.code, 222);
  EXPECT_EQ(l.request, std::string("Szn2409\0Scu2409\0", 16));
  EXPECT_TRUE(rec_.WaitMessage(16, ReconnectedText(sim_->Port())));
  EXPECT_TRUE(rec_.HasMessage(-205, LostText(sim_->Port())));
}

TEST_F(ClientTest, AddAnswersFromThePoolAtOnce) {
  StartSim();
  Connect();
  ASSERT_EQ(Sub(api_.AddSubScribe, "Scu2409"), 0);
  ASSERT_TRUE(sim_->WaitReceived(1, 10000));
  ASSERT_EQ(sim_->PushNow(), 1);  // the first push carries every field
  ASSERT_TRUE(rec_.WaitRecords(1));
  rec_.ClearRecords();
  ASSERT_EQ(Sub(api_.AddSubScribe, "Scu2409,Snotpooled"), 0);
  ASSERT_TRUE(rec_.WaitRecords(1));  // no push from the server: the pool answered
  auto r = rec_.Records();
  ASSERT_EQ(r.size(), 1u);
  Quote q;
  ASSERT_TRUE(sim_->GetQuote("Scu2409", &q));
  EXPECT_EQ(+(r[0].dLastPrice), q.last);
  EXPECT_EQ(+(r[0].Bid[9].nVolume), q.bid_volume[9]);
}

TEST_F(ClientTest, LargePushesArriveZlibAndLzmaWithoutLoss) {
  quotesim::Options o;
  o.lzma_every = 2;
  std::string ids;
  for (int i = 0; i < 40; ++i) {
    o.instruments.push_back("Xi" + std::to_string(1000 + i));
    ids += "Xi" + std::to_string(1000 + i) + ",";
  }
  StartSim(o);
  Connect();
  ASSERT_EQ(Sub(api_.AddSubScribe, ids), 0);
  ASSERT_TRUE(sim_->WaitReceived(1, 10000));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(sim_->PushNow(), 1);
  ASSERT_TRUE(rec_.WaitRecords(240));
  auto r = rec_.Records();
  Quote q;
  ASSERT_TRUE(sim_->GetQuote("Xi1039", &q));
  EXPECT_STREQ(r.back().szInstrumentId, "i1039");
  EXPECT_EQ(+(r.back().dLastPrice), q.last);
  EXPECT_EQ(+(r.back().nTradingDay), o.trading_day);
}

TEST_F(ClientTest, ReconnectResumesFromTheLastSerialNumber) {
  StartSim();
  Connect();
  std::string body;
  quotesim::AppendItem(&body, MakeQuote('S', "cu2409"), 0x80, 0);
  quotesim::EndPush(&body, 777);
  ASSERT_EQ(sim_->PushRaw(body), 1);
  ASSERT_TRUE(rec_.WaitRecords(1));
  sim_->DropAll();
  ASSERT_TRUE(sim_->WaitLogins(2, 15000));
  auto l = sim_->Logins().back();
  EXPECT_EQ(l.code, 221);
  EXPECT_EQ(l.serial, 777u);
  EXPECT_TRUE(rec_.WaitMessage(16, ReconnectedText(sim_->Port())));
  EXPECT_EQ(api_.IsConneced(), 0);
}

TEST_F(ClientTest, FirstLoginSkipsDeadAddressesSilently) {
  quotesim::Options o;
  StartSim(o);
  uint16_t dead1 = luvotest::FreePort(), dead2 = luvotest::FreePort();
  std::string host = "127.0.0.1", empty;
  ASSERT_EQ(api_.SetLinkParam(0, host.data(), dead1), 0);
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), dead2), 0);
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), dead2), 0);  // duplicate: ignored
  ASSERT_EQ(api_.AddLinkParam(0, empty.data(), 5), 0);     // empty host: ignored
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), 0), 0);      // port 0: ignored
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), sim_->Port()), 0);
  Connect();
  EXPECT_EQ(api_.GetConnAddr(), "127.0.0.1:" + std::to_string(sim_->Port()));
  EXPECT_EQ(rec_.CountCode(-126), 0u);
}

TEST_F(ClientTest, ReconnectPassStartsAtTheLastWorkingAddressThenAtTheFirst) {
  // Three addresses; only the third answers the first login. The two before it come up later on
  // the same ports, so a reconnect pass that started at the first address would land there.
  StartSim();
  uint16_t port1 = luvotest::FreePort(), port2 = luvotest::FreePort(), port3 = sim_->Port();
  std::string host = "127.0.0.1";
  ASSERT_EQ(api_.SetLinkParam(0, host.data(), port1), 0);
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), port2), 0);
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), port3), 0);
  Connect();
  ASSERT_EQ(api_.GetConnAddr(), "127.0.0.1:" + std::to_string(port3));
  quotesim::Options o1, o2;
  o1.port = port1;
  o2.port = port2;
  quotesim::Server first(o1), second(o2);
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());

  // The line breaks while the third address still answers: the pass starts there.
  sim_->DropAll();
  ASSERT_TRUE(sim_->WaitLogins(2, 15000));
  ASSERT_TRUE(rec_.WaitMessage(16, ReconnectedText(port3)));
  EXPECT_EQ(first.Logins().size(), 0u);
  EXPECT_EQ(second.Logins().size(), 0u);

  // The third address is gone: its pass ends at the end of the list, and the next pass starts at
  // the first address, not the second.
  sim_->Stop();
  ASSERT_TRUE(rec_.WaitMessage(16, ReconnectedText(port1)));
  EXPECT_EQ(api_.GetConnAddr(), "127.0.0.1:" + std::to_string(port1));
  EXPECT_EQ(first.Logins().size(), 1u);
  EXPECT_EQ(second.Logins().size(), 0u);
  EXPECT_EQ(api_.IsConneced(), 0);
  Unload();  // before the local simulators go away
}

TEST_F(ClientTest, GivingUpAfterTheFailTryCount) {
  StartSim();
  api_.SetFailTryCount(1);
  Connect();
  sim_->Stop();
  ASSERT_TRUE(rec_.WaitMessage(-205, kGiveUp));
  ASSERT_TRUE(rec_.WaitMessage(255, "*"));
  EXPECT_EQ(api_.IsConneced(), -1);
}

TEST_F(ClientTest, EndlessReconnectFindsTheServerAgain) {
  StartSim();
  api_.SetFailTryCount(-1);
  api_.SetLogTimeOut(2);
  Connect();
  uint16_t port = sim_->Port();
  sim_->Stop();
  ASSERT_TRUE(rec_.WaitMessage(-205, LostText(port)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(api_.IsConneced(), 1);
  RestartSim(port);
  EXPECT_TRUE(rec_.WaitMessage(16, ReconnectedText(port)));
  EXPECT_FALSE(rec_.HasMessage(-205, kGiveUp));
}

TEST_F(ClientTest, HeartbeatOnAQuietLine) {
  StartSim();
  api_.SetLogTimeOut(1);
  Connect();
  for (int i = 0; i < 400 && sim_->Heartbeats() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(sim_->Heartbeats(), 2u);
  for (auto& f : sim_->Received()) EXPECT_EQ(f.body, std::string("#@FFFFF", 8));
}

TEST_F(ClientTest, QuoteQueryFillsSlotsFromTheReply) {
  StartSim();
  Connect();
  std::vector<tagInfoQuot> out(4);
  std::memset(out.data(), 0, out.size() * sizeof(tagInfoQuot));
  ASSERT_EQ(api_.SearchInstrId(const_cast<char*>("Scu2409,Sal2409,Sunknown"), out.data()), 0);
  Quote cu, al;
  ASSERT_TRUE(sim_->GetQuote("Scu2409", &cu));
  ASSERT_TRUE(sim_->GetQuote("Sal2409", &al));
  EXPECT_STREQ(out[0].szInstrumentId, "cu2409");
  EXPECT_EQ(+(out[0].dLastPrice), cu.last);
  EXPECT_EQ(+(out[0].dUpperLimitPrice), cu.upper);
  EXPECT_EQ(+(out[0].Ask[9].dPrice), cu.ask_price[9]);
  EXPECT_EQ(+(out[0].nPreOpenInterest), cu.pre_open_interest);
  EXPECT_STREQ(out[1].szInstrumentId, "al2409");
  EXPECT_EQ(+(out[1].dPreSettlementPrice), al.pre_settlement);
  EXPECT_EQ(+(out[2].cMarket), 0);  // the third slot keeps the caller's zeroes
  // The session stays open: the second query goes as a plain 203 frame.
  ASSERT_EQ(api_.SearchInstrId(const_cast<char*>("Scu2409"), out.data()), 0);
  EXPECT_EQ(sim_->Received().back().code, 203);
  EXPECT_EQ(api_.SearchInstrId(const_cast<char*>("Snothing"), out.data()), -1);
  EXPECT_TRUE(rec_.WaitMessage(32, "服务端未查询到数据"));
  EXPECT_EQ(api_.SearchInstrId(const_cast<char*>("Scu2409"), nullptr), -1);
}

namespace {
struct Reply {
  int result = 1, code = 0;
  std::string message, data;
  int calls = 0;
};
int OnReply(int result, const char* message, int code, char* data, int length, void* user) {
  auto* r = static_cast<Reply*>(user);
  r->result = result;
  r->message = message ? message : "";
  r->code = code;
  r->data.assign(data ? data : "", data ? size_t(length) : 0);
  r->calls++;
  return 0;
}
}  // namespace

TEST_F(ClientTest, CommandsAndTheirRefusals) {
  Reply early;
  EXPECT_EQ(api_.SendCmd(300, const_cast<char*>("ping"), 5, OnReply, &early), -1);
  EXPECT_EQ(early.result, -238);
  EXPECT_EQ(early.message, "SendQuotCmd::连接未开启");
  StartSim();
  Connect();
  Reply r;
  ASSERT_EQ(api_.SendCmd(300, const_cast<char*>("ping"), 5, OnReply, &r), 0);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.code, 300);
  EXPECT_EQ(r.data, std::string("ping", 5));
  auto logins = sim_->Logins();
  ASSERT_EQ(logins.size(), 2u);  // the query session logged in with an empty command 222
  EXPECT_EQ(logins[1].code, 222);
  EXPECT_EQ(logins[1].request, "");
  // Several host threads at once: every command gets its own reply.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        Reply mine;
        std::string data = "cmd" + std::to_string(t) + "-" + std::to_string(i);
        if (api_.SendCmd(400 + t, data.data(), int(data.size()), OnReply, &mine) == 0 && mine.data == data &&
            mine.code == 400 + t)
          ok++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST_F(ClientTest, KLineQueryDeliversBarRecords) {
  StartSim();
  Connect();
  Reply r;
  ASSERT_EQ(api_.GetKDataQuot('S', const_cast<char*>("cu24"), OnReply, &r, 5, 1, 2), 0);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.code, 207);
  ASSERT_EQ(r.data.size(), 5 * sizeof(tagKLineBar));
  tagKLineBar bars[5];
  std::memcpy(bars, r.data.data(), sizeof bars);
  for (auto& b : bars) {
    EXPECT_EQ(+(b.cMarket), 'S');
    EXPECT_STREQ(b.szInstrumentId, "cu2409");
    EXPECT_EQ(+(b.nTradingDay), 20260105);
    EXPECT_GE(+(b.dHighPrice), +(b.dLowPrice));
  }
  EXPECT_EQ(+(bars[1].nUpdateTime), 90100);
  auto req = sim_->Received().back();
  ASSERT_EQ(req.code, 207);
  ASSERT_EQ(req.body.size(), 44u);
  EXPECT_EQ(req.body[0], 'S');
  EXPECT_EQ(req.body.substr(1, 5), std::string("cu24\0", 5));
  EXPECT_EQ(req.body.substr(34, 4), std::string("\0\0\0\5", 4));
  EXPECT_EQ(req.body[42], 2);
  EXPECT_EQ(req.body[43], 1);
  Reply miss;
  EXPECT_EQ(api_.GetKDataQuot('S', const_cast<char*>("zz99"), OnReply, &miss, 5, 0, 0), -1);
  EXPECT_EQ(miss.result, -238);
  EXPECT_EQ(miss.message, "未查询到K线数据");
}

TEST_F(ClientTest, ExitCommStopsAndUnloadDoesNotHang) {
  StartSim();
  Connect();
  ASSERT_EQ(Sub(api_.AddSubScribe, "Scu2409"), 0);
  EXPECT_EQ(api_.ExitComm(), 0);
  EXPECT_TRUE(rec_.WaitMessage(32, "正在停止行情接收线程....."));
  EXPECT_TRUE(rec_.WaitMessage(255, "*"));
  EXPECT_EQ(api_.IsConneced(), -1);
  EXPECT_EQ(api_.InitComm(), 0);  // the ended receive thread keeps its started flag
  EXPECT_EQ(api_.IsConneced(), -1);
  Unload();
}

// One full run through each kind of real proxy.
struct ProxyRoute {
  const char* name;
  luvotest::ProxyProcess::Kind kind;
  char proxyKind;
  const char* user;
  const char* password;
};
class ThroughProxy : public ClientTest, public ::testing::WithParamInterface<ProxyRoute> {};

TEST_P(ThroughProxy, LoginPushQueryAndCommand) {
  const ProxyRoute& p = GetParam();
  luvotest::ProxyProcess proxy(p.kind, p.user, p.password);
  if (!proxy.Start()) GTEST_SKIP() << "proxy program not available";
  StartSim();
  ASSERT_EQ(api_.SetProxyParam(p.proxyKind, "127.0.0.1", proxy.Port(), p.user, p.password), 0);
  Connect();
  EXPECT_EQ(sim_->Logins().at(0).proxy_kind, uint8_t(p.proxyKind));
  ASSERT_EQ(Sub(api_.AddSubScribe, "Scu2409"), 0);
  ASSERT_TRUE(sim_->WaitReceived(1, 10000));
  ASSERT_EQ(sim_->PushNow(), 1);
  ASSERT_TRUE(rec_.WaitRecords(1));
  std::vector<tagInfoQuot> out(2);
  std::memset(out.data(), 0, out.size() * sizeof(tagInfoQuot));
  ASSERT_EQ(api_.SearchInstrId(const_cast<char*>("Sal2409"), out.data()), 0);
  EXPECT_STREQ(out[0].szInstrumentId, "al2409");
  Reply r;
  ASSERT_EQ(api_.SendCmd(301, const_cast<char*>("via"), 4, OnReply, &r), 0);
  EXPECT_EQ(r.data, std::string("via", 4));
}

INSTANTIATE_TEST_SUITE_P(
    RealProxies, ThroughProxy,
    ::testing::Values(ProxyRoute{"socks4_dante", luvotest::ProxyProcess::kDante, 1, "", ""},
                      ProxyRoute{"socks5_dante", luvotest::ProxyProcess::kDante, 2, "", ""},
                      ProxyRoute{"socks5_auth_microsocks", luvotest::ProxyProcess::kMicrosocks, 2, "quser", "qpass"},
                      ProxyRoute{"http_tinyproxy", luvotest::ProxyProcess::kTinyproxy, 3, "", ""},
                      ProxyRoute{"http_basic_tinyproxy", luvotest::ProxyProcess::kTinyproxy, 3, "quser", "qpass"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ABrokenFrameIsReportedAndTheLineReconnects) {
  StartSim();
  Connect();
  std::string body;
  quotesim::AppendItem(&body, MakeQuote('S', "cu2409"), 0x80, 0);
  quotesim::EndPush(&body, 5);
  sim_->InjectFault(quotesim::Fault::kBadByteOrder);
  ASSERT_EQ(sim_->PushRaw(body), 1);
  // "地址[127.0.0.1:%d]断开数据接收[%s]" (GBK) with the transport's reason (UTF-8).
  std::string broken = "\xb5\xd8\xd6\xb7[127.0.0.1:" + std::to_string(sim_->Port()) +
                       "]\xb6\xcf\xbf\xaa\xca\xfd\xbe\xdd\xbd\xd3\xca\xd5[接收包头数据验证失败]";
  EXPECT_TRUE(rec_.WaitMessage(-222, broken));
  EXPECT_TRUE(rec_.WaitMessage(16, ReconnectedText(sim_->Port())));
  EXPECT_TRUE(rec_.Records().empty());
}

TEST_F(ClientTest, AServerBackWithinTheRetryScheduleIsFoundAgain) {
  // With the default fail-try count the waits between attempts grow by 300 ms, so a server that
  // is away for half a second gets the client back, and the client never gives up.
  StartSim();
  Connect();
  uint16_t port = sim_->Port();
  sim_->Stop();
  ASSERT_TRUE(rec_.WaitMessage(-205, LostText(port)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the outage itself
  RestartSim(port);
  EXPECT_TRUE(rec_.WaitMessage(16, ReconnectedText(port)));
  EXPECT_FALSE(rec_.HasMessage(-205, kGiveUp));
  EXPECT_EQ(api_.IsConneced(), 0);
}

namespace {
std::atomic<int> g_endedCallbacks{0};
int EndThisThread(const char*, int, void*) {
  g_endedCallbacks++;
  ::pthread_exit(nullptr);
}
}  // namespace

TEST_F(ClientTest, ACallbackThatEndsItsThreadLeavesTheClientStoppable) {
  // pthread_exit inside a callback unwinds the library's callback thread; nothing of the library
  // may swallow that unwind (the process would abort), and stopping and unloading still return.
  g_endedCallbacks = 0;
  api_.SetOnFtmdRecv(EndThisThread, nullptr);
  StartSim();
  Connect();
  std::string body;
  quotesim::AppendItem(&body, MakeQuote('S', "cu2409"), 0x80, 0);
  quotesim::EndPush(&body, 9);
  ASSERT_EQ(sim_->PushRaw(body), 1);
  for (int i = 0; i < 1500 && g_endedCallbacks == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(g_endedCallbacks, 1);
  ASSERT_EQ(sim_->PushRaw(body), 1);  // nobody is left to deliver it
  EXPECT_EQ(api_.ExitComm(), 0);
  Unload();
  EXPECT_EQ(g_endedCallbacks, 1);
}

namespace {
// Whether a connection of this machine to 127.0.0.1:port waits for the answer to its SYN.
bool SynSentTo(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream in(line);
    std::string slot, local, rem, state;
    if (in >> slot >> local >> rem >> state && rem == remote && state == "02") return true;
  }
  return false;
}
}  // namespace

TEST_F(ClientTest, AReLoginReportsInTheFirstLoginsEncoding) {
  // A stop that comes while a re-login (which carries the subscription list) is connecting is
  // reported with the same GBK text as a first login's. The second address is a listener whose
  // accept queue is full, so connecting to it hangs until the one-second time-out.
  StartSim();
  int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = luvotest::Loopback(0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(hole, 0), 0);
  ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  uint16_t holePort = ntohs(a.sin_port);
  std::string host = "127.0.0.1";
  ASSERT_EQ(api_.AddLinkParam(0, host.data(), holePort), 0);
  api_.SetLogTimeOut(1);
  Connect();
  ASSERT_EQ(Sub(api_.AddSubScribe, "Scu2409"), 0);
  uint16_t port = sim_->Port();
  sim_->Stop();
  ASSERT_TRUE(rec_.WaitMessage(-205, LostText(port)));
  // Stop while the re-login is connecting to the second address (its SYN waits unanswered).
  bool connecting = false;
  for (int i = 0; i < 1500 && !connecting; ++i) {
    connecting = SynSentTo(holePort);
    if (!connecting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connecting);
  EXPECT_EQ(api_.ExitComm(), 0);
  // "连接地址[127.0.0.1:%d]%s"
  EXPECT_TRUE(rec_.WaitMessage(-126, "\xc1\xac\xbd\xd3\xb5\xd8\xd6\xb7[127.0.0.1:*"));
  for (auto& m : rec_.Messages()) {
    if (m.code != -126) continue;
    EXPECT_EQ(m.text.find("连接地址"), std::string::npos) << m.text;
  }
  Unload();
  for (int f : fillers) ::close(f);
  ::close(hole);
}
