// The shared row grammar: cells escaped at column level and joined by ',', refused whole past the
// row limit (counted exactly near it), and split back into the same cells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Misc.h"
#include "resultset_codec.h"

namespace {

struct RowCase {
  std::vector<std::string> cells;
  size_t max;
  const char* row;  // null: refused
};

TEST(RowCodec, JoinsWithinTheLimitAndSplitsBack) {
  const RowCase cases[] = {
      {{"a,b", "@"}, 100, "a@2Cb,@40"},
      {{"a,b", "@"}, 9, "a@2Cb,@40"},  // exactly the limit: escapes counted, not assumed tripled
      {{"a,b", "@"}, 8, nullptr},
      {{"", "", ""}, 2, ",,"},
      {{"", "", ""}, 1, nullptr},  // a separator past the limit
      {{std::string(30, 'x')}, 30, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {{std::string(30, ',')}, 89, nullptr},
      {{}, 0, ""},
  };
  for (const RowCase& c : cases) {
    std::vector<char> row(c.max + 1, '?');
    size_t len = 99;
    auto cell = [&](size_t i) { return std::string_view(c.cells[i]); };
    bool ok = vexa::JoinRow(c.cells.size(), cell, row.data(), c.max, &len);
    ASSERT_EQ(ok, c.row != nullptr) << c.max;
    if (!ok) {
      EXPECT_EQ(row[0], '\0');
      continue;
    }
    EXPECT_EQ(std::string(row.data(), len), c.row);
    std::vector<std::string> back(c.cells.size());
    auto decode = [&](size_t i, const char* text, size_t n) {
      std::string s(n, '\0');
      s.resize(static_cast<size_t>(vexa::DecodeColumn(text, n, s.data()) - s.data()));
      back[i] = s;
      return true;
    };
    EXPECT_TRUE(vexa::SplitRow(row.data(), len, c.cells.size(), decode));
    EXPECT_EQ(back, c.cells);
  }
}

TEST(RowCodec, SplitStopsAtTheCountAndWhenTheSinkDeclines) {
  const char row[] = "a,b,c,d";
  std::vector<std::string> seen;
  auto keep = [&](size_t, const char* text, size_t n) {
    seen.emplace_back(text, n);
    return seen.size() < 2;
  };
  EXPECT_FALSE(vexa::SplitRow(row, sizeof row - 1, 3, keep));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  auto all = [&](size_t, const char* text, size_t n) {
    seen.emplace_back(text, n);
    return true;
  };
  EXPECT_TRUE(vexa::SplitRow(row, sizeof row - 1, 2, all));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
