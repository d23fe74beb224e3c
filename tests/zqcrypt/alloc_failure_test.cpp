// Every encode and decode of the library with each of its allocations failing in turn: the
// result is the documented code (ZQ_ERR_ARGS, "no memory" included) or the full, correct result,
// and nothing stays allocated.
#include <gtest/gtest.h>

#include <cstring>

#include "failing_alloc.h"
#include "zqcrypt.h"

namespace {

constexpr char kKey[] = "k3y-of-the-test";
constexpr char kText[] = "Password1234567890 of a length past two blocks";

constexpr int kKeyLen = int(sizeof kKey - 1);

// A result held without the heap, so the test's own bookkeeping allocates nothing.
struct Coded {
  int n = 0;
  char text[512] = {};
};

Coded Encode(int method, const char* in, int n) {
  Coded c;
  c.n = ZQEncode(method, in, n, c.text, int(sizeof c.text), kKey, kKeyLen);
  return c;
}

Coded Decode(int method, const Coded& code) {
  Coded c;
  c.n = ZQDecode(method, code.text, code.n, c.text, int(sizeof c.text), kKey, kKeyLen);
  return c;
}

class EveryMethod : public ::testing::TestWithParam<int> {};

TEST_P(EveryMethod, EncodeAndDecodeGiveTheCodeOrTheResult) {
  const int method = GetParam();
  const Coded good = Encode(method, kText, int(sizeof kText - 1));
  ASSERT_GT(good.n, 0);
  const Coded back = Decode(method, good);
  ASSERT_TRUE(back.n > 0 || method == ZQ_METHOD_MD5V) << back.n;
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(
      [&] {
        Coded e = Encode(method, kText, int(sizeof kText - 1));
        if (e.n != ZQ_ERR_ARGS) {
          EXPECT_EQ(e.n, good.n);
          EXPECT_EQ(0, std::memcmp(e.text, good.text, sizeof e.text));
        }
        Coded d = Decode(method, good);
        if (d.n != ZQ_ERR_ARGS) {
          EXPECT_EQ(d.n, back.n);
          EXPECT_EQ(0, std::memcmp(d.text, back.text, sizeof d.text));
        }
      },
      &leakAt);
  EXPECT_GE(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
  // The text methods copy through the heap, so their runs do meet failures.
  if (method == ZQ_METHOD_SIMPLE || method == ZQ_METHOD_COMPLEX) {
    EXPECT_GT(runs, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values(ZQ_METHOD_DES, ZQ_METHOD_MD5V, ZQ_METHOD_AES, ZQ_METHOD_BASE64,
                                           ZQ_METHOD_SIMPLE, ZQ_METHOD_COMPLEX));

// Re-encoding from the complex method to the simple one, and the simple method's text form.
int ReEncode(const Coded& code, char (&out)[512]) {
  return ZQReEncode(code.text, code.n, out, int(sizeof out), ZQ_METHOD_COMPLEX, kKey, kKeyLen, ZQ_METHOD_SIMPLE, kKey,
                    kKeyLen);
}
int EncryptText(char (&out)[512]) {
  return ZQEncryptText(ZQ_METHOD_SIMPLE, kText, int(sizeof kText - 1), out, int(sizeof out), kKey, kKeyLen);
}

TEST(AllocationFailure, ReEncodeAndTheTextFormGiveTheCodeOrTheResult) {
  const Coded complexCode = Encode(ZQ_METHOD_COMPLEX, kText, int(sizeof kText - 1));
  char expected[512] = {}, textForm[512] = {};
  const int expectedN = ReEncode(complexCode, expected);
  const int textN = EncryptText(textForm);
  ASSERT_GT(expectedN, 0);
  ASSERT_GT(textN, 0);
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(
      [&] {
        char out[512] = {}, text[512] = {};
        int n = ReEncode(complexCode, out);
        if (n != ZQ_ERR_ARGS) {
          EXPECT_EQ(n, expectedN);
          EXPECT_STREQ(out, expected);
        }
        n = EncryptText(text);
        if (n != ZQ_ERR_ARGS) {
          EXPECT_EQ(n, textN);
          EXPECT_STREQ(text, textForm);
        }
      },
      &leakAt);
  EXPECT_GT(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
}

}  // namespace
