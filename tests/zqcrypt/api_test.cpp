// The ZQ family and the complex method through the shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zqcrypt.h"

// Declared with C linkage so the test links against a function built as C; the test below treats a
// return of 0 as the header passing its checks there.
extern "C" int zq_c_api_check(void);

namespace {

const char kKey[] = "secret-key";
// sizeof counts the trailing terminator, so "secret-key" gives 11 - 1 = 10 key bytes.
const int kKeyLen = static_cast<int>(sizeof kKey - 1);

// An output buffer with a guard area after the declared size, to catch writes past it.
struct Out {
  // The buffer holds size + 16 bytes, all 0x5A. The first size bytes are what the library is told
  // it may use, and the last 16 are the guard. For example, Out(32) gives 48 bytes.
  explicit Out(int size) : size(size), buf(size + 16, '\x5A') {}
  char* data() { return buf.data(); }
  // True only if no byte at all changed. Used after calls that must be refused before writing
  // anything.
  bool Untouched() const {
    for (char c : buf)
      if (c != '\x5A') return false;
    return true;
  }
  // Checks just the 16 guard bytes from index size on, so a call may fill its declared room
  // exactly but no further.
  bool GuardIntact() const {
    for (size_t i = size; i < buf.size(); ++i)
      if (buf[i] != '\x5A') return false;
    return true;
  }
  // Stops at the first zero byte, so it fits only outputs the library terminates within the
  // buffer.
  std::string Str() const { return std::string(buf.data()); }
  int size;
  std::vector<char> buf;
};

TEST(ZqApi, HeaderWorksFromC) { EXPECT_EQ(zq_c_api_check(), 0); }

TEST(ZqApi, MethodZeroUnknownAndDigestDecodeAnswerBeforeAnyTest) {
  Out out(32);
  // Unknown methods, including 0 and negatives, answer 0 before the input, length, output size or
  // key are looked at, and they write nothing.
  for (int m : {0, 7, 100, -3}) {
    EXPECT_EQ(ZQEncode(m, nullptr, -1, out.data(), 0, nullptr, 0), 0) << m;
    EXPECT_EQ(ZQDecode(m, nullptr, -1, out.data(), 0, nullptr, 0), 0) << m;
  }
  // Decoding with the digest method (2) answers -10000 even when every pointer is null, so that
  // check comes before the argument checks.
  EXPECT_EQ(ZQDecode(2, nullptr, -1, nullptr, 0, nullptr, 0), -10000);
  EXPECT_TRUE(out.Untouched());
  // Unlike ZQEncode, the ZQEncrypt/ZQDecrypt pair refuses method 0, the digest, the complex method
  // and unknown methods with -1.
  for (int m : {0, 2, 6, 7}) {
    EXPECT_EQ(ZQEncrypt(m, "abc", 3, out.data(), 32, kKey, kKeyLen), -1) << m;
    EXPECT_EQ(ZQDecrypt(m, "abc", 3, out.data(), 32, kKey, kKeyLen), -1) << m;
  }
}

TEST(ZqApi, RefusedArgumentsLeaveOutputUntouched) {
  struct Case {
    int method;
    const char* in;
    int n;
    int size;
    const char* key;
    int keylen;
  } cases[] = {
      {1, nullptr, 3, 32, kKey, kKeyLen},   {1, "abc", -1, 32, kKey, kKeyLen},
      {1, "abc", 3, 32, nullptr, 3},        {3, "abc", 3, 32, nullptr, 3},
      {5, "abc", 3, 32, nullptr, 3},        {6, "abc", 3, 32, nullptr, 3},
      {1, "abcdefgh", 8, 7, kKey, kKeyLen}, {3, "abcdefgh", 8, 7, kKey, kKeyLen},  // method 3 size
      {4, "abcdef", 6, 8, nullptr, 0},  // n + n/3 = 8, but the text and terminator need 9
      {5, "abc", 3, 19, kKey, kKeyLen},     {5, "abcdefghijk", 11, 40, kKey, kKeyLen},  // needs 41
      {6, "abc", 3, 24, kKey, kKeyLen},                                                 // 16 cipher bytes need 25
      {1, "abc", 3, 32, kKey, -1},
  };
  // Each case breaks one rule: null input, negative length, null key for a keyed method, room
  // below the output size, or negative key length. Each must give -1 with the whole buffer, guard
  // included, still 0x5A.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << " n " << c.n << " size " << c.size);
    Out out(c.size);
    EXPECT_EQ(ZQEncode(c.method, c.in, c.n, out.data(), c.size, c.key, c.keylen), -1);
    EXPECT_TRUE(out.Untouched());
  }
  // A null output pointer is refused even when a size is given.
  Out out(4);
  EXPECT_EQ(ZQEncode(1, "abc", 3, nullptr, 4, kKey, kKeyLen), -1);
}

