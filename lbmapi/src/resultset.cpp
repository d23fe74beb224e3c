// CLBMAPI result sets: writing tables row by row (with intermediate blocks) and reading the
// tables of a response.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <memory>
#include <unordered_map>

#include "codec_internal.h"
#include "field_index.h"
#include "no_throw.h"
#include "resultset_codec.h"
#include "internal.h"
#include "thread_safety.h"

using namespace lbm;

namespace {

int ToInt(const char* s) { return std::atoi(s); }

using vexa::RowKey;

// A context's reader indexes: the fields, built when a response is opened, and the rows, built
// on the first row search that needs them.
struct ReaderIndex {
  vexa::FieldIndex fields;
  vexa::RowIndex rows;
};

vexa::Mutex g_indexMutex;
// Its buckets are allocated once, at load: a context's entry then costs one node, freed with the
// entry.
std::unordered_map<const CLBMAPI*, std::unique_ptr<ReaderIndex>> g_indexes VEXA_GUARDED_BY(g_indexMutex){64};

// The first occurrence of key (which starts with '&') at or after p, searched to the end: for a
// context whose index cannot be made.
const char* FindKey(const char* p, const char* key, size_t keyLen) {
  for (p = std::strchr(p, '&'); p; p = std::strchr(p + 1, '&'))
    if (std::strncmp(p, key, keyLen) == 0) return p;
  return nullptr;
}

}  // namespace

namespace lbm {

void BuildReaderIndex(const CLBMAPI* ctx, const char* text, size_t len) noexcept {
  try {
    auto index = std::make_unique<ReaderIndex>();
    index->fields.Build(text, len);  // unbuilt, its lookups search the text
    vexa::MutexLock lock(g_indexMutex);
    g_indexes[ctx] = std::move(index);
  } catch (const std::bad_alloc&) {
    DropReaderIndex(ctx);
  }
}

void DropReaderIndex(const CLBMAPI* ctx) noexcept {
  vexa::MutexLock lock(g_indexMutex);
  g_indexes.erase(ctx);
}

int GetIndexedField(const CLBMAPI* ctx, const char* name, char* out, int max, const char* text, size_t cap) noexcept {
  const char* v = nullptr;
  size_t len = 0;
  int found = -1;
  if (text) {
    vexa::MutexLock lock(g_indexMutex);
    auto it = g_indexes.find(ctx);
    if (it != g_indexes.end()) found = it->second->fields.Find(name, text, cap, &v, &len);
  }
  if (found < 0) return GetFieldN(name, out, max, text, text ? std::strlen(text) : 0);
  out[0] = '\0';
  if (found == 1) return 1;
  return vexa::CopyValueCut(v, len, out, static_cast<size_t>(max));
}

size_t FindRowField(const CLBMAPI* ctx, const char* text, size_t cap, size_t from, long long row) noexcept {
  try {
    vexa::MutexLock lock(g_indexMutex);
    std::unique_ptr<ReaderIndex>& index = g_indexes[ctx];
    if (!index) index = std::make_unique<ReaderIndex>();
    return index->rows.Find(text, cap, from, row);
  } catch (const std::bad_alloc&) {
    char key[24];
    int klen = RowKey(key, row);
    const char* hit = from < cap ? FindKey(text + from, key, static_cast<size_t>(klen)) : nullptr;
    return hit ? static_cast<size_t>(hit - text) : vexa::RowIndex::npos;
  }
}

}  // namespace lbm

int CLBMAPI::DeleteColumnInfo() {
  if (m_pastColumn) {
    for (int i = 0; i < m_nColumns; ++i) std::free(m_pastColumn[i].pValue);
    std::free(m_pastColumn);
  }
  m_pastColumn = nullptr;
  m_nColumns = 0;
  return 0;
}

