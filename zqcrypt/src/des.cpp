// DES: the bit-level building blocks (one bit per byte, as the algorithm is published) and a fast
// word-oriented path built from the same tables, which the block functions use.
#include <cstring>
#include <mutex>

#include "internal.h"

namespace zqcrypt {

// Output bit k (1-based from the most significant end) is input bit kDesIP[k-1]; BytePermTable
// turns this into byte lookup tables.
const unsigned char kDesIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                                  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                                  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                                  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// The inverse of kDesIP, applied after the last round.
const unsigned char kDesFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                                  38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                                  36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                                  34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
// Expansion of a 32-bit half to 48 bits; Round gets the same S-box inputs from two rotations
// instead.
const unsigned char kDesE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                 12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char kDesP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// No entry is a multiple of 8, so the lowest bit of each key byte has no effect on the round keys.
const unsigned char kDesPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                   35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                   46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kDesPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts sum to 28, so each 28-bit half is back at its start after the 16th round key.
const unsigned char kDesShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kDesS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

namespace {

// Word tables for the fast path, derived once from the published tables.
struct DesTables {
  // Indexed by the 6-bit S-box input, outer bits as row and inner four as column, giving the
  // output already permuted by P.
  uint32_t sp[8][64];   // S-box i on its 6-bit input, followed by P
  // ORing the eight byte lookups of a 64-bit word gives the whole permutation, because each output
  // bit comes from exactly one input bit.
  uint64_t ip[8][256];  // IP applied to one input byte in place j
  uint64_t fp[8][256];  // FP likewise
};
DesTables g_des;
// Makes GenerateDesTables run once even when several threads make their first call together.
std::once_flag g_des_generated;

// Output of a 1-based permutation table of 64 entries applied to the bits of one byte.
void BytePermTable(const unsigned char* table, uint64_t out[8][256]) {
  for (int j = 0; j < 8; ++j)
    for (int v = 0; v < 256; ++v) {
      uint64_t r = 0;
      for (int k = 0; k < 64; ++k) {
        int src = table[k] - 1;  // 0-based input bit, 0 = most significant
        // Example for kDesIP: k=0 has src 57, byte 7, bit 1 from the top, so only ip[7] entries
        // with that bit set put a 1 in the top output bit.
        if (src / 8 == j && ((v >> (7 - src % 8)) & 1)) r |= uint64_t(1) << (63 - k);
      }
      out[j][v] = r;
    }
}

void GenerateDesTables() {
  for (int i = 0; i < 8; ++i)
    for (int v = 0; v < 64; ++v) {
      // Example: v = 33 (100001) gives row 3 and column 0.
      int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
      // S-box i's four output bits go to word bits 28-4i, so S-box 0 fills the top nibble,
      // matching the published bit order.
      uint32_t s = uint32_t(kDesS[i][row * 16 + col]) << (28 - 4 * i);
      // kDesP counts 1-based from the most significant bit, hence the shift by 32 minus the entry.
      uint32_t p = 0;
      for (int k = 0; k < 32; ++k)
        if ((s >> (32 - kDesP[k])) & 1) p |= uint32_t(1) << (31 - k);
      g_des.sp[i][v] = p;
    }
  BytePermTable(kDesIP, g_des.ip);
  BytePermTable(kDesFP, g_des.fp);
}
const DesTables& Tables() {
  // DesBlocks reaches the tables through here, so they are built before its first block.
  std::call_once(g_des_generated, GenerateDesTables);
  return g_des;
}

// Round calls this with n of 31 and 3 only.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint64_t Permute(const uint64_t t[8][256], uint64_t x) {
  return t[0][x >> 56] | t[1][(x >> 48) & 255] | t[2][(x >> 40) & 255] | t[3][(x >> 32) & 255] | t[4][(x >> 24) & 255] |
         t[5][(x >> 16) & 255] | t[6][(x >> 8) & 255] | t[7][x & 255];
}

// The round function: the expansion E is done by two rotations, whose 6-bit fields at offsets
// 26, 18, 10 and 2 are the inputs of the even and odd S-boxes.
inline uint32_t Round(const DesTables& T, uint32_t r, uint32_t ka, uint32_t kb) {
  // Rotating right by one puts r's bits 32,1..5 in a's top six bits, the input of S-box 1;
  // rotating left by three puts bits 4..9 in b's top six, the input of S-box 2. Each 8-bit step
  // down gives the next pair; at offset 2, b wraps to bits 28..32,1 for S-box 8.
  uint32_t a = Rol(r, 31) ^ ka, b = Rol(r, 3) ^ kb;
  return T.sp[0][(a >> 26) & 63] ^ T.sp[2][(a >> 18) & 63] ^ T.sp[4][(a >> 10) & 63] ^ T.sp[6][(a >> 2) & 63] ^
         T.sp[1][(b >> 26) & 63] ^ T.sp[3][(b >> 18) & 63] ^ T.sp[5][(b >> 10) & 63] ^ T.sp[7][(b >> 2) & 63];
}

}  // namespace

