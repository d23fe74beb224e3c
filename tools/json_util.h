// Machine-readable output of the `vexa` tool (--json): one JSON document per command on stdout,
// written with nlohmann-json. Every text that comes from outside (packet fields, cells, queue
// names, program messages) goes through JsonText, so bytes that are not UTF-8 never break the
// document. The field names of each command are listed in docs/tool-output.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vexa::tool {

// Documents keep their keys in the order written, as the documentation lists them.
using Json = nlohmann::ordered_json;

// A text as a JSON string, byte for byte: each character U+0000 to U+00FF stands for the one
// byte of that value, every other character for its UTF-8 bytes. Valid UTF-8 therefore reads as
// itself (ASCII, Chinese, ...), except that the two-byte sequences of U+0080 to U+00FF and every
// byte that is not part of a valid sequence (GBK, Latin-1, cut sequences) come out as single
// characters "\u00XX". The bytes come back with:
//   bytes(ord(c)) if ord(c) < 256 else c.encode("utf-8")   for each character c (Python)
std::string JsonText(std::string_view bytes);

// Writes the document on stdout as one line (pure ASCII: every other character as \uXXXX).
void PrintJson(const Json& doc);

// A result set as read from an answer or packet: its columns and every row. A row the reader
// could not take whole is nullopt (JSON null).
struct TableData {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::optional<std::vector<std::string>>> rows;
};

// [{"name": ..., "value": ...}, ...] in the order of the comm area (a name may repeat).
Json FieldsJson(const std::vector<std::pair<std::string, std::string>>& fields);
// [{"name": ..., "columns": [...], "rows": [[...], ...]}, ...]
Json TablesJson(const std::vector<TableData>& tables);

}  // namespace vexa::tool
