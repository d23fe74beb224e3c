// OpenSSL reference operations, kept in their own file: OpenSSL's MD5 header and ours both
// define MD5_CTX.
#pragma once
#include <cstddef>

struct RefAes;
RefAes* RefAesNew(int bits);
void RefAesFree(RefAes* a);
// Sets the key and encrypts n bytes (a multiple of 16) in ECB mode.
void RefAesEcb(RefAes* a, const unsigned char* key, const unsigned char* in, unsigned char* out, int n);
// Sets the key and encrypts n bytes (a multiple of 8) in ECB mode.
void RefDesEcb(const unsigned char key[8], const unsigned char* in, unsigned char* out, size_t n);
void RefMd5(const unsigned char* in, size_t n, unsigned char out[16]);
