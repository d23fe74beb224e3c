// Result sets: the written layout, blocks, binary cells, reading back, and refused oversize rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_host.h"

namespace {

// Starts a row, sets each non-null cell at its 1-based column, and saves it. A null entry leaves
// that column unset, so the writer repeats the previous row's value there. A failed ASSERT returns
// from this helper only, not from the calling test.
void AddRow(CLBMAPI& api, const std::vector<const char*>& cells) {
  ASSERT_EQ(api.RsAddRow(), 0);
  for (size_t i = 0; i < cells.size(); ++i) {
    if (cells[i]) {
      ASSERT_EQ(api.RsSetCol(static_cast<int>(i + 1), cells[i]), 0);
    }
  }
  ASSERT_EQ(api.RsSaveRow(), 0);
}

// Reads column c of the current row into a 256-byte buffer. It uses EXPECT rather than ASSERT
// because the helper returns a value.
std::string Col(CLBMAPI& api, int c) {
  char buf[256];
  EXPECT_EQ(api.RsGetCol(c, buf, 0), 0);
  return buf;
}

// Rows are numbered across the whole response, so set 2 starts at row 3 and closes at row 5. _TL
// holds one columns:rows entry per table: 2:2 for s1 and 3:3 for s2. Row 4 shows p and q carried
// over from row 3.
const char kTwoSets[] =
    "_CA=2.3&_SYSID=7&_ENDIAN=0&_RS_1=s1;2;a, b;1&_1=x1,y1&_2=x2,y2&_EORS_1=2&_RS_2=s2;3;c,d,e;3"
    "&_3=p,q,r&_4=p,q,s&_5=t,q,u&_EORS_2=5&_RC=5&_CC=3&_TL=2:2;3:3;";

TEST(ResultSetWriting, TwoSetsGiveTheExactLayout) {
  Invocation inv;
  inv.api->BeginWrite();
  ASSERT_EQ(inv.api->RsCreate("s1", 2, "a, b"), 0);
  AddRow(*inv.api, {"x1", "y1"});
  AddRow(*inv.api, {"x2", "y2"});
  ASSERT_EQ(inv.api->RsNewTable("s2", 3, "c,d,e"), 0);
  AddRow(*inv.api, {"p", "q", "r"});
  AddRow(*inv.api, {nullptr, nullptr, "s"});  // unset cells repeat the previous row
  AddRow(*inv.api, {"t", nullptr, "u"});
  ASSERT_EQ(inv.api->ExitVEXA(nullptr, 0), 0);
  // The writer hands the complete text to the host as its first final output.
  EXPECT_EQ(inv.host.finals.at(0), kTwoSets);
}

TEST(ResultSetReading, TwoSetsReadBack) {
  Invocation inv(kTwoSets);
  ASSERT_EQ(inv.api->RsOpen(), 0);
  int n = 0;
  inv.api->RsGetRowNum(n);
  EXPECT_EQ(n, 5);
  char name[32];
  EXPECT_EQ(inv.api->RsGetCursorName(name, sizeof name), 0);
  EXPECT_STREQ(name, "s1");
  char names[16];
  EXPECT_EQ(inv.api->RsGetColNames(names, sizeof names), 0);
  EXPECT_STREQ(names, "a, b");  // the list as the writer gave it
  EXPECT_EQ(inv.api->RsGetColName(2, name, sizeof name), 0);
  // The single-name query keeps the writer's leading space from "a, b".
  EXPECT_STREQ(name, " b");
  EXPECT_EQ(Col(*inv.api, 2), "");  // columns themselves are found by trimmed name
  // Asking for column 3 of a two-column set returns 1.
  EXPECT_EQ(inv.api->RsGetColName(3, name, sizeof name), 1);
  std::vector<std::string> seen;
  while (inv.api->RsFetchRow() == 0) {
    char b[8];
    // The trimmed name "b" finds the column listed as " b".
    ASSERT_EQ(inv.api->RsGetCol("b", b, 0), 0);
    seen.push_back(Col(*inv.api, 1) + "|" + b);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"x1|y1", "x2|y2"}));
  // Once the set is exhausted, further fetches keep returning 1.
  EXPECT_EQ(inv.api->RsFetchRow(), 1);
  EXPECT_EQ(Col(*inv.api, 1), "x2");  // columns are left as they were
  // RsMore moves the cursor to the second set, s2, which has 3 columns.
  ASSERT_EQ(inv.api->RsMore(), 0);
  inv.api->RsGetColNum(n);
  EXPECT_EQ(n, 3);
  seen.clear();
  while (inv.api->RsFetchRow() == 0) {
    char c[8];
    ASSERT_EQ(inv.api->RsGetCol("e", c, 0), 0);
    seen.push_back(c);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"r", "s", "u"}));
  char buf[8];
  // An unknown name or an out-of-range index returns 2, and a null buffer returns 1.
  EXPECT_EQ(inv.api->RsGetCol("nope", buf, 0), 2);
  EXPECT_EQ(inv.api->RsGetCol(4, buf, 0), 2);
  EXPECT_EQ(inv.api->RsGetCol(1, nullptr, 0), 1);
  // There is no third set, so RsMore returns 1.
  EXPECT_EQ(inv.api->RsMore(), 1);
}

