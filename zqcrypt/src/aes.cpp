// AES (FIPS-197) for 128-, 192- and 256-bit keys: a table implementation and, on x86-64
// processors that have them, the AES instructions through compiler intrinsics. The path is
// chosen when a key is set, so one object always runs on one path.
#include <atomic>
#include <cstring>
#include <mutex>

#include "internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Defined on any x86 build; whether this CPU actually has the AES instructions is checked at run
// time by AesHardwareAvailable.
#define ZQ_HAVE_AESNI 1
#endif

namespace zqcrypt {
namespace {

// Tables shared by every object: the S-box and its inverse, four encryption and four decryption
// round tables that differ only by a byte rotation, and ten round constants kept in the top byte.
struct AesTables {
  uint8_t sbox[256], inv[256];
  uint32_t te[4][256], td[4][256];
  uint32_t rcon[10];
};
// Filled once by GenerateTables under g_tab_generated; read it only through Tables() so that no
// thread can see it half-built.
AesTables g_tab;
std::once_flag g_tab_generated;

// Multiplies by x in GF(2^8): shift left and, when the top bit falls off, reduce with 0x1b, the
// low byte of the AES polynomial x^8+x^4+x^3+x+1. Example: 0x80 becomes 0x00 ^ 0x1b = 0x1b.
uint8_t Xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }
// Shift-and-add multiply in GF(2^8): for each set bit of b, XORs in the matching power-of-x
// multiple of a. Example Mul(0x57, 0x13): 0x57 ^ 0xae ^ 0x07 = 0xfe.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}
// Rotates right by one byte; this turns each te[0]/td[0] entry into its te[1..3]/td[1..3] entries.
uint32_t Ror8(uint32_t x) { return (x >> 8) | (x << 24); }

// Builds the S-box from the multiplicative inverse and the affine map, then the round tables.
void GenerateTables() {
  // p visits every nonzero field element as a power of 3 while q stays its multiplicative inverse,
  // so each step writes one S-box entry; the loop stops when p returns to 1.
  uint8_t p = 1, q = 1;
  do {
    p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));  // p *= 3
    q ^= q << 1;                                                       // q /= 3
    q ^= q << 2;
    q ^= q << 4;
    if (q & 0x80) q ^= 0x09;
    // Affine map of the inverse: q XORed with its left rotations by 1 to 4 bits; 0x63 is then
    // added as the affine constant.
    uint8_t x = q ^ static_cast<uint8_t>((q << 1) | (q >> 7)) ^ static_cast<uint8_t>((q << 2) | (q >> 6)) ^
                static_cast<uint8_t>((q << 3) | (q >> 5)) ^ static_cast<uint8_t>((q << 4) | (q >> 4));
    g_tab.sbox[p] = x ^ 0x63;
  } while (p != 1);
  // The loop never reaches zero because zero has no inverse, so its entry is the affine constant
  // alone.
  g_tab.sbox[0] = 0x63;
  // The inverse S-box is built by inverting the permutation.
  for (int i = 0; i < 256; ++i) g_tab.inv[g_tab.sbox[i]] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; ++i) {
    uint8_t s = g_tab.sbox[i], t = g_tab.inv[i];
    // Encryption word for byte i: the S-box output times the MixColumns column {2,1,1,3}, high
    // byte first, so one lookup does SubBytes and MixColumns for one byte.
    uint32_t e = (uint32_t(Mul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | Mul(s, 3);
    // Decryption word: the inverse S-box output times the InvMixColumns column {14,9,13,11}.
    uint32_t d = (uint32_t(Mul(t, 14)) << 24) | (uint32_t(Mul(t, 9)) << 16) | (uint32_t(Mul(t, 13)) << 8) | Mul(t, 11);
    for (int k = 0; k < 4; ++k) {
      g_tab.te[k][i] = e;
      g_tab.td[k][i] = d;
      e = Ror8(e);
      d = Ror8(d);
    }
  }
  uint8_t r = 1;
  // rcon[i] is x^i in the top byte: 0x01, 0x02, and so on up to 0x80, after which Xtime wraps to
  // 0x1b and then 0x36.
  for (int i = 0; i < 10; ++i, r = Xtime(r)) g_tab.rcon[i] = uint32_t(r) << 24;
}
const AesTables& Tables() {
  std::call_once(g_tab_generated, GenerateTables);
  return g_tab;
}

// Written by SetAesPath and read only by SetKey, so a change affects only keys set afterwards: -1
// picks hardware when present, 1 forces hardware, any other value takes the tables.
std::atomic<int> g_path{-1};

// Big-endian load: the bytes 00 11 22 33 give 0x00112233, so the first byte of each state column
// sits in the top byte.
uint32_t LoadBe(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void StoreBe(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t SubWord(const AesTables& t, uint32_t w) {
  return (uint32_t(t.sbox[w >> 24]) << 24) | (uint32_t(t.sbox[(w >> 16) & 255]) << 16) |
         (uint32_t(t.sbox[(w >> 8) & 255]) << 8) | t.sbox[w & 255];
}

// Encrypts one block with rk holding 4*(nr+1) words. Inner rounds do SubBytes, ShiftRows and
// MixColumns through te; column c takes its row bytes from columns c, c+1, c+2 and c+3 (mod 4),
// which is ShiftRows.
void TableEncrypt(const AesTables& T, const uint32_t* rk, int nr, const unsigned char* in, unsigned char* out) {
  uint32_t s0 = LoadBe(in) ^ rk[0], s1 = LoadBe(in + 4) ^ rk[1], s2 = LoadBe(in + 8) ^ rk[2],
           s3 = LoadBe(in + 12) ^ rk[3];
  const auto& te = T.te;
  for (int r = 1; r < nr; ++r) {
    rk += 4;
    uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 255] ^ te[2][(s2 >> 8) & 255] ^ te[3][s3 & 255] ^ rk[0];
    uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 255] ^ te[2][(s3 >> 8) & 255] ^ te[3][s0 & 255] ^ rk[1];
    uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 255] ^ te[2][(s0 >> 8) & 255] ^ te[3][s1 & 255] ^ rk[2];
    uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 255] ^ te[2][(s1 >> 8) & 255] ^ te[3][s2 & 255] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  // The final round has no MixColumns, so it uses the plain S-box with the same rotated byte
  // choice.
  rk += 4;
  const uint8_t* S = T.sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 255]) << 16) | (uint32_t(S[(c >> 8) & 255]) << 8) |
            S[d & 255]) ^
           k;
  };
  StoreBe(out, last(s0, s1, s2, s3, rk[0]));
  StoreBe(out + 4, last(s1, s2, s3, s0, rk[1]));
  StoreBe(out + 8, last(s2, s3, s0, s1, rk[2]));
  StoreBe(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Equivalent inverse cipher. rk must be the decryption schedule from SetKey, and column c takes
// its row bytes from columns c, c-1, c-2 and c-3 (mod 4), which is InvShiftRows.
void TableDecrypt(const AesTables& T, const uint32_t* rk, int nr, const unsigned char* in, unsigned char* out) {
  uint32_t s0 = LoadBe(in) ^ rk[0], s1 = LoadBe(in + 4) ^ rk[1], s2 = LoadBe(in + 8) ^ rk[2],
           s3 = LoadBe(in + 12) ^ rk[3];
  const auto& td = T.td;
  for (int r = 1; r < nr; ++r) {
    rk += 4;
    uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 255] ^ td[2][(s2 >> 8) & 255] ^ td[3][s1 & 255] ^ rk[0];
    uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 255] ^ td[2][(s3 >> 8) & 255] ^ td[3][s2 & 255] ^ rk[1];
    uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 255] ^ td[2][(s0 >> 8) & 255] ^ td[3][s3 & 255] ^ rk[2];
    uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 255] ^ td[2][(s1 >> 8) & 255] ^ td[3][s0 & 255] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  // The last round uses the inverse S-box and the same byte choice, without InvMixColumns.
  const uint8_t* S = T.inv;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 255]) << 16) | (uint32_t(S[(c >> 8) & 255]) << 8) |
            S[d & 255]) ^
           k;
  };
  StoreBe(out, last(s0, s3, s2, s1, rk[0]));
  StoreBe(out + 4, last(s1, s0, s3, s2, rk[1]));
  StoreBe(out + 8, last(s2, s1, s0, s3, rk[2]));
  StoreBe(out + 12, last(s3, s2, s1, s0, rk[3]));
}