void DesSetKey(DesKey& k, const unsigned char key[8]) {
  unsigned char bits[64], sub[16][48];
  Init_bit_tab(bits, key, 8);
  Calcul_sous_cles(bits, sub);
  for (int r = 0; r < 16; ++r) {
    uint32_t ka = 0, kb = 0;
    for (int i = 0; i < 8; ++i) {
      uint32_t v = 0;
      // Packs the six subkey bits of S-box i, first bit most significant, into the field Round
      // extracts.
      for (int b = 0; b < 6; ++b) v = (v << 1) | sub[r][6 * i + b];
      // Even-numbered S-boxes go to ka at offsets 26, 18, 10 and 2, odd ones to kb at the same
      // offsets.
      if (i % 2 == 0)
        ka |= v << (26 - 8 * (i / 2));
      else
        kb |= v << (26 - 8 * (i / 2));
    }
    k.ka[r] = ka;
    k.kb[r] = kb;
  }
  Wipe(bits, sizeof bits);
  Wipe(sub, sizeof sub);
}

void DesBlocks(const DesKey& k, bool decrypt, const unsigned char* in, unsigned char* out, size_t nblocks) {
  const DesTables& T = Tables();
  for (; nblocks > 0; --nblocks, in += 8, out += 8) {
    uint64_t x = 0;
    // Big-endian load: in[0] becomes the top byte, matching the bit numbering of the tables.
    for (int i = 0; i < 8; ++i) x = (x << 8) | in[i];
    x = Permute(T.ip, x);
    uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
    if (!decrypt) {
      // Each pass runs two rounds, updating l and then r, so the halves never need swapping
      // between rounds.
      for (int i = 0; i < 16; i += 2) {
        l ^= Round(T, r, k.ka[i], k.kb[i]);
        r ^= Round(T, l, k.ka[i + 1], k.kb[i + 1]);
      }
    } else {
      // Decryption runs the same rounds with the round keys from 15 down to 0.
      for (int i = 15; i > 0; i -= 2) {
        l ^= Round(T, r, k.ka[i], k.kb[i]);
        r ^= Round(T, l, k.ka[i - 1], k.kb[i - 1]);
      }
    }
    x = Permute(T.fp, (uint64_t(r) << 32) | l);  // the halves are exchanged before FP
    // Each block is read whole into x before out is written, so out may be the same buffer as in.
    for (int i = 7; i >= 0; --i, x >>= 8) out[i] = uint8_t(x);
  }
}

}  // namespace zqcrypt

using namespace zqcrypt;

namespace {
// Key block: the default key with its first min(keylen, 8) bytes replaced.
void KeyBlock(unsigned char block[8], const unsigned char* key, int keylen) {
  // Example: keylen 3 takes bytes 0..2 from key and keeps bytes 3..7 of the default key block.
  std::memcpy(block, CurrentSettings().des_key, 8);
  if (key != nullptr && keylen > 0) std::memcpy(block, key, keylen < 8 ? keylen : 8);
}

int DesRun(bool decrypt, const unsigned char* in, int n, const unsigned char* key, int keylen, unsigned char* out) {
  // A null key is accepted when keylen is 0 or less; the default key block alone is then used.
  if (in == nullptr || out == nullptr || n < 0 || (key == nullptr && keylen > 0)) return -1;
  unsigned char block[8], ks[8];
  KeyBlock(block, key, keylen);
  DesKey k;
  DesSetKey(k, block);
  // Example: n = 13 gives one full block and a 5-byte tail.
  size_t full = static_cast<size_t>(n) / 8, r = static_cast<size_t>(n) % 8;
  DesBlocks(k, decrypt, in, out, full);
  if (r) {
    // Both directions XOR the tail with the key block encrypted under itself.
    DesBlocks(k, false, block, ks, 1);
    // The tail keeps its length, and because the keystream is the same in both directions,
    // decrypting repeats the encrypting XOR.
    for (size_t i = 0; i < r; ++i) out[full * 8 + i] = in[full * 8 + i] ^ ks[i];
  }
  Wipe(block, sizeof block);
  Wipe(ks, sizeof ks);
  Wipe(&k, sizeof k);
  // Output length always equals input length; no padding is added.
  return n;
}

// Accepts upper- and lower-case hex digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

extern "C" {

int DesEncrypt(const unsigned char* in, int n, const unsigned char* key, int keylen, unsigned char* out) {
  return DesRun(false, in, n, key, keylen, out);
}

int DesDecrypt(const unsigned char* in, int n, const unsigned char* key, int keylen, unsigned char* out) {
  return DesRun(true, in, n, key, keylen, out);
}

// Mode 1 encrypts and mode 2 decrypts one 8-byte block under a raw 8-byte key, without DesRun's
// default key or tail handling.
int function_des8(int mode, const unsigned char* in, const unsigned char* key, unsigned char* out) {
  if ((mode != 1 && mode != 2) || in == nullptr || key == nullptr || out == nullptr) return -1;
  DesKey k;
  DesSetKey(k, key);
  DesBlocks(k, mode == 2, in, out, 1);
  Wipe(&k, sizeof k);
  return 0;
}

// Takes 16 hex characters each for data and key and writes 16 upper-case hex characters plus a
// terminator, so out needs 17 bytes.
int function_des(int mode, const char* data_hex, const char* key_hex, char* out) {
  if ((mode != 1 && mode != 2) || out == nullptr) return -1;
  unsigned char data[8], key[8], res[8];
  if (ChangeTo8(data_hex, data) != 0 || ChangeTo8(key_hex, key) != 0) return -1;
  function_des8(mode, data, key, res);
  ChangeTo16(res, out);
  Wipe(key, sizeof key);
  return 0;
}

// Expands n bytes into 8n one-bit bytes, most significant bit first.
void Init_bit_tab(unsigned char* bits, const unsigned char* bytes, int n) {
  for (int i = 0; i < n; ++i)
    for (int b = 0; b < 8; ++b) bits[8 * i + b] = (bytes[i] >> (7 - b)) & 1;
}

// Inverse of Init_bit_tab: packs each 8 bit bytes into one byte, using only the low bit of each
// input byte.
void Bin_to_Hex(unsigned char* bytes, const unsigned char* bits, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 1) | (bits[8 * i + b] & 1);
    bytes[i] = static_cast<unsigned char>(v);
  }
}