TEST(ResultSetReading, TableListQueries) {
  Invocation inv("_RS_1=t;4;a,b,c,d;1&_EORS_1=10&_RC=10&_TL=4:10;2:3");
  ASSERT_EQ(inv.api->RsOpen(), 0);
  int v = 0;
  // RsMore replaces the list with the open set's own entry.
  EXPECT_EQ(inv.api->RsGetTableColNum(1, v), 0);
  // Table 1 answers from the "4:10" entry of _TL.
  EXPECT_EQ(v, 4);
  EXPECT_EQ(inv.api->RsGetTableRowNum(1, v), 0);
  EXPECT_EQ(v, 10);
  // A table number beyond the list gives 2 for its row count but 1 for its column count.
  EXPECT_EQ(inv.api->RsGetTableRowNum(3, v), 2);
  EXPECT_EQ(inv.api->RsGetTableColNum(3, v), 1);
}

TEST(ResultSetReading, ColumnNamesIntoExactAndShortBuffers) {
  Invocation inv("_RS_1=t;2;ab,cd;1&_EORS_1=0");
  ASSERT_EQ(inv.api->RsOpen(), 0);
  char exact[5] = {'#', '#', '#', '#', '#'};
  // "ab,cd" exactly fills the 5 bytes: the call returns 100, all five '#' are overwritten, and no
  // terminator is written.
  EXPECT_EQ(inv.api->RsGetColNames(exact, 5), 100);
  EXPECT_EQ(std::string(exact, 5), "ab,cd");
  char shortBuf[4];
  // A buffer one byte too short is refused with -1.
  EXPECT_EQ(inv.api->RsGetColNames(shortBuf, 4), -1);
  char cursor[1];
  // The one-character name "t" in a 1-byte buffer also returns 100.
  EXPECT_EQ(inv.api->RsGetCursorName(cursor, 1), 100);
}

TEST(ResultSetReading, MissingFieldsGiveTheirCodes) {
  // Trace of the codes: no _RS_1 gives 1, no _EORS_1 gives 6, and a zero column count gives 7.
  EXPECT_EQ(Invocation("a=1").api->RsOpen(), 1);
  EXPECT_EQ(Invocation("_RS_1=t;1;a;1").api->RsOpen(), 6);
  EXPECT_EQ(Invocation("_RS_1=t;0;a;1&_EORS_1=1").api->RsOpen(), 7);
  Invocation gap("_RS_1=t;1;a;1&_1=one&_3=three&_EORS_1=3");
  ASSERT_EQ(gap.api->RsOpen(), 0);
  EXPECT_EQ(gap.api->RsFetchRow(), 0);
  // Row 2 is absent, so the fetch returns 5. The next fetch still goes on to row 3.
  EXPECT_EQ(gap.api->RsFetchRow(), 5);
  EXPECT_EQ(gap.api->RsFetchRow(), 0);
  EXPECT_EQ(Col(*gap.api, 1), "three");
  // A start row beyond the end row ends the set at once.
  Invocation backwards("_RS_1=t;1;a;2147483647&_EORS_1=1");
  ASSERT_EQ(backwards.api->RsOpen(), 0);
  EXPECT_EQ(backwards.api->RsFetchRow(), 1);
}