#ifdef ZQ_HAVE_AESNI
// Lets only these functions use the AES instructions, without building the whole file for them;
// they run only when the object's m_bHardware was set.
#define ZQ_AESNI __attribute__((target("aes,sse2")))

// Builds the aesdec schedule from ek: the round keys in reverse order, with aesimc (InvMixColumns)
// applied to all but the first and last. Both arrays use aligned loads and stores, so they must be
// 16-byte aligned.
ZQ_AESNI void HwInverseKeys(const uint32_t* ek, uint32_t* dk, int nr) {
  const __m128i* e = reinterpret_cast<const __m128i*>(ek);
  __m128i* d = reinterpret_cast<__m128i*>(dk);
  _mm_store_si128(d, _mm_load_si128(e + nr));
  for (int i = 1; i < nr; ++i) _mm_store_si128(d + i, _mm_aesimc_si128(_mm_load_si128(e + nr - i)));
  _mm_store_si128(d + nr, _mm_load_si128(e));
}

// Eight independent blocks at a time keep the AES unit's pipeline full.
// Key expansion on the instructions for 128- and 256-bit keys (192 bits use the portable one).
ZQ_AESNI inline __m128i HwSpread(__m128i key, __m128i assist) {
  // After the three shifted XORs, word j is the XOR of words 0..j of the previous key, which is
  // the w[i-nk] ^ w[i-1] chain done for four words at once; the broadcast assist word is then
  // XORed into all four.
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}
// Selector 0xff broadcasts word 3 of the keygenassist result, which is RotWord(SubWord(last word))
// XOR rcon.
#define ZQ_KEY128(i, rcon) k[i] = HwSpread(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff))
ZQ_AESNI void HwExpand128(const unsigned char* key, uint32_t* ek) {
  __m128i* k = reinterpret_cast<__m128i*>(ek);
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  // The round constants 0x01 to 0x36 must come in this order, since each k[i] is derived from
  // k[i-1].
  ZQ_KEY128(1, 0x01);
  ZQ_KEY128(2, 0x02);
  ZQ_KEY128(3, 0x04);
  ZQ_KEY128(4, 0x08);
  ZQ_KEY128(5, 0x10);
  ZQ_KEY128(6, 0x20);
  ZQ_KEY128(7, 0x40);
  ZQ_KEY128(8, 0x80);
  ZQ_KEY128(9, 0x1b);
  ZQ_KEY128(10, 0x36);
}
#undef ZQ_KEY128
// Even round keys take RotWord+SubWord with the round constant, odd ones SubWord alone.
#define ZQ_KEY256(i, rcon)                                                                       \
  k[i] = HwSpread(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff)); \
  if (i < 14) k[i + 1] = HwSpread(k[i - 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i], 0), 0xaa))
