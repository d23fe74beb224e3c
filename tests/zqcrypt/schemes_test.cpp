// The simple method, the password maker and the 40-character code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "zqcrypt.h"

namespace {

// Runs ZQSimpleEn into a zero-filled buffer of twice the text plus 32, so the code is always
// terminated. It checks that the return is 20 characters per started block of 10 characters: 15
// characters give (15+9)/10 = 2 blocks, so 40.
std::string SimpleEn(const std::string& text, const std::string& key) {
  std::vector<char> out(text.size() * 2 + 32, 0);
  EXPECT_EQ(ZQSimpleEn(text.c_str(), key.c_str(), out.data()), static_cast<int>((text.size() + 9) / 10 * 20));
  return out.data();
}
// Decodes into a zero-filled buffer and checks that the count ZQSimpleDe returns equals the length
// of the terminated text it wrote.
std::string SimpleDe(const std::string& code, const std::string& key) {
  std::vector<char> out(code.size() + 32, 0);
  int n = ZQSimpleDe(code.c_str(), key.c_str(), out.data());
  EXPECT_EQ(n, static_cast<int>(std::strlen(out.data())));
  return out.data();
}

// Two blocks give 40 code characters, each one of the sixteen letters A to P. A different key must
// not give the text back.
TEST(SimpleMethod, TwoBlocksOfCapitalLettersAndBack) {
  const std::string text = "Abcdef123456XyZ";  // 15 characters
  std::string code = SimpleEn(text, "k3y");
  ASSERT_EQ(code.size(), 40u);
  for (char c : code) EXPECT_TRUE(c >= 'A' && c <= 'P') << c;
  EXPECT_EQ(SimpleDe(code, "k3y"), text);
  EXPECT_NE(SimpleDe(code, "other"), text);
}

TEST(SimpleMethod, ShortKeysArePaddedFromTheKeyPaddingText) {
  // A 4-character key continues with the first 6 characters of "8167679541".
  EXPECT_EQ(SimpleEn("Hello42", "abcd"), SimpleEn("Hello42", "abcd816767"));
  // An empty key is padded with the whole padding text.
  EXPECT_EQ(SimpleEn("Hello42", ""), SimpleEn("Hello42", "8167679541"));
  // Key characters after the tenth are ignored.
  EXPECT_EQ(SimpleEn("Hello42", "abcdefghijXYZ"), SimpleEn("Hello42", "abcdefghij"));
}

// Characters that are neither digits nor letters are dropped: "a-b c!9" comes back as "abc9".
TEST(SimpleMethod, OnlyDigitsAndLettersSurvive) { EXPECT_EQ(SimpleDe(SimpleEn("a-b c!9", "key"), "key"), "abc9"); }

TEST(SimpleMethod, EmptyTextIsTerminatedAndShortBlocksAreBounded) {
  char out[8];
  // The buffer is filled with 'x' first, so the zero at out[0] proves that an empty text still
  // writes a terminator.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(ZQSimpleEn("", "key", out), 0);
  EXPECT_EQ(out[0], 0);
  // 14 characters make two blocks and 40 code characters. Cutting at 25 keeps one full block and 5
  // characters of the second.
  std::string code = SimpleEn("abcdefghij0123", "key");
  // Cut the last block short: exactly-sized heap copy, so a read past it would be caught.
  std::string cut = code.substr(0, 25);
  std::vector<char> in(cut.begin(), cut.end());
  in.push_back(0);
  char dec[64];
  int n = ZQSimpleDe(in.data(), "key", dec);
  ASSERT_GE(n, 10);
  EXPECT_EQ(std::string(dec, 10), "abcdefghij");
  // A null text or a null key is refused with -1.
  EXPECT_EQ(ZQSimpleEn(nullptr, "key", out), -1);
  EXPECT_EQ(ZQSimpleDe("ABC", nullptr, out), -1);
}

TEST(SimpleMethod, BlockFunctionsAndStrrev) {
  char block[21], out[16] = "pre";
  // One block of up to ten characters becomes 20 terminated characters.
  ASSERT_EQ(strencrypt0("Zz9", "key", block), 20);
  EXPECT_EQ(std::strlen(block), 20u);
  EXPECT_EQ(strdecrypt0(block, "key", out), 3);
  EXPECT_STREQ(out, "preZz9");  // appended to the text already there
  // strrev reverses in place and returns the same string, including the empty one.
  char s[] = "abcde";
  EXPECT_STREQ(strrev(s), "edcba");
  char e[] = "";
  EXPECT_STREQ(strrev(e), "");
}

// Each of the 4+4 bytes is written as three zero-padded decimal digits, a first and then b, which
// gives 24 digits: 250 becomes "250" and 9 becomes "009".
TEST(PasswordMaker, MakePasswordFormatsThreeDigitsPerByte) {
  const unsigned char a[4] = {1, 2, 3, 4}, b[4] = {250, 0, 9, 99};
  char out[25];
  ASSERT_EQ(MakePassword(a, b, out), 0);
  EXPECT_STREQ(out, "001002003004250000009099");
}

// Only the first 8 characters count, and shorter texts are padded with blanks. "abcdefghij"
// matches "abcdefgh", "" matches eight blanks, and "abc" matches "abc     ".
TEST(PasswordMaker, UsesTheFirstEightCharactersBlankPadded) {
  SetPasswordEnv(0x01234567, 0x89ABCDEF);
  char p10[25], p8[25], empty[25], blanks[25], shortp[25], padded[25];
  StringMakePassword("abcdefghij", p10);
  StringMakePassword("abcdefgh", p8);
  StringMakePassword("", empty);
  StringMakePassword("        ", blanks);
  StringMakePassword("abc", shortp);
  StringMakePassword("abc     ", padded);
  EXPECT_STREQ(p10, p8);
  EXPECT_STREQ(empty, blanks);
  EXPECT_STREQ(shortp, padded);
  EXPECT_EQ(std::strlen(p8), 24u);
  for (char c : std::string(p8)) EXPECT_TRUE(c >= '0' && c <= '9');
}

// SetPwd and SetPasswordEnv both set the key pair. The result depends only on the last pair set,
// so returning to (1, 2) gives a1 again.
TEST(PasswordMaker, StateFollowsTheLastKeyPair) {
  char a1[25], b1[25], a2[25];
  SetPwd(1, 2);
  StringMakePassword("password", a1);
  uint32_t l1, r1;
  DoEncrypt(0x64636261, 0x68676665, &l1, &r1);
  SetPasswordEnv(3, 4);
  StringMakePassword("password", b1);
  SetPasswordEnv(1, 2);
  StringMakePassword("password", a2);
  EXPECT_STREQ(a1, a2);
  EXPECT_STRNE(a1, b1);
  // StringMakePassword is DoEncrypt of the little-endian words, bytes written low first.
  SetPwd(1, 2);
  uint32_t l, r;
  DoEncrypt(0x73736170, 0x64726f77, &l, &r);  // "pass", "word"
  // Each word is split low byte first, the order in which MakePassword prints it.
  const unsigned char la[4] = {uint8_t(l), uint8_t(l >> 8), uint8_t(l >> 16), uint8_t(l >> 24)};
  const unsigned char ra[4] = {uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
  char expect[25];
  MakePassword(la, ra, expect);
  EXPECT_STREQ(a1, expect);
  EXPECT_NE(F(0), F(1));
}

// Texts of 0 to 12 ASCII characters, control characters included, encode to 40 characters that
// start with an uppercase letter. back is filled with 'x' first, so the comparison also checks the
// terminator.
TEST(Code40, RoundTripsTextsUpToTwelveAsciiCharacters) {
  const char* texts[] = {"", "a", "Z9", "hello world!", "~!@#$%^&*()_", "\x01\x7f", "12345678901"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    char code[41], back[41];
    ASSERT_EQ(EnCode(t, code), 0);
    ASSERT_EQ(std::strlen(code), 40u);
    EXPECT_TRUE(code[0] >= 'A' && code[0] <= 'Z');
    std::memset(back, 'x', sizeof back);
    ASSERT_EQ(DeCode(code, back), 0);
    EXPECT_STREQ(back, t);  // always terminated, twelve characters included
  }
}

TEST(Code40, RefusesWhatItCannotPreserve) {
  char out[64] = "untouched";
  // Thirteen characters and non-ASCII bytes are both refused with -1, and out is left as it was.
  EXPECT_EQ(EnCode("thirteen char", out), -1);
  EXPECT_EQ(EnCode("caf\xc3\xa9", out), -1);
  EXPECT_STREQ(out, "untouched");
  const std::string short39(39, 'A');
  // Input that is not 40 characters long returns 99 and is copied out unchanged.
  EXPECT_EQ(DeCode(short39.c_str(), out), 99);
  EXPECT_EQ(std::string(out), short39);
  char code[41];
  EnCode("secret", code);
  std::string bad = code;
  // A character outside the code's alphabet, a lowercase first letter, or forty '0' characters is
  // each refused with -1.
  bad[5] = '~';
  EXPECT_EQ(DeCode(bad.c_str(), out), -1);
  bad = code;
  bad[0] = 'a';
  EXPECT_EQ(DeCode(bad.c_str(), out), -1);
  EXPECT_EQ(DeCode(std::string(40, '0').c_str(), out), -1);
}

TEST(Code40, Base34Helpers) {
  char d[5];
  // Four base-34 digits: 34 is "0010", and "00A0" is 10*34 = 340, so A stands for 10. Strings that
  // are not exactly four digits read as 0.
  ASSERT_EQ(c10to34(34, d), 0);
  EXPECT_STREQ(d, "0010");
  EXPECT_EQ(c34to10("0010"), 34);
  EXPECT_EQ(c34to10("00A0"), 340);
  EXPECT_EQ(c34to10("001"), 0);
  EXPECT_EQ(c34to10("00100"), 0);
  // "XXXX" is 34^4-1 = 1336335, the largest value, so X is the highest digit, 33. 1336336 and
  // negative numbers are refused with -1.
  ASSERT_EQ(c10to34(1336335, d), 0);
  EXPECT_STREQ(d, "XXXX");
  EXPECT_EQ(c34to10("XXXX"), 1336335);
  EXPECT_EQ(c10to34(1336336, d), -1);
  EXPECT_EQ(c10to34(-1, d), -1);
}

}  // namespace
