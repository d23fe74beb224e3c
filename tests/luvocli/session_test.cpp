// Server session against the simulator and against scripted byte streams: login bodies,
// logins carrying requests, whole-frame send and receive, broken servers, counters.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "Clock.h"
#include "ZqCliSession.h"
#include "quotesim/QuoteSim.h"
#include "test_util.h"

using luvo::CZipData;
using luvo::CZqCliSession;

namespace {

// Copies the body by its stated length rather than up to a NUL, so embedded and trailing NUL bytes
// take part in the comparisons.
std::string Body(const CZipData& f) { return std::string(f.Body(), size_t(f.BodyLength())); }

// Keeps the terminating NUL. Login texts and the session's reason texts are compared in this form,
// for example Text("ok") is three bytes.
std::string Text(const char* s) { return std::string(s, std::strlen(s) + 1); }

// The simulator reports m_strLogin[0] as the correlation id and m_strLogin[3] as the user. Slots 1
// and 2 (MAC and program name) are left empty here because the session fills them itself on
// Connect.
void Configure(CZqCliSession& s, uint16_t port) {
  s.m_strClientId = "ZQQuot(CLIENT)L2";
  s.m_strServerHost = "127.0.0.1";
  s.m_nServerPort = port;
  s.m_strLogin[0] = "corr-7";
  s.m_strLogin[3] = "trader";
  s.m_strPassword = "secret";
}

// A frame ready to send: body, code, sender rule applied.
void MakeFrame(CZipData& f, int code, const std::string& body) {
  // Clearing first lets a CZipData be reused without the previous body leading the new one.
  f.clear();
  f.push_back(body.data(), int(body.size()));
  f.SetFuncCode(code);
  f.PrepareForSend();
}

// Uses a fixed seed, so each call with the same n yields the same bytes, cut to exactly n (n = 1
// gives "c"). Lines of digits keep the text compressible like quote data.
std::string Quotes(size_t n) {
  std::string s;
  std::mt19937 rng(3);
  while (s.size() < n) s += "cu2409 " + std::to_string(rng() % 100000) + "\n";
  s.resize(n);
  return s;
}

// With echo on, the simulator answers each request frame with the same body. The round-trip and
// threshold tests read that echo back.
quotesim::Options EchoOptions() {
  quotesim::Options o;
  o.echo_requests = true;
  return o;
}

// Each test gets its own echoing simulator on a fresh port, with the session already configured to
// reach it but not yet connected.
class SimSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    Configure(session_, sim_.Port());
  }
  quotesim::Server sim_{EchoOptions()};
  CZqCliSession session_;
};

}  // namespace

TEST_F(SimSession, PlainLoginCarriesEveryFieldAndTheSerialNumber) {
  // Eight distinct bytes, so a serial sent truncated or in the wrong byte order would not compare
  // equal.
  session_.m_nLastSNo = 0x0102030405060708ULL;
  ASSERT_TRUE(session_.Connect(2000));
  ASSERT_TRUE(session_.Login(2000));
  auto logins = sim_.Logins();
  ASSERT_EQ(logins.size(), 1u);
  const auto& r = logins[0];
  EXPECT_EQ(r.code, 221);
  EXPECT_FALSE(r.big_endian);  // the plain login goes out in host order
  EXPECT_EQ(r.compression, 0);
  EXPECT_EQ(r.client_id, "ZQQuot(CLIENT)L2");
  EXPECT_EQ(r.correlation_id, "corr-7");
  EXPECT_EQ(r.user, "trader");
  EXPECT_EQ(r.password, "secret");
  EXPECT_EQ(r.program, "luvocli_session_test");
  EXPECT_EQ(r.mac.size(), 12u);
  EXPECT_EQ(r.mac.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.proxy_kind, 0);
  EXPECT_EQ(r.proxy_host, "");
  EXPECT_EQ(r.proxy_port, 0u);
  ASSERT_TRUE(r.has_serial);
  EXPECT_EQ(r.serial, 0x0102030405060708ULL);
  // The MAC that Connect put into slot 1 is exactly what the login carried.
  EXPECT_EQ(session_.m_strLogin[1], r.mac);
}

