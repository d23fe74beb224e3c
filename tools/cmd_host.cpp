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
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "command.h"
#include "json_util.h"
#include "lbmapi.h"
#include "on_demand.h"
#include "packetop.h"
#include "vexahost.h"

namespace {

// The command's name, used in every error message of this file.
constexpr char kCmd[] = "host";

using vexa::tool::ArgKind;
using vexa::tool::Parsed;

// --cwa has no verb list, so run, remove-cwa and hold-cwa all take it. The other options belong to
// run only. --cwa-size is limited to 1 to 2^30 bytes and --sys-id to 0 to 0x7fffffff, and both
// have defaults.
const vexa::tool::CommandDecl kDecl = {
    .name = kCmd,
    .summary = "run business programs through the reference host",
    .verbs = {{"run", "LIB.so:ENTRY [REQUEST] [options]",
               "loads LIB.so, runs its program ENTRY (extern \"C\" void ENTRY(LBMCA*)) on the request comm area "
               "REQUEST (for example 'acct=1001&amt=5'; default empty) and prints the response's fields and result "
               "sets. Programs that ENTRY calls are looked up by name in every loaded object."},
              {"remove-cwa", "[--cwa NAME]", "removes the shared-memory work area."},
              {"hold-cwa", "OFFSET LENGTH [--cwa NAME]",
               "takes the lock programs take with VEXA_LockCwa on LENGTH bytes at OFFSET of the work area, says "
               "so, and holds it until SIGINT or SIGTERM (to watch programs wait for it)."}},
    .about = "",
    .options =
        {{.name = "--load",
          .kind = ArgKind::kText,
          .placeholder = "LIB.so[:ENTRY]",
          .help = "load another shared object of programs (repeatable)",
          .verbs = "run",
          .repeatable = true},
         {.name = "--cwa",
          .kind = ArgKind::kText,
          .placeholder = "NAME",
          .help = "shared-memory name of the common work area (default /vexahost-<uid>)"},
         {.name = "--cwa-size",
          .kind = ArgKind::kNumber,
          .placeholder = "BYTES",
          .help = "size of the work area when it is created",
          .def = "65536",
          .verbs = "run",
          .lo = 1,
          .hi = 1 << 30},
         {.name = "--sys-id",
          .kind = ArgKind::kNumber,
          .placeholder = "N",
          .help = "system id answered to programs",
          .def = "1",
          .verbs = "run",
          .alias = "--sysid",
          .lo = 0,
          .hi = 0x7fffffff},
         {.name = "--xa",
          .kind = ArgKind::kText,
          .placeholder = "NAME",
          .help = "declare an XA resource the programs may select, 1 to 32 characters (repeatable)",
          .verbs = "run",
          .repeatable = true},
         {.name = "--raw", .help = "print the response texts as they are instead of fields and tables", .verbs = "run"},
         {.name = "--no-log", .help = "keep the programs' status lines off stderr", .verbs = "run"},
         {.name = "--json",
          .help = "print one JSON document: {\"program\", \"outcome\" (\"answered\", \"aborted\" or \"no "
                  "response\"), \"blocks\", \"calls\", \"commits\", \"rollbacks\", \"error_number\", \"error_text\", "
                  "\"abort\" (null, or {\"number\", \"level\", \"text\"}), \"fields\": [{\"name\", \"value\"}], "
                  "\"tables\": [{\"name\", \"columns\", \"rows\"}]}; with --raw, \"raw\": {\"blocks\": [...], "
                  "\"response\"} in place of fields and tables. Texts byte for byte (bytes that are not UTF-8 as "
                  "\\u00XX; see docs/tool-output.md)",
          .verbs = "run"}},
    .exitNotes =
        "The statuses of a program's answer are those of run (the same as vexa call's); a program that ends "
        "with VEXA_Abort (CLBMException) is answered with its error number and text by the host, as a "
        "server answers it: status 3. remove-cwa and hold-cwa: 0 done, 1 failed, 2 bad arguments.",
    .runsPrograms = true,
};

// The output buffer is one byte longer than the input and zero-filled. The result is cut at the
// first NUL, so a decoded NUL ends the text.
std::string Decoded(const std::string& s) {
  std::string out(s.size() + 1, '\0');
  API_Decode(s.data(), &out[0], static_cast<int>(s.size()));
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Fields other than the result-set sections, which are read as tables.
std::vector<std::pair<std::string, std::string>> ReadFields(const std::string& text) {
  // regex_match needs the whole name to match: "_3", "_RS_3" and "_EORS_3" are skipped as
  // result-set parts, but "x_3" is kept.
  static const std::regex tableField("_([0-9]+|RS_[0-9]+|EORS_[0-9]+)");
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // After the last field pos moves past the end, which ends the loop. Empty fields are skipped:
  // "a=1&&b" gives ("a", "1") and ("b", ""). Splitting happens before decoding, so an encoded '&'
  // or '=' does not split a field.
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
  // The reader works on a zeroed comm area whose input points at text, which must outlive reader.
  // A failed InitVEXA gives no tables.
  LBMCA ca;
  std::memset(&ca, 0, sizeof ca);
  ca.pInData = const_cast<char*>(text.c_str());
  ca.nInLen = static_cast<int32_t>(text.size());
  CLBMAPI reader(&ca);
  if (reader.InitVEXA() != 0) return out;
  constexpr int kNoEndMark = 6;
  // The loop goes on while RsOpen or RsMore returns 0 or kNoEndMark, and any other code ends it.
  for (int rc = reader.RsOpen(); rc == 0 || rc == kNoEndMark; rc = reader.RsMore()) {
    vexa::tool::TableData& t = out.emplace_back();
    char name[64] = "";
    // Names and column names longer than 63 characters are cut by the 64-byte buffers.
    reader.RsGetCursorName(name, sizeof name);
    t.name = name;
    int cols = 0;
    reader.RsGetColNum(cols);
    // Columns are numbered from 1.
    for (int c = 1; c <= cols; ++c) {
      char col[64] = "";
      reader.RsGetColName(c, col, sizeof col);
      t.columns.push_back(col);
    }
    int frc;
    // Rows are fetched only when the set opened with 0, so a set without an end mark keeps its
    // header and no rows. Any fetch code other than 0 or 3 ends the set.
    while (rc == 0 && ((frc = reader.RsFetchRow()) == 0 || frc == 3)) {
      if (frc == 3) {
        t.rows.emplace_back(std::nullopt);
        continue;
      }
      std::vector<std::string> row;
      for (int c = 1; c <= cols; ++c) {
        // 24000 is passed with a 24001-byte buffer, so a terminator always remains, and the cell
        // is cut at the first NUL.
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

// The header goes into rows first, so the row count printed is rows.size() - 1, and widths cover
// both header and cells. With columns "id" and "name" and a row "7","bob", the lines are "  id |
// name" and "  7  | bob". The last column gets width 0, so lines have no trailing blanks.
void PrintTables(const std::string& text) {
  int set = 1;
  for (const auto& t : ReadTables(text)) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    for (const auto& c : t.columns) header.push_back(vexa::tool::Escaped(c));
    rows.push_back(header);
    for (const auto& r : t.rows) {
      if (!r) {
        // A row the reader could not read shows the placeholder in every column.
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
  // When the handle could not be made, the answer counts as carrying no error. The message is read
  // with one byte less than the buffer, so a terminator remains.
  vexa::serve::Handle h;
  int number = 0;
  std::string message(1024, '\0');
  if (!h.h) return {0, ""};
  VEXAOP_SetCommArea(h.h, text.c_str());
  VEXAOP_GetErr(h.h, &number, message.data(), static_cast<int>(message.size()) - 1);
  message.resize(std::strlen(message.c_str()));
  return {number, message};
}

// What `host run` was asked for.
struct RunArgs {
  vexa::host::Options options;
  std::string target, request;
  std::vector<std::string> loads;
  bool raw = false, json = false;
};

// The command line of run: 0 with *r filled, else the usage error.
int ReadRunArgs(const Parsed& p, RunArgs* r) {
  // The first positional argument is the target and the optional second is the request. A third is
  // refused.
  if (p.pos.empty()) return vexa::tool::UsageError(kCmd, "run needs LIB.so:ENTRY");
  if (p.pos.size() > 2)
    return vexa::tool::UsageError(kCmd, "unexpected argument '" + vexa::tool::Escaped(p.pos[2]) + "'");
  r->target = p.pos[0];
  if (p.pos.size() == 2) r->request = p.pos[1];
  // --cwa given with an empty value is refused, and an absent --cwa leaves the name empty.
  if (p.Has("--cwa") && p.Text("--cwa").empty()) return vexa::tool::UsageError(kCmd, "--cwa needs a name");
  r->options.cwaName = p.Text("--cwa");
  r->options.cwaSize = p.Number("--cwa-size");
  r->options.sysId = p.Number("--sys-id");
  // --no-log clears the log sink in the host options.
  if (p.Has("--no-log")) r->options.log = nullptr;
  const std::vector<std::string>& xa = p.All("--xa");
  for (size_t i = 0; i < xa.size(); ++i) {
    // Each XA name gets the value i+1, so the values are nonzero and follow the order given. A
    // repeated name keeps the later value.
    if (xa[i].empty() || xa[i].size() > 32)
      return vexa::tool::UsageError(kCmd,
                                    "--xa " + vexa::tool::Escaped(xa[i]) + ": expected a name of 1 to 32 characters");
    r->options.xa[xa[i]] = reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1));
  }
  r->loads = p.All("--load");
  r->raw = p.Has("--raw");
  r->json = p.Has("--json");
  return 0;
}

// One run of a program with what it answered: its error fields, read as a caller of a server
// reads them.
struct RunResult {
  std::string program;
  vexa::host::Result r;
  std::string text;  // the blocks and the final response joined, as a server would send them
  // True when the program finished or aborted. Only then are errNo and errText read.
  bool answered = false;
  int errNo = 0;
  std::string errText;
  // An abort takes precedence over a finished response.
  const char* Outcome() const { return r.aborted ? "aborted" : r.finished ? "answered" : "no response"; }
};

// "abort" stays null unless the program aborted. With raw, the blocks and the response are printed
// separately. Otherwise fields and tables are read from the joined text.
void PrintRunJson(const RunResult& run, bool raw) {
  const vexa::host::Result& r = run.r;
  vexa::tool::Json doc = {{"program", vexa::tool::JsonText(run.program)},
                          {"outcome", run.Outcome()},
                          {"blocks", r.blocks.size()},
                          {"calls", r.calls},
                          {"commits", r.commits},
                          {"rollbacks", r.rollbacks},
                          {"error_number", run.errNo},
                          {"error_text", vexa::tool::JsonText(run.errText)},
                          {"abort", nullptr}};
  if (r.aborted) doc["abort"] = {{"number", r.errNo}, {"level", r.errLevel}, {"text", vexa::tool::JsonText(r.errMsg)}};
  if (raw) {
    vexa::tool::Json blocks = vexa::tool::Json::array();
    for (const auto& b : r.blocks) blocks.push_back(vexa::tool::JsonText(b));
    doc["raw"] = {{"blocks", std::move(blocks)}, {"response", vexa::tool::JsonText(r.response)}};
  } else {
    doc["fields"] = vexa::tool::FieldsJson(ReadFields(run.text));
    doc["tables"] = vexa::tool::TablesJson(ReadTables(run.text));
  }
  vexa::tool::PrintJson(doc);
}

void PrintRunText(const RunResult& run, bool raw) {
  const vexa::host::Result& r = run.r;
  // An unanswered run is printed as "sent no response", not as the JSON outcome "no response".
  std::printf("program %s: %s, %zu intermediate block(s), %d call(s), %d commit(s), %d rollback(s)\n",
              run.program.c_str(), run.answered ? run.Outcome() : "sent no response", r.blocks.size(), r.calls,
              r.commits, r.rollbacks);
  if (r.aborted)
    std::printf("abort: error %d, level %d, \"%s\"\n", r.errNo, r.errLevel, vexa::tool::Escaped(r.errMsg).c_str());
  if (raw) {
    for (const auto& b : r.blocks) std::printf("block: %s\n", vexa::tool::Escaped(b).c_str());
    std::printf("response: %s\n", vexa::tool::Escaped(r.response).c_str());
  } else if (!run.text.empty()) {
    PrintFields(run.text);
    PrintTables(run.text);
  }
}

// The on-demand libraries are opened before any target is loaded, the extra --load objects are
// loaded after the target, and the host is opened only once all are loaded. Load errors are usage
// errors, while an Open failure is a failure.
int Run(const Parsed& p) {
  RunArgs a;
  if (int rc = ReadRunArgs(p, &a)) return rc;
  vexa::host::Host host(a.options);
  RunResult run;
  std::string error;
  vexa::tool::OpenOnDemandLibraries();  // a business program may call into them, as under a server
  if (!host.LoadTarget(a.target, &run.program, &error)) return vexa::tool::UsageError(kCmd, error);
  if (run.program.empty())
    return vexa::tool::UsageError(kCmd, "'" + a.target + "' names no entry point (LIB.so:ENTRY)");
  for (const auto& l : a.loads)
    if (!host.LoadTarget(l, nullptr, &error)) return vexa::tool::UsageError(kCmd, error);
  if (!host.Open(&error)) return vexa::tool::Failed(kCmd, error);

  // The request goes to the program as given, and the result is read below.
  run.r = host.Run(run.program, a.request);
  // A program that sent no final response (and did not abort) has no answer.
  run.text = run.r.Joined();
  run.answered = run.r.finished || run.r.aborted;
  // Error fields are read only from an answer, the way a caller reads them.
  if (run.answered) std::tie(run.errNo, run.errText) = AnswerError(run.text);
  if (a.json)
    PrintRunJson(run, a.raw);
  else
    PrintRunText(run, a.raw);
  std::fflush(stdout);  // the answer before the error line, as a terminal shows them
  // Status: no response is a failure, an answer with a nonzero error number goes through
  // ErrorAnswer, and any other answer is kExitAnswered.
  if (!run.answered)
    return vexa::tool::Failed(kCmd, "program " + vexa::tool::Escaped(run.program) + " sent no response");
  return run.errNo ? vexa::tool::ErrorAnswer(kCmd, run.errNo, run.errText) : vexa::tool::kExitAnswered;
}

// Holds a region of the work area with the same kind of lock the host takes for programs (an
// open-file-description lock of the shared-memory object), until a signal ends the process.
int HoldCwa(const Parsed& p) {
  int offset = 0, length = 0;
  std::string name = p.Text("--cwa");
  if (p.pos.size() != 2) return vexa::tool::UsageError(kCmd, "hold-cwa takes OFFSET LENGTH [--cwa NAME]");
  int rc = 0;
  // OFFSET may be 0 to 2^30 and LENGTH 1 to 2^30. On a bad value rc holds the usage status.
  if (!vexa::tool::NumberOption(kCmd, "OFFSET", p.pos[0], 0, 1 << 30, &offset, &rc) ||
      !vexa::tool::NumberOption(kCmd, "LENGTH", p.pos[1], 1, 1 << 30, &length, &rc))
    return rc;
  vexa::host::Options o;
  o.cwaName = name;
  // The host is opened only for the work area, named as --cwa gives it.
  vexa::host::Host h(o);
  std::string error;
  if (!h.Open(&error)) return vexa::tool::Failed(kCmd, error);
  int fd = shm_open(h.CwaName().c_str(), O_RDWR | O_CLOEXEC, 0600);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  // F_OFD_SETLKW waits until the region is free. The lock belongs to this open file description,
  // so close(fd) releases it. On failure the message shows the errno of whichever call failed, and
  // a work area that this Open created is discarded.
  if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
    vexa::tool::PrintError(kCmd, "cannot lock " + h.CwaName() + ": " + std::strerror(errno));
    if (fd >= 0) close(fd);
    h.DiscardCreatedCwa();
    return 1;
  }
  // The printed range is inclusive: offset 10 with length 5 prints "10..14".
  std::printf("holding bytes %d..%d of %s\n", offset, offset + length - 1, h.CwaName().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking SIGINT and SIGTERM first makes them wait for sigwait instead of ending the process,
  // so close still runs.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  close(fd);
  return 0;
}

int RemoveCwa(const Parsed& p) {
  if (!p.pos.empty()) return vexa::tool::UsageError(kCmd, "remove-cwa takes only --cwa NAME");
  vexa::host::Options o;
  o.cwaName = p.Text("--cwa");
  vexa::host::Host h(o);
  // The work area is removed by the name the host derives from --cwa. On failure the message shows
  // errno from that removal.
  if (!vexa::host::Host::RemoveCwa(h.CwaName()))
    return vexa::tool::Failed(kCmd, "cannot remove " + h.CwaName() + ": " + std::strerror(errno));
  return 0;
}

// ParseArgs has already refused unknown verbs. run and hold-cwa are matched by name, and the
// remaining verb goes to RemoveCwa.
int HostCommand(const std::vector<std::string>& args) {
  Parsed p;
  if (int rc = vexa::tool::ParseArgs(kDecl, args, &p)) return rc;
  if (p.verb == "run") return Run(p);
  if (p.verb == "hold-cwa") return HoldCwa(p);
  return RemoveCwa(p);
}

// A namespace-scope object, so the command is registered with its declaration during static
// initialization.
vexa::tool::Command reg(kDecl, HostCommand);

}  // namespace
