// Direct connects, proxy handshakes against scripted peers, reply parsers, Base64 and Close.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "test_util.h"
#include "wlsocket.h"

using luvo::CWLSocket;
using luvo::CWLSocketException;
using luvo::OwnedSocketException;

namespace {

// Runs `fn` and returns the code of the CWLSocketException it throws, or 0 when it returns.
template <typename F>
int CodeOf(F&& fn) {
  // Only a CWLSocketException thrown by pointer is caught here; any other exception passes through
  // and fails the test that called CodeOf.
  try {
    fn();
  } catch (CWLSocketException* e) {
    // The thrown object arrives as a raw pointer. Handing it to OwnedSocketException first means
    // it is already held by that object when the code is read and the handler returns.
    OwnedSocketException owned(e);
    int code = e->m_nCode;
    return code;
  }
  return 0;
}

// ResolveIPv4 throws a CWLSocketException for a name it cannot resolve, so Target used inside
// CodeOf yields that code, 10022 for an unknown host below.
sockaddr_in Target(const char* ip, uint16_t port) {
  sockaddr_in a;
  luvo::ResolveIPv4(ip, port, &a);
  return a;
}

const sockaddr* Sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// A socket attached to one end of a loopback pair, the other end scripted by the test.
struct Scripted {
  // The socket takes the client end of the pair through Attach. The server end stays a raw
  // descriptor that the test reads and writes directly.
  CWLSocket sock;
  int peer;
  Scripted() {
    auto [c, s] = luvotest::LoopbackPair();
    sock.Attach(c);
    peer = s;
  }
  // Only peer is closed here. The member sock is destroyed after this body runs and deals with the
  // client end itself.
  ~Scripted() { ::close(peer); }
};

}  // namespace

TEST(WLSocket, Base64MatchesStandardAlphabetAndPadding) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{"user:pa ss", "dXNlcjpwYSBzcw=="}, Case{"\xff\xfe\xfd", "//79"}}) {
    char out[64];
    // The input length is passed explicitly rather than taken from a terminator. The test also
    // expects a terminating zero in out, because EXPECT_STREQ reads it, and expects n to count the
    // characters before that zero. For example, "f" gives "Zg==" and n = 4.
    int n = CWLSocket::EncodeBase64(reinterpret_cast<const unsigned char*>(c.in), out, int(std::strlen(c.in)));
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(n, int(std::strlen(c.out)));
  }
}

TEST(WLSocket, ResolvesDottedAddressesAndRejectsUnknownHosts) {
  sockaddr_in a = Target("127.0.0.1", 4242);
  EXPECT_EQ(ntohs(a.sin_port), 4242);
  EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(CodeOf([] { Target("localhost", 1); }), 0);
  EXPECT_EQ(CodeOf([] { Target("no-such-host.invalid", 1); }), 10022);
  CWLSocket s;
  s.Create();
  EXPECT_EQ(CodeOf([&] { s.Connect("no-such-host.invalid", 1, 1000); }), 10022);
}

TEST(WLSocket, DirectConnectReportsRefusalAndTimeoutAtConnect) {
  // The port was bound and released a moment ago and nothing listens on it, so the connect is
  // refused rather than timing out.
  uint16_t closed = luvotest::FreePort();
  CWLSocket s;
  s.Create();
  EXPECT_EQ(CodeOf([&] { s.Connect("127.0.0.1", closed, 2000); }), ECONNREFUSED);

  // A listener that never accepts, with its backlog full, leaves further connects pending.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Target("127.0.0.1", 0);
  ::bind(l, Sa(a), sizeof a);
  ::listen(l, 0);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  // Earlier sockets are kept alive in held. Their connects stay queued on the listener, which
  // never accepts, so later connects find no room and run into their 300 ms timeout. The loop
  // stops at the first nonzero code or after 8 tries.
  std::vector<std::unique_ptr<CWLSocket>> held;
  int code = 0;
  for (int i = 0; i < 8 && code == 0; ++i) {
    held.push_back(std::make_unique<CWLSocket>());
    held.back()->Create();
    code = CodeOf([&] { held.back()->Connect("127.0.0.1", ntohs(a.sin_port), 300); });
  }
  EXPECT_EQ(code, 10022);
  ::close(l);
}

