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

// Command name, passed to every UsageError and Failed call in this file and to AddCsv.
constexpr char kCmd[] = "packet";

// ParseArgs in Run checks the arguments against this table before Encode or Decode runs. An
// option's .verbs names the verb it is accepted with, and --pieces takes only the choices 4, 8 or
// 32.
const CommandDecl kDecl = {
    .name = kCmd,
    .summary = "encode and decode VEXA packets (whole or in pieces)",
    .verbs = {{"encode", "-o FILE [options] name=value ...", "writes a request packet of the fields given."},
              {"decode", "[--json] FILE [FILE ...]",
               "reads one packet, or the pieces of one packet in any order, checks each (digits where the header "
               "keeps numbers, version 1 or 2, the length field against the body present, and the parity when it "
               "is not 0) and prints the header, the fields and the result sets, control characters shown as "
               "\\xNN."}},
    .about = "",
    .options = {{.name = "-o",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "output file; with --pieces, FILE.000, FILE.001, ... one piece each",
                 .verbs = "encode"},
                {.name = "--service",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "service name in the header (8 characters at most)",
                 .verbs = "encode"},
                {.name = "--user",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "user name in the header",
                 .verbs = "encode"},
                {.name = "--serial",
                 .kind = ArgKind::kText,
                 .placeholder = "TEXT",
                 .help = "request serial in the header",
                 .verbs = "encode"},
                {.name = "--csv",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "adds a result set from a CSV file (first line: column names)",
                 .verbs = "encode"},
                {.name = "--table",
                 .kind = ArgKind::kText,
                 .placeholder = "NAME",
                 .help = "name of that result set",
                 .def = "rows",
                 .verbs = "encode"},
                {.name = "--pieces",
                 .kind = ArgKind::kChoice,
                 .placeholder = "MODE",
                 .help = "cut into pieces of size mode 4 (3958 bytes), 8 (8054) or 32 (31874)",
                 .verbs = "encode",
                 .choices = "4|8|32"},
                {.name = "--json",
                 .help = "prints one JSON document instead: {\"header\": {...}, \"pieces\", "
                         "\"comm_area_bytes\", \"notes\": [{\"file\", \"note\"}], \"fields\": [{\"name\", "
                         "\"value\"}], \"tables\": [{\"name\", \"columns\", \"rows\"}]}, every field and row "
                         "whole; texts byte for byte (bytes that are not UTF-8 as \\u00XX; see "
                         "docs/tool-output.md)",
                 .verbs = "decode"}},
    .exitNotes =
        "A file that cannot be read or written, or is not a valid packet, is status 1 (the file and its "
        "first problem are named).",
};