int CLBMAPI::InitColumnInfo(int columns, const char* columnList) {
  // A row holds at most 24000 characters, so no set can separate more columns than this.
  if (columns < 1 || columns > kMaxColumns || !columnList) return 1;
  DeleteColumnInfo();
  auto* cols = static_cast<ColumnInfo*>(std::calloc(static_cast<size_t>(columns), sizeof(ColumnInfo)));
  if (!cols) return 2;
  // Walk the list once instead of searching it again for every column.
  const char* p = columnList;
  for (int i = 0; i < columns; ++i) {
    ColumnInfo& c = cols[i];
    c.nIndex = i;
    if (p) {
      const char* e = std::strchr(p, ',');
      vexa::CopyColumnName(c.szName, p, e ? static_cast<size_t>(e - p) : std::strlen(p));
      p = e ? e + 1 : nullptr;
    }
    c.pValue = static_cast<char*>(std::calloc(256, 1));
    if (!c.pValue) {
      for (int k = 0; k < i; ++k) std::free(cols[k].pValue);
      std::free(cols);
      return 3;
    }
    c.nSize = 256;
  }
  m_pastColumn = cols;
  m_nColumns = columns;
  return 0;
}

int CLBMAPI::GetColIndexByName(const char* columnName) {
  if (!columnName || !*columnName) return -1;
  for (int i = 0; i < m_nColumns; ++i)
    if (std::strcmp(m_pastColumn[i].szName, columnName) == 0) return i;
  return -1;
}

int CLBMAPI::RsSetColNameList(int columns, const char* columnList) {
  if (!columnList) return 1;
  if (InitColumnInfo(columns, columnList) != 0) return 1;
  if (std::strlen(columnList) > 8191) return 2;
  std::strcpy(m_szColNames, columnList);
  API_Filter(m_szColNames, " \t\n\r");
  return 0;
}

int CLBMAPI::RsBegin(int set, const char* name, int columns, const char* columnList, int firstRow) {
  if (!name || !columnList) return 1;
  return vexa::NoThrow(1, [&] {
    std::string value(8193, '\0');
    vexa::FormatSetHeader(&value[0], value.size(), name, columns, columnList, firstRow);
    char key[24];
    vexa::SetHeaderKey(key, set);
    if (SetValue(key, value.c_str()) != 0) return 1;
    std::snprintf(m_szResultName, sizeof m_szResultName, "%s", name);
    return RsSetColNameList(columns, columnList) == 0 ? 0 : 1;
  });
}

int CLBMAPI::RsCreate(const char* name, int columns, const char* columnList) {
  m_nRsColNum = columns;
  m_nLastRsRowNum = m_nRsRowNum = m_nRsRow = 0;
  m_nResultSet = 1;
  m_szResultName[0] = '\0';
  m_szTableLst[0] = '\0';
  if (!name || !columnList || columns < 1) return 1;
  if (RsBegin(1, name, columns, columnList, 1) != 0) return 2;
  m_nOffset = 0;
  return 0;
}

int CLBMAPI::RsNewTable(const char* name, int columns, const char* columnList) {
  if (!name || !columnList || columns < 1) return 1;
  if (RsEnd() != 0) return 2;
  if (RsBegin(m_nResultSet + 1, name, columns, columnList, m_nRsRowNum + 1) != 0) return 3;
  ++m_nResultSet;
  m_nRsColNum = columns;
  return 0;
}

int CLBMAPI::RsAddRow() {
  ++m_nRsRowNum;
  m_szRow[0] = '\0';
  return 0;
}

int CLBMAPI::RsSetCol(int column, const char* text) {
  if (!text) return 1;
  if (column < 1 || column > m_nColumns) return 2;
  ColumnInfo& c = m_pastColumn[column - 1];
  size_t len = std::strlen(text);
  if (len > static_cast<size_t>(INT_MAX) - 1) return -3;
  c.pValue[0] = '\0';
  if (len >= static_cast<size_t>(c.nSize)) {
    void* p = std::realloc(c.pValue, len + 1);
    if (!p) return -3;
    c.pValue = static_cast<char*>(p);
    c.nSize = static_cast<int>(len + 1);
  }
  std::memcpy(c.pValue, text, len + 1);
  c.nLength = static_cast<int>(len);
  return 0;
}