TEST_F(SimSession, RefusedLoginReturnsFalseAndLeavesSocketOpen) {
  quotesim::Options o = EchoOptions();
  o.user = "trader";
  o.password = "other";
  // A second simulator that only accepts "trader"/"other"; the fixture's sim_ takes no part in
  // this test.
  quotesim::Server strict(o);
  ASSERT_TRUE(strict.Start());
  session_.m_nServerPort = strict.Port();
  ASSERT_TRUE(session_.Connect(2000));
  EXPECT_FALSE(session_.Login(2000));
  EXPECT_TRUE(session_.IsOpen());
  // The retry uses a fresh connection. After the password is corrected, the same session logs in
  // successfully.
  session_.SocketClose();
  session_.m_strPassword = "other";
  ASSERT_TRUE(session_.Connect(2000));
  EXPECT_TRUE(session_.Login(2000));
}

// Login(req, ...) folds the request into the login. It goes out with the request's code (203) in
// big-endian order and without the serial, and on return req holds the server's reply instead.
TEST_F(SimSession, LoginCarryingARequestReplacesTheCodeAndReturnsTheReply) {
  ASSERT_TRUE(session_.Connect(2000));
  CZipData req;
  req.push_back("IF2406", 7);
  req.SetFuncCode(203);
  ASSERT_TRUE(session_.Login(req, 2000));
  auto r = sim_.Logins().at(0);
  EXPECT_EQ(r.code, 203);
  EXPECT_TRUE(r.big_endian);
  EXPECT_EQ(r.request, std::string("IF2406", 7));
  EXPECT_FALSE(r.has_serial);
  // 170 is the reply code the simulator uses for an accepted login carrying a request; it is
  // checked again in the request-limit test.
  EXPECT_EQ(req.FuncCode(), 170);
  EXPECT_EQ(req.m_pHead->cByteOrder, 1);  // left in wire form
  ASSERT_EQ(req.UnZip(), 0);
  EXPECT_EQ(Body(req), std::string("IF2406", 7));
}

// The threshold is on the whole login frame. loginLen is the bare login (header plus login body)
// that this session would send, so padding the request to total - loginLen makes the combined
// frame exactly 5119 or 5120 bytes.
TEST_F(SimSession, LoginFrameOf5119GoesPlainAnd5120Compressed) {
  CZqCliSession probe;
  Configure(probe, sim_.Port());
  ASSERT_TRUE(session_.Connect(2000));  // fills program name and MAC
  // probe gets the program name and MAC only through CopyPara after Connect, so its GetLogin
  // matches the real login byte for byte.
  session_.CopyPara(probe);
  CZipData f;
  probe.GetLogin(f);
  int loginLen = f.TotalLength();
  for (int total : {5119, 5120}) {
    SCOPED_TRACE(total);
    // Each size uses its own connection and login, so Logins().back() is this round's login.
    session_.SocketClose();
    ASSERT_TRUE(session_.Connect(2000));
    std::string body = Quotes(size_t(total - loginLen));
    CZipData req;
    req.push_back(body.data(), int(body.size()));
    req.SetFuncCode(207);
    ASSERT_TRUE(session_.Login(req, 2000));
    auto r = sim_.Logins().back();
    EXPECT_EQ(r.compression, total == 5119 ? 0 : 1);
    EXPECT_TRUE(r.big_endian);
    EXPECT_EQ(r.request, body);
    ASSERT_EQ(req.UnZip(), 0);  // the echoed reply is zlib-compressed above 5119 bytes
    EXPECT_EQ(Body(req), body);
  }
}

