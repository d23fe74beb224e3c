// MD5v: the MD5 digest with the library's own initial words; padding, length field, round
// constants, shifts and output order are those of the published algorithm.
#include <cstring>

#include "internal.h"

namespace {

// MD5Init copies these into the state; every digest chains from them.
constexpr uint32_t kInit[4] = {0x5C3E91A7u, 0x0F6D2B48u, 0xE2A47C15u, 0x7B19D8F3u};

// MD5 uses shift amounts 4..23 only, so neither shift reaches 32.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// MD5 reads message words little-endian; memcpy accepts unaligned input, and on big-endian hosts
// the bytes are reversed.
inline uint32_t Load(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// One MD5 step; it expands to two statements without braces, so it only works where a plain
// statement sequence is allowed, as in Blocks.
#define ZQ_STEP(f, a, b, c, d, x, s, t) \
  a += f(b, c, d) + (x) + (t);          \
  a = Rol(a, s) + b;
// Takes the bit of y where x has a 1 and of z elsewhere.
#define ZQ_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Takes the bit of x where z has a 1 and of y elsewhere.
#define ZQ_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZQ_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZQ_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Compresses nblocks whole 64-byte blocks, keeping the state in locals and adding each block's
// starting values back at its end.
void Blocks(uint32_t st[4], const unsigned char* p, size_t nblocks) {
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (; nblocks > 0; --nblocks, p += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load(p + 4 * i);
    const uint32_t aa = a, bb = b, cc = c, dd = d;
    // The round table stays as written, two steps a line.
    // clang-format off
    ZQ_STEP(ZQ_F, a, b, c, d, x[0], 7, 0xd76aa478) ZQ_STEP(ZQ_F, d, a, b, c, x[1], 12, 0xe8c7b756)
    ZQ_STEP(ZQ_F, c, d, a, b, x[2], 17, 0x242070db) ZQ_STEP(ZQ_F, b, c, d, a, x[3], 22, 0xc1bdceee)
    ZQ_STEP(ZQ_F, a, b, c, d, x[4], 7, 0xf57c0faf) ZQ_STEP(ZQ_F, d, a, b, c, x[5], 12, 0x4787c62a)
    ZQ_STEP(ZQ_F, c, d, a, b, x[6], 17, 0xa8304613) ZQ_STEP(ZQ_F, b, c, d, a, x[7], 22, 0xfd469501)
    ZQ_STEP(ZQ_F, a, b, c, d, x[8], 7, 0x698098d8) ZQ_STEP(ZQ_F, d, a, b, c, x[9], 12, 0x8b44f7af)
    ZQ_STEP(ZQ_F, c, d, a, b, x[10], 17, 0xffff5bb1) ZQ_STEP(ZQ_F, b, c, d, a, x[11], 22, 0x895cd7be)
    ZQ_STEP(ZQ_F, a, b, c, d, x[12], 7, 0x6b901122) ZQ_STEP(ZQ_F, d, a, b, c, x[13], 12, 0xfd987193)
    ZQ_STEP(ZQ_F, c, d, a, b, x[14], 17, 0xa679438e) ZQ_STEP(ZQ_F, b, c, d, a, x[15], 22, 0x49b40821)

    ZQ_STEP(ZQ_G, a, b, c, d, x[1], 5, 0xf61e2562) ZQ_STEP(ZQ_G, d, a, b, c, x[6], 9, 0xc040b340)
    ZQ_STEP(ZQ_G, c, d, a, b, x[11], 14, 0x265e5a51) ZQ_STEP(ZQ_G, b, c, d, a, x[0], 20, 0xe9b6c7aa)
    ZQ_STEP(ZQ_G, a, b, c, d, x[5], 5, 0xd62f105d) ZQ_STEP(ZQ_G, d, a, b, c, x[10], 9, 0x02441453)
    ZQ_STEP(ZQ_G, c, d, a, b, x[15], 14, 0xd8a1e681) ZQ_STEP(ZQ_G, b, c, d, a, x[4], 20, 0xe7d3fbc8)
    ZQ_STEP(ZQ_G, a, b, c, d, x[9], 5, 0x21e1cde6) ZQ_STEP(ZQ_G, d, a, b, c, x[14], 9, 0xc33707d6)
    ZQ_STEP(ZQ_G, c, d, a, b, x[3], 14, 0xf4d50d87) ZQ_STEP(ZQ_G, b, c, d, a, x[8], 20, 0x455a14ed)
    ZQ_STEP(ZQ_G, a, b, c, d, x[13], 5, 0xa9e3e905) ZQ_STEP(ZQ_G, d, a, b, c, x[2], 9, 0xfcefa3f8)
    ZQ_STEP(ZQ_G, c, d, a, b, x[7], 14, 0x676f02d9) ZQ_STEP(ZQ_G, b, c, d, a, x[12], 20, 0x8d2a4c8a)

    ZQ_STEP(ZQ_H, a, b, c, d, x[5], 4, 0xfffa3942) ZQ_STEP(ZQ_H, d, a, b, c, x[8], 11, 0x8771f681)
    ZQ_STEP(ZQ_H, c, d, a, b, x[11], 16, 0x6d9d6122) ZQ_STEP(ZQ_H, b, c, d, a, x[14], 23, 0xfde5380c)
    ZQ_STEP(ZQ_H, a, b, c, d, x[1], 4, 0xa4beea44) ZQ_STEP(ZQ_H, d, a, b, c, x[4], 11, 0x4bdecfa9)
    ZQ_STEP(ZQ_H, c, d, a, b, x[7], 16, 0xf6bb4b60) ZQ_STEP(ZQ_H, b, c, d, a, x[10], 23, 0xbebfbc70)
    ZQ_STEP(ZQ_H, a, b, c, d, x[13], 4, 0x289b7ec6) ZQ_STEP(ZQ_H, d, a, b, c, x[0], 11, 0xeaa127fa)
    ZQ_STEP(ZQ_H, c, d, a, b, x[3], 16, 0xd4ef3085) ZQ_STEP(ZQ_H, b, c, d, a, x[6], 23, 0x04881d05)
    ZQ_STEP(ZQ_H, a, b, c, d, x[9], 4, 0xd9d4d039) ZQ_STEP(ZQ_H, d, a, b, c, x[12], 11, 0xe6db99e5)
    ZQ_STEP(ZQ_H, c, d, a, b, x[15], 16, 0x1fa27cf8) ZQ_STEP(ZQ_H, b, c, d, a, x[2], 23, 0xc4ac5665)

    ZQ_STEP(ZQ_I, a, b, c, d, x[0], 6, 0xf4292244) ZQ_STEP(ZQ_I, d, a, b, c, x[7], 10, 0x432aff97)
    ZQ_STEP(ZQ_I, c, d, a, b, x[14], 15, 0xab9423a7) ZQ_STEP(ZQ_I, b, c, d, a, x[5], 21, 0xfc93a039)
    ZQ_STEP(ZQ_I, a, b, c, d, x[12], 6, 0x655b59c3) ZQ_STEP(ZQ_I, d, a, b, c, x[3], 10, 0x8f0ccc92)
    ZQ_STEP(ZQ_I, c, d, a, b, x[10], 15, 0xffeff47d) ZQ_STEP(ZQ_I, b, c, d, a, x[1], 21, 0x85845dd1)
    ZQ_STEP(ZQ_I, a, b, c, d, x[8], 6, 0x6fa87e4f) ZQ_STEP(ZQ_I, d, a, b, c, x[15], 10, 0xfe2ce6e0)
    ZQ_STEP(ZQ_I, c, d, a, b, x[6], 15, 0xa3014314) ZQ_STEP(ZQ_I, b, c, d, a, x[13], 21, 0x4e0811a1)
    ZQ_STEP(ZQ_I, a, b, c, d, x[4], 6, 0xf7537e82) ZQ_STEP(ZQ_I, d, a, b, c, x[11], 10, 0xbd3af235)
    ZQ_STEP(ZQ_I, c, d, a, b, x[2], 15, 0x2ad7d2bb) ZQ_STEP(ZQ_I, b, c, d, a, x[9], 21, 0xeb86d391)
        // clang-format on
        a += aa,
        b += bb, c += cc, d += dd;
  }
  // Written back once after all blocks, so st is unchanged when nblocks is 0.
  st[0] = a, st[1] = b, st[2] = c, st[3] = d;
}

// Least significant byte first, the order of MD5's length field and digest.
void StoreLe(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" {

void MD5Init(MD5_CTX* ctx) {
  std::memcpy(ctx->state, kInit, sizeof kInit);
  // count holds the message length in bits, low word first.
  ctx->count[0] = ctx->count[1] = 0;
}

void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len) {
  // Bytes already buffered: the bit count divided by 8, mod 64.
  unsigned int have = (ctx->count[0] >> 3) & 63;
  uint32_t lo = ctx->count[0] + (uint32_t(len) << 3);
  // Carry into the high word: count[0] = 0xFFFFFFF8 plus one byte (8 bits) wraps lo to 0, below
  // the old value.
  if (lo < ctx->count[0]) ++ctx->count[1];
  // len << 3 drops len's top three bits; they belong in the high word.
  ctx->count[1] += uint32_t(len) >> 29;
  ctx->count[0] = lo;
  if (have) {
    unsigned int take = 64 - have;
    // Example: with 40 bytes buffered, take is 24; a 30-byte update fills and compresses the
    // buffer and leaves 6 bytes buffered.
    if (len < take) {
      std::memcpy(ctx->buffer + have, data, len);
      return;
    }
    std::memcpy(ctx->buffer + have, data, take);
    Blocks(ctx->state, ctx->buffer, 1);
    data += take, len -= take;
  }
  Blocks(ctx->state, data, len / 64);
  data += len / 64 * 64;
  len %= 64;
  if (len) std::memcpy(ctx->buffer, data, len);
}

void MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
  static const unsigned char kPad[64] = {0x80};
  unsigned char bits[8];
  // The length is taken before padding because the padding updates also advance count.
  StoreLe(bits, ctx->count[0]);
  StoreLe(bits + 4, ctx->count[1]);
  unsigned int have = (ctx->count[0] >> 3) & 63;
  // Pads to 56 mod 64, leaving room for the 8-byte bit count: have 60 gives 60 bytes, and 120 mod
  // 64 = 56.
  MD5Update(ctx, kPad, have < 56 ? 56 - have : 120 - have);
  MD5Update(ctx, bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe(digest + 4 * i, ctx->state[i]);
  // The context is wiped, so it needs MD5Init again before another message.
  zqcrypt::Wipe(ctx, sizeof *ctx);
}

// Compresses one block into state without touching any count or buffer, so no padding or length is
// added.
void MD5Transform(uint32_t state[4], const unsigned char block[64]) { Blocks(state, block, 1); }

void MD5Encode(const unsigned char* data, int len, unsigned char digest[16]) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  // A null pointer or a length of 0 or less yields the digest of the empty message.
  if (data != nullptr && len > 0) MD5Update(&ctx, data, static_cast<unsigned int>(len));
  MD5Final(digest, &ctx);
}

}  // extern "C"