// Fifteen round keys: k[0] and k[1] are the raw key halves. The i < 14 guard stops the last step
// after k[14]. Selector 0xaa picks word 2, SubWord alone, with rcon 0.
ZQ_AESNI void HwExpand256(const unsigned char* key, uint32_t* ek) {
  __m128i* k = reinterpret_cast<__m128i*>(ek);
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  ZQ_KEY256(2, 0x01);
  ZQ_KEY256(4, 0x02);
  ZQ_KEY256(6, 0x04);
  ZQ_KEY256(8, 0x08);
  ZQ_KEY256(10, 0x10);
  ZQ_KEY256(12, 0x20);
  ZQ_KEY256(14, 0x40);
}
#undef ZQ_KEY256

// Helpers are separate functions, not lambdas: a lambda does not take the target attribute.
template <bool kDecrypt>
ZQ_AESNI inline __m128i HwRound(__m128i x, __m128i key) {
  // if constexpr picks the instruction at compile time, so each instantiation has a single path.
  if constexpr (kDecrypt)
    return _mm_aesdec_si128(x, key);
  else
    return _mm_aesenc_si128(x, key);
}
template <bool kDecrypt>
ZQ_AESNI inline __m128i HwLast(__m128i x, __m128i key) {
  if constexpr (kDecrypt)
    return _mm_aesdeclast_si128(x, key);
  else
    return _mm_aesenclast_si128(x, key);
}