// Covers sizes from 1 byte to 1 MiB in each of the three packings the simulator can answer with. n
// counts every frame the simulator has received so far, across all rounds.
TEST_F(SimSession, FramesRoundTripInEveryPacking) {
  ASSERT_TRUE(session_.Connect(2000));
  ASSERT_TRUE(session_.Login(2000));
  int n = 0;
  for (auto packing : {quotesim::Packing::kPlain, quotesim::Packing::kZlib, quotesim::Packing::kLzma}) {
    sim_.SetPacking(packing);
    for (size_t size : {size_t(1), size_t(200), size_t(5100), size_t(70000), size_t(1 << 20)}) {
      SCOPED_TRACE(size);
      std::string body = Quotes(size);
      CZipData f;
      MakeFrame(f, 0x54321, body);
      ASSERT_TRUE(session_.SendData(f));
      // Confirms the simulator got the whole frame before waiting on the reply, so a send-side
      // failure shows up as its own assertion.
      ASSERT_TRUE(sim_.WaitReceived(size_t(++n), 30000));
      EXPECT_EQ(sim_.Received().back().body, body);
      CZipData in;
      ASSERT_TRUE(session_.WaitReadable(30000));
      ASSERT_TRUE(session_.RecvData(in));
      // RecvData hands the frame over still in wire form (byte order 1, possibly compressed); only
      // UnZip turns it into host form.
      EXPECT_EQ(in.m_pHead->cByteOrder, 1);
      // The buffer holds a NUL one byte past the frame's end, so the received data can be read as
      // text.
      EXPECT_EQ(in.Data()[in.TotalLength()], 0);
      ASSERT_EQ(in.UnZip(), 0);
      EXPECT_EQ(in.FuncCode(), 0x54321);
      EXPECT_EQ(Body(in), body);
    }
  }
}

// An empty frame or one with a negative length is dropped, and RecvData goes on to the echoed
// reply. An invalid header or a dropped connection closes the session and returns false with the
// reason text as the body. A stall mid-body fails with an empty body.
TEST_F(SimSession, BrokenServerFramesAreSkippedOrEndTheSessionWithTheirReason) {
  struct Case {
    quotesim::Fault fault;
    bool ok;
    std::string reason;
  };
  const Case cases[] = {
      {quotesim::Fault::kEmptyFrame, true, ""},
      {quotesim::Fault::kNegativeLength, true, ""},
      {quotesim::Fault::kBadByteOrder, false, Text(luvo::kTextHeadInvalid)},
      {quotesim::Fault::kBadCompression, false, Text(luvo::kTextHeadInvalid)},
      {quotesim::Fault::kHugeLength, false, Text(luvo::kTextHeadInvalid)},
      {quotesim::Fault::kStallMidBody, false, ""},
      {quotesim::Fault::kDrop, false, Text(luvo::kTextHeadFailed)},
  };
  // Cases that fail close the socket, so every case reconnects and logs in again before injecting
  // its fault.
  for (const Case& c : cases) {
    SCOPED_TRACE(quotesim::FaultName(c.fault));
    session_.SocketClose();
    ASSERT_TRUE(session_.Connect(2000));
    ASSERT_TRUE(session_.Login(2000));
    sim_.InjectFault(c.fault);
    CZipData f;
    MakeFrame(f, 77, "ping-body");
    ASSERT_TRUE(session_.SendData(f));
    CZipData in;
    ASSERT_TRUE(session_.WaitReadable(5000));
    EXPECT_EQ(session_.RecvData(in), c.ok);
    if (c.ok) {
      EXPECT_EQ(in.FuncCode(), 77);
      EXPECT_EQ(Body(in), "ping-body");
      EXPECT_TRUE(session_.IsOpen());
    } else {
      EXPECT_EQ(Body(in), c.reason);
      EXPECT_FALSE(session_.IsOpen());
    }
  }
}

