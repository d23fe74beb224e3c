/* vexacrypt: the platform password library, as used on one site.
 *
 * Passwords are stored and passed around (for example in XA open strings) in an enciphered form
 * of at most 32 printable characters, made by EncryptPassword or the `vexa qpass` command. The
 * form is keyed by the site secret and bound to the user name: it deciphers only with the same
 * secret and the same user.
 *
 * The site secret is a setting, read at each call from, in order: the environment variable
 * VEXACRYPT_SECRET, the first line of the file named by VEXACRYPT_SECRET_FILE, the first line of
 * /etc/vexacrypt/secret, and last the built-in default "vexa-site-secret", which every site
 * should replace. The secret is never logged or shown.
 */
#ifndef VEXACRYPT_H
#define VEXACRYPT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VEXACRYPT_API __attribute__((visibility("default")))
#else
#define VEXACRYPT_API
#endif

/* Longest password the enciphered form holds, and length of the longest enciphered form. */
#define VEXACRYPT_MAX_PLAIN 18
#define VEXACRYPT_MAX_ENCIPHERED 32

/* Deciphers `enciphered` for `user` into `plain`, which holds maxLength + 1 bytes.
 * Returns 0; 1 null argument or maxLength < 0; 2 malformed form; 3 wrong user or site secret;
 * 4 the password is longer than maxLength. On failure `plain` is set empty (when not null). */
VEXACRYPT_API int DecryptPassword(const char* user, const char* enciphered, char* plain, int maxLength);

/* Enciphers `plain` (at most VEXACRYPT_MAX_PLAIN characters) for `user` into `out` of `outSize`
 * bytes (at least VEXACRYPT_MAX_ENCIPHERED + 1). Each call uses a fresh random nonce.
 * Returns 0; 1 null argument; 4 password too long; 5 `out` too small; 6 no randomness. */
VEXACRYPT_API int EncryptPassword(const char* user, const char* plain, char* out, int outSize);

/* 1 when no site secret is set and the built-in default is in use, else 0. */
VEXACRYPT_API int VexaCryptUsingDefaultSecret(void);

#ifdef __cplusplus
}
#endif
#endif /* VEXACRYPT_H */
