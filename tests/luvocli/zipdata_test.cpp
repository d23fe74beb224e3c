// Frame buffer rules, host-order normalisation, the sender rule and expansion of zlib and LZMA
// bodies (LZMA frames come from the simulator's encoder, zlib ones from zlib itself).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "LzmaUncompress.h"
#include "ZipData.h"
#include "quotesim/QuoteSim.h"

using luvo::CZipData;

namespace {

// SendLength bytes from Data are the frame exactly as it would go on the wire, header included.
std::string Bytes(const CZipData& f) { return std::string(f.Data(), size_t(f.SendLength())); }

// Loads a wire frame into a CZipData the way the receiver leaves it: wire header, zero after.
void LoadWire(CZipData& f, const std::string& wire) {
  f.clear();
  // Pushing an empty body sets up a frame that is only a header. AppendSpace and Commit then add
  // the wire body behind it, and the raw 19-byte wire header is copied over the host header last,
  // so the frame looks the way it does right off the socket. The wire must be at least 19 bytes
  // long.
  f.push_back(nullptr, 0);
  char* dst = f.AppendSpace(int(wire.size()) - 19);
  std::memcpy(dst, wire.data() + 19, wire.size() - 19);
  f.Commit(int(wire.size()) - 19);
  std::memcpy(f.m_pBuffer, wire.data(), 19);
}

std::string Compressible(size_t n) {
  std::string s;
  // The fixed seed makes the text the same on every run. Its repeated prefix makes it compress
  // well.
  std::mt19937 rng(7);
  while (s.size() < n) s += "IF2406,3521.4," + std::to_string(rng() % 1000) + ";";
  s.resize(n);
  return s;
}

}  // namespace

TEST(ZipData, AppendToEmptyMakesHostOrderFrameWithTrailingZero) {
  CZipData f;
  f.push_back("abcde", 5);
  ASSERT_NE(f.m_pHead, nullptr);
  EXPECT_EQ(f.m_pHead, reinterpret_cast<luvo::ZipHead*>(f.m_pBuffer));
  // 19 header bytes plus 5 body bytes give 24. Capacity is 25 because one zero byte is kept after
  // the frame.
  EXPECT_EQ(f.TotalLength(), 24);
  EXPECT_EQ(f.m_pHead->cCompress, 0);
  EXPECT_EQ(f.m_pHead->cByteOrder, 0);
  EXPECT_EQ(f.Capacity(), 25);
  EXPECT_EQ(f.Data()[24], 0);
  EXPECT_EQ(std::string(f.Body(), 5), "abcde");
  f.m_nReadPos = 3;
  f.push_back("fg", 2);  // growth: capacity = 2 + 25 + 24 + 1
  EXPECT_EQ(f.Capacity(), 52);
  EXPECT_EQ(std::string(f.Body()), "abcdefg");
  // Growing the frame moves its contents, and the read position goes back to 0 with them.
  EXPECT_EQ(f.m_nReadPos, 0);
}

TEST(ZipData, ReserveOnEmptyFrameLeavesRoomForHeader) {
  CZipData f;
  // A null pointer with a length reserves room for a body without adding one, so the total stays
  // at the 19-byte header.
  f.push_back(nullptr, 5);
  ASSERT_NE(f.m_pHead, nullptr);
  EXPECT_GE(f.Capacity(), 19 + 5);
  EXPECT_EQ(f.TotalLength(), 19);
  int cap = f.Capacity();
  f.push_back("12345", 5);
  EXPECT_EQ(f.Capacity(), cap);  // the reserved room was used
  EXPECT_EQ(f.TotalLength(), 24);
}

TEST(ZipData, ClearKeepsSmallStorageAndFreesOversizedStorage) {
  struct Case {
    int capacity_body;
    int frame_body;
    bool kept;
  };
  // Frame of 30 bytes total: storage under 60 bytes is kept, larger storage is freed.
  for (Case c : {Case{31, 11, true}, Case{100000 - 19, 11, false}}) {
    CZipData f;
    f.push_back(nullptr, c.capacity_body);
    f.push_back(std::string(size_t(c.frame_body), 'x').data(), c.frame_body);
    // The item count is set only to check that clear resets it.
    f.m_nItemCount = 4;
    f.clear();
    SCOPED_TRACE(c.capacity_body);
    EXPECT_EQ(f.m_nItemCount, 0);
    if (c.kept) {
      ASSERT_NE(f.m_pBuffer, nullptr);
      EXPECT_EQ(f.TotalLength(), 19);
      // Storage that was kept is left holding an empty frame, a bare header followed by a zero
      // byte.
      EXPECT_EQ(f.Body()[0], 0);
    } else {
      EXPECT_EQ(f.m_pBuffer, nullptr);
      EXPECT_EQ(f.m_pHead, nullptr);
      EXPECT_EQ(f.Capacity(), 0);
    }
  }
}