int CLBMAPI::RsSetCol(const char* columnName, const char* text) {
  int i = GetColIndexByName(columnName);
  if (i < 0) return 1;
  return RsSetCol(i + 1, text);
}

int CLBMAPI::SetBinaryCell(int column, const unsigned char* bytes, long size) {
  if (!bytes) return -1;
  if (size <= 0) return RsSetCol(column, reinterpret_cast<const char*>(bytes));
  char ref[48];
  std::snprintf(ref, sizeof ref, OldVersion() ? "BLOB_%d_%d" : "_BLOB_%d_%d", m_nRsRowNum, column);
  if (RsSetCol(column, ref) != 0) return 20;
  return SetVal(ref, bytes, size);
}

int CLBMAPI::RsSetVal(int column, const unsigned char* bytes, long size) { return SetBinaryCell(column, bytes, size); }

int CLBMAPI::RsSetVal(const char* columnName, const unsigned char* bytes, long size) {
  int i = GetColIndexByName(columnName);
  if (i < 0) return 1;
  return SetBinaryCell(i + 1, bytes, size);
}

int CLBMAPI::RsSaveRow() {
  if (!m_pComm) return 1;
  // 1. The row: column-escaped cells joined by ','. A row that does not fit the row buffer
  // is refused whole, so that nothing is cut silently.
  size_t rowLen = 0;
  auto cell = [&](size_t i) {
    return std::string_view(m_pastColumn[i].pValue, static_cast<size_t>(m_pastColumn[i].nLength));
  };
  size_t count = m_nColumns > 0 ? static_cast<size_t>(m_nColumns) : 0;
  if (!vexa::JoinRow(count, cell, m_szRow, static_cast<size_t>(kRowChars), &rowLen)) return 2;

  // 2. The write offset moves to the end of the text.
  if (m_nOffset < 0 || m_nOffset >= m_nCommSize) m_nOffset = 0;
  m_nOffset += static_cast<int>(std::strlen(m_pComm + m_nOffset));

  // 3. Room for the key and the row escaped again at value level (up to three times longer).
  char key[24];
  int keyLen = RowKey(key, m_nRsRowNum);
  if (GrowFor(static_cast<size_t>(m_nOffset), static_cast<size_t>(keyLen) + 3 * rowLen) != 0) return 1;

  // 4. Key and row at the end.
  char* p = m_pComm + m_nOffset;
  std::memcpy(p, key, static_cast<size_t>(keyLen));
  p = vexa::EncodeValue(m_szRow, rowLen, p + keyLen);
  m_nOffset = static_cast<int>(p - m_pComm);
  m_nLongNum = m_nRsRowNum;

  // 5. Intermediate block.
  if (m_nReturnFlag == VEXA_RETURN_EVERY_ROW || (m_nReturnFlag != VEXA_RETURN_NONE && m_nOffset > kBlockLimit)) {
    char num[16];
    std::snprintf(num, sizeof num, "%d", m_nRsRowNum);
    SetValue("_LONG", num);
    LBMCA* ca = dfheiptr ? dfheiptr : m_pLBMCA;
    int len = m_nOffset;  // the "_LONG" field just written ends the text
    if (!ca || !ca->WriteInternalQueue || !ca->WriteInternalQueue(ca->pHandle, m_pComm, len, false)) return 1;
    std::memset(m_pComm, 0, static_cast<size_t>(len) + 1);
    m_nOffset = 0;
    SetValue_("_CA", m_szVEXARegionTag);
  }
  return 0;
}

