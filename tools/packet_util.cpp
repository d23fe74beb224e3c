// Helpers shared by the packet, queue and service commands: files, CSV result sets, and
// readable printing of a packet's header, fields and tables.
#include "packet_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "command.h"

namespace vexa::tool {

namespace {
constexpr const char* kCmd = "packet";
}  // namespace

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const char* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

// Splits one CSV line; quoted cells may hold commas and doubled quotes.
std::vector<std::string> CsvCells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells.emplace_back();
    } else if (c != '\r') {
      cells.back() += c;
    }
  }
  return cells;
}

int AddCsv(void* h, const std::string& path, const std::string& table) {
  std::string text;
  if (!ReadFile(path, &text)) return vexa::tool::UsageError(kCmd, "cannot read CSV file '" + path + "'");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line != "\r") lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return vexa::tool::UsageError(kCmd, "CSV file '" + path + "' has no header line");
  std::vector<std::string> cols = CsvCells(lines[0]);
  std::string list;
  for (auto& c : cols) list += (list.empty() ? "" : ",") + c;
  int rc = VEXAOP_RsCreate(h, table.c_str(), static_cast<int>(cols.size()), list.c_str());
  if (rc) return vexa::tool::UsageError(kCmd, "cannot create result set (code " + std::to_string(rc) + ")");
  for (size_t r = 1; r < lines.size(); ++r) {
    std::vector<std::string> cells = CsvCells(lines[r]);
    VEXAOP_RsAddRow(h);
    for (size_t c = 0; c < cols.size(); ++c)
      VEXAOP_RsSetColByIndex(h, static_cast<int>(c + 1), const_cast<char*>(c < cells.size() ? cells[c].c_str() : ""));
    rc = VEXAOP_RsSaveRow(h);
    if (rc) {
      std::fprintf(stderr, "vexa packet: CSV line %zu: row not saved (code %d)\n", r + 1, rc);
      return 1;
    }
  }
  return 0;
}

void PrintHeader(const VEXAPacketHeadCooked& c, size_t pieces) {
  std::printf("header: version %d, type %d/%d, connection %d, EOP %d, nodes %d -> %d via %d\n", c.Version,
              c.PackageType, c.PackageTypeExtend, c.ConnectionID, c.EOP, c.OriginalNode, c.DestNode, c.SendNode);
  std::printf("        service '%s', user '%s', serial '%s', adapter '%s', return code %d, %zu piece(s)\n",
              c.ServiceName, c.Username, c.VEXASerial, c.AdapterAddress, c.ReturnCode, pieces);
}

namespace {
bool IsInternalField(const std::string& name) {
  if (name.size() > 1 && name[0] == '_' && std::isdigit(static_cast<unsigned char>(name[1]))) return true;
  for (const char* p : {"_RS_", "_EORS_", "_BLOB_", "_BASE64__RS_FIELDS_", "_BASE64__BLOB_"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

void PrintFields(void* h) {
  void* p = nullptr;
  VEXAOP_GetCommArea(h, &p);
  const char* text = static_cast<const char*>(p);
  std::printf("fields:\n");
  std::string name, value;
  bool seenCa = false;
  for (const char* s = text; *s;) {
    const char* e = std::strchr(s, '&');
    std::string field(s, e ? static_cast<size_t>(e - s) : std::strlen(s));
    s = e ? e + 1 : s + field.size();
    size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    std::vector<char> n(field.size() + 1), v(field.size() + 1);
    API_Decode(field.data(), n.data(), static_cast<int>(eq));
    API_Decode(field.data() + eq + 1, v.data(), static_cast<int>(field.size() - eq - 1));
    std::string fn = n.data();
    if (IsInternalField(fn) || (fn == "_CA" && seenCa)) continue;
    seenCa |= fn == "_CA";
    std::string shown = v.data();
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    std::printf("  %-16s %s\n", fn.c_str(), shown.c_str());
  }
}

void PrintTables(void* h) {
  int t = 0;
  for (int rc = VEXAOP_RsOpen(h); rc == 0; rc = VEXAOP_RsMore(h)) {
    ++t;
    char name[40] = "";
    int cols = 0;
    VEXAOP_RsGetCursorName(h, name, 31);
    VEXAOP_RsGetColNum(h, &cols);
    std::vector<std::string> names;
    for (int c = 1; c <= cols; ++c) {
      char n[40] = "";
      VEXAOP_RsGetColName(h, c, n, 32);
      names.push_back(n);
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<char> cell(24001);
    while (VEXAOP_RsFetchRow(h) == 0) {
      rows.emplace_back();
      for (int c = 1; c <= cols; ++c) {
        VEXAOP_RsGetColByIndex(h, c, cell.data(), 24000);
        rows.back().push_back(cell.data());
      }
    }
    std::vector<size_t> width(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      width[c] = std::min<size_t>(names[c].size(), 24);
      for (size_t r = 0; r < rows.size() && r < 20; ++r)
        width[c] = std::max(width[c], std::min<size_t>(rows[r][c].size(), 24));
    }
    std::printf("table %d '%s': %d column(s), %zu row(s)\n", t, name, cols, rows.size());
    auto line = [&](const std::vector<std::string>& cells) {
      std::printf("  |");
      for (size_t c = 0; c < cells.size(); ++c) {
        std::string s = cells[c].size() > 24 ? cells[c].substr(0, 21) + "..." : cells[c];
        std::printf(" %-*s |", static_cast<int>(width[c]), s.c_str());
      }
      std::printf("\n");
    };
    line(names);
    for (size_t r = 0; r < rows.size() && r < 20; ++r) line(rows[r]);
    if (rows.size() > 20) std::printf("  ... %zu more row(s)\n", rows.size() - 20);
  }
  if (t == 0) std::printf("no result sets\n");
}

}  // namespace vexa::tool
