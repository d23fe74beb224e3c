/* Standard Base64 (RFC 4648 alphabet, '=' padding) for binary comm-area values. */
#ifndef VEXA_BASE64_H
#define VEXA_BASE64_H

#include <string>

#include "vexa_export.h"

/* Encodes into caller buffers or into a buffer the object owns. The buffer returned by Encode1
 * or Decode1 stays valid until the next Encode1/Decode1 call or the object's destruction. */
class VEXA_API CBase64 {
 public:
  CBase64();
  virtual ~CBase64();
  CBase64(const CBase64&) = delete;
  CBase64& operator=(const CBase64&) = delete;

  /* 4 * ((n + 2) / 3). */
  int EncodeGetRequiredLength(int n);
  /* n (an upper bound of the decoded size). */
  int DecodeGetRequiredLength(int n);
  /* Encodes n bytes into dest; false on a null pointer or when *capacity is below the required
   * length. Writes no terminator and leaves *capacity unchanged. */
  bool Encode(const unsigned char* src, int n, char* dest, int* capacity);
  /* Decodes n characters, skipping any outside the alphabet; *written gets the byte count.
   * dest holds ceil(3n/4) bytes; may equal src. False only on a null pointer. */
  bool Decode(const char* src, int n, unsigned char* dest, int* written);
  /* Encodes into the owned buffer, terminated; *out points at it, *len is the text length. */
  bool Encode1(const unsigned char* src, int n, char** out, int* len);
  /* Decodes into the owned buffer; *out points at it, *count is the byte count. */
  bool Decode1(const char* src, int n, unsigned char** out, int* count);
  /* 6-bit value of an alphabet character, or -1. */
  int DecodeChar(char c);

  unsigned char* m_pBuffer;
};

/* String form: encode pads with '='; decode expects clean Base64 in groups of 4 and stops at
 * the first '=' of a group. */
class VEXA_API Base64 {
 public:
  static std::string encode(std::string data);
  static std::string decode(std::string text);
};

#endif
