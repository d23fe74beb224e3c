// Transport speed: frame round trips through SendData/RecvData beside bare send/recv of the
// same bytes on the same kind of loopback pair, and expansion of a 1 MiB zlib body beside
// zlib's own uncompress.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ZqCliSession.h"
#include "../../tests/luvocli/test_util.h"

namespace {

// Both ends of the loopback pair get TCP_NODELAY and 4 << 20 (4,194,304) byte send and receive
// buffers. The setsockopt results are not checked.
std::pair<int, int> TcpPair() {
  auto [c, s] = luvotest::LoopbackPair();
  int one = 1, buf = 4 << 20;
  for (int fd : {c, s}) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  return {c, s};
}

// The seed is fixed at 11, so every call with the same n gives the same text. Prices run from
// 3500.0 to 3699.9 because rng() % 200 is 0 to 199, and the text is cut to exactly n bytes.
std::string QuoteText(size_t n) {
  std::string s;
  std::mt19937 rng(11);
  while (s.size() < n) s += "IF2406 " + std::to_string(3500 + rng() % 200) + "." + std::to_string(rng() % 10) + " ";
  s.resize(n);
  return s;
}

// A plain big-endian frame as a server sends it (no compression, whatever its size).
void PlainWireFrame(luvo::CZipData& f, size_t body) {
  std::string b = QuoteText(body);
  f.push_back(b.data(), int(b.size()));
  f.SetFuncCode(0x54321);
  // nExpandLen takes nTotalLen while both are still in host order. The three fields are then
  // byte-swapped to big-endian, and cByteOrder is set to 1.
  f.m_pHead->nExpandLen = f.m_pHead->nTotalLen;
  f.m_pHead->nFuncCode = int32_t(__builtin_bswap32(uint32_t(f.m_pHead->nFuncCode)));
  f.m_pHead->nTotalLen = int32_t(__builtin_bswap32(uint32_t(f.m_pHead->nTotalLen)));
  f.m_pHead->nExpandLen = int32_t(__builtin_bswap32(uint32_t(f.m_pHead->nExpandLen)));
  f.m_pHead->cByteOrder = 1;
}

void BM_FrameRoundTrip(benchmark::State& state) {
  auto [c, s] = TcpPair();
  luvo::CZqCliSession tx, rx;
  tx.m_socket.Attach(c);
  rx.m_socket.Attach(s);
  luvo::CZipData out, in;
  PlainWireFrame(out, size_t(state.range(0)));
  for (auto _ : state) {
    // One thread sends the frame and then receives it. The sizes used fit in the 4 MiB socket
    // buffers, so the send can finish before anything is read.
    if (!tx.SendData(out) || !rx.RecvData(in)) state.SkipWithError("transport failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * out.TotalLength());
}
BENCHMARK(BM_FrameRoundTrip)->Arg(200)->Arg(64 * 1024);

void BM_BareSendRecv(benchmark::State& state) {
  auto [c, s] = TcpPair();
  // The byte count is the body plus 19, the same amount the expand case adds to nExpandLen.
  std::vector<char> out(size_t(state.range(0)) + 19, 'x'), in(out.size());
  for (auto _ : state) {
    size_t off = 0;
    while (off < out.size()) off += size_t(::send(c, out.data() + off, out.size() - off, 0));
    off = 0;
    while (off < in.size()) off += size_t(::recv(s, in.data() + off, in.size() - off, 0));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(out.size()));
  ::close(c);
  ::close(s);
}
BENCHMARK(BM_BareSendRecv)->Arg(200)->Arg(64 * 1024);

struct ZlibFrame {
  std::string plain, compressed;
  ZlibFrame() {
    plain = QuoteText(1 << 20);
    // compressBound gives the largest possible output. The string is then shrunk to the n bytes
    // compress actually wrote.
    uLongf n = compressBound(uLong(plain.size()));
    compressed.resize(n);
    compress(reinterpret_cast<Bytef*>(compressed.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
             uLong(plain.size()));
    compressed.resize(n);
  }
};
// The frame is built on the first call only, so both zlib cases work from the same compressed
// bytes.
const ZlibFrame& Sample() {
  static ZlibFrame f;
  return f;
}

void BM_ExpandZlib1MiB(benchmark::State& state) {
  const ZlibFrame& z = Sample();
  luvo::CZipData f;
  for (auto _ : state) {
    // Load the received wire frame, then expand it as the consumer does.
    f.clear();
    // After an empty push_back, AppendSpace and Commit let the compressed bytes be copied straight
    // into the frame's own space.
    f.push_back(nullptr, 0);
    std::memcpy(f.AppendSpace(int(z.compressed.size())), z.compressed.data(), z.compressed.size());
    f.Commit(int(z.compressed.size()));
    f.m_pHead->cCompress = 1;
    // The expanded length is 19 + 1,048,576 = 1,048,595 bytes, with compression flagged, before
    // UnZip.
    f.m_pHead->nExpandLen = int32_t(19 + z.plain.size());
    if (f.UnZip() != 0) state.SkipWithError("expand failed");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(z.plain.size()));
}
BENCHMARK(BM_ExpandZlib1MiB);

void BM_ZlibUncompress1MiB(benchmark::State& state) {
  const ZlibFrame& z = Sample();
  std::vector<unsigned char> out(z.plain.size() + 1);
  for (auto _ : state) {
    // n is reset on each pass because uncompress overwrites it with the length it produced.
    uLongf n = out.size();
    if (uncompress(out.data(), &n, reinterpret_cast<const Bytef*>(z.compressed.data()), uLong(z.compressed.size())) !=
        Z_OK)
      state.SkipWithError("uncompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(z.plain.size()));
}
BENCHMARK(BM_ZlibUncompress1MiB);

}  // namespace

BENCHMARK_MAIN();
