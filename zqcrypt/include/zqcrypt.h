/* zqcrypt: encryption, encoding and re-encoding of passwords and short texts.
 *
 * Conventions for every function below unless its comment says otherwise:
 *  - Results are ints: a length (0 or more) on success, -1 for refused arguments (null pointers,
 *    negative lengths, an output too small for what would be written) or no memory. A refused
 *    call leaves the output untouched.
 *  - "size" is the declared size in bytes of the caller's output buffer. Nothing is ever written
 *    beyond it, terminating zero included.
 *  - Keys are byte buffers with an explicit length; key texts without a length are NUL-terminated.
 *  - Functions are reentrant except the password maker (SetPwd, SetPasswordEnv, F, DoEncrypt,
 *    StringMakePassword), which works on one process-wide table: callers serialise it.
 *    ZQ2HsReEncode and ZQ2HsReEncodeExt take the library's own lock around it.
 *
 * Built-in keys (replaceable without rebuilding, read once when the library is loaded):
 *   ZQCRYPT_DES_KEY  8 printable characters: the default DES key block (method 1),
 *                    by default "QaylUnv4".
 *   ZQCRYPT_AES_KEY  32 printable characters: the default AES key text (method 3),
 *                    by default "ChihUiy_FDE_YglslUeuekcIvhKekydr".
 *   ZQCRYPT_PWD_KEY  "A,B" with two 32-bit numbers (decimal or 0x hex): the default password
 *                    pair of ZQ2HsReEncode, by default 0x3A7C5E91,0xC4D2B86F.
 * A value of the wrong form is ignored and the default stays. Key values are never printed.
 *
 * Method numbers of the ZQ family:
 *   0 none, 1 DES, 2 MD5v digest (one-way), 3 AES, 4 Base64, 5 simple method, 6 complex method.
 */
#ifndef ZQCRYPT_H
#define ZQCRYPT_H

#include <stdint.h>

#define ZQCRYPT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Methods and their results ------------------------------------------------------------ */

enum {
  ZQ_METHOD_NONE = 0,
  ZQ_METHOD_DES = 1,
  ZQ_METHOD_MD5V = 2,
  ZQ_METHOD_AES = 3,
  ZQ_METHOD_BASE64 = 4,
  ZQ_METHOD_SIMPLE = 5,
  ZQ_METHOD_COMPLEX = 6
};
#define ZQ_ERR_ARGS (-1)        /* refused arguments, output too small, invalid text, no memory */
#define ZQ_ERR_ONE_WAY (-10000) /* ZQDecode of method 2: a digest cannot be decoded */

/* ---- The ZQ family: (method, input, n, output, size, key, key length) ----------------------- */

/* Methods 1, 3: n cipher bytes; 4: Base64 text (terminated); 5: simple-method text (terminated).
 * Other methods -1. */
ZQCRYPT_API int ZQEncrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
/* Methods 1, 3: n plain bytes; 4: decoded bytes, -1 unless n is a positive multiple of 4;
 * 5: decrypted text (terminated). Other methods -1. */