int CLBMAPI::RsEnd() {
  char key[24], num[16];
  vexa::SetEndKey(key, m_nResultSet);
  std::snprintf(num, sizeof num, "%d", m_nRsRowNum);
  SetValue(key, num);
  long long rows = static_cast<long long>(m_nRsRowNum) - m_nLastRsRowNum;
  m_nLastRsRowNum = m_nRsRowNum;
  return vexa::AppendTableEntry(m_szTableLst, sizeof m_szTableLst, m_nRsColNum, rows) ? 0 : 1;
}

int CLBMAPI::RsOpen() {
  m_nReadOffset = 0;
  char num[20];
  size_t len = m_pComm ? std::strlen(m_pComm) : 0;
  m_nRsRowNum = GetFieldN("_RC", num, 19, m_pComm, len) == 0 ? ToInt(num) : 0;
  m_nRsColNum = GetFieldN("_CC", num, 19, m_pComm, len) == 0 ? ToInt(num) : 0;
  m_nLastRsRowNum = 0;
  m_nRsRow = 0;
  m_nLongNum = GetFieldN("_LONG", num, 19, m_pComm, len) == 0 ? ToInt(num) : m_nRsRowNum;
  if (GetFieldN("_TL", m_szTableLst, 2047, m_pComm, len) == 1) m_szTableLst[0] = '\0';
  m_nResultSet = 0;
  if (m_pComm) BuildReaderIndex(this, m_pComm, len);
  return RsMore();
}

int CLBMAPI::RsMore() {
  if (m_nResultSet == INT_MAX) return 1;
  // Without memory for the header the set's columns cannot be set up either: code 7.
  return vexa::NoThrow(7, [&] {
    std::string header(12290, '\0');
    char key[24];
    vexa::SetHeaderKey(key, m_nResultSet + 1);
    const size_t cap = m_nCommSize > 0 ? static_cast<size_t>(m_nCommSize) : 0;
    if (GetIndexedField(this, key, &header[0], 12289, m_pComm, cap) == 1) return 1;
    ++m_nResultSet;
    const vexa::SetHeader h = vexa::ParseSetHeader(header.c_str());
    // A list from another writer may be longer than the 8191 characters kept: it is cut.
    auto keep = [](std::string_view v, char* out, size_t max) {
      size_t n = v.size() < max ? v.size() : max;
      if (n) std::memcpy(out, v.data(), n);  // an empty view may have no data at all
      out[n] = '\0';
    };
    keep(h.name, m_szResultName, 31);
    m_nRsColNum = h.columns;
    keep(h.list, m_szColNames, 8191);
    m_nRsStartRow = h.firstRow;
    m_nRsRow = m_nRsStartRow == INT_MIN ? INT_MIN : m_nRsStartRow - 1;
    vexa::SetEndKey(key, m_nResultSet);
    char num[20];
    if (GetIndexedField(this, key, num, 19, m_pComm, cap) != 0) return 6;
    m_nRsEndRow = ToInt(num);
    m_szTableLst[0] = '\0';
    vexa::AppendTableEntry(m_szTableLst, sizeof m_szTableLst, m_nRsColNum,
                           static_cast<long long>(m_nRsEndRow) - m_nRsStartRow + 1);
    if (InitColumnInfo(m_nRsColNum, m_szColNames) != 0) return 7;
    return 0;
  });
}

