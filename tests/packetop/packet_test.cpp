/*
 * Drives CVEXAPacketOp as a writer and reader of name=value text joined by '&'. The text starts
 * with _CA=2.3, and '&' and '=' inside names or values are escaped. Values can be typed or stored
 * as Base64 binary. System parameters map onto header fields. BeginWrite resets the text, SetValue
 * calls append, and EndWrite adds a trailing '&' and marks the end of the transaction.
 * GetVEXAPacket and FetchVEXAPacket turn the text into packets with the 126-byte header, and
 * PutVEXAPacket or SetCommArea load text for reading.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VEXAPacketOp.h"

namespace {

// Reads the object's own comm-area buffer up to its first NUL.
std::string Text(CVEXAPacketOp& op) {
  void* p;
  op.GetCommArea(&p);
  return static_cast<char*>(p);
}

TEST(PacketOp, WriteFieldsAndEnd) {
  CVEXAPacketOp op;
  ASSERT_EQ(op.BeginWrite(), 0);
  EXPECT_EQ(op.SetValue("a", "1"), 0);
  EXPECT_EQ(op.EndWrite(), 0);
  // PacketLength is the text's length after EndWrite's '&': "_CA=2.3&a=1&" is 12.
  EXPECT_EQ(Text(op), "_CA=2.3&a=1&");
  EXPECT_EQ(op.m_stVEXAPacketHeadCooked.PacketLength, 12);
  EXPECT_EQ(op.m_stVEXAPacketHeadCooked.EOP, 3);
  EXPECT_TRUE(op.EndOfTran());
  EXPECT_EQ(op.GetValueNum(), 1);
  // A second EndWrite on an already ended text gives 100.
  EXPECT_EQ(op.EndWrite(), 100);
}

// SetValue first deletes the earliest field of the same name, so "a" moves to the end. SetValue_
// only appends, so duplicates stay, and GetValue returns the first of them.
TEST(PacketOp, DeleteFirstVersusDuplicates) {
  CVEXAPacketOp op;
  op.BeginWrite();
  op.SetValue("a", "1");
  op.SetValue("b", "x");
  op.SetValue("a", "2");
  EXPECT_EQ(Text(op), "_CA=2.3&b=x&a=2");
  op.BeginWrite();
  op.SetValue_("a", "1");
  op.SetValue_("a", "2");
  EXPECT_EQ(Text(op), "_CA=2.3&a=1&a=2");
  char v[8];
  EXPECT_EQ(op.GetValue("a", v, 7), 0);
  EXPECT_STREQ(v, "1");
  // A null value gives 2 and leaves the text as it was.
  EXPECT_EQ(op.SetValue("n", static_cast<const char*>(nullptr)), 2);
  EXPECT_EQ(Text(op), "_CA=2.3&a=1&a=2");
}

TEST(PacketOp, TypedValues) {
  CVEXAPacketOp op;
  op.BeginWrite();
  op.SetValue("d", 0.1);
  op.SetValue("i", -17);
  op.SetValue("l", 1LL << 40);
  op.SetValue("c", 'z');
  // Typed values are written as decimal text, and 0.1 appears as "0.1".
  EXPECT_EQ(Text(op), "_CA=2.3&d=0.1&i=-17&l=1099511627776&c=z");
  double d = 0;
  int i = 0;
  long long l = 0;
  char c = 0;
  EXPECT_EQ(op.GetValue("d", d), 0);
  EXPECT_EQ(op.GetValue("i", i), 0);
  EXPECT_EQ(op.GetValue("l", l), 0);
  EXPECT_EQ(op.GetValue("c", c), 0);
  EXPECT_DOUBLE_EQ(d, 0.1);
  EXPECT_EQ(i, -17);
  EXPECT_EQ(l, 1LL << 40);
  EXPECT_EQ(c, 'z');
  int untouched = 5;
  // A missing name gives 1 and leaves the output variable unchanged.
  EXPECT_EQ(op.GetValue("none", untouched), 1);
  EXPECT_EQ(untouched, 5);
}

TEST(PacketOp, BinaryValues) {
  CVEXAPacketOp op;
  op.BeginWrite();
  const unsigned char bytes[] = {0x00, 0xFF, 0x10};
  EXPECT_EQ(op.SetVal("img", bytes, 3), 0);
  op.SetValue("t", "abc");
  // The binary value becomes a placeholder field naming _BASE64_img, followed by that field
  // holding the Base64 of 00 FF 10. GetVal on a plain text field returns its characters as bytes.
  EXPECT_EQ(Text(op), "_CA=2.3&img=_BASE64_img&_BASE64_img=AP8Q&t=abc");
  unsigned char* out;
  long size;
  ASSERT_EQ(op.GetVal("img", &out, &size), 0);
  ASSERT_EQ(size, 3);
  EXPECT_EQ(0, std::memcmp(out, bytes, 3));
  ASSERT_EQ(op.GetVal("t", &out, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), "abc");
  // Padding is stored escaped and a large value survives.
  std::vector<unsigned char> big(70000);
  for (size_t k = 0; k < big.size(); ++k) big[k] = static_cast<unsigned char>(k * 7);
  EXPECT_EQ(op.SetVal("big", big.data(), 70000), 0);
  // 70000 bytes leave a remainder of 1 in groups of 3, so the Base64 ends in "==". Each '=' is
  // stored as "@3D" because '=' separates a name from its value.
  EXPECT_NE(Text(op).find("@3D"), std::string::npos);
  ASSERT_EQ(op.GetVal("big", &out, &size), 0);
  ASSERT_EQ(size, 70000);
  EXPECT_EQ(0, std::memcmp(out, big.data(), 70000));
  // Error codes: a null name gives 11 and a 100-character name 12. A missing field gives 13 and
  // sets out to null. A placeholder whose Base64 field is absent gives 15.
  EXPECT_EQ(op.SetVal(nullptr, bytes, 3), 11);
  EXPECT_EQ(op.SetVal(std::string(100, 'n').c_str(), bytes, 3), 12);
  EXPECT_EQ(op.GetVal("none", &out, &size), 13);
  EXPECT_EQ(out, nullptr);
  op.SetValue("half", "_BASE64_half");
  EXPECT_EQ(op.GetVal("half", &out, &size), 15);
}

TEST(PacketOp, EscapedValuesGrowTheBuffer) {
  // A value made only of characters that triple when escaped must fit the buffer.
  CVEXAPacketOp op;
  op.BeginWrite();
  // Each '&' escapes to three characters, so 200000 of them take 600000 bytes of text.
  std::string v(200000, '&');
  ASSERT_EQ(op.SetValue("x", v.c_str()), 0);
  std::vector<char> back(v.size() + 1);
  ASSERT_EQ(op.GetValue("x", back.data(), static_cast<int>(v.size())), 0);
  EXPECT_EQ(back.data(), v);
  ASSERT_EQ(op.SetValue_("y", v.c_str()), 0);
  EXPECT_EQ(op.EndWrite(), 0);
}

TEST(PacketOp, WholePacketRoundTrip) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  w.SetSystemParam(6, "TRADE");
  w.SetSystemParam(11, "secret");
  w.SetValue("acct", "1001");
  w.EndWrite();
  // Header plus body; the header's PacketLength holds need - 126.
  int need = w.GetVEXAPacketLen();
  std::vector<char> buf(need);
  int len = 0;
  // A buffer one byte short gives 1.
  EXPECT_EQ(w.GetVEXAPacket(buf.data(), need - 1, len), 1);
  ASSERT_EQ(w.GetVEXAPacket(buf.data(), need, len), 0);  // exact size: no terminator written
  EXPECT_EQ(len, need);
  EXPECT_EQ(VEXAGetPacketLength(reinterpret_cast<VEXAPacketHeadRaw*>(buf.data())), need - 126);
  ASSERT_EQ(r.PutVEXAPacket(buf.data(), len), 0);
  char v[16];
  EXPECT_EQ(r.GetValue("acct", v, 15), 0);
  EXPECT_STREQ(v, "1001");
  EXPECT_STREQ(r.m_stVEXAPacketHeadCooked.ServiceName, "TRADE");
  EXPECT_EQ(r.GetSystemParam(11, v, sizeof v), 0);
  EXPECT_STREQ(v, "secret");
  EXPECT_TRUE(r.EndOfTran());
}

// A null pointer, fewer than 126 bytes or a negative length each give 1.
TEST(PacketOp, PutRefusesShortOrNullPackets) {
  CVEXAPacketOp r;
  char small[125] = {0};
  EXPECT_EQ(r.PutVEXAPacket(nullptr, 200), 1);
  EXPECT_EQ(r.PutVEXAPacket(small, 125), 1);
  EXPECT_EQ(r.PutVEXAPacket(small, -1), 1);
  // A header claiming more body than follows: only what follows is taken.
  std::vector<char> pkt(126 + 5, ' ');
  std::memcpy(pkt.data(), "01", 2);
  // The version-1 length slot claims 99999 body bytes while only 5 follow.
  std::memcpy(pkt.data() + 102, "99999", 5);
  std::memcpy(pkt.data() + 126, "a=1&b", 5);
  ASSERT_EQ(r.PutVEXAPacket(pkt.data(), static_cast<int>(pkt.size())), 0);
  EXPECT_EQ(Text(r), "a=1&b");
  // A shorter packet after a longer one: appends start at the real end.
  r.SetValue_("z", "9");
  EXPECT_EQ(Text(r), "a=1&b&z=9");
}

// System parameter 14 picks the body size of each piece: 3958 for mode 4, 31874 for mode 0, and
// 8054 fits in one piece for mode 8. For example, 10000 splits as 3958 + 3958 + 2084. The last
// piece has EOP 3 and earlier ones 0, except that in mode 0 the next-to-last has 2.
TEST(PacketOp, PiecesBySizeMode) {
  struct {
    int mode;
    size_t textLen;
    std::vector<int> bodies;
    std::vector<int> eops;
  } cases[] = {
      {4, 10000, {3958, 3958, 2084}, {0, 0, 3}},
      {8, 8054, {8054}, {3}},
      {0, 31874 * 9, {31874, 31874, 31874, 31874, 31874, 31874, 31874, 31874, 31874}, {0, 0, 0, 0, 0, 0, 0, 2, 3}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode);
    CVEXAPacketOp op;
    op.BeginWrite();
    op.SetSystemParam(14, std::to_string(c.mode).c_str());
    // "_CA=2.3&f=" is 10 characters and one '&' ends it, so the text is exactly textLen long.
    std::string text = "_CA=2.3&f=" + std::string(c.textLen - 11, 'x') + "&";
    op.SetCommArea(text.c_str());
    op.EndWrite();
    ASSERT_EQ(op.m_stVEXAPacketHeadCooked.PacketLength, static_cast<int>(c.textLen) + 1);  // trailer '&' added
    // EndWrite added one '&', so the text is reset to make the pieces join back to it.
    op.SetCommArea(text.c_str());  // back to exactly textLen bytes
    std::string joined;
    std::vector<char> piece(126 + 31874);
    int len;
    size_t i = 0;
    // Pieces are fetched by index until the call fails, which leaves len at 0; index -1 gives 1.
    for (; op.FetchVEXAPacket(piece.data(), len, static_cast<int>(i)) == 0; ++i) {
      ASSERT_LT(i, c.bodies.size());
      VEXAPacketHeadCooked h;
      PacketHeadRaw2Cooked(&h, reinterpret_cast<VEXAPacketHeadRaw*>(piece.data()));
      EXPECT_EQ(len, 126 + c.bodies[i]);
      EXPECT_EQ(h.PacketLength, c.bodies[i]);
      EXPECT_EQ(h.PacketIndex, static_cast<int>(i));
      EXPECT_EQ(h.EOP, c.eops[i]);
      joined.append(piece.data() + 126, len - 126);
    }
    EXPECT_EQ(i, c.bodies.size());
    EXPECT_EQ(len, 0);
    EXPECT_EQ(joined, text);
    EXPECT_EQ(op.FetchVEXAPacket(piece.data(), len, -1), 1);
  }
}

// Each id maps to a header field and its width. Numbers read back zero-padded (id 2 to 10 digits,
// id 9 to 2, id 13 signed in 6), the id 1 address is cut to 12, and id 14 reads 16 back as 0.
TEST(PacketOp, SystemParameters) {
  CVEXAPacketOp op;
  op.BeginWrite();
  char b[40];
  struct {
    int id;
    const char* set;
    const char* get;
  } cases[] = {
      {0, "12", "00012"},
      {1, "ADDRESS12345XYZ", "ADDRESS12345"},
      {2, "77", "0000000077"},
      {3, "serial-1", "serial-1"},
      {4, "user", "user"},
      {5, "3", "3"},
      {6, "SERVICE9", "SERVICE9"},
      {7, "rsv", "rsv"},
      {8, "5", "00005"},
      {9, "1", "01"},
      {10, "4", "4"},
      {11, "pw", "pw"},
      {12, "6", "00006"},
      {13, "-2", "-00002"},
      {14, "16", "0"},
      {14, "8", "8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(op.SetSystemParam(c.id, c.set), 0);
    EXPECT_EQ(op.GetSystemParam(c.id, b, sizeof b), 0);
    EXPECT_STREQ(b, c.get);
  }
  EXPECT_EQ(op.GetSystemParam(0, b, 2), 0);
  // A size of 2 leaves room for one character and the terminator.
  EXPECT_STREQ(b, "0");  // at most size - 1 characters: "00012" trimmed is "00012", cut to 1
  // An unknown id gives 2, and the getter writes "invalid".
  EXPECT_EQ(op.SetSystemParam(99, "x"), 2);
  EXPECT_EQ(op.GetSystemParam(99, b, 10), 2);
  EXPECT_STREQ(b, "invalid");
  EXPECT_EQ(op.SetSystemParam(1, nullptr), 1);
  EXPECT_EQ(op.GetSystemParam(1, nullptr, 10), 1);
}

TEST(PacketOp, IndexAccessAndErrors) {
  CVEXAPacketOp op;
  // Names and values here hold "@26" and "@3D", which read back as '&' and '='.
  op.SetCommArea("_CA=2.3&_ENDIAN=0&k@26=v@3D1&_ERRNO=-12&_ERRMSG=bad thing");
  char n[16], v[16];
  // Index 1 gives the first field after _CA and _ENDIAN in this text.
  EXPECT_EQ(op.GetValueAndNameByIndex(1, n, 15, v, 15), 0);
  EXPECT_STREQ(n, "k&");
  EXPECT_STREQ(v, "v=1");
  // "v=1" does not fit in 2 characters, so the result is 100; an index past the last field gives
  // -2.
  EXPECT_EQ(op.GetValueByIndex(1, v, 2), 100);
  EXPECT_EQ(op.GetValueNameByIndex(9, n, 15), -2);
  int code = 0;
  EXPECT_EQ(op.GetErrorCode(code), 0);
  EXPECT_EQ(code, -12);
  char msg[8];
  EXPECT_EQ(op.GetErrorMsg(msg, 7), 1);  // cut: reported as a failure
  code = 0;
  // GetErr still gives 0 while its message is cut.
  EXPECT_EQ(op.GetErr(code, msg, 7), 0);
  EXPECT_EQ(code, -12);
  op.SetCommArea("_CA=2.3&a=1");
  EXPECT_EQ(op.GetValueNameByIndex(1, n, 15), 0);
  EXPECT_STREQ(n, "a");
  // With no _ERRNO field, GetErrorCode gives 1.
  EXPECT_EQ(op.GetErrorCode(code), 1);
}

TEST(PacketOp, BeginWriteShrinksAndFreeCommAreaRestarts) {
  CVEXAPacketOp op;
  op.BeginWrite();
  std::string big(100000, 'q');
  op.SetValue("b", big.c_str());
  EXPECT_GT(op.m_nCommSize, 100000);
  op.BeginWrite();
  // BeginWrite returns a grown buffer to its initial size.
  EXPECT_EQ(op.m_nCommSize, CVEXAPacketOp::kInitialCommSize);
  EXPECT_EQ(Text(op), "_CA=2.3");
  op.SetValue("b", big.c_str());
  op.FreeCommArea();
  EXPECT_EQ(Text(op), "_CA=2.3");
  // 5 bytes keep four characters and the terminator, so "_CA=" is left.
  EXPECT_EQ(op.ReallocCommArea(5), 0);
  EXPECT_EQ(Text(op), "_CA=");
}

}  // namespace