// Builds the request with the VEXAOP write calls in a fixed order: BeginWrite, then the header
// parameters, the fields, the optional CSV result set, and EndWrite. It then writes one whole
// packet to -o or, with --pieces, one file per fetched piece. All name=value arguments are split
// before -o is checked.
int Encode(const Parsed& p) {
  const std::string& out = p.Text("-o");
  const std::string &csv = p.Text("--csv"), &table = p.Text("--table");
  std::map<int, std::string> params;  // system parameters of the header, by number
  // Header parameter numbers used here are 3 for the serial, 4 for the user and 6 for the service.
  // The std::map hands them to SetSystemParam in ascending number order.
  if (p.Has("--serial")) params[3] = p.Text("--serial");
  if (p.Has("--user")) params[4] = p.Text("--user");
  if (p.Has("--service")) params[6] = p.Text("--service");
  // -1 means one whole packet. Any other value is the chosen size mode, which also goes into
  // header parameter 14.
  int pieces = p.Has("--pieces") ? p.Number("--pieces") : -1;
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& a : p.pos) {
    // The split is at the first '=', so a value may itself hold '='. For example, 'q=a=b' stores
    // field q with value 'a=b', and 'x=' stores an empty value.
    size_t eq = a.find('=');
    if (eq == std::string::npos)
      return UsageError(kCmd, "unexpected argument '" + Escaped(a) + "': expected name=value");
    fields.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (out.empty()) return UsageError(kCmd, "encode needs -o FILE");
  Handle op;
  if (!op.h) return UsageError(kCmd, "out of memory");
  VEXAOP_BeginWrite(op.h);
  for (auto& [id, v] : params) VEXAOP_SetSystemParam(op.h, id, v.c_str());
  // Header parameter 14 is set only when --pieces was given.
  if (pieces > 0) VEXAOP_SetSystemParam(op.h, 14, std::to_string(pieces).c_str());
  for (auto& [n, v] : fields) {
    int rc = VEXAOP_SetValueStr(op.h, n.c_str(), const_cast<char*>(v.c_str()));
    // A nonzero return from the library stops the encode, naming the field and the code.
    if (rc) return UsageError(kCmd, "field '" + Escaped(n) + "' not stored (code " + std::to_string(rc) + ")");
  }
  // The result set is added before EndWrite. On failure this returns 1 with no message of its own,
  // since AddCsv was given kCmd.
  if (!csv.empty() && AddCsv(kCmd, op.h, csv, table) != 0) return 1;
  VEXAOP_EndWrite(op.h);
  std::string error;
  if (pieces < 0) {
    // The buffer is one byte longer than the reported packet length. The length actually produced
    // comes back in len, and only len bytes go to the file.
    std::vector<char> buf(VEXAOP_GetVEXAPacketLen(op.h) + 1);
    int len = 0;
    VEXAOP_GetVEXAPacket(op.h, buf.data(), static_cast<int>(buf.size()), &len);
    if (!WriteFile(out, buf.data(), static_cast<size_t>(len), &error)) return Failed(kCmd, error);
    // 126 is the fixed header size used throughout. For example, a 1126-byte packet is reported as
    // a 1000-byte comm area.
    std::printf("wrote %s: %d bytes (126-byte header + %d-byte comm area)\n", out.c_str(), len, len - 126);
    return 0;
  }
  // Sized for the largest piece: the 126-byte header plus the 31874-byte body of size mode 32.
  std::vector<char> piece(126 + 31874);
  int len = 0, index = 0;
  // Pieces are fetched by index from 0 until FetchVEXAPacket returns nonzero, so index ends as the
  // count written. Each piece goes to out plus a three-digit suffix, such as out.000 and out.001.
  for (; VEXAOP_FetchVEXAPacket(op.h, piece.data(), &len, index) == 0; ++index) {
    char name[16];
    std::snprintf(name, sizeof name, ".%03d", index);
    if (!WriteFile(out + name, piece.data(), static_cast<size_t>(len), &error)) return Failed(kCmd, error);
  }
  std::printf("wrote %d piece(s) %s.000 ... of size mode %d\n", index, out.c_str(), pieces);
  return 0;
}

// One packet file, or one piece of a packet, read and checked.
struct Piece {
  // file is the path given, data the file's whole contents, and note the remark PacketProblem
  // returned. head is decoded from the first 126 bytes of data.
  std::string file, data, note;
  VEXAPacketHeadCooked head{};
};

