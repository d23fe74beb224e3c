// The field index must answer exactly as a search of the text does, and must decline (so that
// the caller searches) once the text is no longer the one it indexed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec_internal.h"
#include "field_index.h"

namespace {

struct Answer {
  int rc;
  std::string value;
};

Answer Search(const std::string& text, const char* name) {
  const char* v = nullptr;
  size_t n = 0;
  int rc = vexa::FindField(name, text.c_str(), text.size(), &v, &n, nullptr, nullptr);
  return {rc, rc == 0 ? std::string(v, n) : ""};
}

Answer Indexed(const vexa::FieldIndex& index, const std::string& text, const char* name) {
  const char* v = nullptr;
  size_t n = 0;
  int rc = index.Find(name, text.c_str(), text.size() + 1, &v, &n);
  return {rc, rc == 0 ? std::string(v, n) : ""};
}

TEST(FieldIndex, AnswersAsTheSearchDoes) {
  const std::vector<std::string> texts = {
      "_RS_1=start&_RS_1=second&_RS_1=third",             // an '&' field wins over the start
      "_RS_2=only-at-start&x=1",                          // the start field when no '&' field
      "a=1&_RS_1=r;1;c;1&_EORS_1=1&_RS_1=dup&_EORS_1=9",  // first of duplicates
      "a=1&b&_RS_3=x&c=&_EORS_3=",                        // a field without '=', empty values
      "a=1&_RS_01=lead&_RS_1=one&_EORS_4294967297=big",   // non-canonical and huge set numbers
      "a@3D=1&a=2&n@26m=3&k=v=w",                         // escaped names, '=' inside a value
      "",
      "&&&=&_RS_1",
  };
  const char* names[] = {"_RS_1", "_RS_2", "_RS_3", "_EORS_1", "_EORS_3", "_RS_01", "_EORS_4294967297", "a=", "a",
                         "n&m",   "k",     "b",     "c",       "missing", "_1"};
  for (const std::string& text : texts) {
    vexa::FieldIndex index;
    ASSERT_TRUE(index.Build(text.c_str(), text.size()));
    for (const char* name : names) {
      Answer want = Search(text, name), got = Indexed(index, text, name);
      if (got.rc < 0) continue;  // declined: the caller searches, which is the reference
      EXPECT_EQ(got.rc, want.rc) << text << " / " << name;
      EXPECT_EQ(got.value, want.value) << text << " / " << name;
    }
  }
}

TEST(FieldIndex, AnswersSetNamesWithoutDeclining) {
  std::string text = "_CA=2.3";
  for (int k = 1; k <= 50; ++k) {
    std::string n = std::to_string(k);
    text += "&_RS_" + n + "=t;1;a;" + n + "&_" + n + "=x&_EORS_" + n + "=" + n;
  }
  vexa::FieldIndex index;
  ASSERT_TRUE(index.Build(text.c_str(), text.size()));
  for (int k = 1; k <= 51; ++k) {
    for (std::string name : {"_RS_" + std::to_string(k), "_EORS_" + std::to_string(k)}) {
      Answer got = Indexed(index, text, name.c_str());
      Answer want = Search(text, name.c_str());
      EXPECT_EQ(got.rc, want.rc) << name;
      EXPECT_EQ(got.value, want.value) << name;
    }
  }
}

TEST(FieldIndex, DeclinesOnceTheTextChanged) {
  std::string text = "_CA=2.3&_RS_1=a&_EORS_1=1";
  vexa::FieldIndex index;
  ASSERT_TRUE(index.Build(text.c_str(), text.size()));
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  const char* v = nullptr;
  size_t n = 0;
  // Another buffer with the same text is not the one indexed.
  EXPECT_EQ(index.Find("_RS_1", buf.data(), buf.size(), &v, &n), -1);
  // Same buffer, longer text: the length no longer matches.
  std::string longer = text + "&x=1";
  vexa::FieldIndex second;
  ASSERT_TRUE(second.Build(text.c_str(), text.size()));
  text += "&x=1";  // may move the buffer; either way the index must decline
  EXPECT_EQ(second.Find("_RS_1", text.c_str(), text.size() + 1, &v, &n), -1);
  // Same buffer and length, but the field moved away from where it was indexed.
  std::string same = "_CA=2.3&_RS_1=a&_EORS_1=1";
  vexa::FieldIndex third;
  ASSERT_TRUE(third.Build(same.c_str(), same.size()));
  same[9] = 'X';  // "&_XS_1=a"
  EXPECT_EQ(third.Find("_RS_1", same.c_str(), same.size() + 1, &v, &n), -1);
  EXPECT_EQ(third.Find("_EORS_1", same.c_str(), same.size() + 1, &v, &n), 0);
  EXPECT_EQ(std::string(v, n), "1");
}

// Row searches give the offset a search from `from` to the end of the text gives, over a text
// long enough that most answers come from the index: rows repeated, out of order, in forms that
// are not row keys ("_007", "_-0", "_1x"), negative, and absent.
TEST(RowIndex, AnswersAsTheSearchToTheEndDoes) {
  std::string text = "_1=start";
  const char* forms[] = {"_%d=a", "_%d=b,c", "_00%d=no", "_-%d=neg", "_%dx=no", "_-0=no", "_%d", "name=_%d="};
  unsigned seed = 7;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 64; };
  while (text.size() < 40000) {
    char field[32];
    std::snprintf(field, sizeof field, forms[next() % 8], static_cast<int>(next()));
    text += "&";
    text += field;
  }
  vexa::RowIndex index;
  const size_t cap = text.size() + 1;
  for (long long row = -3; row < 70; ++row) {
    char key[32];
    size_t klen = static_cast<size_t>(vexa::RowKey(key, row));
    for (size_t from = 0; from < text.size(); from += 997) {
      const void* hit = memmem(text.c_str() + from, text.size() - from, key, klen);
      size_t want = hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.c_str()) : vexa::RowIndex::npos;
      ASSERT_EQ(index.Find(text.c_str(), cap, from, row), want) << row << " from " << from;
    }
  }
  // Rewritten in place at the same length: the index notices the moved row and is rebuilt.
  size_t at = text.find("&_5=");
  ASSERT_NE(at, std::string::npos);
  text[at + 2] = '6';
  EXPECT_EQ(index.Find(text.c_str(), cap, 0, 6), std::min(at, text.find("&_6=")));
}

}  // namespace
