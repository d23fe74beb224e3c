// The result-set layout, shared by the packet and business-program writers and readers. A set k
// is the field "_RS_<k>" holding "name;columns;list;firstRow", its rows, and "_EORS_<k>" holding
// its last row number. A row is its cells, each escaped at column level, joined by ','; it is
// stored as the value of the field "_<row number>" (RowKey in codec_internal.h). A binary cell
// holds a reference "_BLOB_<row>_<column>" to a field of that name. A table list "c:r;c:r;..."
// gives each set's columns and rows. Each library keeps its own limits and result codes.
#pragma once
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// The field names of set k: "_RS_<k>" and "_EORS_<k>" (out holds 24 bytes).
inline void SetHeaderKey(char* out, int k) { std::snprintf(out, 24, "_RS_%d", k); }
inline void SetEndKey(char* out, int k) { std::snprintf(out, 24, "_EORS_%d", k); }

// A set header's parts. A missing part is absent (number 0); texts are not cut.
struct SetHeader {
  std::string_view name, list;
  bool hasName = false, hasList = false;
  int columns = 0, firstRow = 0;
};

namespace detail {
// atoi of a text that is not terminated: blanks, a sign, digits, saturated as strtol does and
// then narrowed as atoi does.
inline int AtoiView(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  unsigned long long u = 0;
  const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    unsigned d = static_cast<unsigned>(v[i] - '0');
    u = u > (limit - d) / 10 ? limit : u * 10 + d;
  }
  long long value = negative ? static_cast<long long>(0ULL - u) : static_cast<long long>(u);
  return static_cast<int>(value);
}

// A number part as the header's readers read it: its first 10 characters.
inline int PartNumber(std::string_view part) { return AtoiView(part.substr(0, 10)); }
}  // namespace detail

inline SetHeader ParseSetHeader(const char* h) {
  SetHeader out;
  std::string_view rest(h);
  for (int part = 1; part <= 4; ++part) {
    size_t semi = rest.find(';');
    std::string_view v = rest.substr(0, semi);
    switch (part) {
      case 1: out.name = v, out.hasName = true; break;
      case 2: out.columns = detail::PartNumber(v); break;
      case 3: out.list = v, out.hasList = true; break;
      default: out.firstRow = detail::PartNumber(v); break;
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return out;
}

// Copies a column name of a list (n characters, cut to 32) into out, trimmed of blanks.
inline void CopyColumnName(char (&out)[33], const char* name, size_t n) {
  n = strnlen(name, n < 32 ? n : 32);
  size_t b = 0;
  while (b < n && (name[b] == ' ' || name[b] == '\t')) ++b;
  while (n > b && (name[n - 1] == ' ' || name[n - 1] == '\t')) --n;
  std::memcpy(out, name + b, n - b);
  out[n - b] = '\0';
}

// Appends a table-list entry "columns:rows;" to list (cap bytes); false, list unchanged, when
// it does not fit.
inline bool AppendTableEntry(char* list, size_t cap, long long columns, long long rows) {
  char entry[48];
  int add = std::snprintf(entry, sizeof entry, "%lld:%lld;", columns, rows);
  size_t have = std::strlen(list);
  if (add < 0 || have + static_cast<size_t>(add) >= cap) return false;
  std::memcpy(list + have, entry, static_cast<size_t>(add) + 1);
  return true;
}

// Entry k (from 1) of a table list, cut to cut characters: its columns (the text before its
// first ':') and rows (from there to the next ':') as numbers. 0 found, 1 no such entry; an
// entry without ':' is found with hasColon false and rows 0.
struct TableEntry {
  std::string_view whole, columnsText, rowsText;
  bool hasColon = false;
  int columns = 0, rows = 0;
};
inline int FindTableEntry(const char* list, int k, size_t cut, TableEntry* out) {
  if (k < 1) return 1;
  std::string_view rest(list);
  for (int i = 1; i < k; ++i) {
    size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return 1;
    rest.remove_prefix(semi + 1);
  }
  out->whole = rest.substr(0, rest.find(';')).substr(0, cut);
  size_t colon = out->whole.find(':');
  out->hasColon = colon != std::string_view::npos;
  out->columnsText = out->whole.substr(0, colon);
  out->rowsText = out->hasColon ? out->whole.substr(colon + 1) : std::string_view();
  out->rowsText = out->rowsText.substr(0, out->rowsText.find(':'));
  out->columns = detail::AtoiView(out->columnsText);
  out->rows = detail::AtoiView(out->rowsText);
  return 0;
}

// Whether a cell's text (len characters) is a binary cell reference "<prefix><row>_<column>"
// with both numbers at least 1; such a reference is at most 27 characters.
inline bool IsBlobRef(const char* text, size_t len, const char* prefix) {
  size_t plen = std::strlen(prefix);
  if (len > 27 || len < plen || std::strncmp(text, prefix, plen) != 0) return false;
  int row = 0, col = 0;
  return std::sscanf(text + plen, "%d_%d", &row, &col) == 2 && row >= 1 && col >= 1;
}

}  // namespace vexa
