// The row grammar of result sets, shared by the packet and business-program writers and readers:
// a row is its cells, each escaped at column level, joined by ','; it is stored as the value of
// the field "_<row number>" (RowKey in codec_internal.h).
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "codec_internal.h"

namespace vexa {

// Joins count cells (cell(i) gives cell i's plain text) into row, which holds max + 1 bytes.
// A row longer than max characters is refused whole: false, row empty. Otherwise true, *len set.
template <typename Cell>
bool JoinRow(size_t count, Cell cell, char* row, size_t max, size_t* len) noexcept {
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string_view v = cell(i);
    if (i) {
      if (pos + 1 > max) return row[0] = '\0', false;
      row[pos++] = ',';
    }
    // Escaping can triple a cell: count exactly only when the worst case would not fit.
    if (pos + 3 * v.size() > max && pos + EscapedColumnLength(v.data(), v.size()) > max) return row[0] = '\0', false;
    pos = static_cast<size_t>(EncodeColumn(v.data(), v.size(), row + pos) - row);
  }
  row[pos] = '\0';
  *len = pos;
  return true;
}

// Splits a row of len bytes at ',' and hands at most count cells, still escaped, to
// cell(i, text, n), which returns false to stop (the split then returns false).
template <typename Sink>
bool SplitRow(const char* row, size_t len, size_t count, Sink cell) {
  const char* p = row;
  const char* end = row + len;
  for (size_t i = 0; i < count && p; ++i) {
    const char* e = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    size_t n = e ? static_cast<size_t>(e - p) : static_cast<size_t>(end - p);
    if (!cell(i, p, n)) return false;
    p = e ? e + 1 : nullptr;
  }
  return true;
}

// A set's header value "name;columns;list;firstRow" into out (cap bytes, cut to fit).
inline void FormatSetHeader(char* out, size_t cap, const char* name, int columns, const char* list, int firstRow) {
  // A value longer than cap is cut, as the layout allows; only an encoding error empties it.
  if (std::snprintf(out, cap, "%s;%d;%s;%d", name, columns, list, firstRow) < 0 && cap > 0) out[0] = '\0';
}

}  // namespace vexa
