// `vexa host`: runs business programs through the reference host and prints their answers.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "command.h"
#include "json_util.h"
#include "lbmapi.h"
#include "packetop.h"
#include "vexahost.h"

namespace {

const char kCmd[] = "host";

const char kUsage[] =
    "usage: vexa host run LIB.so:ENTRY [REQUEST] [options]\n"
    "       vexa host remove-cwa [--cwa NAME]\n"
    "       vexa host hold-cwa OFFSET LENGTH [--cwa NAME]\n"
    "\n"
    "run: loads LIB.so, runs its program ENTRY (extern \"C\" void ENTRY(LBMCA*)) on the request\n"
    "comm area REQUEST (for example 'acct=1001&amt=5'; default empty) and prints the response's\n"
    "fields and result sets. Programs that ENTRY calls are looked up by name in every loaded object.\n"
    "\n"
    "options:\n"
    "  --load LIB.so[:ENTRY]  load another shared object of programs (repeatable)\n"
    "  --cwa NAME             shared-memory name of the common work area (default /vexahost-<uid>)\n"
    "  --cwa-size BYTES       size of the work area when it is created (default 65536)\n"
    "  --sysid N              system id answered to programs (default 1)\n"
    "  --xa NAME              declare an XA resource the programs may select (repeatable)\n"
    "  --raw                  print the response texts as they are instead of fields and tables\n"
    "  --no-log               keep the programs' status lines off stderr\n"
    "  --json                 print one JSON document: {\"program\", \"outcome\" (\"answered\",\n"
    "                         \"aborted\" or \"no response\"), \"blocks\", \"calls\", \"commits\",\n"
    "                         \"rollbacks\", \"error_number\", \"error_text\", \"abort\" (null, or\n"
    "                         {\"number\", \"level\", \"text\"}), \"fields\": [{\"name\", \"value\"}],\n"
    "                         \"tables\": [{\"name\", \"columns\", \"rows\"}]}; with --raw, \"raw\":\n"
    "                         {\"blocks\": [...], \"response\"} in place of fields and tables. Texts\n"
    "                         byte for byte (bytes that are not UTF-8 as \\u00XX; see\n"
    "                         docs/tool-output.md)\n"
    "\n"
    "remove-cwa: removes the shared-memory work area.\n"
    "hold-cwa: takes the lock programs take with VEXA_LockCwa on LENGTH bytes at OFFSET of the work\n"
    "area, says so, and holds it until SIGINT or SIGTERM (to watch programs wait for it).\n"
    "\n"
    "exit status of run (the same as vexa call's):\n" VEXA_PROGRAM_EXIT_STATUS
    "A program that ends with VEXA_Abort (CLBMException) is answered with its error number and\n"
    "text by the host, as a server answers it: status 3. remove-cwa and hold-cwa: 0 done, 1\n"
    "failed, 2 bad arguments.\n";

std::string Decoded(const std::string& s) {
  std::string out(s.size() + 1, '\0');
  API_Decode(s.data(), &out[0], static_cast<int>(s.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Fields other than the result-set sections, which are read as tables.
std::vector<std::pair<std::string, std::string>> ReadFields(const std::string& text) {
  static const std::regex tableField("_([0-9]+|RS_[0-9]+|EORS_[0-9]+)");
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    std::string field = text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? text.size() + 1 : amp + 1;
    if (field.empty()) continue;
    size_t eq = field.find('=');
    std::string name = Decoded(field.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : Decoded(field.substr(eq + 1));
    if (std::regex_match(name, tableField)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

void PrintFields(const std::string& text) {
  std::printf("fields:\n");
  for (const auto& [name, value] : ReadFields(text))
    std::printf("  %s = %s\n", vexa::tool::Escaped(name).c_str(), vexa::tool::Escaped(value).c_str());
}

// Reads the result sets with the runtime's own reader. The runtime closes a set (writes its end
// mark) only once it has rows: a set that was created and given none has no end mark, and the
// reader says so (code 6) after it has read the set's name and columns. It is taken as a table
// of no rows. A row too long for the reader (code 3) is kept as a row it could not read.
std::vector<vexa::tool::TableData> ReadTables(const std::string& text) {
  std::vector<vexa::tool::TableData> out;
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = const_cast<char*>(text.c_str());
  ca.nInLen = static_cast<int32_t>(text.size());
  CLBMAPI reader(&ca);
  if (reader.InitVEXA() != 0) return out;
  constexpr int kNoEndMark = 6;
  for (int rc = reader.RsOpen(); rc == 0 || rc == kNoEndMark; rc = reader.RsMore()) {
    vexa::tool::TableData& t = out.emplace_back();
    char name[64] = "";
    reader.RsGetCursorName(name, sizeof name);
    t.name = name;
    int cols = 0;
    reader.RsGetColNum(cols);
    for (int c = 1; c <= cols; ++c) {
      char col[64] = "";
      reader.RsGetColName(c, col, sizeof col);
      t.columns.push_back(col);
    }
    int frc;
    while (rc == 0 && ((frc = reader.RsFetchRow()) == 0 || frc == 3)) {
      if (frc == 3) {
        t.rows.emplace_back(std::nullopt);
        continue;
      }
      std::vector<std::string> row;
      for (int c = 1; c <= cols; ++c) {
        std::string cell(24001, '\0');
        reader.RsGetCol(c, &cell[0], 24000);
        cell.resize(std::strlen(cell.c_str()));
        row.push_back(std::move(cell));
      }
      t.rows.emplace_back(std::move(row));
    }
  }
  return out;
}

void PrintTables(const std::string& text) {
  int set = 1;
  for (const auto& t : ReadTables(text)) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    for (const auto& c : t.columns) header.push_back(vexa::tool::Escaped(c));
    rows.push_back(header);
    for (const auto& r : t.rows) {
      if (!r) {
        rows.emplace_back(t.columns.size(), "(row too long)");
        continue;
      }
      std::vector<std::string> row;
      for (const auto& cell : *r) row.push_back(vexa::tool::Escaped(cell));
      rows.push_back(std::move(row));
    }
    std::printf("table %d \"%s\": %zu columns, %zu rows\n", set++, vexa::tool::Escaped(t.name).c_str(),
                t.columns.size(), rows.size() - 1);
    std::vector<size_t> width(t.columns.size(), 0);
    for (auto& r : rows)
      for (size_t c = 0; c < r.size(); ++c) width[c] = std::max(width[c], r[c].size());
    for (auto& r : rows) {
      std::printf(" ");
      for (size_t c = 0; c < r.size(); ++c) {
        bool last = c + 1 == r.size();
        std::printf(" %-*s%s", last ? 0 : static_cast<int>(width[c]), r[c].c_str(), last ? "" : " |");
      }
      std::printf("\n");
    }
  }
}

// The answer's _ERRNO and _ERRMSG, read as a caller of a server reads them (the packet
// library's reading of a comm area).
std::pair<int, std::string> AnswerError(const std::string& text) {
  vexa::serve::Handle h;
  int number = 0;
  std::string message(1024, '\0');
  if (!h.h) return {0, ""};
  VEXAOP_SetCommArea(h.h, text.c_str());
  VEXAOP_GetErr(h.h, &number, message.data(), static_cast<int>(message.size()) - 1);
  message.resize(std::strlen(message.c_str()));
  return {number, message};
}

int Run(const std::vector<std::string>& args) {
  vexa::host::Options options;
  std::string target, request, error;
  bool haveRequest = false, raw = false, json = false;
  std::vector<std::string> loads;
  std::vector<std::string> xaNames;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    std::string v;
    int rc = 0;
    if (a == "--load") {
      if (!value(&v)) return vexa::tool::UsageError(kCmd, "--load needs LIB.so[:ENTRY]");
      loads.push_back(v);
    } else if (a == "--cwa") {
      if (!value(&options.cwaName) || options.cwaName.empty())
        return vexa::tool::UsageError(kCmd, "--cwa needs a name");
    } else if (a == "--cwa-size") {
      if (!value(&v)) return vexa::tool::UsageError(kCmd, "--cwa-size needs a byte count");
      if (!vexa::tool::NumberOption(kCmd, a, v, 1, 1 << 30, &options.cwaSize, &rc)) return rc;
    } else if (a == "--sysid") {
      if (!value(&v)) return vexa::tool::UsageError(kCmd, "--sysid needs a number");
      if (!vexa::tool::NumberOption(kCmd, a, v, 0, 0x7fffffff, &options.sysId, &rc)) return rc;
    } else if (a == "--xa") {
      if (!value(&v) || v.empty() || v.size() > 32)
        return vexa::tool::UsageError(kCmd, "--xa needs a name of 1 to 32 characters");
      xaNames.push_back(v);
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--no-log") {
      options.log = nullptr;
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return vexa::tool::UsageError(kCmd, "unknown option " + a);
    } else if (target.empty()) {
      target = a;
    } else if (!haveRequest) {
      request = a;
      haveRequest = true;
    } else {
      return vexa::tool::UsageError(kCmd, "unexpected argument '" + a + "'");
    }
  }
  if (target.empty()) return vexa::tool::UsageError(kCmd, "run needs LIB.so:ENTRY");
  for (size_t i = 0; i < xaNames.size(); ++i)
    options.xa[xaNames[i]] = reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));

  vexa::host::Host host(options);
  std::string program;
  if (!host.LoadTarget(target, &program, &error)) return vexa::tool::UsageError(kCmd, error);
  if (program.empty()) return vexa::tool::UsageError(kCmd, "'" + target + "' names no entry point (LIB.so:ENTRY)");
  for (const auto& l : loads)
    if (!host.LoadTarget(l, nullptr, &error)) return vexa::tool::UsageError(kCmd, error);
  if (!host.Open(&error)) {
    std::fprintf(stderr, "vexa host: %s\n", error.c_str());
    return 1;
  }

  vexa::host::Result r = host.Run(program, request);
  // The answer as a server would send it: the blocks and the final response joined. A program
  // that sent no final response (and did not abort) has no answer.
  std::string text = r.Joined();
  bool answered = r.finished || r.aborted;
  auto [errNo, errText] = answered ? AnswerError(text) : std::pair<int, std::string>(0, "");
  const char* outcome = r.aborted ? "aborted" : r.finished ? "answered" : "no response";
  if (json) {
    vexa::tool::Json doc = {{"program", vexa::tool::JsonText(program)},
                            {"outcome", outcome},
                            {"blocks", r.blocks.size()},
                            {"calls", r.calls},
                            {"commits", r.commits},
                            {"rollbacks", r.rollbacks},
                            {"error_number", errNo},
                            {"error_text", vexa::tool::JsonText(errText)},
                            {"abort", nullptr}};
    if (r.aborted)
      doc["abort"] = {{"number", r.errNo}, {"level", r.errLevel}, {"text", vexa::tool::JsonText(r.errMsg)}};
    if (raw) {
      vexa::tool::Json blocks = vexa::tool::Json::array();
      for (const auto& b : r.blocks) blocks.push_back(vexa::tool::JsonText(b));
      doc["raw"] = {{"blocks", std::move(blocks)}, {"response", vexa::tool::JsonText(r.response)}};
    } else {
      doc["fields"] = vexa::tool::FieldsJson(ReadFields(text));
      doc["tables"] = vexa::tool::TablesJson(ReadTables(text));
    }
    vexa::tool::PrintJson(doc);
  } else {
    std::printf("program %s: %s, %zu intermediate block(s), %d call(s), %d commit(s), %d rollback(s)\n",
                program.c_str(), r.finished || r.aborted ? outcome : "sent no response", r.blocks.size(), r.calls,
                r.commits, r.rollbacks);
    if (r.aborted)
      std::printf("abort: error %d, level %d, \"%s\"\n", r.errNo, r.errLevel, vexa::tool::Escaped(r.errMsg).c_str());
    if (raw) {
      for (const auto& b : r.blocks) std::printf("block: %s\n", vexa::tool::Escaped(b).c_str());
      std::printf("response: %s\n", vexa::tool::Escaped(r.response).c_str());
    } else if (!text.empty()) {
      PrintFields(text);
      PrintTables(text);
    }
  }
  std::fflush(stdout);  // the answer before the error line, as a terminal shows them
  if (!answered) {
    std::fprintf(stderr, "vexa host: program %s sent no response\n", vexa::tool::Escaped(program).c_str());
    return vexa::tool::kExitFailed;
  }
  return errNo ? vexa::tool::ErrorAnswer(kCmd, errNo, errText) : vexa::tool::kExitAnswered;
}

// Holds a region of the work area with the same kind of lock the host takes for programs (an
// open-file-description lock of the shared-memory object), until a signal ends the process.
int HoldCwa(const std::vector<std::string>& args) {
  int offset = 0, length = 0;
  std::string name;
  if (args.size() != 3 && !(args.size() == 5 && args[3] == "--cwa"))
    return vexa::tool::UsageError(kCmd, "hold-cwa takes OFFSET LENGTH [--cwa NAME]");
  int rc = 0;
  if (!vexa::tool::NumberOption(kCmd, "OFFSET", args[1], 0, 1 << 30, &offset, &rc) ||
      !vexa::tool::NumberOption(kCmd, "LENGTH", args[2], 1, 1 << 30, &length, &rc))
    return rc;
  if (args.size() == 5) name = args[4];
  vexa::host::Options o;
  o.cwaName = name;
  vexa::host::Host h(o);
  std::string error;
  if (!h.Open(&error)) {
    std::fprintf(stderr, "vexa host: %s\n", error.c_str());
    return 1;
  }
  int fd = shm_open(h.CwaName().c_str(), O_RDWR | O_CLOEXEC, 0600);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    std::fprintf(stderr, "vexa host: cannot lock %s: %s\n", h.CwaName().c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    h.DiscardCreatedCwa();
    return 1;
  }
  std::printf("holding bytes %d..%d of %s\n", offset, offset + length - 1, h.CwaName().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  close(fd);
  return 0;
}

int HostCommand(const std::vector<std::string>& args) {
  if (int rc = vexa::tool::CheckSubCommand(kCmd, args, {"run", "remove-cwa", "hold-cwa"})) return rc;
  if (args[0] == "run") return Run(args);
  if (args[0] == "hold-cwa") return HoldCwa(args);
  std::string name;  // remove-cwa
  if (args.size() == 3 && args[1] == "--cwa")
    name = args[2];
  else if (args.size() != 1)
    return vexa::tool::UsageError(kCmd, "remove-cwa takes only --cwa NAME");
  vexa::host::Options o;
  o.cwaName = name;
  vexa::host::Host h(o);
  if (!vexa::host::Host::RemoveCwa(h.CwaName())) {
    std::fprintf(stderr, "vexa host: cannot remove %s: %s\n", h.CwaName().c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

vexa::tool::Command reg("host", "run business programs through the reference host", kUsage, HostCommand);

}  // namespace
