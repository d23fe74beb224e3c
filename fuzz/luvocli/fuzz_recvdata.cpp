// RecvData over an arbitrary byte stream: the fuzzer's bytes are what a server sends. Every
// frame received is expanded as a consumer would; nothing may crash, hang or overrun.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "ZqCliSession.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 4 << 20;
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::shutdown(sv[1], SHUT_WR);  // end of stream: no read ever waits
  luvo::CZqCliSession session;
  session.m_socket.Attach(sv[0]);
  luvo::CZipData frame;
  for (int i = 0; i < 10000; ++i) {
    bool ok = false;
    try {
      ok = session.RecvData(frame);
    } catch (luvo::CWLSocketException* e) {
      luvo::OwnedSocketException owned(e);
    }
    if (!ok) break;
    if (frame.TotalLength() < 20 || frame.TotalLength() > luvo::kMaxFrameLength) std::abort();
    (void)frame.UnZip();
  }
  ::close(sv[1]);
  return 0;
}