TEST(WLSocket, DirectConnectThroughProxyEntryWithoutProxy) {
  // Both ends are closed so that the port was just in use but has no listener, which makes the
  // proxied entry refuse.
  auto [c, s] = luvotest::LoopbackPair();
  ::close(c);
  sockaddr_in a;
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  CWLSocket sock;  // proxy kind 0: a plain connect, refused here
  sock.Create();
  EXPECT_EQ(CodeOf([&] { sock.ConnectThroughProxy("127.0.0.1", ntohs(a.sin_port)); }), ECONNREFUSED);
  EXPECT_FALSE(sock.IsCreated());  // closed on failure
}

TEST(WLSocket, Socks4HandshakeSendsRequestAndMapsRefusal) {
  sockaddr_in t = Target("10.1.2.3", 0x1234);
  struct Case {
    std::string reply;
    int code;
  };
  // The cases give, in order: a valid reply (0), a refusal byte (58), a nonzero first byte (58),
  // and a reply cut off after 3 of its 8 bytes (58).
  for (const Case& c :
       {Case{std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8), 0},
        Case{std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8), 58},
        Case{std::string("\x04\x5a\x00\x00\x00\x00\x00\x00", 8), 58}, Case{std::string("\x00\x5a\x00", 3), 58}}) {
    Scripted s;
    // The reply is written before the handshake starts. It waits in the socket buffer, and the
    // request is still checked afterwards because the handshake sends it before it reads.
    luvotest::WriteAll(s.peer, c.reply);
    // Shutting down the peer's write side turns the missing reply bytes into end of stream, so the
    // short case fails at once instead of waiting for the handshake's own timeout.
    if (c.reply.size() < 8) ::shutdown(s.peer, SHUT_WR);
    EXPECT_EQ(CodeOf([&] { s.sock.Socks4Handshake(Sa(t)); }), c.code);
    EXPECT_EQ(luvotest::ReadSome(s.peer, 500), std::string("\x04\x01\x12\x34\x0a\x01\x02\x03\x00", 9));
  }
}

TEST(WLSocket, Socks5HandshakeFollowsTheSelectedMethod) {
  sockaddr_in t = Target("127.0.0.1", 80);
  const std::string hello("\x05\x02\x00\x02", 4);
  const std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  const std::string ok4("\x05\x00\x00\x01\x7f\x00\x00\x01\x12\x34", 10);
  struct Case {
    const char* name;
    std::string reply;
    std::string user;
    int code;
    std::string sent;
  };
  // sent holds exactly what the proxy should have received before the handshake stopped. After a
  // rejected method or version only the greeting goes out. After a rejected login no connect
  // request follows.
  const Case cases[] = {
      {"no auth", std::string("\x05\x00", 2) + ok4, "u", 0, hello + connect},
      {"user/password", std::string("\x05\x02\x01\x00", 4) + ok4, "u", 0,
       hello + std::string("\x01\x01u\x02pw", 6) + connect},
      {"no acceptable method", std::string("\x05\xff", 2), "u", 10061, hello},
      {"wrong version", std::string("\x04\x00", 2), "u", 10061, hello},
      {"auth rejected", std::string("\x05\x02\x01\x01", 4), "u", 5, hello + std::string("\x01\x01u\x02pw", 6)},
      {"connect refused", std::string("\x05\x00\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 12), "u", 58,
       hello + connect},
      // Replies naming the bound address by domain or IPv6 are read whole.
      {"domain reply",
       std::string("\x05\x00\x05\x00\x00\x03\x03"
                   "abc\x00\x50",
                   12),
       "u", 0, hello + connect},
      {"ipv6 reply", std::string("\x05\x00\x05\x00\x00\x04", 6) + std::string(18, '\x01'), "u", 0, hello + connect},
      {"proxy closes", std::string("\x05", 1), "u", 10061, hello},
  };
  // Every reply is followed by "SERVER". A handshake that read past the end of its reply would
  // swallow those bytes, and that is checked for the successful cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.sock.m_strProxyUser = c.user;
    s.sock.m_strProxyPassword = "pw";
    luvotest::WriteAll(s.peer, c.reply + "SERVER");
    // Only this case needs end of stream. Its one-byte reply would otherwise leave the handshake
    // waiting for the second byte.
    if (std::string(c.name) == "proxy closes") ::shutdown(s.peer, SHUT_WR);
    EXPECT_EQ(CodeOf([&] { s.sock.Socks5Handshake(Sa(t)); }), c.code);
    EXPECT_EQ(luvotest::ReadSome(s.peer, 300), c.sent);
    if (c.code == 0) {  // nothing of the server's data was eaten by the handshake
      char buf[6];
      // MSG_WAITALL waits for all six bytes, so the check does not depend on timing. A handshake
      // that had consumed part of them would leave this recv short or blocked.
      ASSERT_EQ(::recv(s.sock.Handle(), buf, 6, MSG_WAITALL), 6);
      EXPECT_EQ(std::string(buf, 6), "SERVER");
    }
  }
}

