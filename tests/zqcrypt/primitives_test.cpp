// DES, AES, MD5v, Base64 and the password maker's initial tables against published vectors and
// against OpenSSL as a reference implementation.
#include <gtest/gtest.h>
#include <openssl/blowfish.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string& h) {
  Bytes b;
  // Reads two hex digits per byte; an odd trailing digit is dropped because the loop needs i+1
  // inside the string.
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}
std::string ToHex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // Lower-case, high nibble first, so failures print readable bytes and compare as strings.
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
Bytes Random(size_t n, unsigned seed) {
  // Seeding makes every case repeatable by its seed; only the low 8 bits of each 32-bit draw are
  // kept.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// ---- DES ------------------------------------------------------------------------------------

struct DesVector {
  // Each field is 16 upper-case hex digits, the form function_des takes and returns.
  const char *key, *plain, *cipher;
};
const DesVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0101010101010101", "0000000000000001", "166B40B44ABA4BD6"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
};

TEST(Des, PublishedKnownAnswersBothDirections) {
  for (const auto& v : kDesVectors) {
    SCOPED_TRACE(v.key);
    char out[17];
    // Mode 1 encrypts and mode 2 decrypts. Each writes 16 hex digits plus a terminator into out,
    // which is why out is 17 chars, and returns 0.
    ASSERT_EQ(function_des(1, v.plain, v.key, out), 0);
    EXPECT_STREQ(out, v.cipher);
    ASSERT_EQ(function_des(2, v.cipher, v.key, out), 0);
    EXPECT_STREQ(out, v.plain);
  }
}

// Lower-case input is accepted but output is upper-case. A non-hex digit, text shorter than 16
// digits or a mode other than 1 or 2 gives -1, and out must stay as it was.
TEST(Des, FunctionDesAcceptsLowerCaseAndRefusesBadInput) {
  char out[17] = "untouched";
  ASSERT_EQ(function_des(1, "0123456789abcdef", "133457799bbcdff1", out), 0);
  EXPECT_STREQ(out, "85E813540F0AB405");
  std::strcpy(out, "untouched");
  EXPECT_EQ(function_des(1, "0123456789ABCDEG", "133457799BBCDFF1", out), -1);
  EXPECT_EQ(function_des(1, "0123", "133457799BBCDFF1", out), -1);  // short text: no overread
  EXPECT_EQ(function_des(3, "0123456789ABCDEF", "133457799BBCDFF1", out), -1);
  EXPECT_STREQ(out, "untouched");
}

// A DES block built only from the exported bit-level building blocks.
void BitLevelDes(bool decrypt, const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  // Every array holds one bit per byte: kb has 64 key bits, sub has 16 round keys of 48 bits, e is
  // the expanded right half and s the 32 S-box output bits.
  unsigned char kb[64], sub[16][48], bits[64], perm[64], e[48], s[32], f[32], pre[64];
  Init_bit_tab(kb, key, 8);
  Calcul_sous_cles(kb, sub);
  Init_bit_tab(bits, in, 8);
  Vect_Permutation(bits, 64, perm, zqcrypt::kDesIP);
  // l and r point into perm, so the halves are exchanged by copying and not by swapping pointers.
  unsigned char *l = perm, *r = perm + 32;
  for (int i = 0; i < 16; ++i) {
    Vect_Permutation(r, 48, e, zqcrypt::kDesE);
    // Decryption runs the same network with the round keys reversed, sub[15] first.
    Xor(e, sub[decrypt ? 15 - i : i], 48);
    S_Box_Calc(e, s);
    Vect_Permutation(s, 32, f, zqcrypt::kDesP);
    Xor(f, l, 32);
    // The order matters: l must take r before r is overwritten with the new half f.
    std::memcpy(l, r, 32);
    std::memcpy(r, f, 32);
  }
  // After round 16 the halves are joined as R then L, undoing the last exchange, before FP.
  std::memcpy(pre, r, 32);
  std::memcpy(pre + 32, l, 32);
  Vect_Permutation(pre, 64, bits, zqcrypt::kDesFP);
  // Packs the 64 one-bit entries back into the 8 output bytes.
  Bin_to_Hex(out, bits, 8);
}