TEST(ResultSetCells, SeparatorsAndAtSignsSurviveTheRoundTrip) {
  Invocation inv("_CA=2.3&a=1");
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 2, "a,b");
  AddRow(*inv.api, {"y,z", "m@n&o=p%"});
  inv.api->ExitVEXA(nullptr, 0);
  const std::string& out = inv.host.finals.at(0);
  // The comma and at sign inside cells come out as @-codes whose own '@' is escaped again (",":
  // "@402C", "@": "@4040"). The characters &, = and % get a single level: @26, @3D, @25.
  EXPECT_NE(out.find("&_1=y@402Cz,m@4040n@26o@3Dp@25&"), std::string::npos);
  Invocation reader(out);
  ASSERT_EQ(reader.api->RsOpen(), 0);
  ASSERT_EQ(reader.api->RsFetchRow(), 0);
  EXPECT_EQ(Col(*reader.api, 1), "y,z");
  EXPECT_EQ(Col(*reader.api, 2), "m@n&o=p%");
}

// Each binary cell becomes a _BLOB_<row>_<col> field plus a base64 field, both written before the
// row line. The row line names the blob in place of the value. For example, bytes 0,1,2 encode as
// "AAEC".
TEST(ResultSetCells, BinaryCellIsStoredAheadOfItsRow) {
  Invocation inv("_CA=2.3&a=1");
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 2, "a,b");
  inv.api->RsAddRow();
  inv.api->RsSetCol(1, "k");
  const unsigned char bytes[] = {0, 1, 2};
  ASSERT_EQ(inv.api->RsSetVal(2, bytes, 3), 0);
  // Setting a value under an unknown column name returns 1. Null data returns -1.
  EXPECT_EQ(inv.api->RsSetVal("zz", bytes, 3), 1);
  EXPECT_EQ(inv.api->RsSetVal(2, nullptr, 3), -1);
  inv.api->RsSaveRow();
  inv.api->ExitVEXA(nullptr, 0);
  const std::string& out = inv.host.finals.at(0);
  EXPECT_NE(out.find("&_BLOB_1_2=_BASE64__BLOB_1_2&_BASE64__BLOB_1_2=AAEC&_1=k,_BLOB_1_2&"), std::string::npos);
  Invocation reader(out);
  ASSERT_EQ(reader.api->RsOpen(), 0);
  ASSERT_EQ(reader.api->RsFetchRow(), 0);
  unsigned char* got = nullptr;
  long n = 0;
  ASSERT_EQ(reader.api->RsGetVal(2, &got, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::memcmp(got, bytes, 3), 0);
  // RsGetVal on a plain text cell returns its characters, here the one byte "k".
  ASSERT_EQ(reader.api->RsGetVal("a", &got, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), static_cast<size_t>(n)), "k");
  EXPECT_EQ(reader.api->RsGetVal("zz", &got, &n), 1);
  // Column 3 lies outside the two columns, so the call returns 2.
  EXPECT_EQ(reader.api->RsGetVal(3, &got, &n), 2);
}

TEST(ResultSetCells, OlderVersionsUseTheUnderscorelessNames) {
  Invocation inv("_CA=2.1&a=1");
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 1, "a");
  inv.api->RsAddRow();
  const unsigned char bytes[] = {'@', 0, '&'};
  ASSERT_EQ(inv.api->RsSetVal(1, bytes, 3), 0);
  inv.api->RsSaveRow();
  inv.api->ExitVEXA(nullptr, 0);
  const std::string& out = inv.host.finals.at(0);
  // Under 2.1 the field names lose their underscores. The bytes '@', 0, '&' encode as "QAAm".
  EXPECT_NE(out.find("&BLOB_1_1=BASE64_BLOB_1_1&BASE64_BLOB_1_1=QAAm&_1=BLOB_1_1&"), std::string::npos);
  // The writer always answers "_CA=2.3"; a reader of a 2.1 response sees the older names.
  Invocation reader("_CA=2.1&" + out);
  ASSERT_EQ(reader.api->RsOpen(), 0);
  ASSERT_EQ(reader.api->RsFetchRow(), 0);
  unsigned char* got = nullptr;
  long n = 0;
  ASSERT_EQ(reader.api->RsGetVal(1, &got, &n), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::memcmp(got, bytes, 3), 0);
}