TEST(ZqApi, CipherMethodsRoundTripWithExactSizes) {
  const std::string plain = "account 4711: 1000.00";
  const int n = static_cast<int>(plain.size());
  for (int method : {1, 3}) {
    SCOPED_TRACE(method);
    Out enc(n), dec(n);
    // Methods 1 and 3 keep the length: n input bytes give exactly n cipher bytes and no
    // terminator, so an n-byte buffer is enough.
    ASSERT_EQ(ZQEncode(method, plain.data(), n, enc.data(), n, kKey, kKeyLen), n);
    EXPECT_TRUE(enc.GuardIntact());
    EXPECT_NE(std::string(enc.data(), n), plain);
    ASSERT_EQ(ZQDecode(method, enc.data(), n, dec.data(), n, kKey, kKeyLen), n);
    EXPECT_EQ(std::string(dec.data(), n), plain);
    Out enc2(n);
    ASSERT_EQ(ZQEncrypt(method, plain.data(), n, enc2.data(), n, kKey, kKeyLen), n);
    // Comparing the whole buffers, guards included, shows ZQEncrypt writes the same bytes as
    // ZQEncode and nothing more.
    EXPECT_EQ(enc2.buf, enc.buf);
    ASSERT_EQ(ZQDecrypt(method, enc.data(), n, dec.data(), n, kKey, kKeyLen), n);
    EXPECT_EQ(std::string(dec.data(), n), plain);
  }
}

TEST(ZqApi, DigestMethod) {
  Out out(16);
  // The digest takes no key; its 16 bytes must equal MD5Encode of the same input.
  EXPECT_EQ(ZQEncode(2, "abc", 3, out.data(), 16, nullptr, 0), 16);
  unsigned char d[16];
  MD5Encode(reinterpret_cast<const unsigned char*>("abc"), 3, d);
  EXPECT_EQ(std::memcmp(out.data(), d, 16), 0);
  EXPECT_TRUE(out.GuardIntact());
  Out small(15);
  // 15 bytes cannot hold the 16-byte digest, so the call is refused.
  EXPECT_EQ(ZQEncode(2, "abc", 3, small.data(), 15, nullptr, 0), -1);
}

TEST(ZqApi, Base64MethodSizesAndErrors) {
  Out enc(9);
  // 6 bytes give 8 Base64 characters, and the terminator makes 9, which is exactly the room given.
  ASSERT_EQ(ZQEncode(4, "foobar", 6, enc.data(), 9, nullptr, 0), 8);
  EXPECT_EQ(enc.Str(), "Zm9vYmFy");
  EXPECT_TRUE(enc.GuardIntact());
  // 6 decoded bytes and the terminator need 7; the stated test (n*3/4 = 6) alone would overrun.
  Out dec6(6), dec7(7);
  EXPECT_EQ(ZQDecode(4, "Zm9vYmFy", 8, dec6.data(), 6, nullptr, 0), -1);
  EXPECT_TRUE(dec6.Untouched());
  EXPECT_EQ(ZQDecode(4, "Zm9vYmFy", 8, dec7.data(), 7, nullptr, 0), 6);
  EXPECT_EQ(dec7.Str(), "foobar");
  EXPECT_TRUE(dec7.GuardIntact());
  Out bad(32);
  // A length that is not a multiple of 4 (here 7), or an empty text, is refused without writing.
  EXPECT_EQ(ZQDecrypt(4, "Zm9vYmF", 7, bad.data(), 32, nullptr, 0), -1);
  EXPECT_EQ(ZQDecrypt(4, "", 0, bad.data(), 32, nullptr, 0), -1);
  EXPECT_TRUE(bad.Untouched());
}

