// `vexa packet`: encode a request into a packet file (whole or in pieces) and decode packets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "packet_util.h"
#include "packetop.h"

namespace {

using namespace vexa::tool;

const char kUsage[] =
    "usage: vexa packet encode -o FILE [options] name=value ...\n"
    "       vexa packet decode [--json] FILE [FILE ...]\n"
    "\n"
    "encode  writes a request packet. Options:\n"
    "  -o FILE          output file; with --pieces, FILE.000, FILE.001, ... one piece each\n"
    "  --service NAME   service name in the header (8 characters at most)\n"
    "  --user NAME      user name in the header\n"
    "  --serial TEXT    request serial in the header\n"
    "  --csv FILE       adds a result set from a CSV file (first line: column names)\n"
    "  --table NAME     name of that result set (default: rows)\n"
    "  --pieces MODE    cut into pieces of size mode 4 (3958 bytes), 8 (8054) or 32 (31874)\n"
    "decode  reads one packet, or the pieces of one packet in any order, checks each (digits\n"
    "        where the header keeps numbers, version 1 or 2, the length field against the body\n"
    "        present, and the parity when it is not 0) and prints the header, the fields and the\n"
    "        result sets, control characters shown as \\xNN.\n"
    "  --json           prints one JSON document instead: {\"header\": {...}, \"pieces\", \"comm_area_bytes\",\n"
    "                   \"notes\": [{\"file\", \"note\"}], \"fields\": [{\"name\", \"value\"}], \"tables\":\n"
    "                   [{\"name\", \"columns\", \"rows\"}]}, every field and row whole; texts byte for\n"
    "                   byte (bytes that are not UTF-8 as \\u00XX; see docs/tool-output.md)\n"
    "\n"
    "Exit status: 0 done; 1 a file cannot be read or written, or is not a valid packet (the file\n"
    "and its first problem are named); 2 bad arguments.\n";

constexpr const char* kCmd = "packet";

// A failure that is not a usage mistake (a file that cannot be read or written, a packet that is
// not valid): said on stderr, exit status 1.
int Failed(const std::string& message) {
  std::fprintf(stderr, "vexa packet: %s\n", message.c_str());
  return 1;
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
      if (!next(&out)) return UsageError(kCmd, "-o needs a file name");
    } else if (a == "--service" || a == "--user" || a == "--serial") {
      if (!next(&v)) return UsageError(kCmd, a + " needs a value");
      params[a == "--service" ? 6 : a == "--user" ? 4 : 3] = v;
    } else if (a == "--csv") {
      if (!next(&csv)) return UsageError(kCmd, "--csv needs a file name");
    } else if (a == "--table") {
      if (!next(&table)) return UsageError(kCmd, "--table needs a name");
    } else if (a == "--pieces") {
      if (!next(&v)) return UsageError(kCmd, "--pieces needs a size mode: 4, 8 or 32");
      if (v != "4" && v != "8" && v != "32")
        return UsageError(kCmd, "--pieces " + Escaped(v) + ": expected 4, 8 or 32");
      pieces = v == "4" ? 4 : v == "8" ? 8 : 32;
    } else if (a.find('=') != std::string::npos && a[0] != '-') {
      size_t eq = a.find('=');
      fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      return UsageError(kCmd, "unexpected argument '" + Escaped(a) + "'");
    }
  }
  if (out.empty()) return UsageError(kCmd, "encode needs -o FILE");
  Handle op;
  if (!op.h) return UsageError(kCmd, "out of memory");
  VEXAOP_BeginWrite(op.h);
  for (auto& [id, v] : params) VEXAOP_SetSystemParam(op.h, id, v.c_str());
  if (pieces > 0) VEXAOP_SetSystemParam(op.h, 14, std::to_string(pieces).c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(op.h, n.c_str(), const_cast<char*>(v.c_str()));
    if (rc) return UsageError(kCmd, "field '" + Escaped(n) + "' not stored (code " + std::to_string(rc) + ")");
  }
  if (!csv.empty() && AddCsv(kCmd, op.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(op.h);
  std::string error;
  if (pieces < 0) {
    std::vector<char> buf(VEXAOP_GetVEXAPacketLen(op.h) + 1);
    int len = 0;
    VEXAOP_GetVEXAPacket(op.h, buf.data(), static_cast<int>(buf.size()), &len);
    if (!WriteFile(out, buf.data(), static_cast<size_t>(len), &error)) return Failed(error);
    std::printf("wrote %s: %d bytes (126-byte header + %d-byte comm area)\n", out.c_str(), len, len - 126);
    return 0;
  }
  std::vector<char> piece(126 + 31874);
  int len = 0, index = 0;
  for (; VEXAOP_FetchVEXAPacket(op.h, piece.data(), &len, index) == 0; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, ".%03d", index);
    if (!WriteFile(out + name, piece.data(), static_cast<size_t>(len), &error)) return Failed(error);
  }
  std::printf("wrote %d piece(s) %s.000 ... of size mode %d\n", index, out.c_str(), pieces);
  return 0;
}

