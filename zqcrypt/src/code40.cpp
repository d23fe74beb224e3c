// The 40-character code: an unkeyed, reversible encoding of texts of up to 12 characters into a
// lead letter and 39 characters, and its base-34 helpers.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace zqcrypt {

// Fills the 13-character block after the length digit and the text.
const char kCode40Pad[13] = "Vx9#Lq2@Mz7!";

// Row r (the character sum mod 13) is added digit by digit to the 39 base-34 characters.
const unsigned char kCode40Digits[13][39] = {
    {1, 1, 1, 0, 0, 2, 2, 1, 2, 2, 2, 2, 0, 0, 0, 1, 2, 1, 0, 2,
     1, 1, 1, 2, 0, 2, 1, 2, 1, 1, 2, 1, 1, 1, 2, 0, 0, 2, 2},
    {2, 2, 2, 0, 0, 1, 1, 2, 0, 0, 2, 2, 0, 0, 0, 0, 0, 1, 0, 0,
     1, 1, 2, 1, 2, 2, 2, 2, 2, 0, 1, 0, 1, 0, 1, 2, 1, 1, 1},
    {2, 0, 0, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 0, 0,
     2, 1, 0, 2, 2, 2, 2, 2, 1, 0, 1, 1, 2, 1, 1, 1, 0, 2, 0},
    {2, 1, 0, 2, 0, 2, 2, 2, 2, 0, 2, 0, 2, 1, 2, 1, 2, 0, 1, 1,
     2, 1, 0, 1, 2, 1, 1, 0, 2, 1, 2, 2, 1, 1, 0, 1, 0, 2, 0},
    {2, 0, 2, 2, 0, 0, 0, 2, 1, 1, 2, 2, 0, 1, 0, 1, 0, 2, 1, 2,
     1, 1, 0, 0, 1, 1, 0, 2, 1, 0, 2, 1, 1, 2, 0, 1, 1, 1, 2},
    {1, 1, 2, 1, 0, 1, 2, 2, 1, 0, 2, 0, 2, 0, 1, 2, 2, 0, 0, 0,
     1, 1, 0, 1, 1, 1, 0, 0, 2, 2, 1, 2, 0, 0, 1, 2, 1, 1, 0},
    {0, 2, 2, 2, 2, 1, 2, 0, 1, 0, 0, 2, 1, 1, 0, 2, 1, 2, 1, 2,
     2, 1, 0, 2, 0, 1, 0, 0, 2, 0, 0, 1, 2, 2, 1, 0, 2, 1, 2},
    {0, 2, 0, 1, 1, 1, 2, 2, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 2,
     1, 0, 0, 1, 2, 2, 2, 0, 2, 1, 0, 1, 1, 2, 2, 0, 0, 2, 1},
    {2, 1, 1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 2, 1, 0, 0, 2, 1,
     1, 1, 2, 2, 2, 1, 0, 2, 1, 2, 1, 1, 1, 1, 0, 0, 0, 1, 1},
    {1, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 2, 0, 2, 1, 2, 1, 0, 0, 0,
     2, 1, 0, 2, 0, 0, 1, 1, 2, 0, 0, 1, 2, 1, 0, 2, 1, 2, 2},
    {2, 1, 2, 2, 2, 1, 1, 0, 0, 2, 1, 2, 0, 2, 2, 0, 2, 1, 2, 1,
     1, 0, 1, 2, 1, 2, 0, 1, 1, 0, 2, 0, 0, 1, 0, 0, 0, 2, 0},
    {0, 2, 0, 1, 0, 1, 1, 2, 0, 2, 2, 2, 2, 2, 2, 2, 0, 0, 2, 0,
     1, 2, 0, 1, 0, 0, 2, 0, 2, 2, 1, 2, 2, 2, 2, 2, 0, 0, 2},
    {2, 0, 1, 0, 0, 2, 2, 2, 2, 1, 0, 1, 1, 2, 0, 0, 2, 1, 2, 2,
     2, 1, 1, 2, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1, 2, 2, 0, 2, 0},
};

// Row p (the character sum mod 2): entry k-1 is the 1-based position exchanged with position k,
// or 0 for none. The non-zero entries of a row are all different, so the exchanges are disjoint
// and applying them again undoes them.
const unsigned char kCode40Swaps[2][19] = {{39, 0, 37, 0, 35, 0, 33, 0, 31, 0, 29, 0, 27, 0, 25, 0, 23, 0, 21},
                                           {0, 22, 0, 24, 0, 26, 0, 28, 0, 30, 0, 32, 0, 34, 0, 36, 0, 38, 20}};

}  // namespace zqcrypt

using namespace zqcrypt;

namespace {
// Four base-34 digits cover 0..1336335; c10to34 refuses any value at or above this.
constexpr int kMax34 = 34 * 34 * 34 * 34;  // 1336336
// EnCode stores this minus the square of each character, and DeCode recovers the character as the
// square root of this minus the decoded value.
constexpr int kSquareBase = 65025;         // 255 * 255

// DeCode uses this to reject characters that do not come back into 0-9 or A-X after the table
// digit is subtracted.
int Digit34(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'X') return c - 'A' + 10;
  return -1;
}

// EnCode calls this after adding the table digits and DeCode calls it before subtracting them, so
// the decoder undoes the exchanges on exactly the characters the encoder produced.
void ApplySwaps(char* chars, int row) {
  for (int k = 1; k <= 19; ++k) {
    int d = kCode40Swaps[row][k - 1];
    if (d != 0) {
      char t = chars[k - 1];
      chars[k - 1] = chars[d - 1];
      chars[d - 1] = t;
    }
  }
}
}  // namespace