TEST(ZqApi, TextMethodsCarryCipherBytesAsBase64) {
  const std::string plain = "pass word 42";
  const int n = static_cast<int>(plain.size());
  for (int method : {1, 3}) {
    SCOPED_TRACE(method);
    Out text(17);
    // 12 plain bytes give 12 cipher bytes, then 16 Base64 characters (4 per 3 bytes), so 17 bytes
    // of room are needed.
    ASSERT_EQ(ZQEncryptText(method, plain.data(), n, text.data(), 17, kKey, kKeyLen), 16);
    EXPECT_TRUE(text.GuardIntact());
    Out raw(n);
    ZQEncrypt(method, plain.data(), n, raw.data(), n, kKey, kKeyLen);
    // A copy is passed because ZQDecryptText decodes into its input buffer, as checked two lines
    // below.
    std::string input = text.Str();
    Out dec(n);
    ASSERT_EQ(ZQDecryptText(method, input.data(), 16, dec.data(), n, kKey, kKeyLen), n);
    EXPECT_EQ(std::string(dec.data(), n), plain);
    // The caller's input buffer now holds the decoded cipher bytes.
    EXPECT_EQ(std::memcmp(input.data(), raw.data(), n), 0);
    char invalid[] = "abc";
    EXPECT_EQ(ZQDecryptText(method, invalid, 3, dec.data(), n, kKey, kKeyLen), -1);
    char empty[] = "";
    Out e(1);
    // An empty text decodes to an empty result, which still needs 1 byte for the terminator.
    EXPECT_EQ(ZQDecryptText(method, empty, 0, e.data(), 1, kKey, kKeyLen), 0);
    EXPECT_EQ(e.Str(), "");
    EXPECT_EQ(ZQDecryptText(method, empty, 0, e.data(), 0, kKey, kKeyLen), -1);  // no room
  }
  Out small(16);  // the 16-character text needs its terminator too
  EXPECT_EQ(ZQEncryptText(1, plain.data(), n, small.data(), 16, kKey, kKeyLen), -1);
  EXPECT_TRUE(small.Untouched());
}

TEST(ZqApi, SimpleMethodThroughTheFamily) {
  Out enc(41), dec(16);
  // Here 13 characters give 40 output characters; the 3-byte call below gives 20, and 9 bytes
  // under the pinned test also give 20.
  ASSERT_EQ(ZQEncode(5, "Abc123xyz789Q", 13, enc.data(), 41, kKey, kKeyLen), 40);
  EXPECT_TRUE(enc.GuardIntact());
  ASSERT_EQ(ZQDecode(5, enc.data(), 40, dec.data(), 16, kKey, kKeyLen), 13);
  EXPECT_EQ(dec.Str(), "Abc123xyz789Q");
  Out tight(13);  // 13 characters and the terminator need 14
  EXPECT_EQ(ZQDecode(5, enc.data(), 40, tight.data(), 13, kKey, kKeyLen), -1);
  EXPECT_TRUE(tight.Untouched());
  // The input ends at n bytes even without a terminator there.
  Out part(21);
  ASSERT_EQ(ZQEncrypt(5, "Abc123xyz789Q", 3, part.data(), 21, kKey, kKeyLen), 20);
  Out back(10);
  ASSERT_EQ(ZQDecrypt(5, part.data(), 20, back.data(), 10, kKey, kKeyLen), 3);
  EXPECT_EQ(back.Str(), "Abc");
}