// For 64 random keys and blocks, function_des8, the bit-level path and OpenSSL must agree. Then
// both decrypt paths must restore the block.
TEST(Des, FastPathMatchesBuildingBlocksAndOpenSsl) {
  for (unsigned seed = 1; seed <= 64; ++seed) {
    Bytes key = Random(8, seed), block = Random(8, seed + 1000);
    unsigned char fast[8], slow[8], ref[8], back[8];
    function_des8(1, block.data(), key.data(), fast);
    BitLevelDes(false, block.data(), key.data(), slow);
    DES_key_schedule ks;
    // The unchecked setter schedules random keys even with wrong parity bits, so no seed is
    // rejected.
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key.data()), &ks);
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(block.data()), reinterpret_cast<DES_cblock*>(ref), &ks,
                    DES_ENCRYPT);
    ASSERT_EQ(ToHex(fast, 8), ToHex(ref, 8)) << "seed " << seed;
    ASSERT_EQ(ToHex(slow, 8), ToHex(ref, 8)) << "seed " << seed;
    function_des8(2, fast, key.data(), back);
    BitLevelDes(true, fast, key.data(), slow);
    ASSERT_EQ(ToHex(back, 8), ToHex(block.data(), 8));
    ASSERT_EQ(ToHex(slow, 8), ToHex(block.data(), 8));
  }
}

TEST(Des, BuildingBlocksSmallCases) {
  EXPECT_EQ(puissance(0), 1);
  EXPECT_EQ(puissance(10), 1024);
  EXPECT_EQ(puissance(31), 0);
  unsigned char four[4];
  // 0xB is binary 1011, most significant bit first, giving the one-bit bytes 01 00 01 01.
  Init_4bit_tab(four, 0xB);
  EXPECT_EQ(ToHex(four, 4), "01000101");
  unsigned char cd[56] = {0};
  // One bit starts each 28-bit half. A rotation by one carries each bit to the end of its own
  // half, positions 27 and 55.
  cd[0] = 1, cd[28] = 1;
  Left_shifts(cd, 1);  // each half rotates on its own
  EXPECT_EQ(cd[27], 1);
  EXPECT_EQ(cd[55], 1);
  EXPECT_EQ(cd[0] + cd[28], 0);
  unsigned char eight[8];
  // ChangeTo8 returns 0 and takes mixed case; ChangeTo16 writes the same bytes back as upper-case
  // digits.
  EXPECT_EQ(ChangeTo8("00ff10AbcD9e0102", eight), 0);
  char hex[17];
  ChangeTo16(eight, hex);
  EXPECT_STREQ(hex, "00FF10ABCD9E0102");
}

TEST(Des, LibraryKeyHandlingAndPartialBlock) {
  const unsigned char key[8] = {'K', 'e', 'y', '1', '2', '3', '4', '5'};
  Bytes plain = Random(11, 7), out(11), back(11);
  // The 11 bytes are one full block and a 3-byte tail, and the return equals the input length.
  ASSERT_EQ(DesEncrypt(plain.data(), 11, key, 8, out.data()), 11);
  unsigned char block[8], ks[8];
  function_des8(1, plain.data(), key, block);
  EXPECT_EQ(ToHex(out.data(), 8), ToHex(block, 8));  // first 8 bytes: ECB
  function_des8(1, key, key, ks);                    // tail: XOR with E(key, key)
  // Tail bytes 8..10 are XORed with keystream bytes 0..2, so decrypting applies the same XOR.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[8 + i], plain[8 + i] ^ ks[i]);
  ASSERT_EQ(DesDecrypt(out.data(), 11, key, 8, back.data()), 11);
  EXPECT_EQ(back, plain);

  // A 3-byte key keeps the default key's last 5 characters.
  const unsigned char full[8] = {'a', 'b', 'c', 'l', 'U', 'n', 'v', '4'};
  Bytes a(16), b(16);
  // Only 8 bytes are compared. Equal output shows that the 3-byte key is laid over the start of
  // the default key, giving the same key as full.
  DesEncrypt(plain.data(), 8, reinterpret_cast<const unsigned char*>("abc"), 3, a.data());
  DesEncrypt(plain.data(), 8, full, 8, b.data());
  EXPECT_EQ(ToHex(a.data(), 8), ToHex(b.data(), 8));
}

// ---- AES ------------------------------------------------------------------------------------

