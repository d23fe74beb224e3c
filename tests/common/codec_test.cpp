/*
 * Tests the name=value text helpers from Misc.h. Escaping writes '@' plus two hex digits, and the
 * column level also escapes ','. The tests also cover unescaping, lookup by exact name where the
 * last occurrence wins, the return codes of the getters, a second Pb escape layer, setting and
 * deleting keys, and small trim, number, endian and six-bit helpers. Some tests change the
 * process-wide switches g_nEncodeAtSymbol, g_nEncodeAtSymbolCol and g_nNullInputValuePass, and the
 * fixture resets them after every test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Misc.h"

namespace {

// Restores the process-wide switches after each test.
class Codec : public ::testing::Test {
 protected:
  // Each test therefore starts with '@' escaping and empty-value passing switched on, whatever the
  // previous test set.
  void TearDown() override { g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = g_nNullInputValuePass = 1; }
};

// Each input byte becomes at most three characters (for example '&' becomes "@26"), so 3 * size +
// 1 holds the worst case plus the terminator. Passing column = true selects the column-level
// encoder.
std::string Enc(const std::string& s, bool column = false) {
  std::vector<char> out(3 * s.size() + 1);
  (column ? API_Encode_ : API_Encode)(s.data(), out.data(), static_cast<int>(s.size()));
  return out.data();
}

// Unescaping never lengthens text, so size + 1 is enough. A non-negative len passes fewer bytes
// than the string holds.
std::string Dec(const std::string& s, bool column = false, int len = -1) {
  std::vector<char> out(s.size() + 1);
  (column ? API_Decode_ : API_Decode)(s.data(), out.data(), len < 0 ? static_cast<int>(s.size()) : len);
  return out.data();
}

// The buffer is max + 1 bytes prefilled with 'X'. pb is passed through to select the extra Pb
// decoding step.
std::string Get(const char* name, const char* comm, int max = 100, int* rc = nullptr, int pb = 0) {
  std::vector<char> out(max + 1, 'X');
  int r = API_GetValue(name, out.data(), max, comm, pb);
  if (rc) *rc = r;
  return out.data();
}

TEST_F(Codec, EscapingTablesBothLevelsAndSwitches) {
  struct Case {
    std::string in;
    bool column;
    int atSwitch;
    std::string out;
  } cases[] = {
      {"a&b", false, 1, "a@26b"},         {"x=y%", false, 1, "x@3Dy@25"},
      {"u@v", false, 1, "u@40v"},         {"u@v", false, 0, "u@v"},
      {"a,b@c", true, 1, "a@2Cb@40c"},    {"a,b@c", true, 0, "a@2Cb@c"},
      {"\x80\xff", false, 1, "\x80\xff"}, {"", false, 1, ""},
  };
  // The cases cover '&', '=', '%' and '@', which become @26, @3D, @25 and @40. '@' is left alone
  // when its switch is 0, the column level adds ',' as @2C, and bytes 0x80 and 0xFF pass through
  // unchanged.
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Both switches get the case's value so that it applies to whichever level the case uses.
    g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = c.atSwitch;
    EXPECT_EQ(Enc(c.in, c.column), c.out);
  }
}

TEST_F(Codec, UnescapingKeepsUnknownAndPartialEscapes) {
  EXPECT_EQ(Dec("a@26b@3Dc@25d@40"), "a&b=c%d@");
  // The first '@' does not start a known escape and is kept, then "@25" becomes '%'.
  EXPECT_EQ(Dec("@@25"), "@%");
  EXPECT_EQ(Dec("@41@4"), "@41@4");           // unknown escape, escape cut by the end
  EXPECT_EQ(Dec("ab@26", false, 4), "ab@2");  // an escape must lie inside the first len bytes
  // The column level turns @2C into ',' and @40 into '@', but leaves "@26" as written.
  EXPECT_EQ(Dec("a@2Cb@40@26", true), "a,b@@26");
  g_nEncodeAtSymbol = 0;
  EXPECT_EQ(Dec("@40"), "@");  // the reader always knows @40
}

TEST_F(Codec, LongTextRoundTripsAcrossVectorBoundaries) {
  std::string s;
  // The text has 1000 characters, and every seventh one is taken from "%&=@,", so escapes fall at
  // many different offsets.
  for (int i = 0; i < 1000; ++i) s += static_cast<char>(i % 7 == 0 ? "%&=@,"[i % 5] : 'a' + i % 26);
  EXPECT_EQ(Dec(Enc(s)), s);
  EXPECT_EQ(Dec(Enc(s, true), true), s);
}

TEST_F(Codec, LookupPrecedenceAndExactNames) {
  // k appears twice, so the later value "3" wins over "1".
  EXPECT_EQ(Get("k", "k=1&x=2&k=3"), "3");
  // "kk" is a different name, so only the exact field "k" matches.
  EXPECT_EQ(Get("k", "kk=1&k=2"), "2");
  int rc;
  Get("k", "kk=1", 100, &rc);
  // An absent name gives code 1.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Get("x", "k=1&x=2&k=3"), "2");
  EXPECT_EQ(Get("e", "a=1&e=&b=2"), "");
  EXPECT_EQ(Get("b", "a=1&b=2&"), "2");  // a closing '&' adds no field
  // The name is matched in its escaped form "a@26b", and the value comes back unescaped.
  EXPECT_EQ(Get("a&b", "a@26b=x@3Dy@25"), "x=y%");
}

TEST_F(Codec, GetValueCodes) {
  int rc;
  // The codes are 1 for a null output buffer, 2 for null text, 3 for a zero size and 4 for a
  // 101-character name.
  EXPECT_EQ(API_GetValueN("a", nullptr, 5, "a=1"), 1);
  char buf[8];
  EXPECT_EQ(API_GetValueN("a", buf, 5, nullptr), 2);
  EXPECT_EQ(API_GetValueN("a", buf, 0, "a=1"), 3);
  EXPECT_EQ(API_GetValueN(std::string(101, 'n').c_str(), buf, 5, "a=1"), 4);
  // "abcdef" is cut to the 3-character limit, and code 100 reports the truncation.
  EXPECT_EQ(Get("v", "v=abcdef", 3, &rc), "abc");
  EXPECT_EQ(rc, 100);
  // The limit applies to the unescaped value: "a@26b" is 5 characters in the text but 3 once
  // decoded.
  EXPECT_EQ(Get("v", "v=a@26b", 3, &rc), "a&b");  // escapes make it fit
  EXPECT_EQ(rc, 0);
  // Unlike the null name below, this raw text is longer than 3 characters, so it is cut to "a=1"
  // with code 100, while the null name's "a=1" fits exactly with code 0.
  EXPECT_EQ(Get("", "a=1&b=2", 3, &rc), "a=1");  // empty name: the raw text
  EXPECT_EQ(rc, 100);
  EXPECT_EQ(Get(nullptr, "a=1", 3, &rc), "a=1");
  EXPECT_EQ(rc, 0);
}

TEST_F(Codec, FindValueByNameGivesEscapedSpan) {
  char* v;
  int len;
  const char* comm = "_CA=2.3&m=a@26b&z=1";
  // The span points into comm and is still escaped. An empty name spans the whole text, an absent
  // name gives 1 and null text gives 2.
  ASSERT_EQ(API_FindValueByName("m", &v, &len, comm), 0);
  EXPECT_EQ(std::string(v, len), "a@26b");
  EXPECT_EQ(API_FindValueByName("", &v, &len, comm), 0);
  EXPECT_EQ(len, static_cast<int>(std::strlen(comm)));
  EXPECT_EQ(API_FindValueByName("q", &v, &len, comm), 1);
  EXPECT_EQ(API_FindValueByName("q", &v, &len, nullptr), 2);
}

TEST_F(Codec, PbLayer) {
  char out[64];
  EXPECT_STREQ(API_PbEncode("a@\x8a\xb0", out), "a@25@8A@B0");
  struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"@25", "%"}, {"%25", "%"}, {"@8A", "\x8a"}, {"@B0", "\xb0"}, {"@7A", "@7A"}, {"%41", "%41"}, {"@8", "@8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(std::string(API_PbDecode(c.in, out)), c.out);
  }
  int rc;
  // The value level turns "@40" into '@', which leaves "@8A", and the Pb layer then turns that
  // into byte 0x8A.
  EXPECT_EQ(Get("n", "n=@408A", 10, &rc, 1), "\x8a");  // value level, then Pb
  EXPECT_EQ(rc, 0);
  EXPECT_EQ((unsigned char)API_GetHexChr("a1"), 0x01);  // lower case counts as 0
}

TEST_F(Codec, SetValueAppendsDeletesAndRefuses) {
  char buf[256] = "";
  // Name and value are escaped on the way in, so the stored field is "a@26b=x@3Dy@25".
  EXPECT_EQ(API_SetValue("a&b", "x=y%", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "a@26b=x@3Dy@25");
  // A second field is joined with '&', and an empty value is kept while g_nNullInputValuePass is
  // 1.
  EXPECT_EQ(API_SetValue("e", "", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "a@26b=x@3Dy@25&e=");
  g_nNullInputValuePass = 0;
  // With the switch at 0, an empty value is refused with code 2 and the buffer is not changed.
  EXPECT_EQ(API_SetValue("f", "", buf, sizeof buf, 0), 2);
  g_nNullInputValuePass = 1;
  EXPECT_EQ(API_SetValue("e", "2", buf, sizeof buf, 1), 0);  // delete-first, append at end
  EXPECT_STREQ(buf, "a@26b=x@3Dy@25&e=2");
  EXPECT_EQ(API_SetValue("e", nullptr, buf, sizeof buf, 1), 2);  // null value with delete removes
  EXPECT_STREQ(buf, "a@26b=x@3Dy@25");
  // The text already fills more than a 5-byte buffer, so the call gives 1.
  EXPECT_EQ(API_SetValue("k", "v", buf, 5, 0), 1);  // already full
  // An empty name replaces the whole buffer with the raw value.
  EXPECT_EQ(API_SetValue("", "raw=1", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, "raw=1");
  EXPECT_EQ(API_SetValue("", "too long for it", buf, 8, 0), 1);
}

TEST_F(Codec, DelKeyCases) {
  struct {
    const char* text;
    const char* name;
    int rc;
    const char* after;
  } cases[] = {
      {"k=1&x=2&k=3", "k", 0, "k=1&x=2"}, {"k=1&x=2", "k", 0, "x=2"},     {"k=1", "k", 0, ""},
      {"a=1&k=2&b=3", "k", 0, "a=1&b=3"}, {"a=1&b=2", "c", 1, "a=1&b=2"}, {"k=1&", "k", 0, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " - " + c.name);
    char buf[64];
    std::strcpy(buf, c.text);
    EXPECT_EQ(API_DelKey(c.name, buf), c.rc);
    EXPECT_STREQ(buf, c.after);
  }
}

TEST_F(Codec, TrimNumbersAndEndian) {
  char s[32] = " \tab c\t ";
  // Spaces and tabs are stripped from both ends, and the inner space stays.
  EXPECT_STREQ(API_alltrim(s), "ab c");
  char d[16];
  // The first 5 characters "  xy " are copied and then trimmed to "xy".
  EXPECT_STREQ(API_strncpy_alltrim(d, "  xy  zz", 5), "xy");
  char n[8] = "#######";
  EXPECT_EQ(API_int2str(n, 42, 5), 0);
  // The number is padded with zeros to width 5, and the "##" after it is untouched because no
  // terminator is written.
  EXPECT_STREQ(n, "00042##");
  EXPECT_EQ(API_int2str(n, 123456, 3), 0);
  // 123456 does not fit in 3 digits, and its leading digits "123" are kept.
  EXPECT_EQ(std::string(n, 3), "123");
  EXPECT_EQ(API_int2str(n, 1, 31), 1);
  EXPECT_EQ(API_atoi_n("12345", 3), 123);
  // The count is only an upper bound: "7" stops at its terminator.
  EXPECT_EQ(API_atoi_n("7", 50), 7);
  // Zero is expected for the host that runs the test.
  EXPECT_EQ(GetCurrentEndianType(), 0);
}

TEST_F(Codec, SixBitPacking) {
  const unsigned char zero[3] = {0, 0, 0};
  char t[16] = {};
  API_BinaryToAscii(zero, t, 3);
  // Three bytes pack into four characters, and zero bits give '@' (0x40).
  EXPECT_EQ(std::string(t, 4), "@@@@");
  unsigned char b[16];
  EXPECT_EQ(API_AsciiToBinary("@@@@", b), 3);
  const unsigned char data[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
  // Lengths 1 to 5 cover both full and partial three-byte groups, and every packed character must
  // be at least 0x40.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    char text[16] = {};
    API_BinaryToAscii(data, text, n);
    for (size_t i = 0; i < std::strlen(text); ++i) EXPECT_GE((unsigned char)text[i], 0x40);
    unsigned char back[16];
    int count = API_AsciiToBinary(text, back);
    EXPECT_EQ(count, n);
    EXPECT_EQ(0, std::memcmp(back, data, n));
  }
}

}  // namespace