// One packet file, or one piece of a packet, read and checked.
struct Piece {
  std::string file, data, note;
  VEXAPacketHeadCooked head{};
};

int Decode(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json")
      json = true;
    else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
      return UsageError(kCmd, "unknown option '" + Escaped(a) + "' of decode");
    else
      files.push_back(a);
  }
  if (files.empty()) return UsageError(kCmd, "decode needs at least one packet file");
  std::map<int, Piece> pieces;  // by piece number
  for (auto& f : files) {
    Piece p;
    p.file = f;
    std::string error;
    if (!ReadFile(f, &p.data, &error)) return Failed(error);
    std::string problem = PacketProblem(p.data, &p.note);
    if (!problem.empty()) return Failed("'" + Escaped(f) + "' is not a valid packet: " + problem);
    PacketHeadRaw2Cooked(&p.head, reinterpret_cast<const VEXAPacketHeadRaw*>(p.data.data()));
    int index = p.head.PacketIndex;
    if (pieces.count(index))
      return Failed("'" + Escaped(f) + "' and '" + Escaped(pieces[index].file) + "' are both piece " +
                    std::to_string(index));
    pieces.emplace(index, std::move(p));
  }
  int expected = 0;
  for (auto& [index, p] : pieces) {
    if (index != expected)
      return Failed(files.size() == 1 ? "'" + Escaped(p.file) + "' is piece " + std::to_string(index) +
                                            " of a packet in pieces: give every piece"
                                      : "piece " + std::to_string(expected) + " is missing (the files hold pieces " +
                                            std::to_string(pieces.begin()->first) + " to " +
                                            std::to_string(pieces.rbegin()->first) + ")");
    ++expected;
  }
  if (files.size() == 1 && pieces.begin()->second.head.EOP == 0)  // 0 marks a piece that others follow
    return Failed("'" + Escaped(files[0]) + "' is piece 0 of a packet in pieces (its end mark is 0): give every piece");
  if (files.size() > 1) {
    for (auto& [index, p] : pieces) {
      bool last = index == pieces.rbegin()->first;
      if (last != ((p.head.EOP & 1) != 0))
        return Failed(last ? "the last piece '" + Escaped(p.file) + "' (piece " + std::to_string(index) +
                                 ") has no end mark: pieces after it are missing"
                           : "piece " + std::to_string(index) + " ('" + Escaped(p.file) +
                                 "') has the end mark, but pieces follow it");
    }
  }
  Handle op;
  std::string joined;
  for (auto& [i, p] : pieces) joined.append(p.data, 126, std::string::npos);
  if (pieces.size() == 1) {
    const std::string& data = pieces.begin()->second.data;
    VEXAOP_PutVEXAPacket(op.h, const_cast<char*>(data.data()), static_cast<int>(data.size()));
  } else {
    VEXAOP_SetCommArea(op.h, joined.c_str());
  }
  if (json) {
    Json notes = Json::array();
    for (auto& [i, p] : pieces)
      if (!p.note.empty()) notes.push_back({{"file", JsonText(p.file)}, {"note", JsonText(p.note)}});
    PrintJson({{"header", HeaderJson(pieces.rbegin()->second.head)},
               {"pieces", pieces.size()},
               {"comm_area_bytes", joined.size()},
               {"notes", std::move(notes)},
               {"fields", FieldsJson(ReadFields(op.h))},
               {"tables", TablesJson(ReadTables(op.h))}});
    return 0;
  }
  for (auto& [i, p] : pieces)
    if (!p.note.empty()) std::printf("note: '%s': %s\n", Escaped(p.file).c_str(), p.note.c_str());
  PrintHeader(pieces.rbegin()->second.head, pieces.size());
  std::printf("comm area: %zu bytes\n", joined.size());
  PrintFields(op.h);
  PrintTables(op.h);
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (int rc = CheckSubCommand(kCmd, args, {"encode", "decode"})) return rc;
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return args[0] == "encode" ? Encode(rest) : Decode(rest);
}

const vexa::tool::Command reg("packet", "encode and decode VEXA packets (whole or in pieces)", kUsage, Run);

}  // namespace