class AesPaths : public ::testing::TestWithParam<int> {
 protected:
  // Parameter 0 forces the table path and 1 the instruction path. On hardware without AES
  // instructions the second case is skipped, not failed.
  void SetUp() override {
    if (GetParam() == 1 && !zqcrypt::AesHardwareAvailable()) GTEST_SKIP() << "no AES instructions";
    ASSERT_TRUE(zqcrypt::SetAesPath(GetParam()));
  }
  // Resets the forced path after each test so that later suites do not inherit it.
  void TearDown() override { zqcrypt::SetAesPath(-1); }
};

// The FIPS-197 appendix C vectors use key bytes 00..1f. set_key takes the first bits/8 of them:
// 16, 24 or 32 bytes.
TEST_P(AesPaths, Fips197AppendixC) {
  const Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  const struct {
    int bits;
    const char* cipher;
  } cases[] = {{128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {256, "8ea2b7ca516745bfeafc49904b496089"}};
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    CRijndael aes;
    ASSERT_EQ(aes.set_key(key.data(), c.bits), 0);
    // UsesHardware must follow the forced path, showing that the parameter really changed which
    // code ran.
    EXPECT_EQ(zqcrypt::UsesHardware(aes), GetParam() == 1);
    unsigned char out[16], back[16];
    aes.encrypt(plain.data(), out);
    EXPECT_EQ(ToHex(out, 16), c.cipher);
    aes.decrypt(out, back);
    EXPECT_EQ(ToHex(back, 16), ToHex(plain.data(), 16));
    EXPECT_STREQ(aes.name(), "rijndael");
  }
}

TEST_P(AesPaths, BulkEcbMatchesOpenSsl) {
  for (int bits : {128, 192, 256}) {
    // Seeding the key by bit length gives each key size a different key; there are 37 blocks, 592
    // bytes.
    Bytes key = Random(bits / 8, bits), plain = Random(16 * 37, 99), out(plain.size()), ref(plain.size() + 16),
          back(plain.size());
    CRijndael aes;
    ASSERT_EQ(aes.set_key(key.data(), bits), 0);
    zqcrypt::AesEncryptBlocks(aes, plain.data(), out.data(), 37);
    const EVP_CIPHER* c = bits == 128 ? EVP_aes_128_ecb() : bits == 192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key.data(), nullptr);
    // Padding is off so OpenSSL returns exactly 592 bytes, matching the unpadded bulk call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, ref.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    ref.resize(len);
    EXPECT_EQ(out, ref) << bits;
    zqcrypt::AesDecryptBlocks(aes, out.data(), back.data(), 37);
    EXPECT_EQ(back, plain) << bits;
  }
}

TEST_P(AesPaths, LibraryKeyHandling) {
  // 16 bytes under a 32-byte key: one AES-256 block.
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>('a' + i % 26);
  Bytes plain = FromHex("00112233445566778899aabbccddeeff"), out(16), ref(16);
  ASSERT_EQ(Rijndael_Encode(plain.data(), 16, out.data(), key.data(), 32), 16);
  CRijndael aes;
  aes.set_key(key.data(), 256);
  aes.encrypt(plain.data(), ref.data());
  EXPECT_EQ(out, ref);

  // 16 key bytes without a zero: the default text supplies the last 16 bytes (256-bit key).
  const char* def = "ChihUiy_FDE_YglslUeuekcIvhKekydr";
  // Expected key: the caller's first 16 bytes, then bytes 16..31 of the default text.
  Bytes mixed(key.begin(), key.begin() + 16);
  mixed.insert(mixed.end(), def + 16, def + 32);
  Rijndael_Encode(plain.data(), 16, out.data(), key.data(), 16);
  aes.set_key(mixed.data(), 256);
  aes.encrypt(plain.data(), ref.data());
  EXPECT_EQ(out, ref);

  // 16 key bytes and a zero: AES-128.
  Bytes k17(key.begin(), key.begin() + 16);
  // The zero at index 16 ends the key text at 16 bytes, so only key[0..15] is used, as a 128-bit
  // key.
  k17.push_back(0);
  Rijndael_Encode(plain.data(), 16, out.data(), k17.data(), 17);
  aes.set_key(key.data(), 128);
  aes.encrypt(plain.data(), ref.data());
  EXPECT_EQ(out, ref);

  // Partial block: XOR with E(first 16 bytes of the key text); decode inverts.
  Bytes data = Random(37, 5), enc(37), dec(37);
  ASSERT_EQ(Rijndael_Encode(data.data(), 37, enc.data(), key.data(), 32), 37);
  ASSERT_EQ(Rijndael_Decode(enc.data(), 37, dec.data(), key.data(), 32), 37);
  EXPECT_EQ(dec, data);
  aes.set_key(key.data(), 256);
  unsigned char ks[16];
  // The keystream is the key's own first 16 bytes encrypted under the full 256-bit key; tail byte
  // 32+i uses keystream byte i.
  aes.encrypt(key.data(), ks);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(enc[32 + i], data[32 + i] ^ ks[i]);
}

