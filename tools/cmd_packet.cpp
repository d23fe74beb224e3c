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
#include "packet_util.h"
#include "packetop.h"

namespace {

using namespace vexa::tool;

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
    if (!WriteFile(out, buf.data(), static_cast<size_t>(len)))
      return vexa::tool::UsageError(kCmd, "cannot write " + out);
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
    if (bodies.count(c.PacketIndex))
      return vexa::tool::UsageError(kCmd, "piece " + std::to_string(c.PacketIndex) + " given twice");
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
