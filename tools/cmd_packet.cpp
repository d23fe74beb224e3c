// `vexa packet`: encode a request into a packet file (whole or in pieces) and decode packets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "packetop.h"

namespace {

const char kUsage[] =
    "usage: vexa packet encode -o FILE [options] name=value ...\n"
    "       vexa packet decode FILE [FILE ...]\n"
    "\n"
    "encode  writes a request packet. Options:\n"
    "  -o FILE          output file; with --pieces, FILE.000, FILE.001, ... one piece each\n"
    "  --service NAME   service name in the header (8 characters at most)\n"
    "  --user NAME      user name in the header\n"
    "  --serial TEXT    request serial in the header\n"
    "  --csv FILE       adds a result set from a CSV file (first line: column names)\n"
    "  --table NAME     name of that result set (default: rows)\n"
    "  --pieces MODE    cut into pieces of size mode 4 (3958 bytes), 8 (8054) or 32 (31874)\n"
    "decode  reads one packet, or the pieces of one packet in any order, and prints the header,\n"
    "        the fields and the result sets.\n";

constexpr const char* kCmd = "packet";

struct Handle {
  void* h = nullptr;
  Handle() { VEXAOP_Init(&h); }
  ~Handle() { VEXAOP_Exit(h); }
};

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

int Encode(const std::vector<std::string>& args) {
  std::string out, csv, table = "rows";
  std::map<int, std::string> params;
  int pieces = -1;
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "-o") {
      if (!next(&out)) return vexa::tool::UsageError(kCmd, "-o needs a file name");
    } else if (a == "--service" || a == "--user" || a == "--serial") {
      if (!next(&v)) return vexa::tool::UsageError(kCmd, a + " needs a value");
      params[a == "--service" ? 6 : a == "--user" ? 4 : 3] = v;
    } else if (a == "--csv") {
      if (!next(&csv)) return vexa::tool::UsageError(kCmd, "--csv needs a file name");
    } else if (a == "--table") {
      if (!next(&table)) return vexa::tool::UsageError(kCmd, "--table needs a name");
    } else if (a == "--pieces") {
      if (!next(&v) || (v != "4" && v != "8" && v != "32"))
        return vexa::tool::UsageError(kCmd, "--pieces takes 4, 8 or 32");
      pieces = std::atoi(v.c_str());
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      size_t eq = a.find('=');
      fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      return vexa::tool::UsageError(kCmd, "unexpected argument '" + a + "'");
    }
  }
  if (out.empty()) return vexa::tool::UsageError(kCmd, "encode needs -o FILE");
  Handle op;
  if (!op.h) return vexa::tool::UsageError(kCmd, "out of memory");
  VEXAOP_BeginWrite(op.h);
  for (auto& [id, v] : params) VEXAOP_SetSystemParam(op.h, id, v.c_str());
  if (pieces > 0) VEXAOP_SetSystemParam(op.h, 14, std::to_string(pieces).c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(op.h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return vexa::tool::UsageError(kCmd, "field '" + n + "' not stored (code " + std::to_string(rc) + ")");
  }
  if (!csv.empty() && AddCsv(op.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(op.h);
  if (pieces < 0) {
    std::vector<char> buf(VEXAOP_GetVEXAPacketLen(op.h) + 1);
    int len = 0;
    VEXAOP_GetVEXAPacket(op.h, buf.data(), static_cast<int>(buf.size()), &len);
    if (!WriteFile(out, buf.data(), static_cast<size_t>(len))) return vexa::tool::UsageError(kCmd, "cannot write " + out);
    std::printf("wrote %s: %d bytes (126-byte header + %d-byte comm area)\n", out.c_str(), len, len - 126);
    return 0;
  }
  std::vector<char> piece(126 + 31874);
  int len = 0, index = 0;
  for (; VEXAOP_FetchVEXAPacket(op.h, piece.data(), &len, index) == 0; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, ".%03d", index);
    if (!WriteFile(out + name, piece.data(), static_cast<size_t>(len)))
      return vexa::tool::UsageError(kCmd, "cannot write " + out + name);
  }
  std::printf("wrote %d piece(s) %s.000 ... of size mode %d\n", index, out.c_str(), pieces);
  return 0;
}

void PrintHeader(const VEXAPacketHeadCooked& c, size_t pieces) {
  std::printf("header: version %d, type %d/%d, connection %d, EOP %d, nodes %d -> %d via %d\n", c.Version,
              c.PackageType, c.PackageTypeExtend, c.ConnectionID, c.EOP, c.OriginalNode, c.DestNode, c.SendNode);
  std::printf("        service '%s', user '%s', serial '%s', adapter '%s', return code %d, %zu piece(s)\n",
              c.ServiceName, c.Username, c.VEXASerial, c.AdapterAddress, c.ReturnCode, pieces);
}

bool IsInternalField(const std::string& name) {
  if (name.size() > 1 && name[0] == '_' && std::isdigit(static_cast<unsigned char>(name[1]))) return true;
  for (const char* p : {"_RS_", "_EORS_", "_BLOB_", "_BASE64__RS_FIELDS_", "_BASE64__BLOB_"})
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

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
      for (size_t r = 0; r < rows.size() && r < 20; ++r) width[c] = std::max(width[c], std::min<size_t>(rows[r][c].size(), 24));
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

int Decode(const std::vector<std::string>& files) {
  if (files.empty()) return vexa::tool::UsageError(kCmd, "decode needs at least one packet file");
  std::map<int, std::string> bodies;
  VEXAPacketHeadCooked last{};
  for (auto& f : files) {
    std::string data;
    if (!ReadFile(f, &data)) return vexa::tool::UsageError(kCmd, "cannot read '" + f + "'");
    if (data.size() < 126) return vexa::tool::UsageError(kCmd, "'" + f + "' is shorter than a packet header");
    VEXAPacketHeadCooked c;
    PacketHeadRaw2Cooked(&c, reinterpret_cast<const VEXAPacketHeadRaw*>(data.data()));
    if (bodies.count(c.PacketIndex)) return vexa::tool::UsageError(kCmd, "piece " + std::to_string(c.PacketIndex) + " given twice");
    bodies[c.PacketIndex] = data.substr(126);
    if (files.size() == 1 || (c.EOP & 1)) last = c;
  }
  if (bodies.begin()->first != 0 || bodies.rbegin()->first != static_cast<int>(bodies.size()) - 1)
    return vexa::tool::UsageError(kCmd, "pieces are not numbered 0.." + std::to_string(bodies.size() - 1));
  Handle op;
  std::string joined;
  for (auto& [i, b] : bodies) joined += b;
  if (files.size() == 1) {
    std::string data;
    ReadFile(files[0], &data);
    VEXAOP_PutVEXAPacket(op.h, data.data(), static_cast<int>(data.size()));
  } else {
    VEXAOP_SetCommArea(op.h, joined.c_str());
  }
  PrintHeader(last, bodies.size());
  std::printf("comm area: %zu bytes\n", joined.size());
  PrintFields(op.h);
  PrintTables(op.h);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return vexa::tool::UsageError(kCmd, "needs 'encode' or 'decode'");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "encode") return Encode(rest);
  if (args[0] == "decode") return Decode(rest);
  return vexa::tool::UsageError(kCmd, "unknown sub-command '" + args[0] + "'");
}

const vexa::tool::Command reg("packet", "encode and decode VEXA packets (whole or in pieces)", kUsage, Run);

}  // namespace