extern "C" {

// Writes four base-34 digits, most significant first, then a terminator, so out needs 5 bytes.
// Example: 60800 = 1*39304 + 18*1156 + 20*34 + 8 gives "1IK8".
int c10to34(int v, char* out) {
  if (out == nullptr || v < 0 || v >= kMax34) return -1;
  static const int kWeights[4] = {39304, 1156, 34, 1};
  for (int i = 0; i < 4; ++i) {
    int d = v / kWeights[i] % 34;
    out[i] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  }
  out[4] = 0;
  return 0;
}

// Inverse of c10to34 for exactly four characters; any other length gives 0. Letters count as c-55,
// so "1IK8" gives 39304+20808+680+8 = 60800. Characters are not range-checked here; DeCode checks
// them first.
int c34to10(const char* digits) {
  if (digits == nullptr || std::strlen(digits) != 4) return 0;
  static const int kWeights[4] = {39304, 1156, 34, 1};
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int c = static_cast<unsigned char>(digits[i]);
    v += (c >= '0' && c <= '9' ? c - 48 : c - 55) * kWeights[i];
  }
  return v;
}

int EnCode(const char* text, char* out) {
  if (text == nullptr || out == nullptr) return -1;
  // Reads at most 13 bytes, so an unterminated text longer than 12 is refused without scanning
  // further.
  size_t len = strnlen(text, 13);
  if (len > 12) return -1;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) > 127) return -1;
  char s[32];
  // The length is written as one hex digit (0-9 or a-c), then the text, then the pad; with 12 pad
  // characters the block reaches 13 characters even for an empty text.
  std::snprintf(s, sizeof s, "%x%s%s", static_cast<unsigned>(len), text, kCode40Pad);
  // Cuts the block to 13 characters, dropping whatever pad characters lie beyond it.
  s[13] = 0;
  int sum = 0;
  for (int i = 0; i < 13; ++i) sum += static_cast<signed char>(s[i]);
  // r picks the row of digit offsets and p the swap row; the lead letter carries both so DeCode
  // can recover them.
  int r = sum % 13, p = sum % 2;
  char chars[40];
  for (int i = 0; i < 13; ++i) {
    int c = static_cast<signed char>(s[i]);
    char d[5];
    // Every character lies in 1..127, so the value lies in 48896..65024, whose first base-34 digit
    // is always 1 and is dropped. Example: 'A' (65) gives 65025-4225 = 60800 = "1IK8", stored as
    // "IK8".
    c10to34(kSquareBase - c * c, d);
    std::memcpy(chars + 3 * i, d + 1, 3);
  }
  // Offsets are 0..2, so a digit can move past '9' or 'X' onto a character that is not a base-34
  // digit; DeCode subtracts the same row to get it back.
  for (int k = 0; k < 39; ++k) chars[k] = static_cast<char>(chars[k] + kCode40Digits[r][k]);
  ApplySwaps(chars, p);
  // r+13p spans 0..25, so the lead is a capital letter; r=5, p=1 gives 'S'.
  out[0] = static_cast<char>('A' + r + 13 * p);
  std::memcpy(out + 1, chars, 39);
  // out receives 41 bytes: the lead, 39 characters and a terminator.
  out[40] = 0;
  return 0;
}

int DeCode(const char* code, char* out) {
  if (code == nullptr || out == nullptr) return -1;
  size_t len = std::strlen(code);
  if (len != 40) {
    // Input of any other length is copied to out unchanged and reported with 99.
    std::memmove(out, code, len + 1);
    return 99;
  }
  if (code[0] < 'A' || code[0] > 'Z') return -1;
  // Example: lead 'S' gives 18, so r = 5 and p = 1.
  int lead = code[0] - 'A', r = lead % 13, p = lead / 13;
  char chars[39];
  std::memcpy(chars, code + 1, 39);
  ApplySwaps(chars, p);
  char s[13];
  for (int i = 0; i < 13; ++i) {
    // The leading digit 1 that EnCode dropped is restored before the group is converted.
    char group[5] = {'1', 0, 0, 0, 0};
    for (int j = 0; j < 3; ++j) {
      char c = static_cast<char>(chars[3 * i + j] - kCode40Digits[r][3 * i + j]);
      if (Digit34(c) < 0) return -1;
      group[1 + j] = c;
    }
    int rest = kSquareBase - c34to10(group);
    if (rest < 0) return -1;
    // The two loops that follow correct any rounding in sqrt, so c ends as the exact floor of the
    // root.
    int c = static_cast<int>(std::sqrt(static_cast<double>(rest)));
    while (c * c > rest) --c;
    while ((c + 1) * (c + 1) <= rest) ++c;
    // Only exact squares of characters 1..127 come out of EnCode.
    if (c * c != rest || c < 1 || c > 127) return -1;
    s[i] = static_cast<char>(c);
  }
  // The first character is the hex length digit written by EnCode; any other character refuses the
  // input.
  int m = s[0] >= '0' && s[0] <= '9' ? s[0] - '0' : s[0] >= 'a' && s[0] <= 'c' ? s[0] - 'a' + 10 : -1;
  if (m < 0) return -1;
  std::memcpy(out, s + 1, m);
  out[m] = 0;
  return 0;
}

}  // extern "C"