TEST(WLSocket, HttpHandshakeRequestsAndStatusLines) {
  sockaddr_in t = Target("127.0.0.1", 7000);
  // Without a user the request carries only the CONNECT line and Host. With one, the longer form
  // below is sent, and its Basic value is the Base64 of "user:pass" taken from the two fields set
  // in the loop.
  const std::string plain = "CONNECT 127.0.0.1:7000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string basic =
      "CONNECT 127.0.0.1:7000 HTTP/1.1\r\nUser-Agent: Tarvoline-Stock/3.0\r\nHost: 127.0.0.1\r\n"
      "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\n"
      "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
  struct Case {
    const char* name;
    std::string user;
    std::string reply;
    bool close;
    int code;
    std::string sent;
  };
  // Status 407 and a non-HTTP line both give 1225. End of stream before the blank line that ends
  // the header gives 1226, whether the proxy sent nothing or only the status line.
  const Case cases[] = {
      {"1.1 200 no auth", "", "HTTP/1.1 200 Connection established\r\n\r\n", false, 0, plain},
      {"1.0 200 basic", "user", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\n", false, 0, basic},
      {"407", "user", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false, 1225, basic},
      {"garbage", "", "SSH-2.0-x\r\n\r\n", false, 1225, plain},
      {"closed", "", "", true, 1226, plain},
      {"closed mid header", "", "HTTP/1.1 200 OK\r\n", true, 1226, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.sock.m_strProxyUser = c.user;
    s.sock.m_strProxyPassword = "pass";
    luvotest::WriteAll(s.peer, c.reply);
    if (c.close) ::shutdown(s.peer, SHUT_WR);
    EXPECT_EQ(CodeOf([&] { s.sock.HttpHandshake(Sa(t)); }), c.code);
    EXPECT_EQ(luvotest::ReadSome(s.peer, 300), c.sent);
  }
}

TEST(WLSocket, HttpReplyInPiecesIsReadToTheEndOfItsHeaderOnly) {
  sockaddr_in t = Target("127.0.0.1", 7000);
  Scripted s;
  // The peer first drains the request, then sends the reply in pieces 30 ms apart. The header's
  // closing blank line is split between "\r" and "\nQUOTE", so the handshake must assemble it
  // across reads and stop right after it.
  std::thread peer([&] {
    luvotest::ReadSome(s.peer, 1000);
    for (const char* piece : {"HTTP/1.1 2", "00 Connection est", "ablished\r\n", "Via: x\r\n\r", "\nQUOTE"}) {
      luvotest::WriteAll(s.peer, piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  EXPECT_EQ(CodeOf([&] { s.sock.HttpHandshake(Sa(t)); }), 0);
  peer.join();
  char buf[5];
  // "QUOTE" arrived in the same write as the last byte of the header. It must still be in the
  // socket, which shows the handshake read no further than the header.
  ASSERT_EQ(::recv(s.sock.Handle(), buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "QUOTE");
}

TEST(WLSocket, OverlongCredentialsAreRefusedBeforeAnythingIsSent) {
  sockaddr_in t = Target("127.0.0.1", 7000);
  {
    Scripted s;
    // 256 bytes is one more than 255. The handshake refuses with code 5 before writing anything,
    // so the peer reads nothing.
    s.sock.m_strProxyUser = std::string(256, 'u');
    EXPECT_EQ(CodeOf([&] { s.sock.Socks5Handshake(Sa(t)); }), 5);
    EXPECT_EQ(luvotest::ReadSome(s.peer, 100), "");
  }
  {
    Scripted s;
    // "user:password" of 641 bytes makes a request of over 1023 bytes.
    s.sock.m_strProxyUser = std::string(320, 'u');
    s.sock.m_strProxyPassword = std::string(320, 'p');
    std::string request;
    // 300 + 250 bytes of credentials still fit within 1023 bytes of request. The 320 + 320 pair
    // from the socket does not, and BuildHttpConnect reports that by returning false.
    EXPECT_TRUE(luvo::BuildHttpConnect("127.0.0.1", 7000, std::string(300, 'u'), std::string(250, 'p'), &request));
    EXPECT_LE(request.size(), 1023u);
    EXPECT_FALSE(luvo::BuildHttpConnect("127.0.0.1", 7000, s.sock.m_strProxyUser, s.sock.m_strProxyPassword, &request));
    EXPECT_EQ(CodeOf([&] { s.sock.HttpHandshake(Sa(t)); }), 1225);
    EXPECT_EQ(luvotest::ReadSome(s.peer, 100), "");
  }
  // The same refusal on the proxied entry point happens before the proxy is even contacted.
  CWLSocket sock;
  sock.Create();
  sock.m_cProxyKind = 3;
  sock.m_strProxyHost = "127.0.0.1";
  // Getting 1225 here rather than ECONNREFUSED proves the length check runs before any connect to
  // the proxy address.
  sock.m_nProxyPort = 1;  // nothing listens there: reaching it would be ECONNREFUSED
  sock.m_strProxyUser = std::string(700, 'u');
  EXPECT_EQ(CodeOf([&] { sock.ConnectThroughProxy("127.0.0.1", 7000); }), 1225);
}

TEST(WLSocket, SilentProxyExpiresAfterFiveSeconds) {
  sockaddr_in t = Target("127.0.0.1", 7000);
  Scripted s;
  auto start = std::chrono::steady_clock::now();
  // The peer is connected but never writes, so only the handshake's own timeout can end the wait.
  // The 30 s bound just shows that the wait does end.
  EXPECT_EQ(CodeOf([&] { s.sock.Socks4Handshake(Sa(t)); }), 1460);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WLSocket, CloseIsIdempotentAndRacesCloseTheDescriptorOnce) {
  for (int round = 0; round < 20; ++round) {
    auto [c, s] = luvotest::LoopbackPair();
    CWLSocket sock;
    sock.Attach(c);
    std::atomic<bool> go{false};
    // Both threads spin on go so that their Close calls start as close together as possible. The
    // loop repeats this 20 times to give the race a chance to show.
    std::thread a([&] {
      while (!go) {
      }
      sock.Close();
    });
    std::thread b([&] {
      while (!go) {
      }
      sock.Close();
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(sock.Handle(), -1);
    char byte;
    // recv returns 0 only when the peer's end was closed in an orderly way. A connection left open
    // would block here instead.
    EXPECT_EQ(::recv(s, &byte, 1, 0), 0);  // the peer saw exactly one orderly close
    ::close(s);
  }
  CWLSocket never;
  never.Close();
  EXPECT_EQ(CodeOf([&] {
              char b;
              // A socket that was never created, and has been closed as well, still throws on
              // Receive, with EBADF as its code.
              never.Receive(&b, 1, 0);
            }),
            EBADF);
}

TEST(WLSocket, ErrorMessageIsTheSystemText) {
  CWLSocketException e(ECONNREFUSED);
  char buf[8];
  // The buffer holds 8 bytes, so the text is cut to its first 7 characters plus the terminator,
  // and the call still returns 0.
  EXPECT_EQ(e.GetErrorMessage(buf, sizeof buf, nullptr), 0);
  EXPECT_EQ(std::string(buf), std::string(std::strerror(ECONNREFUSED)).substr(0, 7));
}
