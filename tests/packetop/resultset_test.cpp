/*
 * Exercises result sets carried in the comm area. A writer lays out each table as an _RS_n header
 * (name;column count;column names;first row number), then rows as _row=cells split by commas, then
 * an _EORS_n end marker. EndWrite adds _RC, _CC and the _TL table list. A reader opens the first
 * set with RsOpen, fetches or scrolls rows, reads cells by number or name, and moves on to later
 * sets with RsMore. Reload passes a writer's packet into a second object, as a client would
 * receive it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VEXAPacketOp.h"

namespace {

std::string Text(CVEXAPacketOp& op) {
  void* p;
  op.GetCommArea(&p);
  return static_cast<char*>(p);
}

// Reads cell c of the current row, expecting success.
std::string Col(CVEXAPacketOp& op, int c) {
  char b[256];
  EXPECT_EQ(op.RsGetCol(c, b, 255), 0);
  return b;
}

// Reads a packet's text back through a second object, as a client would.
void Reload(CVEXAPacketOp& from, CVEXAPacketOp& to) {
  // The extra byte leaves room for the terminator, which is written only when the buffer is larger
  // than the packet.
  std::vector<char> buf(from.GetVEXAPacketLen() + 1);
  int len;
  ASSERT_EQ(from.GetVEXAPacket(buf.data(), static_cast<int>(buf.size()), len), 0);
  ASSERT_EQ(to.PutVEXAPacket(buf.data(), len), 0);
}

TEST(ResultSet, SingleTableLayoutAndRoundTrip) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  ASSERT_EQ(w.RsCreate("rs", 2, "a,b"), 0);
  w.RsAddRow();
  w.RsSetCol(1, "x");
  w.RsSetCol("b", "y,z");
  ASSERT_EQ(w.RsSaveRow(), 0);
  ASSERT_EQ(w.EndWrite(), 0);
  // The comma in "y,z" is escaped as "@2C" inside the row, and that '@' is escaped again as "@40"
  // when the row becomes a field value, giving "y@402Cz". _TL lists columns:rows per table.
  EXPECT_EQ(Text(w), "_CA=2.3&_RS_1=rs;2;a,b;1&_1=x,y@402Cz&_EORS_1=1&_RC=1&_CC=2&_TL=2:1;");
  Reload(w, r);
  ASSERT_EQ(r.RsOpen(), 0);
  char name[32];
  r.RsGetCursorName(name, 31);
  EXPECT_STREQ(name, "rs");
  int n;
  r.RsGetColNum(n);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(r.m_nRsStartRow, 1);
  EXPECT_EQ(r.m_nRsEndRow, 1);
  ASSERT_EQ(r.RsFetchRow(), 0);
  EXPECT_EQ(Col(r, 1), "x");
  EXPECT_EQ(Col(r, 2), "y,z");
  // Past the last row a fetch gives 1, and with no further set RsMore gives 1.
  EXPECT_EQ(r.RsFetchRow(), 1);
  EXPECT_EQ(r.RsMore(), 1);
}

TEST(ResultSet, TwoTablesCountsAndScrolling) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  w.RsCreate("t1", 3, "a,b,c");
  for (int i = 1; i <= 3; ++i) {
    w.RsAddRow();
    for (int c = 1; c <= 3; ++c) w.RsSetCol(c, std::to_string(i * 10 + c).c_str());
    w.RsSaveRow();
  }
  // Row numbers run on across tables, so t2's header names 4 as its first row and _RC counts all 5
  // rows.
  w.RsNewTable("t2", 2, "p,q");
  for (int i = 4; i <= 5; ++i) {
    w.RsAddRow();
    // Numbers are stored as text and RsGetCol parses them back.
    w.RsSetCol("p", i);
    w.RsSetCol("q", i * 1.5);
    w.RsSaveRow();
  }
  w.EndWrite();
  std::string t = Text(w);
  for (const char* part :
       {"&_1=", "&_5=", "&_RS_2=t2;2;p,q;4", "&_EORS_1=3", "&_EORS_2=5", "&_RC=5&_CC=2&_TL=3:3;2:2;"})
    EXPECT_NE(t.find(part), std::string::npos) << part;
  Reload(w, r);
  int n;
  EXPECT_EQ(r.RsGetTableRowNum(2, n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(r.RsGetTableColNum(1, n), 0);
  EXPECT_EQ(n, 3);
  // Table 3 does not exist.
  EXPECT_EQ(r.RsGetTableRowNum(3, n), 1);
  ASSERT_EQ(r.RsOpen(), 0);
  EXPECT_EQ(r.RsGetRowNum(n), 0);
  EXPECT_EQ(n, 3);
  int rows = 0;
  while (r.RsFetchRow() == 0) ++rows;
  EXPECT_EQ(rows, 3);
  // RsMore opens t2, covering rows 4 and 5.
  ASSERT_EQ(r.RsMore(), 0);
  EXPECT_EQ(r.RsFetchRowScroll(5, 2), 0);  // absolute: row 5
  int p = 0;
  double q = 0;
  EXPECT_EQ(r.RsGetCol("p", p), 0);
  EXPECT_EQ(r.RsGetCol("q", q), 0);
  EXPECT_EQ(p, 5);
  EXPECT_DOUBLE_EQ(q, 7.5);
  struct {
    int orient, offset, rc, row;
  } scroll[] = {
      {2, 0, 0, 4},  {4, 0, 1, 4}, {1, 0, 0, 5}, {1, 0, 1, 5}, {3, 0, 0, 5},
      {6, -1, 0, 4}, {6, 5, 1, 4}, {5, 0, 1, 4}, {5, 3, 1, 4}, {7, 0, 2, 4},
  };
  for (auto& s : scroll) {
    SCOPED_TRACE(testing::Message() << s.orient << "/" << s.offset);
    // Each step starts from the row the previous one left. A move that would leave the set's rows
    // gives 1 and keeps the row, and orientation 7 gives 2.
    EXPECT_EQ(r.RsFetchRowScroll(s.orient, s.offset), s.rc);
    EXPECT_EQ(r.m_nCurrentRowIndex, s.row);
  }
  EXPECT_EQ(Col(r, 1), "4");
  EXPECT_EQ(r.RsMore(), 1);
}

TEST(ResultSet, ColumnListsShortAndLong) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  ASSERT_EQ(w.RsCreate("t", 1, "x"), 0);
  // Blanks around names are dropped, and the list sets the column count; a list of only blanks and
  // separators gives 1.
  ASSERT_EQ(w.RsSetColNameList("a, b ,c"), 0);
  int n;
  w.RsGetColNum(n);
  EXPECT_EQ(n, 3);
  char names[64];
  EXPECT_EQ(w.RsGetColNames(names, 64), 0);
  EXPECT_STREQ(names, "a,b,c");
  // Five bytes cannot hold "a,b,c" and its terminator, so the result is -1 and an empty string.
  EXPECT_EQ(w.RsGetColNames(names, 5), -1);
  EXPECT_STREQ(names, "");
  EXPECT_EQ(w.RsGetColName(2, names, 10), 0);
  EXPECT_STREQ(names, "b");
  EXPECT_EQ(w.RsSetColNameList(" ,\t\n"), 1);

  std::string list;
  for (int i = 0; i < 1500; ++i) list += (i ? "," : "") + std::string("col") + std::to_string(i);
  w.BeginWrite();
  ASSERT_EQ(w.RsCreate("wide", 1500, list.c_str()), 0);
  w.RsAddRow();
  w.RsSetCol(1500, "last");
  w.RsSaveRow();
  w.EndWrite();
  // The 1500 names are not put in the header: it refers to a separate field holding them in
  // Base64.
  EXPECT_NE(Text(w).find("_RS_1=wide;1500;$_RS_FIELDS_1;1&_RS_FIELDS_1=_BASE64__RS_FIELDS_1&"), std::string::npos);
  Reload(w, r);
  ASSERT_EQ(r.RsOpen(), 0);
  std::vector<char> back(list.size() + 1);
  EXPECT_EQ(r.RsGetColNames(back.data(), static_cast<int>(back.size())), 0);
  EXPECT_EQ(back.data(), list);
  ASSERT_EQ(r.RsFetchRow(), 0);
  char v[8];
  EXPECT_EQ(r.RsGetCol("col1499", v, 7), 0);
  EXPECT_STREQ(v, "last");
}

TEST(ResultSet, CellsEscapesCarryOverAndBlobs) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  w.RsCreate("t", 3, "a,b,c");
  w.RsAddRow();
  // '%', '&' and '=' in a cell survive the round trip.
  w.RsSetCol("a", "50%&x=1");
  w.RsSetCol("b", "kept");
  const unsigned char blob[] = {1, 2, 0, 255};
  EXPECT_EQ(w.RsSetVal("c", blob, 4), 0);
  w.RsSaveRow();
  w.RsAddRow();
  w.RsSetCol("a", "@,@");
  w.RsSaveRow();
  w.EndWrite();
  Reload(w, r);
  ASSERT_EQ(r.RsOpen(), 0);
  ASSERT_EQ(r.RsFetchRow(), 0);
  EXPECT_EQ(Col(r, 1), "50%&x=1");
  unsigned char* bytes;
  long size;
  ASSERT_EQ(r.RsGetVal(3, &bytes, &size), 0);
  ASSERT_EQ(size, 4);
  EXPECT_EQ(0, std::memcmp(bytes, blob, 4));
  ASSERT_EQ(r.RsFetchRow(), 0);
  EXPECT_EQ(Col(r, 1), "@,@");
  // Cells not set in a row repeat the previous row's value.
  EXPECT_EQ(Col(r, 2), "kept");  // not set for row 2: carries the value of row 1
  ASSERT_EQ(r.RsGetVal("b", &bytes, &size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "kept");
  // A missing column gives 1 and a null pointer.
  EXPECT_EQ(r.RsGetVal("zz", &bytes, &size), 1);
  EXPECT_EQ(bytes, nullptr);
}

TEST(ResultSet, TableWithoutRows) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  w.RsCreate("empty", 1, "a");
  w.EndWrite();
  std::string t = Text(w);
  // With no rows, the writer adds no end marker, counts or table list.
  EXPECT_EQ(t, "_CA=2.3&_RS_1=empty;1;a;1&");
  Reload(w, r);
  ASSERT_EQ(r.RsOpen(), 0);
  EXPECT_EQ(r.m_nRsEndRow, -1);
  // Fetching from a set without rows gives 5, its row count reads -1, and its table row count
  // gives 4.
  EXPECT_EQ(r.RsFetchRow(), 5);
  int n;
  EXPECT_EQ(r.RsGetRowNum(n), 1);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(r.RsGetTableRowNum(1, n), 4);
}

TEST(ResultSet, PageMarksAndLimits) {
  CVEXAPacketOp w, r;
  w.BeginWrite();
  w.RsCreate("t", 1, "a");
  std::string cell(1000, 'v');
  for (int i = 0; i < 40; ++i) {
    w.RsAddRow();
    w.RsSetCol(1, cell.c_str());
    ASSERT_EQ(w.RsSaveRow(), 0);
  }
  w.EndWrite();
  std::string t = Text(w);
  // Past a size threshold the writer starts the text again with a further _CA mark, and GetValue
  // still finds the first _CA.
  size_t mark = t.find("&_CA=2.3&");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_GT(mark, 27873u);
  Reload(w, r);
  char ca[8];
  EXPECT_EQ(r.GetValue("_CA", ca, 7), 0);
  EXPECT_STREQ(ca, "2.3");
  ASSERT_EQ(r.RsOpen(), 0);
  int rows = 0;
  while (r.RsFetchRow() == 0) ++rows;
  EXPECT_EQ(rows, 40);

  // A row beyond the row buffer is refused and leaves the text as it was.
  w.BeginWrite();
  w.RsCreate("t", 2, "a,b");
  w.RsAddRow();
  // 12000 commas escape to 36000 characters, which is more than a row may hold, so RsSaveRow gives
  // 1 and leaves the text unchanged.
  w.RsSetCol(1, std::string(12000, ',').c_str());  // 36000 characters once escaped
  std::string before = Text(w);
  EXPECT_EQ(w.RsSaveRow(), 1);
  EXPECT_EQ(Text(w), before);
  // More tables than the table list holds: the list stays bounded.
  w.BeginWrite();
  w.RsCreate("t", 1, "a");
  for (int i = 0; i < 300; ++i) {
    w.RsAddRow();
    w.RsSetCol(1, "x");
    w.RsSaveRow();
    w.RsNewTable("t", 1, "a");
  }
  // After 300 tables, the table list still fits within its 999 characters.
  EXPECT_LE(std::strlen(w.m_szTableLst), 999u);
  EXPECT_EQ(w.EndWrite(), 0);
}

TEST(ResultSet, LongRowsAreCutOnRead) {
  CVEXAPacketOp r;
  std::string text = "_CA=2.3&_RS_1=t;1;a;1&_1=" + std::string(30000, 'r') + "&_EORS_1=1";
  r.SetCommArea(text.c_str());
  ASSERT_EQ(r.RsOpen(), 0);
  ASSERT_EQ(r.RsFetchRow(), 0);
  char* big = new char[30001];
  EXPECT_EQ(r.RsGetCol(1, big, 30000), 0);
  // The reader keeps at most 23999 characters of a row.
  EXPECT_EQ(std::strlen(big), 23999u);
  delete[] big;
}

}  // namespace

namespace {

// Text of n one-row result sets, as a writer lays them out.
std::string ManySets(int n) {
  // Set k has first row k, one row _k holding "xk,y", and end marker k.
  std::string text = "_CA=2.3";
  for (int k = 1; k <= n; ++k) {
    std::string s = std::to_string(k);
    text += "&_RS_" + s + "=t" + s + ";2;a,b;" + s + "&_" + s + "=x" + s + ",y&_EORS_" + s + "=" + s;
  }
  return text;
}

// 200,000 sets read in one walk. Reading is linear, so this takes well under a second; a lookup
// that searched from the start of the text for each set would run for many minutes and trip the
// test's time-out.
TEST(ResultSetReading, TwoHundredThousandSetsInOneWalk) {
  const int n = 200000;
  CVEXAPacketOp r;
  ASSERT_EQ(r.SetCommArea(ManySets(n).c_str()), 0);
  int sets = 0;
  // RsOpen opens the first set and RsMore each next one, until one of them gives nonzero.
  for (int rc = r.RsOpen(); rc == 0; rc = r.RsMore()) {
    ++sets;
    ASSERT_EQ(r.RsFetchRow(), 0) << sets;
    char cell[32], name[32];
    ASSERT_EQ(r.RsGetCol(1, cell, 31), 0);
    ASSERT_EQ(r.RsGetCursorName(name, 31), 0);
    ASSERT_EQ(std::string(cell), "x" + std::to_string(sets));
    ASSERT_EQ(std::string(name), "t" + std::to_string(sets));
    ASSERT_EQ(r.RsFetchRow(), 1);
  }
  EXPECT_EQ(sets, n);
}

// The same walk over sets whose headers all name row 1 as their first: each fetch finds row 1
// before the cursor (as a scroll back does), answered without searching the whole text.
TEST(ResultSetReading, TwoHundredThousandMisnumberedSetsInOneWalk) {
  const int n = 200000;
  std::string text = "_CA=2.3";
  for (int k = 1; k <= n; ++k) {
    std::string s = std::to_string(k);
    text += "&_RS_" + s + "=t;2;a,b;1&_" + s + "=x" + s + ",y&_EORS_" + s + "=" + s;
  }
  CVEXAPacketOp r;
  ASSERT_EQ(r.SetCommArea(text.c_str()), 0);
  int sets = 0;
  for (int rc = r.RsOpen(); rc == 0; rc = r.RsMore()) {
    ++sets;
    ASSERT_EQ(r.RsFetchRow(), 0) << sets;
    char cell[32];
    ASSERT_EQ(r.RsGetCol(1, cell, 31), 0);
    // Every header names row 1, so each set's fetch reads field _1.
    ASSERT_STREQ(cell, "x1");
  }
  EXPECT_EQ(sets, n);
}

// Fields written after RsOpen are still found: the reader's index declines a text it did not see.
TEST(ResultSetReading, FieldsWrittenWhileReadingAreFound) {
  CVEXAPacketOp r;
  ASSERT_EQ(r.SetCommArea(ManySets(3).c_str()), 0);
  ASSERT_EQ(r.RsOpen(), 0);
  ASSERT_EQ(r.RsMore(), 0);  // the index is in use from the second set
  // Appended after RsOpen, the field lies outside the text the reader indexed.
  ASSERT_EQ(r.SetValue("late", "v"), 0);
  char v[8];
  EXPECT_EQ(r.GetValue("late", v, 7), 0);
  EXPECT_STREQ(v, "v");
  EXPECT_EQ(r.RsMore(), 0);
  EXPECT_EQ(r.RsMore(), 1);
}

}  // namespace