TEST(ComplexMethod, ShortTextsArePaddedToOneBlock) {
  Out enc(25);
  // 5 bytes are padded to one 16-byte cipher block, which is 24 Base64 characters. 25 bytes of
  // room leave space for the terminator.
  ASSERT_EQ(EnComplexCBC("hello", enc.data(), 5, kKey, kKeyLen), 24);
  Out dec(32);
  EXPECT_EQ(DeComplexCBC(enc.data(), dec.data(), 24, kKey, kKeyLen), 5);
  EXPECT_EQ(dec.Str(), "hello");
  Out other(32);
  // The result is ignored; only the text decoded under the wrong key must differ.
  DeComplexCBC(enc.data(), other.data(), 24, "another-key", 11);
  EXPECT_NE(other.Str(), "hello");
}

TEST(ComplexMethod, TwentyBytesGiveOneBlockAndATail) {
  const std::string text = "twenty bytes of text";
  Out enc(29);
  // 20 bytes stay 20 cipher bytes, not two padded blocks. ceil(20/3) = 7 Base64 groups give 28
  // characters, plus a terminator makes 29.
  ASSERT_EQ(ZQEncode(6, text.data(), 20, enc.data(), 29, kKey, kKeyLen), 28);
  EXPECT_TRUE(enc.GuardIntact());
  Out dec(21);
  ASSERT_EQ(ZQDecode(6, enc.data(), 28, dec.data(), 21, kKey, kKeyLen), 20);
  EXPECT_EQ(dec.Str(), text);
  // The same via the parts: digest of the padded key, spread key, CBC with the digest as IV.
  char padded[33];
  // The key is widened to 32 characters and keeps the original key as its prefix.
  ASSERT_EQ(ZQInitKey00(kKey, padded), 32);
  EXPECT_EQ(std::string(padded, kKeyLen), kKey);
  unsigned char d[16], k[32], cipher[20];
  // The 16-byte digest of the padded key serves twice: as the source of the spread key and as the
  // IV.
  MD5Encode(reinterpret_cast<const unsigned char*>(padded), 32, d);
  ZQInitKey01(d, 16, k);
  // The spread key is 32 bytes, hence the key size of 256 bits.
  EncryptCBC(reinterpret_cast<const unsigned char*>(text.data()), cipher, 20, k, 256, d);
  char b64[29];
  Hex2Base64(cipher, b64, 20);
  EXPECT_EQ(enc.Str(), b64);
}

TEST(ComplexMethod, LongKeysAreDigestedWhole) {
  const std::string k32(32, 'k'), k33 = k32 + "x";
  Out a(25), b(25);
  // The two keys share their first 32 bytes, so different ciphertexts show that the 33rd byte
  // counts.
  EnComplexCBC("hi", a.data(), 2, k32.data(), 32);
  EnComplexCBC("hi", b.data(), 2, k33.data(), 33);
  EXPECT_NE(a.Str(), b.Str());
  Out dec(17);
  EXPECT_EQ(DeComplexCBC(b.data(), dec.data(), 24, k33.data(), 33), 2);
  EXPECT_EQ(dec.Str(), "hi");
}

TEST(ComplexMethod, BadInputs) {
  Out out(64);
  // Null input or a length of 0 gives 0 without writing, even when the input is a non-empty
  // string.
  EXPECT_EQ(EnComplexCBC(nullptr, out.data(), 5, kKey, kKeyLen), 0);
  EXPECT_EQ(EnComplexCBC("", out.data(), 0, kKey, kKeyLen), 0);
  EXPECT_EQ(EnComplexCBC("x", out.data(), 0, kKey, kKeyLen), 0);  // n = 0 is empty, not read
  EXPECT_EQ(DeComplexCBC(nullptr, out.data(), 8, kKey, kKeyLen), 0);
  EXPECT_EQ(DeComplexCBC("abc", out.data(), 0, kKey, kKeyLen), 0);
  EXPECT_TRUE(out.Untouched());
  EXPECT_EQ(DeComplexCBC("abcde", out.data(), 5, kKey, kKeyLen), -1);  // not Base64
  EXPECT_EQ(ZQDecode(6, "abcde", 5, out.data(), 64, kKey, kKeyLen), -1);
  EXPECT_TRUE(out.Untouched());
  // ZQDecode method 6 checks the room for the decoded bytes and the terminator.
  Out enc(29);
  ZQEncode(6, "twenty bytes of text", 20, enc.data(), 29, kKey, kKeyLen);
  Out tight(20);
  // 20 decoded bytes plus the terminator need 21, so 20 bytes of room are refused.
  EXPECT_EQ(ZQDecode(6, enc.data(), 28, tight.data(), 20, kKey, kKeyLen), -1);
  EXPECT_TRUE(tight.Untouched());
}