INSTANTIATE_TEST_SUITE_P(Tables, AesPaths, ::testing::Values(0));
INSTANTIATE_TEST_SUITE_P(Instructions, AesPaths, ::testing::Values(1));

TEST(Aes, KeyLengthsOtherThan128192256AreRefused) {
  CRijndael aes;
  unsigned char key[32] = {1}, in[16] = {0}, out[16] = {9};
  // Only 128, 192 and 256 are accepted; negatives and 512 are refused too.
  for (int bits : {0, 64, 127, 160, 255, 512, -8}) EXPECT_EQ(aes.set_key(key, bits), -1) << bits;
  // With every key refused no schedule exists, and encrypt writes zeros over the 9s instead of
  // leaving out alone.
  aes.encrypt(in, out);  // no key: defined zero output
  EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));
  // A zero byte early in the key text gives a 5-byte key: refused, output untouched.
  unsigned char data[16] = {0}, res[16] = {7};
  // The length is 7 but the text stops at the zero after "abcde", so the key has 5 bytes.
  EXPECT_EQ(Rijndael_Encode(data, 16, res, reinterpret_cast<const unsigned char*>("abcde\0x"), 7), -1);
  EXPECT_EQ(res[0], 7);
  // A key size argument of 100 is refused as well.
  EXPECT_EQ(EncryptCBC(data, res, 16, key, 100, nullptr), -1);
}

// ---- MD5 / MD5v -----------------------------------------------------------------------------

// The published padding and length field driven through MD5Transform from a given state.
std::string DigestViaTransform(const uint32_t init[4], const std::string& msg) {
  uint32_t st[4] = {init[0], init[1], init[2], init[3]};
  std::string m = msg;
  // The length field is the message length in bits, appended after 0x80 and zero fill up to 56 mod
  // 64. For "abc" that is 3 bytes, then 0x80, then 52 zeros to reach 56, then 8 length bytes,
  // making one 64-byte block.
  uint64_t bits = uint64_t(msg.size()) * 8;
  m += '\x80';
  while (m.size() % 64 != 56) m += '\0';
  // The 64-bit length goes low byte first; for "abc" 0x18 comes first.
  for (int i = 0; i < 8; ++i) m += static_cast<char>(bits >> (8 * i));
  for (size_t i = 0; i < m.size(); i += 64) MD5Transform(st, reinterpret_cast<const unsigned char*>(m.data() + i));
  unsigned char d[16];
  // The digest is the four state words, each written low byte first.
  for (int i = 0; i < 16; ++i) d[i] = static_cast<unsigned char>(st[i / 4] >> (8 * (i % 4)));
  return ToHex(d, 16);
}

