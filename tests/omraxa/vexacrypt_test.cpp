// The password library stand-in: enciphering round trips and refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "vexacrypt.h"

namespace {

// Checks that the password cipher takes its key from the VEXACRYPT_SECRET environment variable,
// gives a different ciphertext on each call, and deciphers only for the same user under the same
// secret. It also fixes the return codes for oversized input, short buffers, malformed text and
// null arguments.
TEST(VexaCryptTest, RoundTripIsBoundToUserAndSecret) {
  setenv("VEXACRYPT_SECRET", "site-one", 1);
  char enc[40], enc2[40], plain[32];
  ASSERT_EQ(0, EncryptPassword("alice", "s3cret!", enc, sizeof enc));
  ASSERT_EQ(0, EncryptPassword("alice", "s3cret!", enc2, sizeof enc2));
  EXPECT_STRNE(enc, enc2);  // fresh nonce each time
  EXPECT_EQ(nullptr, std::strstr(enc, "s3cret"));
  ASSERT_EQ(0, DecryptPassword("alice", enc, plain, 31));
  EXPECT_STREQ("s3cret!", plain);
  // A different user gets code 3, and the output is left as an empty string.
  EXPECT_EQ(3, DecryptPassword("bob", enc, plain, 31));
  EXPECT_STREQ("", plain);
  setenv("VEXACRYPT_SECRET", "site-two", 1);
  EXPECT_EQ(3, DecryptPassword("alice", enc, plain, 31));
  // Returns 0 while VEXACRYPT_SECRET is set, even though the value has changed.
  EXPECT_EQ(0, VexaCryptUsingDefaultSecret());
  unsetenv("VEXACRYPT_SECRET");
}

TEST(VexaCryptTest, LengthsAndMalformedInput) {
  char enc[40], plain[32];
  std::string longest(VEXACRYPT_MAX_PLAIN, 'p');
  ASSERT_EQ(0, EncryptPassword("u", longest.c_str(), enc, sizeof enc));
  // Even the longest allowed plaintext enciphers to at most 32 characters, so a 40-byte buffer is
  // enough.
  EXPECT_LE(std::strlen(enc), 32u);
  ASSERT_EQ(0, DecryptPassword("u", enc, plain, 31));
  EXPECT_EQ(longest, plain);
  EXPECT_EQ(4, DecryptPassword("u", enc, plain, 5));
  EXPECT_EQ(4, EncryptPassword("u", (longest + "p").c_str(), enc, sizeof enc));
  EXPECT_EQ(5, EncryptPassword("u", "p", enc, 10));
  // Empty ciphertext means no password: code 0 and empty output.
  EXPECT_EQ(0, DecryptPassword("u", "", plain, 31));  // no password
  EXPECT_STREQ("", plain);
  for (const char* bad : {"abc", "!!!!!!!!!!!", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(2, DecryptPassword("u", bad, plain, 31));
  }
  // This text gets past the format check and fails authentication (3), unlike the inputs above,
  // which get 2.
  EXPECT_EQ(3, DecryptPassword("u", "AAAAAAAAAAAA", plain, 31));
  EXPECT_EQ(1, DecryptPassword(nullptr, enc, plain, 31));
  EXPECT_EQ(1, DecryptPassword("u", enc, nullptr, 31));
}

}  // namespace
