// SOCKS4, SOCKS5 and HTTP CONNECT handshakes against a proxy that answers with the fuzzer's
// bytes (first byte picks the handshake and the SOCKS5 credentials), then closes.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "wlsocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The selector byte is required, and inputs are capped at 64 KiB.
  if (size < 1 || size > 64 * 1024) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The buffers are raised to 1 MiB, so the non-blocking send can queue the whole reply before
  // anything reads it.
  int big = 1 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  // A failed or short send is ignored; the handshake then sees only what was queued.
  if (::send(sv[1], data + 1, size - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
  }
  ::shutdown(sv[1], SHUT_WR);
  luvo::CWLSocket sock;
  sock.Attach(sv[0]);
  // Bit 2 of the first byte decides the credentials, apart from the handshake, which the byte
  // modulo 3 picks.
  if (data[0] & 4) {
    sock.m_strProxyUser = "user";
    sock.m_strProxyPassword = "pass";
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(7000);
  target.sin_addr.s_addr = htonl(0x7f000001);
  const sockaddr* t = reinterpret_cast<const sockaddr*>(&target);
  try {
    switch (data[0] % 3) {
      case 0: sock.Socks4Handshake(t); break;
      case 1: sock.Socks5Handshake(t); break;
      default: sock.HttpHandshake(t); break;
    }
  } catch (luvo::CWLSocketException* e) {
    // Takes the thrown pointer into an owner object whose scope ends right away.
    luvo::OwnedSocketException owned(e);
  }
  // The whole input, selector byte included, also goes through the status-line check and the
  // header-end search.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)luvo::CheckHttpStatus(text.c_str());
  (void)luvo::HttpHeaderEnd(text.data(), text.size());
  ::close(sv[1]);
  return 0;
}