TEST(Md5, Rfc1321SuiteThroughTransformFromPublishedState) {
  const uint32_t published[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const std::pair<const char*, const char*> suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  // With the standard initial state the helper must reproduce the RFC 1321 suite, which shows
  // MD5Transform itself is standard.
  for (const auto& [msg, digest] : suite) EXPECT_EQ(DigestViaTransform(published, msg), digest) << msg;
}

TEST(Md5, VariantDiffersOnlyInInitialState) {
  const uint32_t variant[4] = {0x5C3E91A7, 0x0F6D2B48, 0xE2A47C15, 0x7B19D8F3};
  // 55 bytes leave room for padding and length in one block, while 56 needs a second block. 63, 64
  // and 65 straddle the next block edge.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 200, 1000}) {
    std::string msg(len, 'x');
    // Content depends on position (i*7 mod 26), so a byte placed wrongly changes the digest.
    for (size_t i = 0; i < len; ++i) msg[i] = static_cast<char>('a' + i * 7 % 26);
    unsigned char d[16];
    MD5Encode(reinterpret_cast<const unsigned char*>(msg.data()), static_cast<int>(len), d);
    EXPECT_EQ(ToHex(d, 16), DigestViaTransform(variant, msg)) << len;
    // Fed in uneven pieces, the context gives the same digest.
    MD5_CTX ctx;
    MD5Init(&ctx);
    // 13-byte pieces never align with 64-byte blocks, so MD5Update must buffer partial input
    // across calls; the last piece may be shorter.
    for (size_t i = 0; i < len; i += 13)
      MD5Update(&ctx, reinterpret_cast<const unsigned char*>(msg.data() + i),
                static_cast<unsigned>(std::min<size_t>(13, len - i)));
    unsigned char d2[16];
    MD5Final(d2, &ctx);
    EXPECT_EQ(ToHex(d2, 16), ToHex(d, 16)) << len;
  }
  unsigned char empty[16];
  // Empty input still starts from the variant state, so its digest is not the standard
  // empty-string MD5.
  MD5Encode(nullptr, 0, empty);
  EXPECT_NE(ToHex(empty, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// ---- Base64 ---------------------------------------------------------------------------------

TEST(Base64, Rfc4648Vectors) {
  // Each 3-byte group becomes 4 characters; 1 or 2 leftover bytes end the text with "==" or "=".
  const std::pair<const char*, const char*> v[] = {{"", ""},
                                                   {"f", "Zg=="},
                                                   {"fo", "Zm8="},
                                                   {"foo", "Zm9v"},
                                                   {"foob", "Zm9vYg=="},
                                                   {"fooba", "Zm9vYmE="},
                                                   {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, text] : v) {
    char out[16];
    int n = static_cast<int>(std::strlen(plain));
    // The return is the text length and out is terminated.
    EXPECT_EQ(EncodeBase64(reinterpret_cast<const unsigned char*>(plain), out, n), static_cast<int>(std::strlen(text)));
    EXPECT_STREQ(out, text);
    // Empty text is skipped because decoding it returns -1, as DecodeRules shows.
    if (!*text) continue;
    unsigned char dec[16];
    int m = DecodeBase64(text, dec, static_cast<int>(std::strlen(text)));
    ASSERT_EQ(m, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), m), plain);
    // The decoder writes a zero after the m bytes, so the buffer needs one spare byte.
    EXPECT_EQ(dec[m], 0);  // terminated
  }
}

TEST(Base64, DecodeRules) {
  unsigned char out[16] = {0xAA};
  // A length that is not a multiple of 4, or zero, gives -1 before anything is written.
  EXPECT_EQ(DecodeBase64("Zm9", out, 3), -1);
  EXPECT_EQ(DecodeBase64("", out, 0), -1);
  EXPECT_EQ(out[0], 0xAA);  // nothing written
  // Bytes above 127 and other characters outside the alphabet decode as 0.
  EXPECT_EQ(DecodeBase64("\xff\xff\xff\xff", out, 4), 3);
  EXPECT_EQ(ToHex(out, 3), "000000");
  EXPECT_EQ(DecodeBase64("A\x80!A", out, 4), 3);
  EXPECT_EQ(ToHex(out, 3), "000000");
  // 3 matches 8 characters giving 6 bytes less one for each of the three '=' characters, even with
  // padding in the middle.
  EXPECT_EQ(zqcrypt::Base64DecodedLength("Zg==Zm8=", 8), 3);
}

// ---- Password maker's initial tables ----------------------------------------------------------

// The published cipher built from the same initial tables.
struct PlainBlowfish {
  uint32_t p[18], s[4][256];
  uint32_t Fn(uint32_t x) const {
    // x is split into four bytes, high first: S0 plus S1, XOR S2, plus S3, all modulo 2^32.
    return ((s[0][x >> 24] + s[1][(x >> 16) & 255]) ^ s[2][(x >> 8) & 255]) + s[3][x & 255];
  }
  void Encrypt(uint32_t& l, uint32_t& r) const {
    for (int i = 0; i < 16; ++i) {
      l ^= p[i];
      r ^= Fn(l);
      std::swap(l, r);
    }
    // This undoes the last round's swap before whitening with p[16] and p[17].
    std::swap(l, r);
    r ^= p[16];
    l ^= p[17];
  }
  explicit PlainBlowfish(const Bytes& key) {
    std::memcpy(s, zqcrypt::kBlowfishS, sizeof s);
    // Each P word is XORed with 4 key bytes taken in a cycle, so an 8-byte key repeats from its
    // start.
    for (int i = 0, j = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k, j = (j + 1) % key.size()) w = (w << 8) | key[j];
      p[i] = zqcrypt::kBlowfishP[i] ^ w;
    }
    uint32_t l = 0, r = 0;
    // Starting from the zero block, each encryption's output feeds the next and replaces two
    // words, first all of P and then every S-box in order.
    for (int i = 0; i < 18; i += 2) Encrypt(l, r), p[i] = l, p[i + 1] = r;
    for (auto& box : s)
      for (int i = 0; i < 256; i += 2) Encrypt(l, r), box[i] = l, box[i + 1] = r;
  }
};