ZQCRYPT_API int ZQDecrypt(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
/* Methods 1, 3: Base64 text of the n cipher bytes; 4: Base64 text of the input; 5: simple-method
 * text. Texts are terminated; the result is their length. Other methods -1. */
ZQCRYPT_API int ZQEncryptText(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
/* Methods 1, 3: decode the Base64 input IN PLACE (the caller's input buffer then holds the cipher
 * bytes) and decrypt them into the output; result the byte count, -1 for an invalid text.
 * 4: Base64 decoding into the output. 5: simple method. n = 0 gives an empty text and 0 for
 * methods 1, 3, 4. Other methods -1. */
ZQCRYPT_API int ZQDecryptText(int method, char* in, int n, char* out, int size, const char* key, int keylen);
/* 0 or above 6: 0, nothing written. 1: DES bytes. 2: 16-byte MD5v digest, 16. 3: AES bytes.
 * 4: Base64 text. 5: simple-method text. 6: complex-method text (Base64 of at least 16 bytes). */
ZQCRYPT_API int ZQEncode(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
/* 0 or above 6: 0. 1, 3: plain bytes. 2: -10000. 4: decoded bytes (terminated). 5, 6: decrypted
 * text (terminated) and its length. */
ZQCRYPT_API int ZQDecode(int method, const char* in, int n, char* out, int size, const char* key, int keylen);
/* ZQDecode with the "from" method, then ZQEncode of the result with the "to" method. Returns the
 * encode result, a negative decode result as is, or -1 (no memory). */
ZQCRYPT_API int ZQReEncode(const char* in, int n, char* out, int size, int method_from, const char* key_from,
                           int keylen_from, int method_to, const char* key_to, int keylen_to);
/* Zeroes the output, decodes the input with the method, and writes the 24-digit password form of
 * the decoded text (terminated, so size must be at least 25) under the default password pair.
 * Returns the DECODED length m, the negative decode result as is, or -1. */
ZQCRYPT_API int ZQ2HsReEncode(const char* in, int n, char* out, int size, int method, const char* key, int keylen);
/* As ZQ2HsReEncode; a non-null pair[2] replaces the default password pair. */
ZQCRYPT_API int ZQ2HsReEncodeExt(const char* in, int n, char* out, int size, int method, const char* key, int keylen,
                                 const uint32_t* pair);

/* ---- Complex method (method 6) and its parts -------------------------------------------------
 * Constants (shared by encoder and decoder):
 *   key table (32 bytes):   "Zq\x8B\x17\xC4\x5E\x92\x3A\x6D\xF1\x08\xB7\x4C\xE3\x29\x75"
 *                           "\x1E\xA0\xD8\x63\x3F\x94\xCB\x02\x7A\xE6\x51\xBD\x86\x1C\x4F\xA9"
 *   padding alphabet (28):  "Kq7mWx2PzR9tLc4VnB8hJd3FsG6y"
 * The output of EnComplexCBC needs 4*ceil(max(n,16)/3)+1 bytes; that of DeComplexCBC 3*n/4+1. */

/* Base64 text of the AES-256-CBC encryption of the text (zero-padded to 16 bytes when shorter);
 * its length; 0 for a null or empty text; -1 for a negative n or no memory. */
ZQCRYPT_API int EnComplexCBC(const char* text, char* out, int n, const char* key, int keylen);
/* The decrypted text (terminated) and its length as a text; 0 for a null or empty input;
 * -1 for an invalid Base64 text, a negative n or no memory. */
ZQCRYPT_API int DeComplexCBC(const char* b64, char* out, int n, const char* key, int keylen);
/* CBC over n bytes, a final partial block XORed with AES-encrypt(last chaining value). iv may be
 * null (then the chaining value is the encryption of 16 zero bytes). Returns n, or -1 for key
 * bits other than 128, 192, 256 or bad arguments. out may equal in. */
ZQCRYPT_API int EncryptCBC(const unsigned char* in, unsigned char* out, int n, const unsigned char* key, int keybits,
                           const unsigned char* iv);
ZQCRYPT_API int DecryptCBC(const unsigned char* in, unsigned char* out, int n, const unsigned char* key, int keybits,
                           const unsigned char* iv);
/* Pads a key text shorter than 32 characters to 32 from the padding alphabet (out holds 33).
 * Key bytes are taken unsigned (0..255) when indexing the alphabet. Returns 32, or 0 when the key
 * has 32 characters or more (nothing written), -1 for null arguments. */
ZQCRYPT_API int ZQInitKey00(const char* keytext, char* out);
/* out[j] = key table[j] ^ digest[j % m], j < 32. Returns 32, or -1 for null or m <= 0. */
ZQCRYPT_API int ZQInitKey01(const unsigned char* digest, int m, unsigned char* out);
/* buf[i] ^= data[i] for i < len; nothing for len <= 0. */
ZQCRYPT_API void XorBlock(unsigned char* buf, const unsigned char* data, int len);
/* Base64 text of n bytes (out holds 4*ceil(n/3)+1; may equal in); its length; -1 for null,
 * negative n or no memory. */
ZQCRYPT_API int Hex2Base64(const unsigned char* in, char* out, int n);
/* Decoded bytes of n Base64 characters, followed by a zero byte (out holds 3*n/4+1; may equal in);
 * their count; -1 for a null or empty text, n not a positive multiple of 4, or no memory.
 * Decoding is lenient: a character outside the alphabet is read as 'A' (value 0), not refused,
 * and '=' in the third or fourth place of a group ends that group, wherever the group stands. */
ZQCRYPT_API int Base642Hex(const char* in, unsigned char* out, int n);

/* ---- Simple method (method 5) ----------------------------------------------------------------
 * Constants: padding text "#%&*+-=?@^" (taken in reverse in front of a short block), key padding
 * "8167679541", fixed byte pairs (0x5A,0xC3) for position 0 and (0x3C,0x96) for position 1.
 * Only digits and ASCII letters survive a round trip. */

/* 20 letters 'A'..'P' per started block of 10 characters, terminated; the output length
 * (0 and an empty text for an empty input); -1 for null arguments. */
ZQCRYPT_API int ZQSimpleEn(const char* text, const char* key, char* out);
/* The decrypted digits and letters, terminated; their count; -1 for null arguments. A short last
 * block is read only up to its terminator (missing letters count as 'A'). */
ZQCRYPT_API int ZQSimpleDe(const char* text, const char* key, char* out);
/* One block: the first (up to) 10 characters into 20 letters, terminated (out holds 21). 20. */
ZQCRYPT_API int strencrypt0(const char* text, const char* key, char* out);
/* One block of up to 20 letters: appends its digits and letters to the text in out; returns the
 * count appended. */
ZQCRYPT_API int strdecrypt0(const char* block, const char* key, char* out);
/* Reverses the text in place; returns it. */
ZQCRYPT_API char* strrev(char* text);

/* ---- Password maker (process-wide state; not thread-safe) ----------------------------------- */

/* Load the state from the initial tables and the key pair (the two are the same operation). */
ZQCRYPT_API void SetPwd(uint32_t a, uint32_t b);
ZQCRYPT_API void SetPasswordEnv(uint32_t a, uint32_t b);
/* One block of the password maker's cipher. */
ZQCRYPT_API void DoEncrypt(uint32_t left, uint32_t right, uint32_t* out_left, uint32_t* out_right);
/* The round function. */
ZQCRYPT_API uint32_t F(uint32_t x);
/* 24 decimal digits of the first 8 characters (blank-padded), terminated (out holds 25); 0;
 * -1 for null arguments. */
ZQCRYPT_API int StringMakePassword(const char* text, char* out);
/* The 8 bytes a[0..3], b[0..3] as "%03d" each: 24 digits, terminated; 0; -1 for null. */
ZQCRYPT_API int MakePassword(const unsigned char* a, const unsigned char* b, char* out);

/* ---- 40-character code -----------------------------------------------------------------------
 * Constants: padding text "Vx9#Lq2@Mz7!", a digit table of 13 rows of 39 digits 0..2 and a swap
 * table of 2 rows of 19 disjoint positions (see code40.cpp). */

/* A text of 0 to 12 characters, each below 128, into 40 characters (out holds 41); 0; -1 for a
 * text that is longer or has a byte above 127, or null arguments. */
ZQCRYPT_API int EnCode(const char* text, char* out);
/* The text of a 40-character code, always terminated (out holds 41); 0; 99 when the code is not
 * 40 characters long (the code is then copied to out); -1 for a 40-character text that is not a
 * valid code, or null arguments. */
ZQCRYPT_API int DeCode(const char* code, char* out);
/* 4 base-34 digits ('0'..'9','A'..'X') of v, terminated; 0; -1 for v outside 0..1336335. */
ZQCRYPT_API int c10to34(int v, char* out);
/* The value of exactly 4 base-34 digits; 0 for a text not of length 4. */
ZQCRYPT_API int c34to10(const char* digits);

/* ---- DES ----------------------------------------------------------------------------------- */

/* n bytes: ECB over full blocks under the key block (default key, its first min(keylen, 8) bytes
 * replaced by key), the last n % 8 bytes XORed with DES(key block, key block). Returns n, or -1
 * for null arguments or negative lengths. out may equal in. */
ZQCRYPT_API int DesEncrypt(const unsigned char* in, int n, const unsigned char* key, int keylen, unsigned char* out);
ZQCRYPT_API int DesDecrypt(const unsigned char* in, int n, const unsigned char* key, int keylen, unsigned char* out);
/* One DES block; mode 1 encrypts, 2 decrypts. Returns 0, or -1 for another mode or null. */
ZQCRYPT_API int function_des8(int mode, const unsigned char* in, const unsigned char* key, unsigned char* out);
/* Mode, 16 hex characters of data and of key (either case) -> 16 upper-case hex characters,
 * terminated (out holds 17). Returns 0, or -1 for a bad mode, bad hex or null. */
ZQCRYPT_API int function_des(int mode, const char* data_hex, const char* key_hex, char* out);

/* DES building blocks, one bit per byte (values 0 or 1), tables 1-based as published. */
/* n bytes -> 8n bits, most significant bit first. */
ZQCRYPT_API void Init_bit_tab(unsigned char* bits, const unsigned char* bytes, int n);
/* 8n bits -> n bytes. */
ZQCRYPT_API void Bin_to_Hex(unsigned char* bytes, const unsigned char* bits, int n);
/* out[i] = in[table[i] - 1] for i < n. out must not overlap in. */
ZQCRYPT_API void Vect_Permutation(const unsigned char* in, int n, unsigned char* out, const unsigned char* table);
/* Sixteen 48-bit round keys from a 64-bit key (PC-1, rotations, PC-2). */
ZQCRYPT_API void Calcul_sous_cles(const unsigned char key_bits[64], unsigned char subkeys[16][48]);
/* Rotates each 28-bit half of cd[56] left by count (1 or 2). */
ZQCRYPT_API void Left_shifts(unsigned char cd[56], int count);
/* The eight S-boxes: 48 bits in, 32 bits out. */
ZQCRYPT_API void S_Box_Calc(const unsigned char in[48], unsigned char out[32]);
/* A value 0..15 as 4 bits, most significant first. */
ZQCRYPT_API void Init_4bit_tab(unsigned char out[4], int value);
/* a[i] ^= b[i] for i < n. */
ZQCRYPT_API void Xor(unsigned char* a, const unsigned char* b, int n);
/* 2 to the power e (0 <= e <= 30); 0 outside. */
ZQCRYPT_API int puissance(int e);
/* 16 hex characters (either case) -> 8 bytes. 0, or -1 for a non-hex character or null. */
ZQCRYPT_API int ChangeTo8(const char* hex, unsigned char* out);
/* 8 bytes -> 16 upper-case hex characters, terminated (out holds 17). */
ZQCRYPT_API void ChangeTo16(const unsigned char* in, char* out);

/* ---- AES with the library's key handling ---------------------------------------------------- */

/* Key text: the default AES key text (32 characters), its first min(keylen, 32) bytes replaced by
 * key; the AES key is that text up to its first zero byte. Full 16-byte blocks ECB; the last
 * n % 16 bytes XORed with the encryption of the key text's first 16 bytes. Returns n; -1 when the
 * key text is not 16, 24 or 32 bytes up to its first zero (such keys are refused), or bad
 * arguments. out may equal in. */
ZQCRYPT_API int Rijndael_Encode(const unsigned char* in, int n, unsigned char* out, const unsigned char* key,
                                int keylen);
ZQCRYPT_API int Rijndael_Decode(const unsigned char* in, int n, unsigned char* out, const unsigned char* key,
                                int keylen);

/* ---- MD5v: MD5 with its own initial words 0x5C3E91A7 0x0F6D2B48 0xE2A47C15 0x7B19D8F3 ------- */

typedef struct {
  uint32_t state[4];
  uint32_t count[2]; /* bit count, low word first */
  unsigned char buffer[64];
} MD5_CTX;

ZQCRYPT_API void MD5Init(MD5_CTX* ctx);
ZQCRYPT_API void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len);
ZQCRYPT_API void MD5Final(unsigned char digest[16], MD5_CTX* ctx);
/* One 64-byte block into the state. */
ZQCRYPT_API void MD5Transform(uint32_t state[4], const unsigned char block[64]);
/* The MD5v digest of len bytes (len < 0 is treated as 0). */
ZQCRYPT_API void MD5Encode(const unsigned char* data, int len, unsigned char digest[16]);

/* ---- Base64 (standard alphabet, '=' padding, no line breaks) -------------------------------- */

/* Writes 4*ceil(n/3) characters and a zero byte; returns the length; -1 for null, n < 0, or an
 * n whose text length would not fit an int. */
ZQCRYPT_API int EncodeBase64(const unsigned char* in, char* out, int n);
/* Decodes n characters (groups of 4; '=' third ends a group after 1 byte, fourth after 2) and
 * writes a zero byte after them (out holds 3*n/4+1); returns the count; -1 when n is not a
 * positive multiple of 4 (nothing written). Characters outside the alphabet, bytes above 127
 * included, decode as 0. */
ZQCRYPT_API int DecodeBase64(const char* in, unsigned char* out, int n);

#ifdef __cplusplus
} /* extern "C" */

/* AES block cipher interface. Slot order of the virtual operations is part of the ABI. */
class ZQCRYPT_API AES {
 public:
  /* Key of 128, 192 or 256 bits: 0; any other length: -1 and the object keeps no key. */
  virtual int set_key(const unsigned char* key, int bits) = 0;
  virtual void encrypt(const unsigned char in[16], unsigned char out[16]) = 0;
  virtual void decrypt(const unsigned char in[16], unsigned char out[16]) = 0;
  virtual ~AES();
};

/* FIPS-197 AES. Uses the processor's AES instructions when it has them (chosen at run time),
 * tables otherwise. Encrypting without a key set gives zero bytes. */
class ZQCRYPT_API CRijndael : public AES {
 public:
  CRijndael();
  ~CRijndael() override;
  CRijndael(const CRijndael&) = delete;
  CRijndael& operator=(const CRijndael&) = delete;
  int set_key(const unsigned char* key, int bits) override;
  void encrypt(const unsigned char in[16], unsigned char out[16]) override;
  void decrypt(const unsigned char in[16], unsigned char out[16]) override;
  const char* name(); /* "rijndael" */
  int key_bits() const { return m_nKeyBits; }

 private:
  friend struct CRijndaelBulk; /* the library's multi-block paths */
  /* Round keys in the form of the chosen path: byte order for the instructions, big-endian
   * words for the tables; the decryption keys are those of the equivalent inverse cipher. */
  alignas(16) uint32_t m_ek[60];
  alignas(16) uint32_t m_dk[60];
  int m_nRounds;
  int m_nKeyBits;
  int m_bHardware;
};
#endif

#endif /* ZQCRYPT_H */
