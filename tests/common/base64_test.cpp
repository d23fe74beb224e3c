/*
 * Checks CBase64 and the Base64 string helpers against fixed cases. It covers padded encoding, an
 * encode into a too-small buffer that must fail without writing, decoding that skips characters
 * outside the alphabet, decoding in place, and the Encode1/Decode1 pair that return their output
 * through pointer arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Base64.h"

namespace {

TEST(Base64Codec, EncodeCases) {
  CBase64 b;
  struct {
    std::string in, out;
  } cases[] = {
      {std::string("\x00\xff\x10", 3), "AP8Q"}, {"A", "QQ=="}, {"", ""}, {"ABCD", "QUJDRA=="}, {"ABCDE", "QUJDREU="}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.out);
    char dest[16] = {};
    int cap = sizeof dest;
    // The required length is the encoded text without a terminator: 5 input bytes "ABCDE" give 8
    // characters.
    EXPECT_EQ(b.EncodeGetRequiredLength(static_cast<int>(c.in.size())), static_cast<int>(c.out.size()));
    EXPECT_TRUE(
        b.Encode(reinterpret_cast<const unsigned char*>(c.in.data()), static_cast<int>(c.in.size()), dest, &cap));
    EXPECT_EQ(std::string(dest), c.out);
    EXPECT_EQ(Base64::encode(c.in), c.out);
    EXPECT_EQ(Base64::decode(c.out), c.in);
  }
  char small[4] = {'z', 'z', 'z', 'z'};
  int cap = 3;
  // "A" encodes to 4 characters plus a terminator, so a capacity of 3 must be refused, and
  // small[0] staying 'z' shows that nothing was written first.
  EXPECT_FALSE(b.Encode(reinterpret_cast<const unsigned char*>("A"), 1, small, &cap));
  EXPECT_EQ(small[0], 'z');
}

TEST(Base64Codec, DecodeSkipsOutsideAlphabetAndWorksInPlace) {
  CBase64 b;
  struct {
    std::string in, out;
  } cases[] = {{"QQ==", "A"}, {"Q Q=\n=", "A"}, {"QUJD", "ABC"}, {"Q", ""}, {"*", ""}};
  for (auto& c : cases) {
    unsigned char out[16];
    int n = -1;
    EXPECT_TRUE(b.Decode(c.in.data(), static_cast<int>(c.in.size()), out, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.out);
  }
  char inplace[] = "QUJDREVG";
  int n;
  // The output overwrites the input while decoding runs, and it stays behind the read position
  // because each 4 characters become 3 bytes.
  EXPECT_TRUE(b.Decode(inplace, 8, reinterpret_cast<unsigned char*>(inplace), &n));
  EXPECT_EQ(std::string(inplace, n), "ABCDEF");
  EXPECT_EQ(b.DecodeChar('/'), 63);
  // '=' is padding and not a data character, so DecodeChar rejects it just as it rejects the
  // non-ASCII byte 0xC3.
  EXPECT_EQ(b.DecodeChar('='), -1);
  EXPECT_EQ(b.DecodeChar('\xc3'), -1);
}

TEST(Base64Codec, OwnedBuffers) {
  CBase64 b;
  char* out = nullptr;
  int len = 0;
  ASSERT_TRUE(b.Encode1(reinterpret_cast<const unsigned char*>("\x01\x02\x03\x04"), 4, &out, &len));
  EXPECT_EQ(len, 8);
  EXPECT_STREQ(out, "AQIDBA==");
  unsigned char* bytes;
  int count;
  ASSERT_TRUE(b.Decode1("AQIDBA==", 8, &bytes, &count));
  EXPECT_EQ(count, 4);
  EXPECT_EQ(0, std::memcmp(bytes, "\x01\x02\x03\x04", 4));
}

}  // namespace
