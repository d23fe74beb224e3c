// The field index must answer exactly as a search of the text does, and must decline (so that
// the caller searches) once the text is no longer the one it indexed.
#include <gtest/gtest.h>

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

}  // namespace