TEST(SessionRecv, ScriptedStreams) {
  // Builds a 19-byte header: compression at byte 0, byte order at byte 1, and then code, total
  // length and expanded length at offsets 7, 11 and 15. The three values are byte-swapped when
  // order is 1, and bytes 2 to 6 stay zero.
  auto head = [](uint8_t comp, uint8_t order, int code, int32_t total) {
    std::string h(19, '\0');
    h[0] = char(comp);
    h[1] = char(order);
    uint32_t v[3] = {uint32_t(code), uint32_t(total), uint32_t(total)};
    for (int i = 0; i < 3; ++i) {
      uint32_t x = order == 1 ? __builtin_bswap32(v[i]) : v[i];
      std::memcpy(&h[7 + 4 * i], &x, 4);
    }
    return h;
  };
  struct Case {
    const char* name;
    std::string stream;
    bool ok;
    std::string reason_or_body;
  };
  // Lengths include the 19-byte header: 22 is 19 + "abc", and 119 claims a 100-byte body of which
  // only 9 bytes arrive. A bad header with no body is skipped, but a bad header followed by body
  // bytes ends the session.
  const Case cases[] = {
      {"two frames in one read", head(0, 1, 1, 22) + "abc" + head(0, 1, 2, 21) + "de", true, "abc"},
      {"invalid header, empty body skipped", head(0, 0, 1, 19) + head(3, 1, 1, 19) + head(0, 1, 5, 20) + "z", true,
       "z"},
      {"invalid header with body", head(0, 0, 1, 25) + "123456", false, Text(luvo::kTextHeadInvalid)},
      {"closed mid body", head(0, 1, 1, 119) + "only part", false, Text(luvo::kTextNetBroken)},
      {"closed mid header", head(0, 1, 1, 30).substr(0, 10), false, Text(luvo::kTextHeadFailed)},
      {"closed before header", "", false, Text(luvo::kTextHeadFailed)},
      {"zlib frame with huge expanded length", head(1, 1, 1, 20).replace(15, 4, "\x7f\xff\xff\xff") + "x", false,
       Text(luvo::kTextHeadInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session's socket is one end of a ready loopback pair, so no Connect or Login happens.
    // SHUT_WR makes the client see end-of-stream right after the scripted bytes.
    auto [cl, sv] = luvotest::LoopbackPair();
    CZqCliSession s;
    s.m_socket.Attach(cl);
    luvotest::WriteAll(sv, c.stream);
    ::shutdown(sv, SHUT_WR);
    CZipData f;
    EXPECT_EQ(s.RecvData(f), c.ok);
    EXPECT_EQ(Body(f), c.reason_or_body);
    // Success leaves the socket open, and every failure closes it.
    EXPECT_EQ(s.IsOpen(), c.ok);
    ::close(sv);
  }
}

TEST(SessionRecv, SecondFrameOfOneReadIsDeliveredAndSeenAsReadable) {
  auto [cl, sv] = luvotest::LoopbackPair();
  CZqCliSession s;
  s.m_socket.Attach(cl);
  CZipData a, b;
  MakeFrame(a, 1, "first");
  MakeFrame(b, 2, "second");
  // 24 and 25 are the two whole frames (19-byte header plus 5 and 6 body bytes), written in one
  // piece so the first receive can read both.
  luvotest::WriteAll(sv, std::string(a.Data(), 24) + std::string(b.Data(), 25));
  CZipData in;
  ASSERT_TRUE(s.WaitReadable(2000));
  ASSERT_TRUE(s.RecvData(in));
  EXPECT_EQ(Body(in), "first");
  // WaitReadable counts bytes the session has buffered but not yet delivered, even though the
  // socket itself has nothing pending.
  EXPECT_EQ(s.WaitReadable(0), 1);  // already read ahead, not visible on the socket
  ASSERT_TRUE(s.RecvData(in));
  EXPECT_EQ(in.FuncCode(), 2);
  EXPECT_EQ(Body(in), "second");
  // With nothing buffered and nothing sent, WaitReadable(50) returns 0 at its timeout.
  EXPECT_EQ(s.WaitReadable(50), 0);
  ::close(sv);
}

// Two threads each send 200 frames through one session, one with a 5-byte body and one with a
// 3000-byte body. If frames interleaved, the reader would decode a body equal to neither, or stall
// short of 400 frames.
TEST(SessionSend, ConcurrentSendersNeverInterleaveFrames) {
  auto [cl, sv] = luvotest::LoopbackPair();
  CZqCliSession s;
  s.m_socket.Attach(cl);
  constexpr int kPerThread = 200;
  std::string big(3000, 'B');
  // The structured binding sv is passed through an init-capture, since the language rules in force
  // here do not let a lambda capture a structured binding directly.
  std::thread reader([&, sv = sv] {
    // The reading end parses every frame and checks that each body is whole.
    std::string in;
    char buf[65536];
    int frames = 0;
    // The loop ends after 400 frames, or early on end-of-stream or error; the count check below
    // then fails.
    while (frames < 2 * kPerThread) {
      ssize_t n = ::recv(sv, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      quotesim::Frame f;
      size_t used;
      while (quotesim::DecodeFrame(in.data(), in.size(), &f, &used) == quotesim::Decode::kOk) {
        EXPECT_TRUE(f.body == "small" || f.body == big);
        in.erase(0, used);
        ++frames;
      }
    }
    EXPECT_EQ(frames, 2 * kPerThread);
  });
  auto sender = [&](const std::string& body) {
    for (int i = 0; i < kPerThread; ++i) {
      CZipData f;
      MakeFrame(f, 9, body);
      ASSERT_TRUE(s.SendData(f));
    }
  };
  std::thread t1(sender, std::string("small"));
  std::thread t2(sender, big);
  t1.join();
  t2.join();
  reader.join();
  ::close(sv);
}

TEST(SessionPara, CopyParaAndCopyLoginPara) {
  CZqCliSession a, b, c;
  a.m_cProxyKind = 2;
  a.m_strProxyHost = "proxy";
  a.m_nProxyPort = 1080;
  a.m_strProxyUser = "pu";
  a.m_strProxyPassword = "pp";
  a.m_strServerHost = "server";
  a.m_nServerPort = 9000;
  a.m_cAddrKind = 5;
  for (int i = 0; i < 4; ++i) a.m_strLogin[i] = "t" + std::to_string(i);
  a.m_strPassword = "pw";
  a.m_strClientId = "A";
  a.m_nLastSNo = 42;
  b.m_strClientId = "B";
  // CopyPara copies proxy, server, address kind, login texts and password. It does not copy the
  // client id (b keeps "B") or the serial (b keeps 0, not 42).
  a.CopyPara(b);
  EXPECT_EQ(b.m_cProxyKind, 2);
  EXPECT_EQ(b.m_strProxyHost, "proxy");
  EXPECT_EQ(b.m_nProxyPort, 1080u);
  EXPECT_EQ(b.m_strProxyUser, "pu");
  EXPECT_EQ(b.m_strProxyPassword, "pp");
  EXPECT_EQ(b.m_strServerHost, "server");
  EXPECT_EQ(b.m_nServerPort, 9000u);
  EXPECT_EQ(b.m_cAddrKind, 5);
  EXPECT_EQ(b.m_strLogin[2], "t2");
  EXPECT_EQ(b.m_strPassword, "pw");
  EXPECT_EQ(b.m_strClientId, "B");
  EXPECT_EQ(b.m_nLastSNo, 0u);
  // CopyLoginPara copies proxy and login texts only; the server host, port and address kind stay
  // at their defaults.
  a.CopyLoginPara(c);
  EXPECT_EQ(c.m_strProxyHost, "proxy");
  EXPECT_EQ(c.m_strLogin[3], "t3");
  EXPECT_EQ(c.m_strServerHost, "");
  EXPECT_EQ(c.m_nServerPort, 0u);
  EXPECT_EQ(c.m_cAddrKind, 0);
}

TEST(SessionRate, RateTextAppearsAfterAFiveSecondWindow) {
  auto [cl, sv] = luvotest::LoopbackPair();
  CZqCliSession s;
  s.m_socket.Attach(cl);
  CZipData f, in;
  MakeFrame(f, 1, std::string(1000, 'r'));
  // The byte counter is process-wide, so only growth is checked. The frame is 1019 bytes: a
  // 19-byte header plus 1000 body bytes.
  uint64_t before = luvo::RecvByteCount();
  luvotest::WriteAll(sv, std::string(f.Data(), size_t(f.TotalLength())));
  ASSERT_TRUE(s.RecvData(in));
  EXPECT_GE(luvo::RecvByteCount(), before + 1019);
  // 5.1 s pass on the client's clock, not on the wall.
  static std::atomic<int64_t> fakeNow;
  fakeNow.store(luvo::SteadyMs() + 5100);
  luvo::SetClockForTest([] { return fakeNow.load(); });
  luvotest::WriteAll(sv, std::string(f.Data(), size_t(f.TotalLength())));
  bool received = s.RecvData(in);
  // The real clock is restored before any assertion, so a failing check cannot leave later tests
  // on the fake clock.
  luvo::SetClockForTest(nullptr);
  ASSERT_TRUE(received);
  std::string text = s.RateText();
  EXPECT_EQ(text.rfind("接收数据", 0), 0u) << text;
  // "K/秒" is five bytes in UTF-8: "K", "/" and three bytes for "秒".
  EXPECT_EQ(text.substr(text.size() - 5), "K/秒");
  EXPECT_GT(s.RecvRate(), 0.0);
  ::close(sv);
}

// Starts the real simulator program requiring "trader"/"secret" and answering in LZMA. stdout is
// sent to /dev/null, and the child exits 127 if execl fails. The parent polls the port up to 500
// times, 20 ms apart.
TEST(SimulatorCommand, RunsStandaloneAndChecksCredentials) {
  uint16_t port = luvotest::FreePort();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::string p = std::to_string(port);
    ::execl(QUOTESIM_COMMAND, QUOTESIM_COMMAND, "--port", p.c_str(), "--user", "trader", "--password", "secret",
            "--packing", "lzma", "--seconds", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = luvotest::CanConnect(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(up);
  for (const char* password : {"wrong", "secret"}) {
    SCOPED_TRACE(password);
    CZqCliSession s;
    Configure(s, port);
    s.m_strPassword = password;
    ASSERT_TRUE(s.Connect(2000));
    bool accepted = s.Login(5000);
    EXPECT_EQ(accepted, std::string(password) == "secret");
    if (!accepted) continue;
    std::string body = Quotes(30000);
    CZipData f, in;
    MakeFrame(f, 0x54321, body);
    ASSERT_TRUE(s.SendData(f));
    ASSERT_TRUE(s.WaitReadable(30000));
    ASSERT_TRUE(s.RecvData(in));
    // 2 is the LZMA compression byte, matching the packed[] index 2 used by the recording fixture.
    EXPECT_EQ(in.m_pHead->cCompress, 2);  // answered as an LZMA frame
    ASSERT_EQ(in.UnZip(), 0);
    EXPECT_EQ(Body(in), body);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // SIGTERM must lead to a normal exit with status 0, not death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {

// A frame header as a client may send it: byte order big, the given compression and lengths.
std::string RawHead(uint8_t compression, int code, uint32_t total, uint32_t expand) {
  // Writes each field most-significant byte first, by hand, so the header is big-endian on any
  // host, with byte 1 saying so.
  std::string h(19, '\0');
  h[0] = char(compression);
  h[1] = 1;
  for (int i = 0; i < 4; ++i) {
    h[size_t(7 + i)] = char(uint32_t(code) >> (24 - 8 * i));
    h[size_t(11 + i)] = char(total >> (24 - 8 * i));
    h[size_t(15 + i)] = char(expand >> (24 - 8 * i));
  }
  return h;
}

// A login body as the client builds it (identification, login texts, proxy fields).
std::string LoginBody() {
  std::string b;
  // Six NUL-terminated texts in the order the session test reads them back. One zero byte, an
  // empty text and four zero bytes follow.
  for (const char* t : {"ZQQuot(CLIENT)L2", "corr", "trader", "secret", "prog", "001122334455"}) b += Text(t);
  b += std::string(1, '\0') + Text("") + std::string(4, '\0');
  return b;
}

// The simulator's log lines.
class SimLog {
 public:
  // notify_all wakes every waiter. Each one rescans all lines, so a line logged before Wait began
  // still satisfies it.
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // Returns false if no line containing part has appeared within ms milliseconds.
  bool Wait(const std::string& part, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (auto& l : lines_)
        if (l.find(part) != std::string::npos) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = luvotest::Loopback(port);
  // Returns -1 with the socket closed when the connection fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A 10-second send timeout makes a flood into a server that stopped reading fail with an error
  // other than EPIPE or ECONNRESET. ServerHangsUp then reports false instead of blocking forever.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends `head`, then `flood` more bytes in 64 KiB pieces; true when the server closes the
// connection meanwhile or within 10 seconds after.
bool ServerHangsUp(int fd, const std::string& head, size_t flood) {
  std::string piece(64 * 1024, 'f');
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A failed header
  // send already counts as a hang-up.
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return true;
  for (size_t sent = 0; sent < flood;) {
    ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), flood - sent), MSG_NOSIGNAL);
    if (n < 0) return errno == EPIPE || errno == ECONNRESET;
    sent += size_t(n);
  }
  pollfd p{fd, POLLIN, 0};
  // Neither readable within 10 seconds nor closed counts as still connected.
  if (::poll(&p, 1, 10000) <= 0) return false;
  char c;
  // End-of-stream or a reset means the server closed the connection; any byte it answered with
  // instead means it did not.
  return ::recv(fd, &c, 1, 0) <= 0;
}

}  // namespace

// A client's input is kept only while it may become a valid request: a header that claims more
// than the request limit (as sent or expanded), or no header at all, ends the connection at once
// with a log line, however much the client goes on sending.
TEST(SimulatorInput, ClientsBeyondTheRequestLimitAreDisconnected) {
  constexpr uint32_t kLimit = 64 * 1024;
  SimLog log;
  quotesim::Options o;
  o.max_request = kLimit;
  o.log = [&log](const std::string& line) { log.Add(line); };
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  struct Case {
    const char* name;
    std::string head;
    size_t flood;
    const char* logged;
  };
  // In the one-over case, the header claims 65537 bytes and the flood is 65536 - 18 = 65518 bytes,
  // which with the 19-byte header is exactly the claimed frame. The zlib cases give their body
  // length in the total and a false expanded size, or bytes that are not zlib.
  const Case cases[] = {
      {"header claiming 64 MiB, then a flood", RawHead(0, 221, 64u << 20, 64u << 20), size_t(16) << 20,
       "a frame of 67108864 bytes, above the 65536 a request may have"},
      {"one byte over the limit", RawHead(0, 221, kLimit + 1, kLimit + 1), kLimit - 18, "a frame of 65537 bytes"},
      {"zlib body claiming to expand to 50 MiB", RawHead(1, 221, 19 + 64, 50u << 20) + std::string(64, 'z'), 0,
       "a frame expanding to 52428800 bytes"},
      {"length below the header", RawHead(0, 221, 5, 5), 0, "a frame length of 5 bytes, below its header"},
      {"zlib body that does not expand", RawHead(1, 221, 19 + 32, 1000) + std::string(32, 'x'), 0,
       "a frame whose body does not expand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ConnectTo(sim.Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ServerHangsUp(fd, c.head, c.flood));
    EXPECT_TRUE(log.Wait(c.logged, 10000));
    ::close(fd);
  }
  // None of the rejected connections reached the point of recording a login.
  EXPECT_EQ(sim.Logins().size(), 0u);

  // A frame of exactly the limit is a request like any other: a login carrying an id list.
  std::string body = LoginBody();
  // The padding is chosen so the frame ends in a NUL and header plus body is exactly kLimit: 19 +
  // body.size() + padding + 1 = 65536.
  body += std::string(kLimit - 19 - body.size() - 1, 'S') + std::string(1, '\0');
  std::string wire = quotesim::EncodeFrame(222, body, quotesim::Packing::kPlain);
  ASSERT_EQ(wire.size(), size_t(kLimit));
  int fd = ConnectTo(sim.Port());
  ASSERT_GE(fd, 0);
  luvotest::WriteAll(fd, wire);
  std::string reply = luvotest::ReadSome(fd, 10000);
  quotesim::Frame f;
  size_t used = 0;
  ASSERT_EQ(quotesim::DecodeFrame(reply.data(), reply.size(), &f, &used), quotesim::Decode::kOk);
  EXPECT_EQ(f.code, 170);
  EXPECT_EQ(sim.Logins().size(), 1u);
  ::close(fd);
}

// What the simulator keeps of clients' frames for inspection is bounded; the counts go on.
TEST(SimulatorInput, KeptFramesAreTheMostRecentWithinTheBound) {
  quotesim::Options o;
  // Only the eight newest frames are kept; WaitReceived still counts every frame.
  o.keep_entries = 8;
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  int fd = ConnectTo(sim.Port());
  ASSERT_GE(fd, 0);
  std::string wire = quotesim::EncodeFrame(221, LoginBody(), quotesim::Packing::kPlain);
  for (int i = 0; i < 20; ++i)
    wire += quotesim::EncodeFrame(204, "Sid" + std::to_string(i) + std::string(1, '\0'), quotesim::Packing::kPlain);
  luvotest::WriteAll(fd, wire);
  ASSERT_TRUE(sim.WaitReceived(20, 10000));
  auto kept = sim.Received();
  ASSERT_EQ(kept.size(), 8u);
  // Of the 20 request frames Sid0 to Sid19, the eight kept are Sid12 through Sid19, oldest first.
  EXPECT_EQ(kept.front().body, Text("Sid12"));
  EXPECT_EQ(kept.back().body, Text("Sid19"));
  ::close(fd);
}

TEST(SessionLocal, ProgramNameAndMacText) {
  CZqCliSession s;
  // get_locaddr fills slot 2 with the program name and slot 1 with the 12-character MAC text,
  // which Connect otherwise does.
  s.get_locaddr();
  const char* expected = std::getenv("LUVO_EXPECT_PROGRAM");
  EXPECT_EQ(s.m_strLogin[2], expected ? expected : "luvocli_session_test");
  EXPECT_EQ(s.m_strLogin[1].size(), 12u);
  // The re-run child sets LUVO_EXPECT_PROGRAM, so it checks only the fallback name and does not
  // recurse.
  if (expected) return;  // the run below, from a long path

  // Run from a path longer than 1022 bytes, the program name falls back to "luvocli".
  std::string dir = "/tmp/luvolongpath" + std::to_string(::getpid());
  std::string deep = dir;
  while (deep.size() < 1100) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  std::string exe = deep + "/luvocli_session_test";
  // The running test binary is copied via /proc/self/exe and re-run from the deep path, restricted
  // to this one test.
  std::filesystem::copy_file("/proc/self/exe", exe);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::setenv("LUVO_EXPECT_PROGRAM", "luvocli", 1);
    ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=SessionLocal.ProgramNameAndMacText", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The deep tree is removed before the exit status is checked, so a failed child leaves nothing
  // behind.
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
