// Helpers shared by the packet, queue and service commands: CSV result sets, the checks of a
// packet read from outside, and readable printing of a packet's header, fields and tables.
#include "packet_util.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "command.h"
#include "file_util.h"
#include "packet_layout.h"

namespace vexa::tool {

// The cell list always starts with one empty cell, so an empty line gives a single empty cell. A
// doubled quote inside quotes becomes a literal quote, and '\r' is dropped only outside quotes.
// For example `"x,""y""",z` gives `x,"y"` and `z`. Returns false when a quote is still open at the
// end.
bool CsvCells(const std::string& line, std::vector<std::string>* cells) {
  cells->assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        cells->back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cells->back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      cells->emplace_back();
    } else if (c != '\r') {
      cells->back() += c;
    }
  }
  return !quoted;
}

int AddCsv(const char* cmd, void* h, const std::string& path, const std::string& table) {
  std::string text, error;
  if (!ReadFile(path, &text, &error)) {
    std::fprintf(stderr, "vexa: %s: CSV file: %s\n", cmd, error.c_str());
    return 1;
  }
  // Returns 1 so each failing step can simply return fail(...).
  auto fail = [&](size_t line, const std::string& why) {
    std::fprintf(stderr, "vexa: %s: CSV file '%s' line %zu: %s\n", cmd, Escaped(path).c_str(), line, why.c_str());
    return 1;
  };
  std::vector<std::pair<size_t, std::string>> lines;  // (line number, text), blank lines left out
  size_t start = 0, number = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    ++number;
    // Line numbers are counted before blank and "\r"-only lines are skipped, so messages point to
    // the file's own lines.
    if (!line.empty() && line != "\r") lines.emplace_back(number, line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) {
    std::fprintf(stderr, "vexa: %s: CSV file '%s' is empty: its first line names the columns\n", cmd,
                 Escaped(path).c_str());
    return 1;
  }
  std::vector<std::string> cols, cells;
  if (!CsvCells(lines[0].second, &cols)) return fail(lines[0].first, "a quoted cell is not closed");
  std::string list;
  for (auto& c : cols) list += (list.empty() ? "" : ",") + c;
  // The first non-blank line supplies the column count and the comma-joined names.
  int rc = VEXAOP_RsCreate(h, table.c_str(), static_cast<int>(cols.size()), list.c_str());
  if (rc) return fail(lines[0].first, "the result set was not created (code " + std::to_string(rc) + ")");
  for (size_t r = 1; r < lines.size(); ++r) {
    if (!CsvCells(lines[r].second, &cells)) return fail(lines[r].first, "a quoted cell is not closed");
    // Fewer cells than columns are allowed; the missing trailing cells are set to "".
    if (cells.size() > cols.size())
      return fail(lines[r].first, std::to_string(cells.size()) + " cells, but the first line names " +
                                      std::to_string(cols.size()) + " columns");
    // Each row is added, then its columns are set by 1-based index, then it is saved. Only the
    // save's code is checked.
    VEXAOP_RsAddRow(h);
    for (size_t c = 0; c < cols.size(); ++c)
      VEXAOP_RsSetColByIndex(h, static_cast<int>(c + 1), const_cast<char*>(c < cells.size() ? cells[c].c_str() : ""));
    rc = VEXAOP_RsSaveRow(h);
    if (rc) return fail(lines[r].first, "row not saved (code " + std::to_string(rc) + ")");
  }
  return 0;
}

namespace {

namespace head = vexa::head;

// The largest body length the length field of this header's version can hold.
long LengthFieldMax(const char* raw) {
  // A version-1 header can count a body of at most 99999 bytes; any other version can count up to
  // 999999.
  bool v1 = atoi_n(raw + head::kVersion.offset, head::kVersion.width) == 1;
  return v1 ? 99999 : 999999;
}

}  // namespace