// Reads and checks every file, then keys the files by the piece number in their headers. It
// requires the numbers to run 0, 1, 2, ... with no gap or duplicate, and only the last piece to
// carry the end mark. One file is loaded whole with PutVEXAPacket; several have their bodies
// joined and set as the comm area. It then prints the header, fields and tables.
int Decode(const Parsed& parsed) {
  const std::vector<std::string>& files = parsed.pos;
  bool json = parsed.Has("--json");
  if (files.empty()) return UsageError(kCmd, "decode needs at least one packet file");
  std::map<int, Piece> pieces;  // by piece number
  for (auto& f : files) {
    Piece p;
    p.file = f;
    std::string error;
    if (!ReadFile(f, &p.data, &error)) return Failed(kCmd, error);
    std::string problem = PacketProblem(p.data, &p.note);
    if (!problem.empty()) return Failed(kCmd, "'" + Escaped(f) + "' is not a valid packet: " + problem);
    // Runs only once PacketProblem has accepted the data.
    PacketHeadRaw2Cooked(&p.head, reinterpret_cast<const VEXAPacketHeadRaw*>(p.data.data()));
    int index = p.head.PacketIndex;
    // Two files with the same piece number stop the decode, naming both files.
    if (pieces.count(index))
      return Failed(kCmd, "'" + Escaped(f) + "' and '" + Escaped(pieces[index].file) + "' are both piece " +
                              std::to_string(index));
    pieces.emplace(index, std::move(p));
  }
  // std::map iterates by ascending index, so the set is complete only when the k-th key equals k.
  // For example, keys 0, 1, 3 fail at key 3 with piece 2 missing. A single file whose number is
  // not 0 fails here too.
  int expected = 0;
  for (auto& [index, p] : pieces) {
    if (index != expected)
      return Failed(kCmd, files.size() == 1
                              ? "'" + Escaped(p.file) + "' is piece " + std::to_string(index) +
                                    " of a packet in pieces: give every piece"
                              : "piece " + std::to_string(expected) + " is missing (the files hold pieces " +
                                    std::to_string(pieces.begin()->first) + " to " +
                                    std::to_string(pieces.rbegin()->first) + ")");
    ++expected;
  }
  // A lone file numbered 0 must not be the first of several pieces.
  if (files.size() == 1 && pieces.begin()->second.head.EOP == 0)  // 0 marks a piece that others follow
    return Failed(kCmd,
                  "'" + Escaped(files[0]) + "' is piece 0 of a packet in pieces (its end mark is 0): give every piece");
  // With several files, bit 0 of EOP must be set on the last piece and clear on every other one.
  // For example, pieces 0, 1, 2 need the end marks clear, clear, set.
  if (files.size() > 1) {
    for (auto& [index, p] : pieces) {
      bool last = index == pieces.rbegin()->first;
      if (last != ((p.head.EOP & 1) != 0))
        return Failed(kCmd, last ? "the last piece '" + Escaped(p.file) + "' (piece " + std::to_string(index) +
                                       ") has no end mark: pieces after it are missing"
                                 : "piece " + std::to_string(index) + " ('" + Escaped(p.file) +
                                       "') has the end mark, but pieces follow it");
    }
  }
  Handle op;
  std::string joined;
  // joined holds each piece's body, the bytes after its 126-byte header, in piece order. It is
  // built for a single piece too, so comm_area_bytes is reported either way.
  for (auto& [i, p] : pieces) joined.append(p.data, 126, std::string::npos);
  if (pieces.size() == 1) {
    const std::string& data = pieces.begin()->second.data;
    // A single piece goes in whole, header included.
    VEXAOP_PutVEXAPacket(op.h, const_cast<char*>(data.data()), static_cast<int>(data.size()));
  } else {
    // With several pieces, only the joined bodies are passed; no piece header reaches the handle.
    VEXAOP_SetCommArea(op.h, joined.c_str());
  }
  if (json) {
    Json notes = Json::array();
    for (auto& [i, p] : pieces)
      if (!p.note.empty()) notes.push_back({{"file", JsonText(p.file)}, {"note", JsonText(p.note)}});
    // The header shown is the last piece's, the one carrying the end mark.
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

// ParseArgs's nonzero status is returned unchanged. Any verb other than encode goes to Decode.
int Run(const std::vector<std::string>& args) {
  Parsed p;
  if (int rc = ParseArgs(kDecl, args, &p)) return rc;
  return p.verb == "encode" ? Encode(p) : Decode(p);
}

// Built at static initialization from kDecl and Run. Nothing else in this file calls Run.
const vexa::tool::Command reg(kDecl, Run);

}  // namespace