TEST(ComplexMethod, KeyPaddingRules) {
  char out[33];
  // An empty key becomes 32 copies of one character.
  ASSERT_EQ(ZQInitKey00("", out), 32);
  EXPECT_EQ(std::string(out), std::string(32, out[0]));  // the alphabet's first character
  ASSERT_EQ(ZQInitKey00("ab", out), 32);
  EXPECT_EQ(out[2], out[4]);
  EXPECT_EQ(out[3], out[5]);
  // Bytes above 127 index the alphabet like any other byte and stay printable.
  ASSERT_EQ(ZQInitKey00("\xff\x80\xc3", out), 32);
  for (int i = 3; i < 32; ++i) EXPECT_TRUE(out[i] > 32 && out[i] < 127) << i;
  char keep[33] = "untouched";
  // A key that is already 32 characters answers 0 and leaves the output unwritten.
  EXPECT_EQ(ZQInitKey00(std::string(32, 'z').c_str(), keep), 0);
  EXPECT_STREQ(keep, "untouched");
  unsigned char d[3] = {1, 2, 3}, k[32], z[32] = {0}, table[32];
  // XOR with zero bytes leaves the base table, so the call on 32 zeros exposes it.
  ZQInitKey01(z, 32, table);
  ASSERT_EQ(ZQInitKey01(d, 3, k), 32);
  // The digest repeats cyclically over the table. For example, k[4] = table[4] ^ d[1] = table[4] ^
  // 2.
  for (int j = 0; j < 32; ++j) EXPECT_EQ(k[j], table[j] ^ d[j % 3]);
  unsigned char buf[4] = {1, 2, 3, 4};
  // Lengths 0 and -5 change nothing. Length 3 XORs the first three bytes: buf[0] = 1 ^ 1 = 0, and
  // buf[3] stays 4.
  XorBlock(buf, d, 0);
  XorBlock(buf, d, -5);
  XorBlock(buf, d, 3);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], 4);
}

TEST(ComplexMethod, CbcWithoutIvAndInPlace) {
  unsigned char key[16] = {1, 2, 3}, data[37], enc[37], dec[37];
  for (int i = 0; i < 37; ++i) data[i] = static_cast<unsigned char>(i * 11);
  // 37 bytes are not a multiple of 16, yet the length stays 37.
  ASSERT_EQ(EncryptCBC(data, enc, 37, key, 128, nullptr), 37);
  std::memcpy(dec, enc, 37);
  // Source and destination are the same buffer, so decryption must work in place.
  ASSERT_EQ(DecryptCBC(dec, dec, 37, key, 128, nullptr), 37);
  EXPECT_EQ(std::memcmp(dec, data, 37), 0);
  // The default chaining value is the encryption of 16 zero bytes.
  unsigned char zero[16] = {0}, iv[16], enc2[37];
  CRijndael aes;
  aes.set_key(key, 128);
  // This is the chaining value a null IV must match, as the next comparison checks.
  aes.encrypt(zero, iv);
  EncryptCBC(data, enc2, 37, key, 128, iv);
  EXPECT_EQ(std::memcmp(enc, enc2, 37), 0);
}