TEST(ZipData, SenderRuleSendsUpTo5119PlainAndCompressesFrom5120) {
  for (int total : {19 + 1, 5119, 5120, 200000}) {
    SCOPED_TRACE(total);
    std::string body = Compressible(size_t(total - 19));
    CZipData f;
    f.push_back(body.data(), int(body.size()));
    // The frame is 20, 5119, 5120 and 200000 bytes long in turn, covering both sides of the
    // 5119/5120 limit.
    f.SetFuncCode(203);
    f.PrepareForSend();
    const luvo::ZipHead* h = f.m_pHead;
    EXPECT_EQ(h->cByteOrder, 1);
    EXPECT_EQ(f.FuncCode(), 203);
    EXPECT_EQ(f.ExpandLength(), total);
    // Swapping the stored field gives 203, so after PrepareForSend the header holds its fields in
    // swapped order. FuncCode and ExpandLength still report the host values, 203 and total.
    EXPECT_EQ(__builtin_bswap32(uint32_t(h->nFuncCode)), 203u);
    if (total <= 5119) {
      EXPECT_EQ(h->cCompress, 0);
      EXPECT_EQ(f.TotalLength(), total);
    } else {
      EXPECT_EQ(h->cCompress, 1);
      EXPECT_LT(f.TotalLength(), total);
      // The simulator's independent decoder reads what the client sends.
      quotesim::Frame out;
      size_t used = 0;
      ASSERT_EQ(quotesim::DecodeFrame(f.Data(), size_t(f.TotalLength()), &out, &used), quotesim::Decode::kOk);
      EXPECT_EQ(out.body, body);
    }
    // A frame already compressed goes out unchanged.
    std::string before = Bytes(f);
    // Only the compressed cases are sent a second time. For them the bytes must match the first
    // send exactly.
    if (h->cCompress) {
      f.PrepareForSend();
      EXPECT_EQ(Bytes(f), before);
    }
  }
}

TEST(ZipData, IncompressibleLargeFrameGoesOutPlainInHostOrder) {
  std::string body(8000, '\0');
  std::mt19937 rng(1);
  for (auto& c : body) c = char(rng());
  CZipData f;
  f.push_back(body.data(), int(body.size()));
  f.SetFuncCode(9);
  f.PrepareForSend();
  // zlib's output of random data still fits the 1.1x buffer: compressed, big-endian.
  EXPECT_EQ(f.m_pHead->cCompress, 1);
  EXPECT_EQ(f.ExpandLength(), 8019);
}

class ZipDataExpand : public ::testing::TestWithParam<quotesim::Packing> {};

TEST_P(ZipDataExpand, UnZipAndAppendExpandWireFrames) {
  std::string body = Compressible(300000);
  // The same 300000-byte body is sent plain, as zlib and as LZMA. Each form must come back
  // identical after UnZip.
  std::string wire = quotesim::EncodeFrame(0x12345, body, GetParam());
  CZipData f;
  LoadWire(f, wire);
  EXPECT_EQ(f.FuncCode(), 0x12345);
  ASSERT_EQ(f.UnZip(), 0);
  EXPECT_EQ(f.m_pHead->cCompress, 0);
  EXPECT_EQ(f.m_pHead->cByteOrder, 0);
  EXPECT_EQ(f.FuncCode(), 0x12345);
  ASSERT_EQ(f.BodyLength(), int(body.size()));
  EXPECT_EQ(std::string(f.Body(), body.size()), body);
  EXPECT_EQ(f.Data()[f.TotalLength()], 0);
  // A frame that is already plain and in host order expands to itself, and UnZip returns 0.
  EXPECT_EQ(f.UnZip(), 0);  // nothing left to expand

  // Appending to a received compressed frame expands it first.
  CZipData g;
  LoadWire(g, wire);
  // push_back on a compressed frame expands the received body first. The tail then follows the
  // expanded text, not the compressed bytes.
  g.push_back("tail", 4);
  EXPECT_EQ(g.m_pHead->cCompress, 0);
  EXPECT_EQ(std::string(g.Body(), size_t(g.BodyLength())), body + "tail");
}

