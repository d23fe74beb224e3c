/* Compiled as C: the public header is plain C and the exports link without C++ name mangling. */
#include <string.h>

#include "zqcrypt.h"

int zq_c_api_check(void) {
  char out[64];
  unsigned char digest[16];
  MD5_CTX ctx;
  if (ZQEncode(ZQ_METHOD_BASE64, "foo", 3, out, (int)sizeof out, NULL, 0) != 4) return 1;
  if (strcmp(out, "Zm9v") != 0) return 2;
  MD5Init(&ctx);
  MD5Update(&ctx, (const unsigned char*)"abc", 3);
  MD5Final(digest, &ctx);
  if (ZQDecode(ZQ_METHOD_MD5V, "x", 1, out, (int)sizeof out, NULL, 0) != ZQ_ERR_ONE_WAY) return 3;
  return 0;
}