TEST(Base64Wrappers, InPlaceAndErrors) {
  char buf[16] = "abc";
  // The 3 bytes are read before the 4 characters overwrite them, all in one buffer.
  ASSERT_EQ(Hex2Base64(reinterpret_cast<unsigned char*>(buf), buf, 3), 4);
  EXPECT_STREQ(buf, "YWJj");
  ASSERT_EQ(Base642Hex(buf, reinterpret_cast<unsigned char*>(buf), 4), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(Hex2Base64(nullptr, buf, 3), -1);
  EXPECT_EQ(Hex2Base64(reinterpret_cast<unsigned char*>(buf), buf, -1), -1);
  // Empty text and a length that is not a multiple of 4 are refused.
  EXPECT_EQ(Base642Hex("", reinterpret_cast<unsigned char*>(buf), 4), -1);
  EXPECT_EQ(Base642Hex("YWJ", reinterpret_cast<unsigned char*>(buf), 3), -1);
  // No bytes: an empty text, not a failure.
  EXPECT_EQ(Hex2Base64(reinterpret_cast<unsigned char*>(buf), buf, 0), 0);
  EXPECT_STREQ(buf, "");
}

// Linked from the shared library: the short accessor is exported like the rest of the class.
TEST(ZqApi, RijndaelNameIsExported) {
  // name() is called on a stack object, so the class must link from the shared library.
  CRijndael aes;
  EXPECT_STREQ(aes.name(), "rijndael");
}

TEST(ReEncode, Base64ToDes) {
  const char plain[] = "transfer";
  char b64[16];
  ASSERT_EQ(EncodeBase64(reinterpret_cast<const unsigned char*>(plain), b64, 8), 12);
  Out out(16), direct(8);
  // The text is decoded by method 4 to 8 bytes, then encoded by method 1, so the result matches a
  // direct method-1 encode.
  ASSERT_EQ(ZQReEncode(b64, 12, out.data(), 16, 4, nullptr, 0, 1, kKey, kKeyLen), 8);
  ZQEncode(1, plain, 8, direct.data(), 8, kKey, kKeyLen);
  EXPECT_EQ(std::memcmp(out.data(), direct.data(), 8), 0);
  // Bytes 8 to 15 of the 16-byte room, past the 8 written, come back as zero.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(out.buf[i], 0) << "rest of the output is zeroed";
  // Decoding with the digest method answers -10000 here as in ZQDecode.
  EXPECT_EQ(ZQReEncode(b64, 12, out.data(), 16, 2, nullptr, 0, 1, kKey, kKeyLen), -10000);
  EXPECT_EQ(ZQReEncode("bad", 3, out.data(), 16, 4, nullptr, 0, 1, kKey, kKeyLen), -1);
  // Method 0 decodes nothing; the empty result is then encoded.
  EXPECT_EQ(ZQReEncode(b64, 12, out.data(), 16, 0, nullptr, 0, 4, nullptr, 0), 0);
}

std::string PasswordOf(const std::string& text, uint32_t a, uint32_t b) {
  char out[25];
  // The pair is set globally before each call, so a result depends on the most recent
  // SetPasswordEnv.
  SetPasswordEnv(a, b);
  StringMakePassword(text.c_str(), out);
  return out;
}

TEST(TwoHs, ReturnsDecodedLengthAndWritesDigits) {
  const uint32_t pair[2] = {0x12345678, 0x9ABCDEF0};
  char b64[] = "c2VjcmV0MTIz";  // "secret123"
  Out out(32);
  // The return is the decoded length (9 bytes of "secret123"), not the length of the 24 digits
  // written.
  ASSERT_EQ(ZQ2HsReEncodeExt(b64, 12, out.data(), 32, 4, nullptr, 0, pair), 9);
  EXPECT_EQ(out.Str(), PasswordOf("secret123", pair[0], pair[1]));
  EXPECT_EQ(out.Str().size(), 24u);
  // Byte 24 holds the terminator; bytes 25 to 31 must be zeroed.
  for (int i = 25; i < 32; ++i) EXPECT_EQ(out.buf[i], 0);
  Out def(32);
  ASSERT_EQ(ZQ2HsReEncode(b64, 12, def.data(), 32, 4, nullptr, 0), 9);
  EXPECT_EQ(def.Str(), PasswordOf("secret123", 0x3A7C5E91, 0xC4D2B86F));  // the default pair
  // Too small for 24 digits and a terminator: zeroed and refused.
  Out small(24);
  // 24 bytes leave no room for the terminator, so all of them are set to zero and -1 is returned.
  EXPECT_EQ(ZQ2HsReEncode(b64, 12, small.data(), 24, 4, nullptr, 0), -1);
  EXPECT_EQ(std::string(small.data(), 24), std::string(24, '\0'));
  EXPECT_EQ(ZQ2HsReEncode(b64, 12, out.data(), 32, 2, nullptr, 0), -10000);
}

TEST(TwoHs, ConcurrentCallsWithDifferentPairsStayConsistent) {
  const uint32_t p1[2] = {1, 2}, p2[2] = {3, 4};
  char in1[] = "YWxwaGE=", in2[] = "YmV0YQ==";  // "alpha", "beta"
  std::string want1, want2;
  {
    char o[32];
    // Each expected result is made alone, before any thread runs, and the two must differ so that
    // a mix-up would show.
    ZQ2HsReEncodeExt(in1, 8, o, 32, 4, nullptr, 0, p1);
    want1 = o;
    ZQ2HsReEncodeExt(in2, 8, o, 32, 4, nullptr, 0, p2);
    want2 = o;
  }
  ASSERT_NE(want1, want2);
  auto worker = [](const char* src, const uint32_t* p, const std::string& want, int* bad) {
    for (int i = 0; i < 200; ++i) {
      char in[16], o[32];
      // The text is copied into a fresh buffer on each round, so every call starts from the same
      // input.
      std::strcpy(in, src);
      ZQ2HsReEncodeExt(in, 8, o, 32, 4, nullptr, 0, p);
      if (want != o) ++*bad;
    }
  };
  int bad1 = 0, bad2 = 0;
  std::thread t1(worker, in1, p1, std::cref(want1), &bad1), t2(worker, in2, p2, std::cref(want2), &bad2);
  t1.join();
  t2.join();
  // Any round of either thread that did not match its own pair's result counts as a failure.
  EXPECT_EQ(bad1 + bad2, 0);
}

}  // namespace