// Processes nblocks independent blocks (ECB). keys must be 16-byte aligned and hold nr+1 round
// keys, which are loaded into registers once; decryption needs the HwInverseKeys schedule.
template <bool kDecrypt>
ZQ_AESNI void HwBlocks(const uint32_t* keys, int nr, const unsigned char* in, unsigned char* out, size_t nblocks) {
  const __m128i* k = reinterpret_cast<const __m128i*>(keys);
  // Fifteen slots cover the largest case, nr = 14 for 256-bit keys.
  __m128i rk[15];
  for (int i = 0; i <= nr; ++i) rk[i] = _mm_load_si128(k + i);
  while (nblocks >= 8) {
    __m128i b[8];
    for (int j = 0; j < 8; ++j) b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in) + j), rk[0]);
    for (int r = 1; r < nr; ++r)
      for (int j = 0; j < 8; ++j) b[j] = HwRound<kDecrypt>(b[j], rk[r]);
    for (int j = 0; j < 8; ++j) _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + j, HwLast<kDecrypt>(b[j], rk[nr]));
    in += 128, out += 128, nblocks -= 8;
  }
  // Blocks left after the batches of eight go one at a time. Example: nblocks = 19 gives two
  // batches and three single blocks.
  for (; nblocks > 0; --nblocks, in += 16, out += 16) {
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), rk[0]);
    for (int r = 1; r < nr; ++r) b = HwRound<kDecrypt>(b, rk[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), HwLast<kDecrypt>(b, rk[nr]));
  }
}
#endif

}  // namespace

bool AesHardwareAvailable() {
#ifdef ZQ_HAVE_AESNI
  // A run-time CPU feature check through the GCC/Clang builtin.
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

bool SetAesPath(int path) {
  // When hardware is asked for but absent, this returns false and keeps the current setting.
  // Negative values are stored as -1, the automatic choice.
  if (path == 1 && !AesHardwareAvailable()) return false;
  g_path.store(path < 0 ? -1 : path);
  return true;
}

}  // namespace zqcrypt

