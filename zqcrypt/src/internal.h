// Internal interfaces shared by the library's sources and its unit tests. Nothing here is exported.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "zqcrypt.h"

namespace zqcrypt {

// ---- Settings: built-in keys, replaceable through the environment --------------------------
struct Settings {
  unsigned char des_key[8];   // default DES key block
  unsigned char aes_key[32];  // default AES key text
  uint32_t pwd_pair[2];       // default password-maker pair
};
// The settings in force (loaded once when the library is loaded).
const Settings& CurrentSettings();
// Re-reads ZQCRYPT_DES_KEY, ZQCRYPT_AES_KEY and ZQCRYPT_PWD_KEY (for tests; not thread-safe
// against concurrent users of the keys).
void ReloadSettingsFromEnv();

// Overwrites memory that held key material; the compiler may not drop it.
void Wipe(void* p, size_t n);

// ---- AES ------------------------------------------------------------------------------------
// Which AES path new key settings choose: -1 automatic (instructions when present), 0 tables,
// 1 instructions. Returns false when 1 is asked for and the processor lacks them.
bool SetAesPath(int path);
bool AesHardwareAvailable();
// Whether a key set on this object runs on the instructions.
bool UsesHardware(const CRijndael& aes);
void AesEncryptBlocks(CRijndael& aes, const unsigned char* in, unsigned char* out, size_t nblocks);
void AesDecryptBlocks(CRijndael& aes, const unsigned char* in, unsigned char* out, size_t nblocks);

// ---- DES ------------------------------------------------------------------------------------
struct DesKey {
  uint32_t ka[16];  // round keys, S-box inputs 0, 2, 4, 6 at bit offsets 26, 18, 10, 2
  uint32_t kb[16];  // round keys, S-box inputs 1, 3, 5, 7
};
void DesSetKey(DesKey& k, const unsigned char key[8]);
// ECB over nblocks 8-byte blocks; decrypt runs the round keys backwards.
void DesBlocks(const DesKey& k, bool decrypt, const unsigned char* in, unsigned char* out, size_t nblocks);

// Published DES tables (1-based), used by the bit-level building blocks and the tests.
extern const unsigned char kDesIP[64], kDesFP[64], kDesE[48], kDesP[32], kDesPC1[56], kDesPC2[48], kDesShifts[16],
    kDesS[8][64];

// ---- Base64 ---------------------------------------------------------------------------------
// Byte count that DecodeBase64 would return for n characters, or -1 when n is not a positive
// multiple of 4.
int Base64DecodedLength(const char* in, int n);
inline long Base64EncodedLength(long n) { return (n + 2) / 3 * 4; }

// ---- Password maker -------------------------------------------------------------------------
// Initial P-array and S-boxes (fractional hex digits of pi).
extern const uint32_t kBlowfishP[18];
extern const uint32_t kBlowfishS[4][256];

// ---- Complex method constants ---------------------------------------------------------------
extern const unsigned char kComplexKeyTable[32];
const char* ComplexPadAlphabet();  // 28 characters, built on first use

// ---- 40-character code constants ------------------------------------------------------------
extern const char kCode40Pad[13];
extern const unsigned char kCode40Digits[13][39];
extern const unsigned char kCode40Swaps[2][19];

}  // namespace zqcrypt