// Returns "" when the packet passes, else the first problem found. The order is size, header
// format, length, body size, then parity. *note is set only when a body too large for the length
// field is accepted.
std::string PacketProblem(const std::string& packet, std::string* note) {
  note->clear();
  // The size is checked first, so the header fields are never read past the data.
  if (packet.size() < static_cast<size_t>(head::kSize))
    return std::to_string(packet.size()) + " bytes, shorter than the " + std::to_string(head::kSize) +
           "-byte packet header";
  const char* raw = packet.data();
  if (std::string p = vexa::serve::HeaderFormatProblem(raw); !p.empty()) return p;
  auto* header = reinterpret_cast<const VEXAPacketHeadRaw*>(raw);
  long length = VEXAGetPacketLength(header);
  long body = static_cast<long>(packet.size()) - head::kSize;
  if (length < 0) return "the length field holds " + std::to_string(length);
  if (body < length)
    return "the header announces a body of " + std::to_string(length) + " bytes, but only " + std::to_string(body) +
           " follow it";
  if (body > length) {
    // The mismatch is an error only when the field could have held the real size. For example, a
    // version-1 body of 120000 bytes exceeds 99999 and is accepted with a note.
    if (body <= LengthFieldMax(raw))
      return std::to_string(body) + " bytes follow the header, but its length field says " + std::to_string(length);
    *note = "the length field (" + std::to_string(length) + ") cannot count a body of " + std::to_string(body) +
            " bytes; the whole file is taken as the body";
  }
  // A parity of 0 means none was set, so no check is made.
  int parity = atoi_n(raw + head::kParity.offset, head::kParity.width);
  if (parity != 0) {
    // The parity covers the body bytes that the 5 digits at its fixed offset count.
    int covered = atoi_n(raw + head::kNumber5.offset, head::kNumber5.width);
    // The covered count is bounded by the body first, so verification stays within the bytes
    // present.
    if (covered < 0 || covered > body)
      return "parity " + std::to_string(parity) + " cannot be checked: it covers " + std::to_string(covered) +
             " body bytes, " + std::to_string(body) + " are present";
    auto* p = reinterpret_cast<const VEXAPacket*>(raw);
    if (VerifyParity(p) != 0)
      return "parity mismatch: the header says " + std::to_string(parity) + ", the packet's bytes give " +
             std::to_string(CalculateParity(p));
  }
  return "";
}

// Builds one packet from a first piece's header, the last piece's EOP and the joined body. The
// piece index is reset to 0. The length field is written only when it can hold the body size;
// otherwise the first header's value is left, which PacketProblem then reports only as a note.
std::string WholePacket(const std::string& firstHead, int lastEop, const std::string& body) {
  std::string out = firstHead.substr(0, head::kSize);
  // A header shorter than kSize is padded with spaces.
  out.resize(head::kSize, ' ');
  int2str(&out[head::kPacketIndex.offset], 0, head::kPacketIndex.width);
  int2str(&out[head::kEOP.offset], lastEop, head::kEOP.width);
  auto* raw = reinterpret_cast<VEXAPacketHeadRaw*>(&out[0]);
  if (static_cast<long>(body.size()) <= LengthFieldMax(out.data()))
    VEXASetPacketLength(raw, static_cast<int>(body.size()));
  out += body;
  // A parity, when the sender set one, is made again for the joined packet it now heads.
  if (atoi_n(&out[head::kParity.offset], head::kParity.width) != 0 &&
      atoi_n(&out[head::kNumber5.offset], head::kNumber5.width) <= static_cast<int>(body.size()))
    SetParity(reinterpret_cast<VEXAPacket*>(&out[0]));
  return out;
}

void PrintHeader(const VEXAPacketHeadCooked& c, size_t pieces) {
  std::printf("header: version %d, type %d/%d, connection %d, EOP %d, nodes %d -> %d via %d\n", c.Version,
              c.PackageType, c.PackageTypeExtend, c.ConnectionID, c.EOP, c.OriginalNode, c.DestNode, c.SendNode);
  std::printf("        service '%s', user '%s', serial '%s', adapter '%s', return code %d, %zu piece(s)\n",
              Escaped(c.ServiceName).c_str(), Escaped(c.Username).c_str(), Escaped(c.VEXASerial).c_str(),
              Escaped(c.AdapterAddress).c_str(), c.ReturnCode, pieces);
}