// Accessor for the private key schedule, named friend of CRijndael.
struct CRijndaelBulk {
  static bool Hardware(const CRijndael& a) { return a.m_bHardware != 0; }
  // Expands the key for the path in force; the decryption schedule only when asked for.
  static int SetKey(CRijndael& a, const unsigned char* key, int bits, bool with_decrypt) {
    using namespace zqcrypt;
    // Bad input clears both schedules and sets m_nRounds to 0, so Run then outputs zeros instead
    // of using an older key.
    if (key == nullptr || (bits != 128 && bits != 192 && bits != 256)) {
      Wipe(a.m_ek, sizeof a.m_ek);
      Wipe(a.m_dk, sizeof a.m_dk);
      a.m_nRounds = a.m_nKeyBits = 0;
      return -1;
    }
    // For 128, 192 and 256 bits, nk is 4, 6 and 8, nr is 10, 12 and 14, and total is 44, 52 and 60
    // round-key words.
    const int nk = bits / 32, nr = nk + 6, total = 4 * (nr + 1);
    a.m_nRounds = nr;
    a.m_nKeyBits = bits;
    int path = g_path.load(std::memory_order_relaxed);
    // The path is fixed per object here and stays until the next key is set on it.
    a.m_bHardware = (path == 1 || (path < 0 && AesHardwareAvailable())) ? 1 : 0;
#ifdef ZQ_HAVE_AESNI
    // There is no instruction-based expansion for 192-bit keys, so they fall through to the
    // portable schedule even on the hardware path.
    if (a.m_bHardware && bits != 192) {
      if (bits == 128)
        HwExpand128(key, a.m_ek);
      else
        HwExpand256(key, a.m_ek);
      if (with_decrypt) HwInverseKeys(a.m_ek, a.m_dk, nr);
      return 0;
    }
#endif
    const AesTables& T = Tables();
    // Sixty words hold the largest schedule, that of 256-bit keys.
    uint32_t w[60];
    for (int i = 0; i < nk; ++i) w[i] = LoadBe(key + 4 * i);
    for (int i = nk; i < total; ++i) {
      uint32_t t = w[i - 1];
      // Every nk-th word gets RotWord, SubWord and rcon[i/nk-1]; with nk = 8 the word at i % 8 ==
      // 4 gets SubWord alone. Example for 128 bits: i = 4 uses rcon[0] and i = 40 uses rcon[9].
      if (i % nk == 0)
        t = SubWord(T, (t << 8) | (t >> 24)) ^ T.rcon[i / nk - 1];
      else if (nk > 6 && i % nk == 4)
        t = SubWord(T, t);
      w[i] = w[i - nk] ^ t;
    }
#ifdef ZQ_HAVE_AESNI
    if (a.m_bHardware) {
      // The instructions take each round key as 16 bytes in block order, so the words are stored
      // back big-endian rather than copied as host integers.
      for (int i = 0; i < total; ++i) StoreBe(reinterpret_cast<unsigned char*>(a.m_ek + i), w[i]);
      if (with_decrypt) HwInverseKeys(a.m_ek, a.m_dk, nr);
      Wipe(w, sizeof w);
      return 0;
    }
#endif
    // From here on the object uses the table functions in Run, in every build.
    a.m_bHardware = 0;
    // The table path keeps the words as host integers, which matches the LoadBe state words in
    // TableEncrypt.
    std::memcpy(a.m_ek, w, total * sizeof(uint32_t));
    // Equivalent inverse cipher: round keys in reverse order, InvMixColumns on the inner ones.
    for (int r = 0; with_decrypt && r <= nr; ++r)
      for (int j = 0; j < 4; ++j) {
        uint32_t v = w[4 * (nr - r) + j];
        // InvMixColumns of a round-key word: looking up td[k][sbox[b]] cancels the inverse S-box
        // built into td, which leaves only the column multiply. The first and last keys stay
        // unchanged.
        if (r > 0 && r < nr)
          v = T.td[0][T.sbox[v >> 24]] ^ T.td[1][T.sbox[(v >> 16) & 255]] ^ T.td[2][T.sbox[(v >> 8) & 255]] ^
              T.td[3][T.sbox[v & 255]];
        a.m_dk[4 * r + j] = v;
      }
    Wipe(w, sizeof w);
    return 0;
  }

  static void Run(CRijndael& a, bool decrypt, const unsigned char* in, unsigned char* out, size_t nblocks) {
    using namespace zqcrypt;
    if (a.m_nRounds == 0) {  // no key set: defined output instead of reading stale memory
      std::memset(out, 0, nblocks * 16);
      return;
    }
    // m_dk holds a schedule only when SetKey ran with with_decrypt set.
    const uint32_t* keys = decrypt ? a.m_dk : a.m_ek;
#ifdef ZQ_HAVE_AESNI
    if (a.m_bHardware) {
      if (decrypt)
        HwBlocks<true>(keys, a.m_nRounds, in, out, nblocks);
      else
        HwBlocks<false>(keys, a.m_nRounds, in, out, nblocks);
      return;
    }
#endif
    // Table path, one 16-byte block per call.
    const zqcrypt::AesTables& T = zqcrypt::Tables();
    for (; nblocks > 0; --nblocks, in += 16, out += 16) {
      if (decrypt)
        TableDecrypt(T, keys, a.m_nRounds, in, out);
      else
        TableEncrypt(T, keys, a.m_nRounds, in, out);
    }
  }
};

namespace zqcrypt {

bool UsesHardware(const CRijndael& aes) { return CRijndaelBulk::Hardware(aes); }

// n counts 16-byte blocks, not bytes.
void AesEncryptBlocks(CRijndael& aes, const unsigned char* in, unsigned char* out, size_t n) {
  CRijndaelBulk::Run(aes, false, in, out, n);
}
void AesDecryptBlocks(CRijndael& aes, const unsigned char* in, unsigned char* out, size_t n) {
  CRijndaelBulk::Run(aes, true, in, out, n);
}

}  // namespace zqcrypt