// Matching the published vectors shows that kBlowfishS and kBlowfishP hold the standard initial
// tables.
TEST(PasswordMakerTables, PublishedBlowfishVectors) {
  const std::tuple<const char*, const char*, const char*> v[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"1111111111111111", "1111111111111111", "2466dd878b963c9d"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"}};
  for (const auto& [key, plain, cipher] : v) {
    PlainBlowfish bf(FromHex(key));
    Bytes in = FromHex(plain);
    // Each 32-bit half is read big-endian from the 8-byte block.
    uint32_t l = (uint32_t(in[0]) << 24) | (in[1] << 16) | (in[2] << 8) | in[3];
    uint32_t r = (uint32_t(in[4]) << 24) | (in[5] << 16) | (in[6] << 8) | in[7];
    bf.Encrypt(l, r);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", l, r);
    EXPECT_EQ(std::string(hex), cipher) << key;
  }
}

// ---- Settings -------------------------------------------------------------------------------

TEST(Settings, BuiltInKeysComeFromTheEnvironmentWhenWellFormed) {
  const unsigned char plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char viaDefault[8], viaKey[8];
  // An 8-character DES key replaces the built-in one; "short" is the wrong form for the AES key,
  // so the built-in text stays. The password pair takes two numbers, in hex with 0x or in decimal.
  setenv("ZQCRYPT_DES_KEY", "Other123", 1);
  setenv("ZQCRYPT_AES_KEY", "short", 1);  // wrong form: ignored
  setenv("ZQCRYPT_PWD_KEY", "0x10,20", 1);
  // The variables are read by this call, so it must follow the setenv calls.
  zqcrypt::ReloadSettingsFromEnv();
  // A null key of length 0 selects the default DES key, which is now the value from the
  // environment.
  DesEncrypt(plain, 8, nullptr, 0, viaDefault);
  function_des8(1, plain, reinterpret_cast<const unsigned char*>("Other123"), viaKey);
  EXPECT_EQ(ToHex(viaDefault, 8), ToHex(viaKey, 8));
  EXPECT_EQ(std::memcmp(zqcrypt::CurrentSettings().aes_key, "ChihUiy_FDE_YglslUeuekcIvhKekydr", 32), 0);
  EXPECT_EQ(zqcrypt::CurrentSettings().pwd_pair[0], 0x10u);
  EXPECT_EQ(zqcrypt::CurrentSettings().pwd_pair[1], 20u);
  // A malformed pair falls back to the built-in first value. That covers an empty part, three
  // parts, a negative value, a value above 32 bits and a stray space.
  for (const char* bad : {"1,", ",2", "1,2,3", "-1,2", "0x1FFFFFFFF,1", "1 ,2"}) {
    setenv("ZQCRYPT_PWD_KEY", bad, 1);
    zqcrypt::ReloadSettingsFromEnv();
    EXPECT_EQ(zqcrypt::CurrentSettings().pwd_pair[0], 0x3A7C5E91u) << bad;
  }
  unsetenv("ZQCRYPT_DES_KEY");
  unsetenv("ZQCRYPT_AES_KEY");
  unsetenv("ZQCRYPT_PWD_KEY");
  // With the variables removed, reloading restores the built-in keys; the DES default is then the
  // literal used below.
  zqcrypt::ReloadSettingsFromEnv();
  DesEncrypt(plain, 8, nullptr, 0, viaDefault);
  function_des8(1, plain, reinterpret_cast<const unsigned char*>("QaylUnv4"), viaKey);
  EXPECT_EQ(ToHex(viaDefault, 8), ToHex(viaKey, 8));
}

}  // namespace
