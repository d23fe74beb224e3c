/*
 * Wraps OpenSSL's EVP AES, low-level DES and one-shot MD5 behind plain functions. RefAesNew binds
 * a context to 128- or 256-bit ECB with padding off, and each RefAesEcb call sets its key on that
 * same context, so key setup is part of every encryption.
 */
#include "openssl_ref.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

struct RefAes {
  EVP_CIPHER_CTX* ctx;
};

RefAes* RefAesNew(int bits) {
  auto* a = new RefAes{EVP_CIPHER_CTX_new()};
  // Any bits value other than 128 selects AES-256.
  EVP_EncryptInit_ex(a->ctx, bits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(a->ctx, 0);
  return a;
}

void RefAesFree(RefAes* a) {
  EVP_CIPHER_CTX_free(a->ctx);
  delete a;
}

void RefAesEcb(RefAes* a, const unsigned char* key, const unsigned char* in, unsigned char* out, int n) {
  int len = 0;
  EVP_EncryptInit_ex(a->ctx, nullptr, nullptr, key, nullptr);
  // With padding off and n a multiple of 16, the update call writes all n bytes, so no final call
  // follows.
  EVP_EncryptUpdate(a->ctx, out, &len, in, n);
}

void RefDesEcb(const unsigned char key[8], const unsigned char* in, unsigned char* out, size_t n) {
  DES_key_schedule ks;
  // Unchecked setup accepts any eight key bytes, parity and weak keys included.
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(key)), &ks);
  for (size_t i = 0; i < n; i += 8)
    DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(const_cast<unsigned char*>(in + i)),
                    reinterpret_cast<DES_cblock*>(out + i), &ks, DES_ENCRYPT);
}

void RefMd5(const unsigned char* in, size_t n, unsigned char out[16]) { MD5(in, n, out); }