namespace {
bool IsInternalField(const std::string& name) {
  // Names such as "_1", along with the result-set and blob prefixes, are skipped; rfind(p, 0) == 0
  // is a prefix test.
  if (name.size() > 1 && name[0] == '_' && std::isdigit(static_cast<unsigned char>(name[1]))) return true;
  for (const char* p : {"_RS_", "_EORS_", "_BLOB_", "_BASE64__RS_FIELDS_", "_BASE64__BLOB_"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// At most width characters of a text for a table or field column, escaped.
std::string Cut(const std::string& text, size_t width) {
  // The text is cut after escaping, so width counts escaped characters. A cut result is exactly
  // width long, ending in "...", which needs width to be at least 3.
  std::string s = Escaped(text);
  return s.size() > width ? s.substr(0, width - 3) + "..." : s;
}

}  // namespace

// The comm area is read as name=value parts joined by '&'. Names and values are decoded
// separately. Parts without '=' are skipped, internal fields are dropped, and only the first _CA
// is kept. A null comm area gives an empty list.
std::vector<std::pair<std::string, std::string>> ReadFields(void* h) {
  void* p = nullptr;
  VEXAOP_GetCommArea(h, &p);
  const char* text = static_cast<const char*>(p);
  std::vector<std::pair<std::string, std::string>> out;
  bool seenCa = false;
  for (const char* s = text; s && *s;) {
    const char* e = std::strchr(s, '&');
    std::string field(s, e ? static_cast<size_t>(e - s) : std::strlen(s));
    // With no '&' left, s moves to the terminating null and the loop ends.
    s = e ? e + 1 : s + field.size();
    size_t eq = field.find('=');
    if (eq == std::string::npos) continue;
    std::vector<char> n(field.size() + 1), v(field.size() + 1);
    API_Decode(field.data(), n.data(), static_cast<int>(eq));
    API_Decode(field.data() + eq + 1, v.data(), static_cast<int>(field.size() - eq - 1));
    std::string fn = n.data();
    if (IsInternalField(fn) || (fn == "_CA" && seenCa)) continue;
    seenCa |= fn == "_CA";
    out.emplace_back(fn, v.data());
  }
  return out;
}

std::vector<TableData> ReadTables(void* h) {
  std::vector<TableData> out;
  // Each result set, from RsOpen and then each RsMore returning 0, becomes one TableData. Columns
  // are 1-based, and rows are fetched until RsFetchRow returns nonzero.
  for (int rc = VEXAOP_RsOpen(h); rc == 0; rc = VEXAOP_RsMore(h)) {
    TableData& t = out.emplace_back();
    char name[40] = "";
    int cols = 0;
    VEXAOP_RsGetCursorName(h, name, 31);
    VEXAOP_RsGetColNum(h, &cols);
    t.name = name;
    for (int c = 1; c <= cols; ++c) {
      char n[40] = "";
      VEXAOP_RsGetColName(h, c, n, 32);
      t.columns.push_back(n);
    }
    // One buffer is reused for every cell, one byte longer than the 24000 passed to the read.
    std::vector<char> cell(24001);
    while (VEXAOP_RsFetchRow(h) == 0) {
      std::vector<std::string> row;
      for (int c = 1; c <= cols; ++c) {
        VEXAOP_RsGetColByIndex(h, c, cell.data(), 24000);
        row.push_back(cell.data());
      }
      t.rows.emplace_back(std::move(row));
    }
  }
  return out;
}

void PrintFields(void* h) {
  std::printf("fields:\n");
  for (const auto& [name, value] : ReadFields(h))
    std::printf("  %-16s %s\n", Escaped(name).c_str(), Cut(value, 60).c_str());
}

void PrintTables(void* h) {
  std::vector<TableData> tables = ReadTables(h);
  int t = 0;
  for (const TableData& table : tables) {
    ++t;
    std::vector<std::string> names;
    for (const auto& n : table.columns) names.push_back(Cut(n, 24));
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : table.rows) {
      rows.emplace_back();
      for (const auto& cell : *r) rows.back().push_back(Cut(cell, 24));
    }
    std::vector<size_t> width(names.size());
    for (size_t c = 0; c < names.size(); ++c) {
      width[c] = names[c].size();
      // Column widths come from the header and the first 20 rows only, the same rows that are
      // printed.
      for (size_t r = 0; r < rows.size() && r < 20; ++r) width[c] = std::max(width[c], rows[r][c].size());
    }
    std::printf("table %d '%s': %zu column(s), %zu row(s)\n", t, Escaped(table.name).c_str(), table.columns.size(),
                rows.size());
    auto line = [&](const std::vector<std::string>& cells) {
      std::printf("  |");
      for (size_t c = 0; c < cells.size(); ++c) std::printf(" %-*s |", static_cast<int>(width[c]), cells[c].c_str());
      std::printf("\n");
    };
    line(names);
    for (size_t r = 0; r < rows.size() && r < 20; ++r) line(rows[r]);
    // Rows past the twentieth are counted but not shown.
    if (rows.size() > 20) std::printf("  ... %zu more row(s)\n", rows.size() - 20);
  }
  if (t == 0) std::printf("no result sets\n");
}

// Text fields go through JsonText, and numeric fields are stored as they stand.
Json HeaderJson(const VEXAPacketHeadCooked& c) {
  return {{"version", c.Version},
          {"type", c.PackageType},
          {"type_extend", c.PackageTypeExtend},
          {"connection", c.ConnectionID},
          {"piece", c.PacketIndex},
          {"eop", c.EOP},
          {"original_node", c.OriginalNode},
          {"send_node", c.SendNode},
          {"dest_node", c.DestNode},
          {"adapter", JsonText(c.AdapterAddress)},
          {"user", JsonText(c.Username)},
          {"serial", JsonText(c.VEXASerial)},
          {"service", JsonText(c.ServiceName)},
          {"length", c.PacketLength},
          {"return_code", c.ReturnCode},
          {"parity", c.Parity}};
}

}  // namespace vexa::tool
