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
  // Worked sizes: "a,b" escapes to "a@2Cb" (5 bytes), the separator adds 1 and "@" becomes "@40"
  // (3), so the row is 9 bytes and a limit of 8 is refused; three empty cells cost only their two
  // separators; thirty commas escape to 90 bytes, one over 89.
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
    // One byte past the limit, pre-filled with '?', so a refusal shows as row[0] turned to '\0'
    // rather than a partly written row.
    std::vector<char> row(c.max + 1, '?');
    // Starts at a value no case produces, so an accepted join must set it.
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
    // SplitRow hands each still-escaped cell to this sink; s is sized to the escaped length n and
    // trimmed to the end pointer DecodeColumn returns, e.g. "a@2Cb" (5 bytes) shrinks to "a,b"
    // (3).
    auto decode = [&](size_t i, const char* text, size_t n) {
      std::string s(n, '\0');
      s.resize(static_cast<size_t>(vexa::DecodeColumn(text, n, s.data()) - s.data()));
      back[i] = s;
      return true;
    };
    // Splitting with the joined cell count must give back exactly the original cells, empty ones
    // included.
    EXPECT_TRUE(vexa::SplitRow(row.data(), len, c.cells.size(), decode));
    EXPECT_EQ(back, c.cells);
  }
}

TEST(RowCodec, SplitStopsAtTheCountAndWhenTheSinkDeclines) {
  const char row[] = "a,b,c,d";
  std::vector<std::string> seen;
  // Accepts the first cell and declines on the second, so SplitRow must stop there and report
  // false, with "c" never handed out.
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
  // With a count of 2 the second cell is just "b", not "b,c,d": the count caps how many cells are
  // handed out and the rest of the row is ignored.
  EXPECT_TRUE(vexa::SplitRow(row, sizeof row - 1, 2, all));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

// The layout's parts are read as the library's own field reader and atoi read them.
TEST(SetLayout, HeaderPartsReadAsFieldsAndNumbers) {
  struct Case {
    const char* header;
    std::string name, list;
    bool hasList;
    int columns, firstRow;
  };
  // "t" alone has no list, so hasList is false; 'x' is no number, so columns reads 0; leading
  // blanks and a sign are taken as atoi takes them; 12345678901 keeps 1234567890.
  const Case cases[] = {
      {"t;2;a,b;7", "t", "a,b", true, 2, 7},
      {"t;2;a,b;7;extra", "t", "a,b", true, 2, 7},
      {"t", "t", "", false, 0, 0},
      {"t;x;;", "t", "", true, 0, 0},
      {";  +12;a;-3", "", "a", true, 12, -3},
      {"t;12345678901;a;99999999999", "t", "a", true, 1234567890, std::atoi("9999999999")},  // first 10 characters
  };
  for (const Case& c : cases) {
    vexa::SetHeader h = vexa::ParseSetHeader(c.header);
    EXPECT_EQ(std::string(h.name), c.name) << c.header;
    EXPECT_EQ(std::string(h.list), c.list) << c.header;
    EXPECT_EQ(h.hasList, c.hasList) << c.header;
    EXPECT_EQ(h.columns, c.columns) << c.header;
    EXPECT_EQ(h.firstRow, c.firstRow) << c.header;
  }
  // Each text must read the same through AtoiView as through the C library's atoi: blanks,
  // trailing junk, a lone sign, empty text and values beyond int.
  for (const char* n : {"42", " \t-17x", "+", "", "9223372036854775807", "99999999999999999999",
                        "-99999999999999999999", "2147483648", "-2147483649", "4294967297"})
    EXPECT_EQ(vexa::detail::AtoiView(n), std::atoi(n)) << n;
}

// FindTableEntry counts entries from 1, returns 0 when found and 1 when not, and its third
// argument bounds how much of the list is read.
TEST(SetLayout, TableListEntries) {
  vexa::TableEntry e;
  ASSERT_EQ(vexa::FindTableEntry("3:5;2:7;", 2, 2048, &e), 0);
  EXPECT_TRUE(e.hasColon);
  EXPECT_EQ(e.columns, 2);
  EXPECT_EQ(e.rows, 7);
  ASSERT_EQ(vexa::FindTableEntry("3:5;", 2, 2048, &e), 0);  // the empty entry after the last ';'
  EXPECT_TRUE(e.whole.empty());
  EXPECT_EQ(vexa::FindTableEntry("3:5;", 3, 2048, &e), 1);
  EXPECT_EQ(vexa::FindTableEntry("3:5;", 0, 2048, &e), 1);
  ASSERT_EQ(vexa::FindTableEntry("12345:6", 1, 3, &e), 0);  // cut before its ':'
  EXPECT_FALSE(e.hasColon);
  EXPECT_EQ(e.columns, 123);
  // Rows are read as a number after the first ':', so the second ':' ends it at 5.
  ASSERT_EQ(vexa::FindTableEntry("4:5:6", 1, 2048, &e), 0);
  EXPECT_EQ(e.rows, 5);

  char list[12] = "";
  // Each append adds "columns:rows;"; after two the list holds 10 characters plus its NUL in 12
  // bytes, and "1:1;" would need 15.
  EXPECT_TRUE(vexa::AppendTableEntry(list, sizeof list, 3, 5));
  EXPECT_TRUE(vexa::AppendTableEntry(list, sizeof list, 10, -1));
  EXPECT_STREQ(list, "3:5;10:-1;");
  EXPECT_FALSE(vexa::AppendTableEntry(list, sizeof list, 1, 1));  // would leave no room for the NUL
  EXPECT_STREQ(list, "3:5;10:-1;");
}

// The accepted forms are the prefix, a number, '_' and another number; the refusals shown are a
// first number of 0, no second number, a non-digit, no prefix, and the long underscore-padded
// text.
TEST(SetLayout, BlobReferences) {
  for (const char* yes : {"_BLOB_1_1", "_BLOB_12_3", "_BLOB_1_2_junk"})
    EXPECT_TRUE(vexa::IsBlobRef(yes, std::strlen(yes), "_BLOB_")) << yes;
  for (const char* no : {"_BLOB_0_1", "_BLOB_1", "_BLOB_x_1", "BLOB_1_1", "_BLOB_1_1_____________________"})
    EXPECT_FALSE(vexa::IsBlobRef(no, std::strlen(no), "_BLOB_")) << no;
  EXPECT_TRUE(vexa::IsBlobRef("BLOB_1_1", 8, "BLOB_"));
}

TEST(SetLayout, ColumnNamesAreCutAndTrimmed) {
  char out[33];
  vexa::CopyColumnName(out, " \tname\t ", 9);
  EXPECT_STREQ(out, "name");
  std::string longName(40, 'x');
  // A 40-character name keeps only its first 32.
  vexa::CopyColumnName(out, longName.c_str(), longName.size());
  EXPECT_EQ(std::string(out), std::string(32, 'x'));
}

}  // namespace
