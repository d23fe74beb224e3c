// The library's fixed constants meet the constraints the encoders and decoders rely on.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

#include "internal.h"

namespace {

// IP and FP must each hold 64 distinct one-based positions and undo each other. Each row of every
// S-box must contain 16 distinct four-bit values, so a row lookup never maps two inputs to one
// output.
TEST(Constants, DesTablesArePermutationsAndSBoxRowsAreComplete) {
  std::set<int> ip(zqcrypt::kDesIP, zqcrypt::kDesIP + 64), fp(zqcrypt::kDesFP, zqcrypt::kDesFP + 64);
  EXPECT_EQ(ip.size(), 64u);
  EXPECT_EQ(fp.size(), 64u);
  // If IP[i] is k, then FP[k-1] must be i+1, so applying FP after IP returns every bit to where it
  // started.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zqcrypt::kDesFP[zqcrypt::kDesIP[i] - 1], i + 1);
  for (int s = 0; s < 8; ++s)
    for (int row = 0; row < 4; ++row) {
      std::set<int> v(zqcrypt::kDesS[s] + 16 * row, zqcrypt::kDesS[s] + 16 * row + 16);
      EXPECT_EQ(v.size(), 16u) << s << "/" << row;
    }
}

// The Code40 pad text is 12 characters and every digit entry is 0, 1 or 2. Each swap row names
// distinct targets in 20..39, and 0 marks an empty slot that is skipped.
TEST(Constants, Code40TablesMeetTheirRules) {
  EXPECT_EQ(std::strlen(zqcrypt::kCode40Pad), 12u);
  for (const auto& row : zqcrypt::kCode40Digits)
    for (unsigned char d : row) EXPECT_LE(d, 2);
  for (const auto& row : zqcrypt::kCode40Swaps) {
    std::set<int> seen;
    for (unsigned char d : row) {
      if (d == 0) continue;
      EXPECT_GE(d, 20);
      EXPECT_LE(d, 39);
      EXPECT_TRUE(seen.insert(d).second) << "swap target repeats: " << int(d);
    }
  }
}

TEST(Constants, ComplexPadAlphabetHas28PrintableCharacters) {
  const char* a = zqcrypt::ComplexPadAlphabet();
  // This is an ASSERT so that the loop below never reads past a shorter string.
  ASSERT_EQ(std::strlen(a), 28u);
  for (int i = 0; i < 28; ++i) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(a[i])));
}

}  // namespace
