/* password_roundtrip: enciphers a password with libzqcrypt and deciphers it back.
 *
 *   export ZQ_EXAMPLE_KEY='a key of your own'
 *   password_roundtrip < password.txt
 *
 * The password is the first line of standard input (never a command-line argument, which other
 * users can read in the process list); the key is the environment variable ZQ_EXAMPLE_KEY. The
 * program uses the complex method (method 6: AES-256-CBC under a key derived from yours, as a
 * Base64 text that can be stored), prints the enciphered text, and exits with 0 when deciphering
 * gives the password back. The password itself is never printed.
 *
 * Build against an installed tree:
 *   cc -std=c11 password_roundtrip.c -o password_roundtrip $(pkg-config --cflags --libs zqcrypt)
 *
 * ZQEncode and ZQDecode return the length written, or -1 (ZQ_ERR_ARGS) when they refuse: null
 * pointers, negative lengths, an invalid text, or an output buffer too small.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zqcrypt.h>

enum { MAX_PASSWORD = 255 };

/* Clears a buffer that held a password; the volatile pointer keeps the compiler from dropping
 * the writes as useless. */
static void Wipe(char* buf, size_t n) {
  volatile char* p = buf;
  while (n--) *p++ = 0;
}

int main(void) {
  const char* key = getenv("ZQ_EXAMPLE_KEY");
  if (!key || !*key) {
    fprintf(stderr, "set ZQ_EXAMPLE_KEY to the key to encipher with\n");
    return 2;
  }
  char password[MAX_PASSWORD + 2]; /* the text, its line end, the terminator */
  if (!fgets(password, sizeof password, stdin)) {
    fprintf(stderr, "no password on standard input\n");
    return 2;
  }
  size_t n = strcspn(password, "\r\n");
  if (password[n] == '\0' && !feof(stdin)) {
    fprintf(stderr, "the password is longer than %d characters\n", MAX_PASSWORD);
    Wipe(password, sizeof password);
    return 2;
  }
  password[n] = '\0';
  if (n == 0) {
    fprintf(stderr, "the password is empty\n");
    return 2;
  }

  /* The complex method's text is Base64 of at least 16 bytes: 4 * ceil(max(n, 16) / 3) + 1. */
  char enciphered[4 * (MAX_PASSWORD + 2) / 3 + 8];
  char deciphered[MAX_PASSWORD + 1];
  int status = 1, elen, dlen;
  elen = ZQEncode(ZQ_METHOD_COMPLEX, password, (int)n, enciphered, (int)sizeof enciphered, key, (int)strlen(key));
  if (elen < 0) {
    fprintf(stderr, "ZQEncode refused the password (%d)\n", elen);
    goto done;
  }
  printf("enciphered (%d characters): %s\n", elen, enciphered);

  /* ZQDecode of method 6 writes the text with its terminator and returns its length. */
  dlen = ZQDecode(ZQ_METHOD_COMPLEX, enciphered, elen, deciphered, (int)sizeof deciphered, key, (int)strlen(key));
  if (dlen < 0) {
    fprintf(stderr, "ZQDecode refused the text (%d)\n", dlen);
    goto done;
  }
  if ((size_t)dlen != n || memcmp(deciphered, password, n) != 0) {
    fprintf(stderr, "deciphering did not give the password back\n");
    goto done;
  }
  printf("deciphered %d characters: round trip ok\n", dlen);
  status = 0;
done:
  Wipe(password, sizeof password);
  Wipe(deciphered, sizeof deciphered);
  return status;
}