TEST(ResultSetBlocks, OptionTwoHandsEveryRowAsABlock) {
  Invocation inv;
  int two = 2;
  // The last argument is the size of the int option value.
  inv.api->SetOption(30, &two, 4);
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 1, "a");
  AddRow(*inv.api, {"r1"});
  AddRow(*inv.api, {"r2"});
  inv.api->ExitVEXA(nullptr, 0);
  ASSERT_EQ(inv.host.blocks.size(), 2u);
  // The first block carries the header and the set start. Every block ends with _LONG=<block
  // number>. The final text carries _EORS, the totals and the table list.
  EXPECT_EQ(inv.host.blocks[0], "_CA=2.3&_SYSID=7&_ENDIAN=0&_RS_1=t;1;a;1&_1=r1&_LONG=1");
  EXPECT_EQ(inv.host.blocks[1], "_CA=2.3&_2=r2&_LONG=2");
  EXPECT_EQ(inv.host.finals.at(0), "_CA=2.3&_EORS_1=2&_RC=2&_CC=1&_TL=1:2;");
}

// A thousand rows of about 105 characters each exceed one block, so the output is cut into at
// least three blocks.
TEST(ResultSetBlocks, OptionOneCutsBlocksPastTheLimitAndTheJoinReadsBack) {
  Invocation inv;
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 2, "n,text");
  std::string cell(100, 'c');
  for (int i = 1; i <= 1000; ++i) {
    std::string num = std::to_string(i);
    AddRow(*inv.api, {num.c_str(), cell.c_str()});
  }
  inv.api->ExitVEXA(nullptr, 0);
  ASSERT_GE(inv.host.blocks.size(), 3u);
  std::string all;
  for (const auto& b : inv.host.blocks) {
    EXPECT_LE(b.size(), 28200u);
    EXPECT_EQ(b.substr(0, 8), "_CA=2.3&");
    // Joining the blocks with '&' and adding the final text gives one response that the reader
    // takes as a whole.
    all += b + "&";
  }
  all += inv.host.finals.at(0);
  Invocation reader(all);
  ASSERT_EQ(reader.api->RsOpen(), 0);
  int rows = 0;
  while (reader.api->RsFetchRow() == 0) {
    ++rows;
    ASSERT_EQ(Col(*reader.api, 1), std::to_string(rows));
  }
  EXPECT_EQ(rows, 1000);
}

TEST(ResultSetLimits, RowsBeyondTheRowBufferAreRefused) {
  Invocation inv;
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 2, "a,b");
  inv.api->RsAddRow();
  inv.api->RsSetCol(1, std::string(8001, ',').c_str());  // 24003 characters once escaped
  inv.api->RsSetCol(2, "x");
  // The escaped first cell plus ",x" would exceed 24000 characters, so the row is refused with 2.
  // The row stays open for another try.
  EXPECT_EQ(inv.api->RsSaveRow(), 2);
  inv.api->RsSetCol(1, std::string(23998, 'a').c_str());  // 23998 + ',' + 1 = 24000 exactly
  EXPECT_EQ(inv.api->RsSaveRow(), 0);
  int len = 0;
  // The text written so far holds the header as well as the 24000-character row.
  inv.api->GetCommLen(len);
  EXPECT_GT(len, 24000);

  // A reader refuses a row longer than its buffer and goes on with the next one.
  std::string longRow(24001, 'z');
  Invocation reader("_RS_1=t;1;a;1&_1=" + longRow + "&_2=ok&_EORS_1=2");
  ASSERT_EQ(reader.api->RsOpen(), 0);
  // The 24001-character row is refused with 3, and the fetch after it reads row 2.
  EXPECT_EQ(reader.api->RsFetchRow(), 3);
  EXPECT_EQ(reader.api->RsFetchRow(), 0);
  EXPECT_EQ(Col(*reader.api, 1), "ok");
}

