// Machine-readable output of the `vexa` tool: texts mapped byte for byte to JSON strings.
#include "json_util.h"

#include <cstdio>

namespace vexa::tool {

namespace {

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at s[i] when it encodes a code point of U+0100 or
// above (lead byte 0xC4 or more), else 0: shortest forms only, no surrogates, nothing past
// U+10FFFF.
size_t WideSequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = at(0);
  size_t left = s.size() - i;
  if (lead >= 0xC4 && lead <= 0xDF) return left >= 2 && Continuation(at(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !Continuation(at(1)) || !Continuation(at(2))) return 0;
    if (lead == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && at(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !Continuation(at(1)) || !Continuation(at(2)) || !Continuation(at(3))) return 0;
    if (lead == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && at(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

std::string JsonText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = WideSequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {  // the character U+00XX for the byte XX
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

void PrintJson(const Json& doc) {
  std::string line = doc.dump(-1, ' ', true);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

Json FieldsJson(const std::vector<std::pair<std::string, std::string>>& fields) {
  Json out = Json::array();
  for (const auto& [name, value] : fields) out.push_back({{"name", JsonText(name)}, {"value", JsonText(value)}});
  return out;
}

Json TablesJson(const std::vector<TableData>& tables) {
  Json out = Json::array();
  for (const TableData& t : tables) {
    Json columns = Json::array(), rows = Json::array();
    for (const auto& c : t.columns) columns.push_back(JsonText(c));
    for (const auto& r : t.rows) {
      if (!r) {
        rows.push_back(nullptr);
        continue;
      }
      Json row = Json::array();
      for (const auto& cell : *r) row.push_back(JsonText(cell));
      rows.push_back(std::move(row));
    }
    out.push_back({{"name", JsonText(t.name)}, {"columns", std::move(columns)}, {"rows", std::move(rows)}});
  }
  return out;
}

}  // namespace vexa::tool