using namespace zqcrypt;

AES::~AES() = default;

// The schedules are written by set_key before any use; a key-less object encrypts to zeros.
CRijndael::CRijndael() : m_nRounds(0), m_nKeyBits(0), m_bHardware(0) {}

// Out of line so the method is exported like the rest of the class.
const char* CRijndael::name() { return "rijndael"; }

CRijndael::~CRijndael() {
  Wipe(m_ek, sizeof m_ek);
  Wipe(m_dk, sizeof m_dk);
}

// Always builds the decryption schedule too; returns -1 for a null key or a size other than 128,
// 192 or 256 bits.
int CRijndael::set_key(const unsigned char* key, int bits) { return CRijndaelBulk::SetKey(*this, key, bits, true); }

void CRijndael::encrypt(const unsigned char in[16], unsigned char out[16]) {
  CRijndaelBulk::Run(*this, false, in, out, 1);
}

void CRijndael::decrypt(const unsigned char in[16], unsigned char out[16]) {
  CRijndaelBulk::Run(*this, true, in, out, 1);
}

// ---- AES with the library's key handling --------------------------------------------------

namespace {
// Builds the 33-byte key text and sets the key; -1 when the text up to its first zero is not a
// valid AES key length (16, 24 or 32 bytes).
int SetLibraryKey(CRijndael& aes, unsigned char keytext[33], const unsigned char* key, int keylen, bool with_decrypt) {
  // The key text starts as the configured settings key, with a zero at byte 32 so the strnlen
  // below stays bounded.
  std::memcpy(keytext, CurrentSettings().aes_key, 32);
  keytext[32] = 0;
  // A caller's key overwrites only its first min(keylen, 32) bytes. Example: with keylen 10, bytes
  // 10 to 31 still come from the settings key.
  if (key != nullptr && keylen > 0) std::memcpy(keytext, key, keylen < 32 ? keylen : 32);
  // The key length is where the first zero byte falls. Example: a text whose first zero is at byte
  // 20 gives -1.
  size_t len = strnlen(reinterpret_cast<const char*>(keytext), 32);
  if (len != 16 && len != 24 && len != 32) return -1;
  return CRijndaelBulk::SetKey(aes, keytext, static_cast<int>(len * 8), with_decrypt);
}

int RijndaelRun(bool decrypt, const unsigned char* in, int n, unsigned char* out, const unsigned char* key,
                int keylen) {
  // A null key with keylen 0 is accepted and uses the settings key alone.
  if (in == nullptr || out == nullptr || n < 0 || (key == nullptr && keylen > 0)) return -1;
  CRijndael aes;
  unsigned char keytext[33];
  // The decryption schedule is built only for decode calls, the only ones that need it.
  if (SetLibraryKey(aes, keytext, key, keylen, decrypt) != 0) {
    Wipe(keytext, sizeof keytext);
    return -1;
  }
  // Example: n = 37 gives two whole blocks through ECB and a 5-byte tail.
  size_t full = static_cast<size_t>(n) / 16, r = static_cast<size_t>(n) % 16;
  CRijndaelBulk::Run(aes, decrypt, in, out, full);
  if (r) {
    unsigned char ks[16];
    // The tail uses encryption in both directions, so encode and decode apply the same XOR and the
    // length is kept; m_ek is always filled.
    aes.encrypt(keytext, ks);  // the tail is XORed with E(first 16 bytes of the key text)
    for (size_t i = 0; i < r; ++i) out[full * 16 + i] = in[full * 16 + i] ^ ks[i];
    Wipe(ks, sizeof ks);
  }
  Wipe(keytext, sizeof keytext);
  // The output has the same length as the input.
  return n;
}
}  // namespace

extern "C" {

// C entry points: out must hold n bytes; they return n, or -1 on failure.
int Rijndael_Encode(const unsigned char* in, int n, unsigned char* out, const unsigned char* key, int keylen) {
  return RijndaelRun(false, in, n, out, key, keylen);
}

int Rijndael_Decode(const unsigned char* in, int n, unsigned char* out, const unsigned char* key, int keylen) {
  return RijndaelRun(true, in, n, out, key, keylen);
}

}  // extern "C"