TEST(ResultSetLimits, ForeignColumnListsAreCut) {
  std::string list;
  for (int i = 0; i < 2000; ++i) list += (i ? ",c" : "c") + std::to_string(i);
  // 2000 names take more than 8191 characters.
  ASSERT_GT(list.size(), 8191u);
  Invocation reader("_RS_1=t;3;" + list + ";1&_1=a,b,c&_EORS_1=1");
  ASSERT_EQ(reader.api->RsOpen(), 0);
  std::string names(9000, '\0');
  EXPECT_EQ(reader.api->RsGetColNames(&names[0], 9000), 0);
  // The reader keeps only the first 8191 characters of the list.
  EXPECT_EQ(std::strlen(names.c_str()), 8191u);
  Invocation writer;
  // The writer refuses the same list with 2. A null name or zero columns gives 1, and 100000
  // columns gives 2.
  EXPECT_EQ(writer.api->RsCreate("t", 3, list.c_str()), 2);
  EXPECT_EQ(writer.api->RsCreate(nullptr, 3, "a"), 1);
  EXPECT_EQ(writer.api->RsCreate("t", 0, "a"), 1);
  EXPECT_EQ(writer.api->RsCreate("t", 100000, "a"), 2);
}

TEST(ResultSetLimits, FullTableListStopsNewTables) {
  Invocation inv;
  inv.api->BeginWrite();
  ASSERT_EQ(inv.api->RsCreate("t", 1, "a"), 0);
  int rc = 0, tables = 1;
  while ((rc = inv.api->RsNewTable("t", 1, "a")) == 0) ++tables;
  EXPECT_EQ(rc, 2);
  // 2047 / 4 = 511, plus the table made by RsCreate, gives 512 tables before RsNewTable returns 2.
  EXPECT_EQ(tables, 2047 / 4 + 1);  // "1:0;" entries
}

}  // namespace

namespace {

// 200,000 one-row sets read in one walk: linear reading takes well under a second, a lookup
// that searched from the start of the text for each set would trip the test's time-out.
TEST(ResultSetReading, TwoHundredThousandSetsInOneWalk) {
  const int n = 200000;
  std::string text = "_CA=2.3";
  for (int k = 1; k <= n; ++k) {
    std::string s = std::to_string(k);
    // Set k both starts and ends at row k, so the row numbers run on from set to set.
    text += "&_RS_" + s + "=t" + s + ";2;a,b;" + s + "&_" + s + "=x" + s + ",y&_EORS_" + s + "=" + s;
  }
  Invocation inv(text);
  int sets = 0;
  // RsOpen enters set 1, and each RsMore enters the next set until it returns nonzero.
  for (int rc = inv.api->RsOpen(); rc == 0; rc = inv.api->RsMore()) {
    ++sets;
    ASSERT_EQ(inv.api->RsFetchRow(), 0) << sets;
    ASSERT_EQ(Col(*inv.api, 1), "x" + std::to_string(sets));
    ASSERT_EQ(inv.api->RsFetchRow(), 1);
  }
  EXPECT_EQ(sets, n);
}

// The same walk over sets whose headers all name row 1 as their first: from the second set on
// the row is not where the header says, and each miss is answered without searching the rest
// of the text.
TEST(ResultSetReading, TwoHundredThousandMisnumberedSetsInOneWalk) {
  const int n = 200000;
  std::string text = "_CA=2.3";
  for (int k = 1; k <= n; ++k) {
    std::string s = std::to_string(k);
    // Every header names row 1 as its first row, while set k holds only row k.
    text += "&_RS_" + s + "=t;2;a,b;1&_" + s + "=x" + s + ",y&_EORS_" + s + "=" + s;
  }
  Invocation inv(text);
  int sets = 0;
  for (int rc = inv.api->RsOpen(); rc == 0; rc = inv.api->RsMore()) {
    ++sets;
    // Only set 1 finds its row. Every later set gets 5, the same code as a row missing from the
    // middle of a set.
    ASSERT_EQ(inv.api->RsFetchRow(), sets == 1 ? 0 : 5) << sets;
  }
  EXPECT_EQ(sets, n);
}

}  // namespace