// out[i] takes the input bit named by the 1-based table entry, so n is the output length and the
// table needs n entries.
void Vect_Permutation(const unsigned char* in, int n, unsigned char* out, const unsigned char* table) {
  for (int i = 0; i < n; ++i) out[i] = in[table[i] - 1];
}

// Rotates C (bits 0..27) and D (bits 28..55) left by one place each, count times.
void Left_shifts(unsigned char cd[56], int count) {
  for (int c = 0; c < count; ++c)
    for (int half = 0; half < 56; half += 28) {
      unsigned char first = cd[half];
      std::memmove(cd + half, cd + half + 1, 27);
      cd[half + 27] = first;
    }
}

void Calcul_sous_cles(const unsigned char key_bits[64], unsigned char subkeys[16][48]) {
  unsigned char cd[56];
  // C and D carry over between rounds; each round key is PC2 of the halves after the cumulative
  // shift.
  Vect_Permutation(key_bits, 56, cd, kDesPC1);
  for (int r = 0; r < 16; ++r) {
    Left_shifts(cd, kDesShifts[r]);
    Vect_Permutation(cd, 48, subkeys[r], kDesPC2);
  }
  Wipe(cd, sizeof cd);
}

void Init_4bit_tab(unsigned char out[4], int value) {
  for (int b = 0; b < 4; ++b) out[b] = (value >> (3 - b)) & 1;
}

void S_Box_Calc(const unsigned char in[48], unsigned char out[32]) {
  for (int i = 0; i < 8; ++i) {
    const unsigned char* g = in + 6 * i;
    // The outer bits of each 6-bit group choose the row and the four inner bits the column.
    int row = (g[0] << 1) | g[5];
    int col = (g[1] << 3) | (g[2] << 2) | (g[3] << 1) | g[4];
    Init_4bit_tab(out + 4 * i, kDesS[i][row * 16 + col]);
  }
}

void Xor(unsigned char* a, const unsigned char* b, int n) {
  for (int i = 0; i < n; ++i) a[i] ^= b[i];
}

// 2 to the power e for e in 0..30, else 0, since 1 << 31 does not fit a positive int.
int puissance(int e) { return (e >= 0 && e <= 30) ? (1 << e) : 0; }

int ChangeTo8(const char* hex, unsigned char* out) {
  if (hex == nullptr || out == nullptr) return -1;
  unsigned char tmp[8];
  for (int i = 0; i < 8; ++i) {
    int hi = HexValue(hex[2 * i]);
    if (hi < 0) return -1;  // also stops at a terminator before 16 characters
    int lo = HexValue(hex[2 * i + 1]);
    if (lo < 0) return -1;
    // Example: "0A" gives 0*16 + 10 = 10.
    tmp[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // out is written only after all 16 characters parse, so a failure leaves it unchanged.
  std::memcpy(out, tmp, 8);
  return 0;
}

void ChangeTo16(const unsigned char* in, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[in[i] >> 4];
    out[2 * i + 1] = kHex[in[i] & 15];
  }
  out[16] = 0;
}

}  // extern "C"