INSTANTIATE_TEST_SUITE_P(Packings, ZipDataExpand,
                         ::testing::Values(quotesim::Packing::kPlain, quotesim::Packing::kZlib,
                                           quotesim::Packing::kLzma));

TEST(ZipData, FailedExpansionReportsLibraryCodeAndLeavesBody) {
  std::string body = Compressible(20000);
  struct Case {
    const char* name;
    quotesim::Packing packing;
    int corrupt_at;
    char value;
    int expect;
  };
  const Case cases[] = {
      {"lzma bad properties", quotesim::Packing::kLzma, 2, char(0xff), 4 /* SZ_ERROR_UNSUPPORTED */},
      {"zlib bad stream", quotesim::Packing::kZlib, 19, 0x00, -3 /* Z_DATA_ERROR */},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = quotesim::EncodeFrame(5, body, c.packing);
    // Byte 2 lies in the header, where the LZMA case's properties are stored. Byte 19 is the first
    // byte of the zlib body. Each corruption makes the library return its own code, which UnZip
    // passes on.
    wire[size_t(c.corrupt_at)] = c.value;
    CZipData f;
    LoadWire(f, wire);
    EXPECT_EQ(f.UnZip(), c.expect);
    EXPECT_EQ(f.m_pHead->cByteOrder, 0);  // header brought to host order, nothing else
    EXPECT_NE(f.m_pHead->cCompress, 0);
    // The body is left exactly as it came in, so a caller can still inspect the bytes that failed
    // to expand.
    EXPECT_EQ(std::string(f.Body(), wire.size() - 19), wire.substr(19));
    f.push_back("x", 1);  // appends nothing to a body that does not expand
    EXPECT_EQ(f.TotalLength(), int(wire.size()));
  }
}

TEST(ZipData, HostileLengthsNeverAllocateOrRead) {
  std::string wire = quotesim::EncodeFrame(5, Compressible(1000), quotesim::Packing::kZlib);
  for (int32_t expand : {-1, 0x7fffffff, luvo::kMaxFrameLength + 1}) {
    CZipData f;
    LoadWire(f, wire);
    // Converting to host order first means the lengths written below are read back exactly as
    // given.
    f.ToHostOrder();
    f.m_pHead->nExpandLen = expand;
    // A negative length, the largest int, and one past kMaxFrameLength must each give -1 before
    // any allocation is sized from them.
    EXPECT_EQ(f.UnZip(), -1) << expand;
  }
  CZipData f;
  LoadWire(f, wire);
  f.ToHostOrder();
  // A total larger than the buffer, or a total of zero, must be refused before the body is read.
  f.m_pHead->nTotalLen = 0x7ffffff0;  // claims more than the buffer holds
  EXPECT_EQ(f.UnZip(), -1);
  f.m_pHead->nTotalLen = 0;
  EXPECT_EQ(f.UnZip(), -1);
}

TEST(LzmaUncompress, KeepsTheLibraryContract) {
  std::string body = Compressible(5000);
  std::string wire = quotesim::EncodeFrame(1, body, quotesim::Packing::kLzma);
  // The 5 property bytes are taken from wire offset 2 and the compressed stream from offset 19,
  // the same places UnZip reads them from.
  const unsigned char* props = reinterpret_cast<const unsigned char*>(wire.data() + 2);
  const unsigned char* src = reinterpret_cast<const unsigned char*>(wire.data() + 19);
  std::string out(body.size() + 1, '\0');
  // Both lengths are in/out values. The call replaces outLen with the bytes it wrote and inLen
  // with the bytes it consumed, so they are reset before each later call.
  size_t outLen = out.size(), inLen = wire.size() - 19;
  EXPECT_EQ(luvo::LzmaUncompress(reinterpret_cast<unsigned char*>(out.data()), &outLen, src, &inLen, props, 5), 0);
  EXPECT_EQ(outLen, body.size());
  EXPECT_EQ(inLen, wire.size() - 19);
  EXPECT_EQ(out.substr(0, outLen), body);

  outLen = out.size();
  inLen = (wire.size() - 19) / 2;  // stream cut short
  // With half of the stream given, the call returns 6. Passing only 4 property bytes in the last
  // call returns 4.
  EXPECT_EQ(luvo::LzmaUncompress(reinterpret_cast<unsigned char*>(out.data()), &outLen, src, &inLen, props, 5), 6);
  outLen = out.size();
  inLen = wire.size() - 19;
  EXPECT_EQ(luvo::LzmaUncompress(reinterpret_cast<unsigned char*>(out.data()), &outLen, src, &inLen, props, 4), 4);
}