int CLBMAPI::RsFetchRow() {
  m_szRow[0] = '\0';
  // A start row beyond the end (a malformed header) ends the set instead of searching on.
  if (m_nRsRow >= m_nRsEndRow) return 1;
  ++m_nRsRow;
  if (!m_pComm) return 5;
  if (m_nReadOffset < 0 || m_nReadOffset >= m_nCommSize) m_nReadOffset = 0;
  const char* from = m_pComm + m_nReadOffset;
  const size_t cap = static_cast<size_t>(m_nCommSize);
  // The read offset normally sits on this row's key; the row index answers any other search
  // without running to the end of the text, so a set is read in one pass over it.
  char key[24];
  int klen = RowKey(key, m_nRsRow);
  const char* v = nullptr;
  if (std::strncmp(from, key, static_cast<size_t>(klen)) == 0) {
    v = from + klen;
  } else if (size_t at = FindRowField(this, m_pComm, cap, static_cast<size_t>(m_nReadOffset), m_nRsRow);
             at != vexa::RowIndex::npos) {
    v = m_pComm + at + klen;
  } else if (m_nReadOffset == 0 && std::strncmp(from, key + 1, static_cast<size_t>(klen - 1)) == 0) {
    v = from + klen - 1;
  }
  if (!v) return 5;
  const char* vend = strchrnul(v, '&');
  size_t vlen = static_cast<size_t>(vend - v);
  // The next row's key: later fetches start there. It normally follows this row at once; only
  // otherwise is the row index asked (which takes the index lock).
  char next[24];
  int nlen = RowKey(next, static_cast<long long>(m_nRsRow) + 1);
  if (std::strncmp(vend, next, static_cast<size_t>(nlen)) == 0) {
    m_nReadOffset = static_cast<int>(vend - m_pComm);
  } else if (size_t nat = FindRowField(this, m_pComm, cap, static_cast<size_t>(vend - m_pComm),
                                       static_cast<long long>(m_nRsRow) + 1);
             nat != vexa::RowIndex::npos) {
    m_nReadOffset = static_cast<int>(nat);
  }
  if (vlen <= static_cast<size_t>(kRowChars)) {
    vexa::DecodeValue(v, vlen, m_szRow);
  } else {
    // Escapes may shrink a long field below the row limit; anything longer is refused.
    std::string plain(vlen + 1, '\0');
    vexa::DecodeValue(v, vlen, &plain[0]);
    size_t n = std::strlen(plain.c_str());
    if (n > static_cast<size_t>(kRowChars)) return 3;
    std::memcpy(m_szRow, plain.c_str(), n + 1);
  }

  for (int i = 0; i < m_nColumns; ++i) {
    m_pastColumn[i].pValue[0] = '\0';
    m_pastColumn[i].nLength = 0;
  }
  auto decode = [&](size_t i, const char* text, size_t n) {
    ColumnInfo& c = m_pastColumn[i];
    if (n + 1 > static_cast<size_t>(c.nSize)) {
      void* q = std::realloc(c.pValue, n + 1);
      if (!q) return false;
      c.pValue = static_cast<char*>(q);
      c.nSize = static_cast<int>(n + 1);
    }
    c.nLength = static_cast<int>(vexa::DecodeColumn(text, n, c.pValue) - c.pValue);
    return true;
  };
  size_t count = m_nColumns > 0 ? static_cast<size_t>(m_nColumns) : 0;
  return vexa::SplitRow(m_szRow, std::strlen(m_szRow), count, decode) ? 0 : 4;
}

