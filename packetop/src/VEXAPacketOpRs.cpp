// Result sets of the packet operation object: tables written row by row into the comm area and
// read back table by table with a row cursor.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "Misc.h"
#include "VEXAPacketOp.h"
#include "codec_internal.h"
#include "no_throw.h"
#include "resultset_codec.h"

// The "_RS_%d" value is cut at its documented maximum on purpose.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif

namespace {

// InitColumnInfo returns 2 for a column count above this limit, before it allocates anything.
constexpr int kMaxColumns = 65536;     // beyond this a column array is refused
// NewTable stores the column list in a separate base64 field when its length exceeds 8128 minus
// the length of the table name. For example, a one-character name with an 8128-character list
// takes the binary path, because 8128 > 8127.
constexpr int kLongListBase = 8128;    // lists longer than this minus the name go binary
constexpr size_t kRsHeaderMax = 8191;  // "_RS_%d" value written
// NextSet reads up to this many characters of a set header. A header cut at this size still counts
// as found (code 100).
constexpr int kRsHeaderRead = 12289;   // "_RS_%d" value read
// RsGetVal reads at most this many characters of cell text into the blob buffer.
constexpr size_t kBlobCellMax = 24000;

bool IsListSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Clears the cursor, the counters and the names, but not the column array or the field and row
// indexes. RsOpen clears those indexes itself.
void CVEXAPacketOp::InitRsContext() {
  m_nResultSet = 0;
  m_nCurrentRowIndex = 0;
  m_nRsStartRow = 0;
  m_nRsEndRow = 0;
  m_nCurrentRsColumnCount = 0;
  m_nReadOffset = 0;
  m_szResultName[0] = '\0';
  m_strColNames.clear();
  m_szRow[0] = '\0';
  m_szTableLst[0] = '\0';
}

// Returns 1 for a bad count or a null list, 2 for too many columns, and 3 when memory runs out. It
// sets the column count only on success. Names are split at commas. With fewer names than columns
// the rest stay empty: "a,b" with a count of 3 leaves column 3 unnamed.
int CVEXAPacketOp::InitColumnInfo(int colCount, const char* colList) {
  if (colCount < 1 || !colList) return 1;
  if (colCount > kMaxColumns) return 2;
  try {
    m_pastColumn.assign(static_cast<size_t>(colCount), ColumnInfo());
    const char* p = colList;
    for (int i = 0; i < colCount; ++i) {
      ColumnInfo& c = m_pastColumn[static_cast<size_t>(i)];
      c.nIndex = i;
      // The reserved room lets the clear-then-append in RsSetCol reuse storage for cells of up to
      // 256 characters.
      c.value.reserve(256);
      if (!p) continue;
      const char* e = std::strchr(p, ',');
      vexa::CopyColumnName(c.szName, p, e ? static_cast<size_t>(e - p) : std::strlen(p));
      p = e ? e + 1 : nullptr;
    }
    // The stored list drops whitespace, so "a, b" is kept as "a,b" for RsGetColNames and
    // RsGetColName.
    m_strColNames.clear();
    for (const char* s = colList; *s; ++s)
      if (!IsListSpace(*s)) m_strColNames.push_back(*s);
  } catch (const std::bad_alloc&) {
    // Column names and count stay as they were before the call; only the array is emptied.
    m_pastColumn.clear();
    return 3;
  }
  m_nCurrentRsColumnCount = colCount;
  return 0;
}

int CVEXAPacketOp::RsSetColNameList(int colCount, const char* colList) {
  int rc = InitColumnInfo(colCount, colList);
  return rc == 1 ? 1 : rc;
}

// Counts runs of characters that are neither commas nor whitespace. For example, " a, b ,c" gives
// 3. An empty or separator-only list returns 1.
int CVEXAPacketOp::RsSetColNameList(const char* colList) {
  if (!colList || !*colList) return 1;
  int count = 0;
  bool inName = false;
  for (const char* s = colList; *s; ++s) {
    bool sep = *s == ',' || IsListSpace(*s);
    if (!sep && !inName) ++count;
    inName = !sep;
  }
  if (count == 0) return 1;
  return RsSetColNameList(count, colList);
}

// Starts numbering from set 1 and row 1 again. RsNewTable on its own continues both counters from
// the previous table.
int CVEXAPacketOp::RsCreate(const char* name, int colCount, const char* colList) {
  InitRsContext();
  return RsNewTable(name, colCount, colList);
}

int CVEXAPacketOp::RsNewTable(const char* name, int colCount, const char* colList) {
  return vexa::NoThrow(2, [&] { return NewTable(name, colCount, colList); });
}

int CVEXAPacketOp::NewTable(const char* name, int colCount, const char* colList) {
  // Closes any open table first by writing its end mark and table list entry. On the first table
  // m_nResultSet is 0, so this call does nothing.
  RsEnd();
  if (colCount <= 0 || !name || !colList) return 1;
  ++m_nResultSet;
  // Row numbers run on across tables. If the previous table ended at row 5, this one starts at row
  // 6.
  m_nRsStartRow = m_nCurrentRowIndex + 1;
  m_nCurrentRsColumnCount = colCount;
  std::snprintf(m_szResultName, sizeof m_szResultName, "%s", name);
  char field[24];
  vexa::SetHeaderKey(field, m_nResultSet);
  std::string value(kRsHeaderMax + 1, '\0');
  size_t listLen = std::strlen(colList);
  int rc;
  if (static_cast<long>(listLen) > kLongListBase - static_cast<long>(std::strlen(name))) {
    char ref[32];
    // The header carries this reference in place of the list. "_RS_FIELDS_n" then names the field
    // "_BASE64__RS_FIELDS_n", which holds the encoded list. NextSet recognises the "$" prefix and
    // reads the list back through GetVal.
    std::snprintf(ref, sizeof ref, "$_RS_FIELDS_%d", m_nResultSet);
    vexa::FormatSetHeader(value.data(), value.size(), name, colCount, ref, m_nRsStartRow);
    value.resize(std::strlen(value.c_str()));
    rc = AppendField(field, value.c_str());
    if (rc == 0) {
      char* text = nullptr;
      int tlen = 0;
      if (!m_base64.Encode1(reinterpret_cast<const unsigned char*>(colList), static_cast<int>(listLen), &text, &tlen))
        return 1;
      std::string fieldsName = ref + 1;  // "_RS_FIELDS_%d"
      std::string b64name = "_BASE64_" + fieldsName;
      rc = AppendField(fieldsName.c_str(), b64name.c_str());
      if (rc == 0) rc = AppendField(b64name.c_str(), text);
    }
  } else {
    vexa::FormatSetHeader(value.data(), value.size(), name, colCount, colList, m_nRsStartRow);
    value.resize(std::strlen(value.c_str()));
    rc = AppendField(field, value.c_str());
  }
  if (rc != 0) return rc;
  // The header fields are already in the text at this point, so a failure to build the column
  // array returns 2 without removing them.
  return RsSetColNameList(colCount, colList) == 0 ? 0 : 2;
}

// Cell values are not cleared here. A cell that is not set again before RsSaveRow is saved with
// the previous row's value.
int CVEXAPacketOp::RsAddRow() {
  ++m_nCurrentRowIndex;
  m_nRsEndRow = m_nCurrentRowIndex;
  m_szRow[0] = '\0';
  return 0;
}

// Returns the 1-based column number of the first exact name match, or 0 when the name is null or
// not found.
int CVEXAPacketOp::FindColumn(const char* name) const {
  if (!name) return 0;
  for (int i = 0; i < m_nCurrentRsColumnCount && i < static_cast<int>(m_pastColumn.size()); ++i)
    if (std::strcmp(m_pastColumn[static_cast<size_t>(i)].szName, name) == 0) return i + 1;
  return 0;
}

// Returns 1 for null text, 2 for a column outside 1..column count, and -3 when memory runs out.
int CVEXAPacketOp::RsSetCol(int col, const char* text) {
  if (!text) return 1;
  if (col < 1 || col > m_nCurrentRsColumnCount || col > static_cast<int>(m_pastColumn.size())) return 2;
  try {
    // clear + append: a plain copy into the reserved room (assign allows for aliasing).
    std::string& v = m_pastColumn[static_cast<size_t>(col - 1)].value;
    v.clear();
    v.append(text);
  } catch (const std::bad_alloc&) {
    return -3;
  }
  return 0;
}

int CVEXAPacketOp::RsSetCol(const char* name, const char* text) {
  int col = FindColumn(name);
  if (!col) return 1;
  return RsSetCol(col, text);
}

int CVEXAPacketOp::RsSetCol(const char* name, int v) { return RsSetCol(name, Format(v).s); }
int CVEXAPacketOp::RsSetCol(const char* name, long long v) { return RsSetCol(name, Format(v).s); }
int CVEXAPacketOp::RsSetCol(const char* name, double v) { return RsSetCol(name, Format(v).s); }
int CVEXAPacketOp::RsSetCol(const char* name, char v) { return RsSetCol(name, Format(v).s); }

// With a size of 0 or less, the bytes are stored as ordinary cell text. Otherwise the cell holds a
// reference such as "_BLOB_3_2" (row 3, column 2), and the bytes go to a field of that name.
// RsGetVal follows that reference back.
int CVEXAPacketOp::RsSetVal(int col, const unsigned char* bytes, long size) {
  if (!bytes) return -1;
  if (size <= 0) return RsSetCol(col, reinterpret_cast<const char*>(bytes));
  char cell[40];
  std::snprintf(cell, sizeof cell, "_BLOB_%d_%d", m_nCurrentRowIndex, col);
  // Returns 20 when the reference cannot be placed in the cell; nothing has been written to the
  // text at that point.
  if (RsSetCol(col, cell) != 0) return 20;
  return SetVal(cell, bytes, size);
}

int CVEXAPacketOp::RsSetVal(const char* name, const unsigned char* bytes, long size) {
  if (!bytes) return -1;
  int col = FindColumn(name);
  if (!col) return 1;
  return RsSetVal(col, bytes, size);
}

int CVEXAPacketOp::RsSaveRow() {
  return vexa::NoThrow(1, [&] { return SaveRow(); });
}

int CVEXAPacketOp::SaveRow() {
  // Escape each cell at column level and join them; a row beyond the row buffer is refused
  // before anything is written.
  size_t count = std::min(static_cast<size_t>(m_nCurrentRsColumnCount), m_pastColumn.size());
  size_t pos = 0;
  auto cell = [&](size_t i) { return std::string_view(m_pastColumn[i].value); };
  // Returns 1 when the joined row would exceed kRowMax.
  if (!vexa::JoinRow(count, cell, m_szRow, static_cast<size_t>(kRowMax), &pos)) return 1;
  char key[32];
  int keyLen = vexa::RowKey(key, m_nCurrentRowIndex);
  // Room for the page mark and the row together, so a failure leaves the text as it was.
  if (!EnsureRoom(pos + 32, static_cast<size_t>(keyLen) + 3 * pos + 32)) return 1;
  size_t end = TextEnd();
  // A "_CA" page mark goes in before this row once more than kPageSpan bytes lie since the last
  // mark. The page offset records where the mark begins.
  if (end - m_nPageOffset > static_cast<size_t>(kPageSpan)) {
    m_nPageOffset = end;
    AppendField("_CA", m_szCAVersion);
  }
  // The row key needs no escaping: "_" and digits. key + 1 drops the '&' for an empty text.
  return AppendEscaped(key + 1, static_cast<size_t>(keyLen) - 2, m_szRow, pos);
}

// Appends the end mark with the last row number and adds a "columns:rows;" entry to m_szTableLst.
// For example, start 6 and current row 10 give 5 rows. Returns 1 when the list has no room; the
// result of appending the end field is not checked.
int CVEXAPacketOp::RsEnd() {
  if (m_nResultSet <= 0) return 0;
  char name[24], num[16];
  vexa::SetEndKey(name, m_nResultSet);
  std::snprintf(num, sizeof num, "%d", m_nCurrentRowIndex);
  AppendField(name, num);
  long long rows = static_cast<long long>(m_nCurrentRowIndex) - m_nRsStartRow + 1;
  return vexa::AppendTableEntry(m_szTableLst, sizeof m_szTableLst, m_nCurrentRsColumnCount, rows) ? 0 : 1;
}

int CVEXAPacketOp::RsOpen() {
  InitRsContext();
  m_fieldIndex.Clear();
  m_rowIndex.Clear();
  return RsMore();
}

int CVEXAPacketOp::RsMore() {
  return vexa::NoThrow(101, [&] { return NextSet(); });
}

int CVEXAPacketOp::NextSet() {
  if (!m_pComm) return 1;
  // From the second set on, the set headers and end marks are looked up in an index of the text
  // (one pass) instead of by a search from its start each. Without memory for the index every
  // lookup searches, as before.
  if (m_nResultSet >= 1 && !m_fieldIndex.built()) m_fieldIndex.Build(m_pComm, TextEnd());
  char name[24];
  vexa::SetHeaderKey(name, m_nResultSet + 1);
  std::string head(kRsHeaderRead + 1, '\0');
  // Code 100, a header cut at kRowHeaderRead, is accepted. Any other nonzero code means no further
  // set, and NextSet returns 1.
  int rc = GetValue0(name, head.data(), kRsHeaderRead);
  if (rc != 0 && rc != 100) return 1;
  ++m_nResultSet;
  const vexa::SetHeader h = vexa::ParseSetHeader(head.c_str());
  if (h.hasName)
    std::snprintf(m_szResultName, sizeof m_szResultName, "%.*s", static_cast<int>(std::min<size_t>(h.name.size(), 31)),
                  h.name.data());
  int count = h.columns;
  std::string list(h.list);
  int start = h.firstRow;
  char ref[40];
  std::snprintf(ref, sizeof ref, "$_RS_FIELDS_%d", m_nResultSet);
  if (list.compare(0, std::strlen(ref), ref) == 0) {
    unsigned char* bytes = nullptr;
    long size = 0;
    // Returns 10 plus the GetVal code when the stored list cannot be read back.
    int c = GetVal(ref + 1, &bytes, &size);
    if (c != 0) return 10 + c;
    try {
      list.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      return 101;
    }
  }
  m_nRsStartRow = start;
  // Puts the cursor one row before the first row, so the next RsFetchRow reads the set's first
  // row.
  m_nCurrentRowIndex = start - 1;
  vexa::SetEndKey(name, m_nResultSet);
  char eors[16] = {0};
  rc = GetValue0(name, eors, 10);
  if (rc == 0) {
    m_nRsEndRow = std::atoi(eors);
    std::snprintf(m_szTableLst, sizeof m_szTableLst, "%d:%d;", count, m_nRsEndRow - m_nRsStartRow + 1);
  } else {
    // Without an end mark, -1 marks the end as unknown. Fetching then continues until a row key is
    // not found.
    m_nRsEndRow = -1;
    std::snprintf(m_szTableLst, sizeof m_szTableLst, "%d:%d;", count, m_nCurrentRowIndex);
  }
  // The count is cleared first, so a failure here (code 7) leaves a set with no columns, and
  // RsGetCol then returns 2.
  m_nCurrentRsColumnCount = 0;
  return InitColumnInfo(count, list.c_str()) == 0 ? 0 : 7;
}

// Returns 1 when the row key is missing and 100 when the row text was cut at kRowMax. It leaves
// the read offset on the '&' that follows the row, so the next row in sequence matches at the
// first memcmp without a search.
int CVEXAPacketOp::ReadRow(int rowNo) {
  size_t len = TextEnd();
  char pat[32];
  int plen = vexa::RowKey(pat, rowNo);
  size_t from = m_nReadOffset < len ? m_nReadOffset : 0;
  // The read offset normally sits on this row's key: check there before searching on, and
  // from the start when the row lies before the cursor.
  const char* hit = nullptr;
  if (len - from >= static_cast<size_t>(plen) && std::memcmp(m_pComm + from, pat, static_cast<size_t>(plen)) == 0) {
    hit = m_pComm + from;
  } else {
    const size_t cap = static_cast<size_t>(m_nCommSize);
    size_t at = m_rowIndex.Find(m_pComm, cap, from, rowNo);
    if (at == vexa::RowIndex::npos && from) at = m_rowIndex.Find(m_pComm, cap, 0, rowNo);
    if (at != vexa::RowIndex::npos) hit = m_pComm + at;
  }
  if (!hit) return 1;
  const char* v = hit + plen;
  size_t tail = len - static_cast<size_t>(v - m_pComm);
  const char* stop = static_cast<const char*>(std::memchr(v, '&', tail));
  size_t vlen = stop ? static_cast<size_t>(stop - v) : tail;
  // When the row is the last field in the text, the offset goes back to 0.
  m_nReadOffset = stop ? static_cast<size_t>(stop - m_pComm) : 0;
  size_t n = vlen < static_cast<size_t>(kRowMax) ? vlen : static_cast<size_t>(kRowMax);
  // An escaped NUL would end the row, as it ends the text.
  m_nRowLen = strnlen(m_szRow, static_cast<size_t>(vexa::DecodeValue(v, n, m_szRow) - m_szRow));
  return vlen > static_cast<size_t>(kRowMax) ? 100 : 0;
}

// Clears each cell, then fills cells in column order from m_szRow. Returns 4 when splitting fails
// or memory runs out.
int CVEXAPacketOp::SplitRow() {
  size_t cols = m_pastColumn.size() < static_cast<size_t>(m_nCurrentRsColumnCount)
                    ? m_pastColumn.size()
                    : static_cast<size_t>(m_nCurrentRsColumnCount);
  for (size_t i = 0; i < cols; ++i) m_pastColumn[i].value.clear();
  // A row without '@' holds no escape, so its cells are copied as they stand.
  const bool plain = !std::memchr(m_szRow, '@', m_nRowLen);
  auto decode = [&](size_t i, const char* text, size_t n) {
    std::string& cell = m_pastColumn[i].value;
    if (plain) return cell.append(text, n), true;
    cell.resize(n);
    // The row holds no NUL and unescaping makes none, so the cell ends where decoding stopped.
    cell.resize(static_cast<size_t>(vexa::DecodeColumn(text, n, cell.data()) - cell.data()));
    return true;
  };
  return vexa::NoThrow(4, [&] { return vexa::SplitRow(m_szRow, m_nRowLen, cols, decode) ? 0 : 4; });
}

// Returns 1 at the known end of the set or without a comm area. Returns 5 when the next row key is
// missing, which is how a set with an unknown end stops.
int CVEXAPacketOp::RsFetchRow() {
  m_szRow[0] = '\0';
  if (!m_pComm || m_nCurrentRowIndex == m_nRsEndRow) return 1;
  int rc = ReadRow(m_nCurrentRowIndex + 1);
  if (rc != 0 && rc != 100) return 5;
  ++m_nCurrentRowIndex;
  return SplitRow();
}

// The cursor moves to the target before the read, so a failed read (5) leaves it there. For
// example, with start 6 and end 10, ABSOLUTE 3 reads row 8, and RELATIVE -1 from row 8 reads row
// 7. An unknown orientation returns 2.
int CVEXAPacketOp::RsFetchRowScroll(int orientation, int offset) {
  int cur = m_nCurrentRowIndex, start = m_nRsStartRow, end = m_nRsEndRow;
  int target;
  switch (orientation) {
    case VEXA_FETCH_NEXT:
      if (cur == end && end >= 0) return 1;
      target = cur + 1;
      break;
    case VEXA_FETCH_FIRST: target = start; break;
    case VEXA_FETCH_LAST: target = end; break;
    case VEXA_FETCH_PRIOR:
      if (cur == start) return 1;
      target = cur - 1;
      break;
    case VEXA_FETCH_ABSOLUTE:
      if (offset <= 0) return 1;
      target = start + offset - 1;
      if (end >= 0 && target > end) return 1;
      break;
    case VEXA_FETCH_RELATIVE:
      target = cur + offset;
      if (target < start || (end >= 0 && target > end)) return 1;
      break;
    default: return 2;
  }
  m_nCurrentRowIndex = target;
  m_szRow[0] = '\0';
  if (!m_pComm) return 5;
  int rc = ReadRow(target);
  if (rc != 0 && rc != 100) return 5;
  return SplitRow();
}

// Copies at most num characters plus a NUL, so buf needs num + 1 bytes. With num of 0 or less the
// whole value is copied. For example, "hello" with num 3 gives "hel".
int CVEXAPacketOp::RsGetCol(int col, char* buf, int num) {
  if (!buf) return 1;
  buf[0] = '\0';
  if (col < 1 || col > m_nCurrentRsColumnCount || col > static_cast<int>(m_pastColumn.size())) return 2;
  const std::string& v = m_pastColumn[static_cast<size_t>(col - 1)].value;
  size_t n = num > 0 && v.size() > static_cast<size_t>(num) ? static_cast<size_t>(num) : v.size();
  std::memcpy(buf, v.data(), n);
  buf[n] = '\0';
  return 0;
}

int CVEXAPacketOp::RsGetCol(const char* name, char* buf, int num) {
  if (!buf) return 1;
  buf[0] = '\0';
  int col = FindColumn(name);
  if (!col) return 1;
  return RsGetCol(col, buf, num);
}

int CVEXAPacketOp::RsGetCol(const char* name, int& v) {
  return ReadTyped<64>([&](char* s, int n) { return RsGetCol(name, s, n); }, [&](const char* s) { v = std::atoi(s); });
}

int CVEXAPacketOp::RsGetCol(const char* name, long long& v) {
  return ReadTyped<64>([&](char* s, int n) { return RsGetCol(name, s, n); }, [&](const char* s) { v = std::atoll(s); });
}

int CVEXAPacketOp::RsGetCol(const char* name, double& v) {
  return ReadTyped<512>([&](char* s, int n) { return RsGetCol(name, s, n); }, [&](const char* s) { v = std::atof(s); });
}

int CVEXAPacketOp::RsGetCol(const char* name, char& v) {
  return ReadTyped<64>([&](char* s, int n) { return RsGetCol(name, s, n); }, [&](const char* s) { v = s[0]; });
}

// Reads the cell into m_pBlobBuffer. A "_BLOB_" reference is replaced by GetVal's bytes and size;
// any other cell text is handed out from the shared blob buffer, with its length as the size.
// Returns 13 when the buffer cannot grow.
int CVEXAPacketOp::RsGetVal(int col, unsigned char** bytes, long* size) {
  if (!bytes || !size) return -1;
  *size = 0;
  if (!GrowBlob(kBlobCellMax + 1)) return 13;
  char* text = reinterpret_cast<char*>(m_pBlobBuffer);
  int rc = RsGetCol(col, text, static_cast<int>(kBlobCellMax));
  if (rc != 0) return rc;
  *bytes = m_pBlobBuffer;
  size_t len = std::strlen(text);
  *size = static_cast<long>(len);
  if (vexa::IsBlobRef(text, len, "_BLOB_")) {
    char name[28];
    std::memcpy(name, text, len + 1);
    return GetVal(name, bytes, size);
  }
  return 0;
}

int CVEXAPacketOp::RsGetVal(const char* name, unsigned char** bytes, long* size) {
  if (!bytes || !size) return -1;
  int col = FindColumn(name);
  if (!col) {
    *bytes = nullptr;
    *size = 0;
    return 1;
  }
  return RsGetVal(col, bytes, size);
}

// An end row below 1 means the end is unknown or no row was written. In that case n is set to -1
// and the method returns 1.
int CVEXAPacketOp::RsGetRowNum(int& n) {
  if (m_nRsEndRow < 1) {
    n = -1;
    return 1;
  }
  n = m_nRsEndRow - m_nRsStartRow + 1;
  return 0;
}

int CVEXAPacketOp::RsGetColNum(int& n) {
  n = m_nCurrentRsColumnCount;
  return 0;
}

// Reads the "_TL" field from the comm area, not m_szTableLst. Part 1 gives the column count and
// part 2 the row count. Returns 4 when the field cannot be read, 1 when there is no entry for the
// table, and 3 when the requested part is empty.
int CVEXAPacketOp::ReadTableList(int table, int part, int& n) {
  n = 0;
  char tl[2049] = {0};
  int rc = GetValue("_TL", tl, 2048);
  if (rc != 0 && rc != 100) return 4;
  vexa::TableEntry e;
  if (vexa::FindTableEntry(tl, table, 2048, &e) != 0 || e.whole.empty()) return 1;
  if ((part == 1 ? e.columnsText : e.rowsText).empty()) return 3;
  n = part == 1 ? e.columns : e.rows;
  return 0;
}

int CVEXAPacketOp::RsGetTableRowNum(int table, int& n) { return ReadTableList(table, 2, n); }
int CVEXAPacketOp::RsGetTableColNum(int table, int& n) { return ReadTableList(table, 1, n); }

// len must exceed the list length to leave room for the NUL. "a,b" needs len 4 or more; otherwise
// the buffer is emptied and -1 returned.
int CVEXAPacketOp::RsGetColNames(char* buf, int len) {
  if (!buf) return -1;
  if (len > 0 && m_strColNames.size() < static_cast<size_t>(len)) {
    std::memcpy(buf, m_strColNames.c_str(), m_strColNames.size() + 1);
    return 0;
  }
  if (len > 0) buf[0] = '\0';
  return -1;
}

int CVEXAPacketOp::RsGetColName(int col, char* buf, int len) {
  return vexa::NoThrow(1, [&] { return ColumnName(col, buf, len); });
}

// Takes comma field col of the whitespace-free list through API_ReadField and trims it. It then
// copies at most len characters plus a NUL, so buf needs len + 1 bytes.
int CVEXAPacketOp::ColumnName(int col, char* buf, int len) {
  if (!buf || len < 0) return 1;
  buf[0] = '\0';
  std::string name(m_strColNames.size() + 1, '\0');
  int n = API_ReadField(m_strColNames.c_str(), col, name.data(), static_cast<int>(m_strColNames.size()), ',');
  if (n < 0) return 1;
  name.resize(static_cast<size_t>(n));
  API_alltrim(name.data());
  size_t c = std::strlen(name.c_str());
  if (c > static_cast<size_t>(len)) c = static_cast<size_t>(len);
  std::memcpy(buf, name.data(), c);
  buf[c] = '\0';
  return 0;
}

// Copies at most len characters of the set name plus a NUL, so buf needs len + 1 bytes.
int CVEXAPacketOp::RsGetCursorName(char* buf, int len) {
  if (!buf || len < 0) return 1;
  size_t n = strnlen(m_szResultName, static_cast<size_t>(len));
  std::memcpy(buf, m_szResultName, n);
  buf[n] = '\0';
  return 0;
}