namespace {

// Two lowercase digits per byte, high half first; for example, 0x4a becomes "4a".
std::string HexOf(const char* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Results written by one installation are read by others: these pinned outputs (under the
// default constants) must not change between versions.
TEST(StoredFormats, OutputsStayByteForByteStable) {
  // These key and text values fix the pinned outputs below; changing them changes every expected
  // string.
  const char key[] = "golden-key";
  const int kl = static_cast<int>(sizeof key - 1);
  const char text[] = "Order 4711";
  char out[64];
  ASSERT_EQ(ZQEncode(1, text, 10, out, 64, key, kl), 10);
  EXPECT_EQ(HexOf(out, 10), "4300bfabddef8a8cb32a");
  ASSERT_EQ(ZQEncode(3, text, 10, out, 64, key, kl), 10);
  EXPECT_EQ(HexOf(out, 10), "745754286209f951efcc");
  ASSERT_EQ(ZQEncode(2, "abc", 3, out, 64, nullptr, 0), 16);
  EXPECT_EQ(HexOf(out, 16), "4d40a08c245bf5a6945f7c0240a8d98d");
  ASSERT_EQ(ZQEncode(5, "Order4711", 9, out, 64, key, kl), 20);
  EXPECT_STREQ(out, "IGFBNJFNPBIAFAOPLGGM");
  ASSERT_EQ(ZQEncode(6, text, 10, out, 64, key, kl), 24);
  EXPECT_STREQ(out, "QOECzZ7CSouTXBD+v33/Lg==");
  // The digits below depend on this pair. The 10-character text gives 24 digits.
  SetPasswordEnv(0x01234567, 0x89ABCDEF);
  ASSERT_EQ(StringMakePassword(text, out), 0);
  EXPECT_STREQ(out, "098247255236068073081081");
  // EnCode takes no key or pair and returns 0, with its text written to out.
  ASSERT_EQ(EnCode(text, out), 0);
  EXPECT_STREQ(out, "IY49HSXV1LE6DIELCW9EDNK0ZIMEMKW:6BGTXRRG");
}

}  // namespace