int CLBMAPI::RsGetCol(int column, char* buffer, int count) {
  if (!buffer) return 1;
  if (column < 1 || column > m_nColumns) return 2;
  const char* v = m_pastColumn[column - 1].pValue;
  size_t n = std::strlen(v);
  if (count > 0 && n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
  std::memcpy(buffer, v, n);
  buffer[n] = '\0';
  return 0;
}

int CLBMAPI::RsGetCol(const char* columnName, char* buffer, int count) {
  if (!buffer) return 1;
  int i = GetColIndexByName(columnName);
  if (i < 0) return 2;
  return RsGetCol(i + 1, buffer, count);
}

int CLBMAPI::CellBytes(int column, unsigned char** bytes, long* size) {
  if (bytes) *bytes = nullptr;
  if (size) *size = 0;
  if (!bytes || !size) return 1;
  if (m_nBlobSize < static_cast<size_t>(kRowChars) + 1) {
    void* p = std::realloc(m_pBlobBuffer, static_cast<size_t>(kRowChars) + 1);
    if (!p) return 13;
    m_pBlobBuffer = static_cast<unsigned char*>(p);
    m_nBlobSize = static_cast<size_t>(kRowChars) + 1;
  }
  char* text = reinterpret_cast<char*>(m_pBlobBuffer);
  int rc = RsGetCol(column, text, kRowChars);
  if (rc != 0) return rc;
  size_t len = std::strlen(text);
  if (vexa::IsBlobRef(text, len, OldVersion() ? "BLOB_" : "_BLOB_")) {
    char name[32];
    std::memcpy(name, text, len + 1);
    return GetVal(name, bytes, size);
  }
  *bytes = m_pBlobBuffer;
  *size = static_cast<long>(len);
  return 0;
}

int CLBMAPI::RsGetVal(int column, unsigned char** bytes, long* size) { return CellBytes(column, bytes, size); }

int CLBMAPI::RsGetVal(const char* columnName, unsigned char** bytes, long* size) {
  int i = GetColIndexByName(columnName);
  if (i < 0) return 1;
  return CellBytes(i + 1, bytes, size);
}

int CLBMAPI::RsGetRowNum(int& rows) {
  rows = m_nRsRowNum;
  return 0;
}

int CLBMAPI::RsGetColNum(int& columns) {
  columns = m_nRsColNum;
  return 0;
}

namespace {

// Entry `set` of a table list "c:r;c:r;...": 0 with its two numbers, 1 absent, 2 no ':'.
int TableEntry(const char* list, int set, int* cols, int* rows) {
  vexa::TableEntry e;
  if (vexa::FindTableEntry(list, set, 29, &e) != 0) return 1;
  if (!e.hasColon) return 2;
  *cols = e.columns;
  *rows = e.rows;
  return 0;
}

}  // namespace

int CLBMAPI::RsGetTableRowNum(int set, int& rows) {
  rows = 0;
  if (m_nRsRowNum == -1) {
    rows = -1;
    return 100;
  }
  int c = 0, r = 0;
  int rc = TableEntry(m_szTableLst, set, &c, &r);
  if (rc) return rc + 1;
  rows = r;
  return 0;
}

int CLBMAPI::RsGetTableColNum(int set, int& columns) {
  columns = 0;
  if (m_nRsRowNum == -1) {
    columns = -1;
    return 100;
  }
  int c = 0, r = 0;
  int rc = TableEntry(m_szTableLst, set, &c, &r);
  if (rc) return rc;
  columns = c;
  return 0;
}

int CLBMAPI::RsGetColNames(char* buffer, int size) {
  if (!buffer || size < 0) return -1;
  size_t n = std::strlen(m_szColNames);
  if (n < static_cast<size_t>(size)) {
    std::memcpy(buffer, m_szColNames, n + 1);
    return 0;
  }
  if (n == static_cast<size_t>(size)) {
    std::memcpy(buffer, m_szColNames, n);
    return 100;
  }
  return -1;
}

int CLBMAPI::RsGetColName(int column, char* buffer, int size) {
  if (!buffer || size < 1) return 1;
  int n = API_ReadField(m_szColNames, column, buffer, size - 1, ',');
  if (n < 0) {
    buffer[0] = '\0';
    return 1;
  }
  buffer[n] = '\0';
  return 0;
}

int CLBMAPI::RsGetCursorName(char* buffer, int size) {
  if (!buffer || size < 1) return 1;
  size_t n = std::strlen(m_szResultName);
  if (n < static_cast<size_t>(size)) {
    std::memcpy(buffer, m_szResultName, n + 1);
    return 0;
  }
  std::memcpy(buffer, m_szResultName, static_cast<size_t>(size) - 1);
  buffer[size - 1] = '\0';
  return 100;
}

int CLBMAPI::RsClose() { return 0; }
