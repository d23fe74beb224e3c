// `vexa queue`: put, get, count and empty VEXA packets on an OMRA queue through ConnectClass.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "command.h"
#include "file_util.h"
#include "json_util.h"
#include "packet_util.h"
#include "omraxa.h"
#include "queue_util.h"
#include "vexaserve.h"

namespace {

using vexa::tool::HeaderJson;
using vexa::tool::Json;
using vexa::tool::JsonText;
using vexa::tool::PrintJson;

// Command name, used in every error message of this file.
constexpr char kCmd[] = "queue";

using vexa::tool::ArgKind;
using vexa::tool::Parsed;

// ReadArgs splits the two-word verbs such as 'dead list' into verb 'dead' and deadVerb. --user has
// no .verbs entry, so every verb accepts it.
const vexa::tool::CommandDecl kDecl = {
    .name = kCmd,
    .summary = "put, get, count (depth) or empty VEXA packets on an OMRA queue; its dead letters",
    .verbs = {{"put", "TARGET QUEUE [FILE] [--priority N] [--msg-id ID] [--body-size 4k|8k|32k]",
               "sends FILE (or standard input), a VEXA packet of header and body, cut into pieces when it is longer "
               "than the piece size; prints the message id."},
              {"get", "TARGET QUEUE [--wait MS] [--packet [--pieces]] [--out FILE]",
               "receives one message and writes it to FILE (or standard output); with --packet, receives all "
               "pieces of one packet and writes one whole packet (the first piece's header with piece number 0, "
               "the last piece's end mark and, when it fits in 5 digits, the whole body length); with --pieces "
               "too, writes each piece as received to FILE.000, FILE.001, ... (for 'vexa packet decode'). Without "
               "--wait, get takes only a message that is already there. Exits 1 when nothing arrived."},
              {"depth", "TARGET [QUEUE] [--json]",
               "prints the number of messages on the queue; without QUEUE, every queue of the queue manager with "
               "its depth, one a line (as list)."},
              {"empty", "TARGET QUEUE", "removes every message of the queue."},
              {"dead list", "TARGET DEAD-QUEUE [MSGID] [--json]",
               "the dead-letter queue of 'vexa serve' (REQUEST-QUEUE.DEAD by default): one line per message (id, "
               "pieces, bytes, source queue, backouts, reason), without taking anything."},
              {"dead show", "TARGET DEAD-QUEUE [MSGID] [--json]", "adds the packet header of each piece to list."},
              {"dead move", "TARGET DEAD-QUEUE [MSGID]",
               "puts the message MSGID (or, without MSGID, every message) back on its source queue, as it first "
               "arrived."},
              {"list", "TARGET [--json]", "prints every queue of the queue manager with its depth, one a line."}},
    .about =
        "TARGET is a queue-manager name of the queue-manager file ($OMRAMQ_CONFIG, default "
        "/etc/omramq/omramq.ini), or HOST:PORT of a PostgreSQL-backed queue manager together with --user USER; "
        "the password is then taken from the environment variable VEXA_QUEUE_PASSWORD.",
    .options = {{.name = "--priority",
                 .kind = ArgKind::kNumber,
                 .placeholder = "N",
                 .help = "the priority of the message put, higher first (default 5)",
                 .verbs = "put",
                 .lo = 1,
                 .hi = 999999999},
                {.name = "--msg-id",
                 .kind = ArgKind::kText,
                 .placeholder = "ID",
                 .help = "the id of the message put",
                 .verbs = "put",
                 .alias = "--msgid"},
                {.name = "--body-size",
                 .kind = ArgKind::kChoice,
                 .placeholder = "SIZE",
                 .help = "the piece size of the message put",
                 .verbs = "put",
                 .alias = "--bodysize",
                 .choices = "4k|8k|32k"},
                {.name = "--wait",
                 .kind = ArgKind::kNumber,
                 .placeholder = "MS",
                 .help = "waits up to MS milliseconds for a message",
                 .verbs = "get",
                 .lo = 0,
                 .hi = 86400000,
                 .zeroNoLimit = true},
                {.name = "--packet", .help = "receives all pieces of one packet and writes it whole", .verbs = "get"},
                {.name = "--pieces",
                 .help = "with --packet and --out FILE: writes each piece as FILE.000, ...",
                 .verbs = "get"},
                {.name = "--out",
                 .kind = ArgKind::kFile,
                 .placeholder = "FILE",
                 .help = "the file written (default: standard output)",
                 .verbs = "get"},
                {.name = "--user",
                 .kind = ArgKind::kText,
                 .placeholder = "USER",
                 .help = "the user of a HOST:PORT queue manager (password: VEXA_QUEUE_PASSWORD)"},
                {.name = "--json",
                 .help = "prints one JSON document instead; depth: {\"queue_manager\", \"queue\", \"depth\"}; list "
                         "and depth without QUEUE: {\"queue_manager\", \"queues\": [{\"queue\", \"depth\"}]}; dead "
                         "list: {\"queue_manager\", "
                         "\"queue\", \"messages\": [{\"msg_id\", \"pieces\", \"bytes\", \"source_queue\", "
                         "\"backouts\", \"reason\"}]} (source_queue and reason null for a message without a "
                         "dead-letter line); show adds to each message \"piece_headers\": [the packet header of each "
                         "piece as 'vexa packet decode --json' gives it, or {\"problem\"}]. Texts byte for byte "
                         "(bytes that are not UTF-8 as \\u00XX; see docs/tool-output.md)",
                 .verbs = "depth|list|dead list|dead show"}},
    .exitNotes =
        "A queue, a file or a message that failed is status 1 (the cause is named), and so is get when "
        "nothing arrived.",
};

// Filled once by ReadArgs. For dead verbs, queue is the dead-letter queue and msgId the optional
// MSGID; for put, file is the optional FILE.
struct Args {
  std::string verb, deadVerb, target, queue, file, msgId, user, out, bodySize;
  int priority = 0, waitMs = -1;  // -1: no wait; 0: no limit
  bool packet = false, pieces = false, json = false;
};

// A TARGET with a colon is split at its last colon into host and port, and is opened with --user
// and VEXA_QUEUE_PASSWORD (empty when unset). For example, 'db1:5432' gives host 'db1' and port
// '5432'. Any other TARGET is a queue-manager name. An empty queue opens the manager alone, as
// list and depth of all need.
int Connect(ConnectClass& c, const Args& a) {
  size_t colon = a.target.rfind(':');
  bool ok;
  if (colon != std::string::npos) {
    const char* pw = std::getenv("VEXA_QUEUE_PASSWORD");
    ok = c.Open(a.target.substr(0, colon).c_str(), a.target.substr(colon + 1).c_str(), a.user.c_str(), pw ? pw : "",
                a.queue.empty() ? nullptr : a.queue.c_str());
  } else {
    ok = c.Open(a.target.c_str(), a.queue.empty() ? nullptr : a.queue.c_str());
  }
  // On failure, prints the last error text and code with QueueErrorText, then any configuration
  // problem found for the target.
  if (!ok) {
    char text[200];
    long code = c.GetLastError(text, sizeof text);
    vexa::tool::PrintErrorF(kCmd, "%s (code %ld)%s", text, code, vexa::serve::QueueErrorText().c_str());
    if (std::string config = vexa::serve::QueueConfigProblem(a.target); !config.empty())
      vexa::tool::PrintError(kCmd, config);
    return 1;
  }
  return 0;
}

// Reports the connection's last error for the named operation and returns 1, so callers can return
// its result directly.
int Fail(ConnectClass& c, const char* what) {
  char text[200];
  long code = c.GetLastError(text, sizeof text);
  vexa::tool::PrintErrorF(kCmd, "%s failed: %s (code %ld)%s", what, text, code, vexa::serve::QueueErrorText().c_str());
  return 1;
}

// ---- dead letters ----

std::string IdText(const char* p) { return std::string(p, strnlen(p, OMRA_ID_LEN)); }

// Ids are zero-padded, not necessarily terminated.
void PutId(char* dst, const std::string& id) {
  // Zeroing first leaves every byte past the id as NUL. copy takes at most OMRA_ID_LEN characters,
  // so a longer id is cut, and an id of exactly that length has no terminator.
  std::memset(dst, 0, OMRA_ID_LEN);
  id.copy(dst, OMRA_ID_LEN);
}

// One dead message gathered over its pieces. pieces counts the queue entries sharing its id and
// bytes sums their lengths. info is the first parsed dead-letter line that names a source queue.
struct DeadMessage {
  int pieces = 0;
  size_t bytes = 0;
  vexa::serve::DeadLetter info;
  std::vector<std::string> heads;  // packet header of each piece, in the order found
};

// Reads the dead-letter queue without taking anything: messages by id, in arrival order.
int BrowseDead(ConnectClass& c, const std::string& onlyId, std::vector<std::pair<std::string, DeadMessage>>* out) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c.GetHandle(h, q);
  std::vector<char> buf(OMRA_MAX_MSG_LEN);
  std::map<std::string, size_t> index;
  // The first get browses from the start of the queue and later ones continue from there, so
  // nothing is removed. With onlyId set, each get matches only that id.
  for (int opt = OMRA_GMO_BROWSE_FIRST;; opt = OMRA_GMO_BROWSE_NEXT) {
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.Options = opt;
    if (!onlyId.empty()) {
      gmo.MatchOptions = OMRA_MO_MSG_ID;
      PutId(md.strMsgId, onlyId);
    }
    long len = 0;
    int cc = 0, rs = 0;
    OMRA_Get(h, q, &md, &gmo, static_cast<long>(buf.size()), buf.data(), &len, &cc, &rs);
    // Running out of messages ends the browse with status 0; an empty queue does the same.
    if (rs == OMRA_RC_NO_MSG_AVAILABLE) return 0;
    if (cc == OMRA_CC_FAILED) {
      vexa::tool::PrintErrorF(kCmd, "browse failed (reason %d)%s", rs, vexa::serve::QueueErrorText().c_str());
      return 1;
    }
    // The copy is clamped to the buffer size, while bytes below adds the unclamped len.
    std::string data(buf.data(), static_cast<size_t>(len < static_cast<long>(buf.size()) ? len : buf.size()));
    std::string id = IdText(md.strMsgId);
    // index maps an id to its position in out. Pieces with the same id merge into one entry, and
    // out keeps the order in which each id first appeared.
    auto it = index.find(id);
    if (it == index.end()) {
      it = index.emplace(id, out->size()).first;
      out->emplace_back(id, DeadMessage());
    }
    DeadMessage& m = (*out)[it->second].second;
    ++m.pieces;
    m.bytes += static_cast<size_t>(len);
    vexa::serve::DeadLetter info;
    bool dead = vexa::serve::ParseDeadLetter(data, &info);
    // Only the first parsed line with a source queue is kept; later pieces do not overwrite it.
    if (dead && m.info.queue.empty()) m.info = info;
    // The piece's packet header follows the dead-letter line when there is one. A remainder
    // shorter than 126 bytes is kept whole and later reported as shorter than a header.
    std::string rest = dead ? data.substr(info.headerLen) : data;
    m.heads.push_back(rest.size() >= 126 ? rest.substr(0, 126) : rest);
  }
}

// The dead letters for --json: one object per message, with each piece's header for show.
Json DeadJson(const std::vector<std::pair<std::string, DeadMessage>>& msgs, bool show) {
  Json out = Json::array();
  for (auto& [id, m] : msgs) {
    // line is true only when a dead-letter line with a source queue was found. Without one,
    // source_queue and reason are JSON null, and backouts comes from the default-constructed info.
    bool line = !m.info.queue.empty();
    Json msg = {{"msg_id", JsonText(id)},     {"pieces", m.pieces},
                {"bytes", m.bytes},           {"source_queue", line ? Json(JsonText(m.info.queue)) : Json(nullptr)},
                {"backouts", m.info.backout}, {"reason", line ? Json(JsonText(m.info.reason)) : Json(nullptr)}};
    if (show) {
      Json heads = Json::array();
      for (const std::string& head : m.heads) {
        // The length is checked before HeaderProblem reads the bytes. A bad piece becomes a
        // {"problem"} object and the next piece is still shown.
        std::string problem =
            head.size() < 126 ? "shorter than a packet header" : vexa::serve::HeaderProblem(head.data());
        if (!problem.empty()) {
          heads.push_back({{"problem", JsonText(problem)}});
          continue;
        }
        VEXAPacketHeadCooked hc;
        PacketHeadRaw2Cooked(&hc, reinterpret_cast<const VEXAPacketHeadRaw*>(head.data()));
        heads.push_back(HeaderJson(hc));
      }
      msg["piece_headers"] = std::move(heads);
    }
    out.push_back(std::move(msg));
  }
  return out;
}

// An MSGID that matches nothing is status 1. With no MSGID and an empty queue, the text form
// prints 'no dead letters' and the JSON form gives an empty messages array, both with status 0.
int DeadList(ConnectClass& c, const Args& a, bool show) {
  std::vector<std::pair<std::string, DeadMessage>> msgs;
  if (BrowseDead(c, a.msgId, &msgs)) return 1;
  if (!a.msgId.empty() && msgs.empty()) {
    vexa::tool::PrintErrorF(kCmd, "no dead letter %s on %s", a.msgId.c_str(), a.queue.c_str());
    return 1;
  }
  if (a.json) {
    PrintJson(
        {{"queue_manager", JsonText(a.target)}, {"queue", JsonText(a.queue)}, {"messages", DeadJson(msgs, show)}});
    return 0;
  }
  for (auto& [id, m] : msgs) {
    // '?' and '(no dead-letter line)' are printed when no source queue was parsed.
    std::printf("%s  %d piece(s)  %zu bytes  from %s  backouts %d  %s\n", vexa::tool::Escaped(id).c_str(), m.pieces,
                m.bytes, m.info.queue.empty() ? "?" : vexa::tool::Escaped(m.info.queue).c_str(), m.info.backout,
                m.info.queue.empty() ? "(no dead-letter line)" : vexa::tool::Escaped(m.info.reason).c_str());
    if (!show) continue;
    // k is the piece's position in browse order, not the piece number from its header.
    for (size_t k = 0; k < m.heads.size(); ++k) {
      const std::string& head = m.heads[k];
      std::string problem =
          head.size() < 126 ? "shorter than a packet header" : vexa::serve::HeaderProblem(head.data());
      if (!problem.empty()) {
        std::printf("  piece %zu: not a packet piece (%s)\n", k, problem.c_str());
        continue;
      }
      VEXAPacketHeadCooked hc;
      PacketHeadRaw2Cooked(&hc, reinterpret_cast<const VEXAPacketHeadRaw*>(head.data()));
      std::printf("  piece %zu: serial %s, service %s, user %s, piece number %d, end mark %d\n", k,
                  vexa::tool::Escaped(hc.VEXASerial).c_str(), vexa::tool::Escaped(hc.ServiceName).c_str(),
                  vexa::tool::Escaped(hc.Username).c_str(), hc.PacketIndex, hc.EOP);
    }
  }
  if (msgs.empty()) std::printf("no dead letters on %s\n", a.queue.c_str());
  return 0;
}

// Moves one dead message back to its source queue in one unit of work: every piece or none.
int MoveOne(ConnectClass& c, const std::string& id) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c.GetHandle(h, q);
  int cc = 0, rs = 0;
  // Opens the unit of work, so the gets and puts below are either undone by OMRA_Back or made
  // final by OMRA_Cmit.
  OMRA_Begin(h, &cc, &rs);
  std::vector<char> buf(OMRA_MAX_MSG_LEN);
  int pieces = 0;
  std::string source;
  // Gets by id without browsing, repeated until no message with that id remains. Each piece is put
  // to the queue named in its own dead-letter line.
  for (;;) {
    OMRA_MD md{};
    OMRA_GMO gmo{};
    gmo.MatchOptions = OMRA_MO_MSG_ID;
    PutId(md.strMsgId, id);
    long len = 0;
    OMRA_Get(h, q, &md, &gmo, static_cast<long>(buf.size()), buf.data(), &len, &cc, &rs);
    if (rs == OMRA_RC_NO_MSG_AVAILABLE) break;
    vexa::serve::DeadLetter info;
    // On a failed get, len is not used and data stays empty.
    std::string data(buf.data(), static_cast<size_t>(cc == OMRA_CC_FAILED ? 0 : len));
    // Backing out here also returns every piece already moved in this unit of work.
    if (cc == OMRA_CC_FAILED || !vexa::serve::ParseDeadLetter(data, &info)) {
      OMRA_Back(h, &cc, &rs);
      vexa::tool::PrintErrorF(
          kCmd, "%s: %s", id.c_str(),
          cc == OMRA_CC_FAILED ? "get failed" : "a piece without a dead-letter line; left in place");
      return 1;
    }
    OMRA_OD od{};
    od.iObjectType = OMRA_OT_Q;
    std::snprintf(od.strObjectName, sizeof od.strObjectName, "%s", info.queue.c_str());
    OMRA_PMO pmo{};
    // The descriptor from the get, with its message id, is reused for the put, with iLifeTime set
    // to 0.
    md.iLifeTime = 0;
    // Only the bytes after the dead-letter line are put: the piece as it first arrived.
    OMRA_Put1(h, &od, &md, &pmo, static_cast<long>(data.size() - info.headerLen), data.data() + info.headerLen, &cc,
              &rs);
    if (cc == OMRA_CC_FAILED) {
      int bcc, brs;
      // The back-out gets its own codes, so rs still holds the put's reason for the message.
      OMRA_Back(h, &bcc, &brs);
      vexa::tool::PrintErrorF(kCmd, "put to %s failed (reason %d)%s", info.queue.c_str(), rs,
                              vexa::serve::QueueErrorText().c_str());
      return 1;
    }
    // source ends as the queue of the last piece moved, which the success message names.
    source = info.queue;
    ++pieces;
  }
  // The commit runs even when nothing matched; pieces 0 is then reported as no such dead letter.
  OMRA_Cmit(h, &cc, &rs);
  if (cc == OMRA_CC_FAILED) {
    vexa::tool::PrintErrorF(kCmd, "commit failed (reason %d)%s", rs, vexa::serve::QueueErrorText().c_str());
    return 1;
  }
  if (pieces == 0) {
    vexa::tool::PrintErrorF(kCmd, "no dead letter %s", id.c_str());
    return 1;
  }
  std::printf("moved %s (%d piece(s)) back to %s\n", id.c_str(), pieces, source.c_str());
  return 0;
}

// Without an MSGID, every browsed id is moved in its own unit of work. rc ORs the results, so one
// failure makes the exit 1 while the remaining ids are still tried.
int DeadMove(ConnectClass& c, const Args& a) {
  if (!a.msgId.empty()) return MoveOne(c, a.msgId);
  std::vector<std::pair<std::string, DeadMessage>> msgs;
  if (BrowseDead(c, "", &msgs)) return 1;
  int rc = 0;
  for (auto& m : msgs) rc |= MoveOne(c, m.first);
  if (msgs.empty()) std::printf("no dead letters on %s\n", a.queue.c_str());
  return rc;
}

// What put sends: FILE (or standard input), read before the queue is opened. 0, else exit 1.
int ReadPutData(const Args& a, std::string* data) {
  std::string error;
  // With no FILE or with '-', standard input is read to its end.
  if (a.file.empty() || a.file == "-") {
    data->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else if (!vexa::tool::ReadFile(a.file, data, &error)) {
    vexa::tool::PrintError(kCmd, error);
    return 1;
  }
  // The data must be at least the 126-byte header and at most 64 MiB (67108864 bytes).
  if (data->size() < 126 || data->size() > 64u * 1024 * 1024) {
    vexa::tool::PrintErrorF(kCmd, "a packet is a 126-byte header and a body (got %zu bytes)", data->size());
    return 1;
  }
  return 0;
}

// bodysize is set only when --body-size was given. An empty --msg-id is passed as an empty string,
// and the id printed is the one GetMsgID reports after the send.
int Put(ConnectClass& c, const Args& a, const std::string& data) {
  if (!a.bodySize.empty()) c.SetOption("bodysize", a.bodySize.c_str());
  if (c.Send(data.data(), static_cast<long>(data.size()), a.msgId.c_str(), a.priority) != 0) return Fail(c, "send");
  std::printf("%s\n", c.GetMsgID());
  return 0;
}

// Wraps vexa::tool::WriteFile so a failure is printed under kCmd and the caller only checks the
// bool.
bool WriteFile(const std::string& path, const char* data, size_t n) {
  std::string error;
  if (vexa::tool::WriteFile(path, data, n, &error)) return true;
  vexa::tool::PrintError(kCmd, error);
  return false;
}

// A whole packet: its pieces taken and joined as the server takes a request's.
int GetPacket(ConnectClass& c, const Args& a) {
  vexa::serve::ReceivedPacket r;
  std::string error;
  // Without a limit the wait goes on a minute at a time.
  constexpr int kSliceMs = 60000;
  vexa::serve::Receive rc;
  // With waitMs 0, the receive repeats in 60000 ms slices until something arrives. Any other
  // value, including -1, is passed once.
  do rc = vexa::serve::ReceivePacket(c, a.waitMs == 0 ? kSliceMs : a.waitMs, &r, &error);
  while (rc == vexa::serve::Receive::Nothing && a.waitMs == 0);
  if (rc == vexa::serve::Receive::Nothing) {
    vexa::tool::PrintErrorF(kCmd, "no message");
    return 1;
  }
  // Any result other than Got or Nothing leaves its explanation in error.
  if (rc != vexa::serve::Receive::Got) {
    vexa::tool::PrintError(kCmd, error);
    return 1;
  }
  // Each piece file is its own header followed by its slice of the joined body: bodyLens[k] bytes
  // starting where the previous slice ended. For example, lengths 4000 and 100 give the slices
  // [0,4000) and [4000,4100).
  if (a.pieces) {
    size_t at = 0;
    for (size_t k = 0; k < r.heads.size(); ++k) {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, ".%03zu", k);
      std::string piece = r.heads[k] + r.body.substr(at, r.bodyLens[k]);
      at += r.bodyLens[k];
      if (!WriteFile(a.out + suffix, piece.data(), piece.size())) return 1;
    }
  }
  // A single piece is output exactly as received. Several are rebuilt by WholePacket from the
  // first header, the end mark and the joined body.
  std::string out = r.pieces == 1 ? r.heads[0] + r.body : vexa::tool::WholePacket(r.heads[0], r.head.EOP, r.body);
  if (a.out.empty() || a.out == "-")
    std::fwrite(out.data(), 1, out.size(), stdout);
  else if (!a.pieces && !WriteFile(a.out, out.data(), out.size()))
    return 1;
  // The summary goes to stderr, so stdout carries only the packet bytes.
  std::fprintf(stderr, "message id %s, %zu bytes\n", r.msgId.c_str(), out.size());
  return 0;
}

// Without --packet, takes a single message as it is, and the buffer holds up to OMRA_MAX_MSG_LEN
// bytes.
int Get(ConnectClass& c, const Args& a) {
  if (a.packet) return GetPacket(c, a);
  std::vector<char> buf(OMRA_MAX_MSG_LEN + 1);
  // Without a limit the wait goes on a minute at a time.
  constexpr int kSliceMs = 60000;
  c.SetWaitTime(a.waitMs == 0 ? kSliceMs : a.waitMs);
  long len = 0;
  for (;;) {
    // A 0 return means a message arrived. A nonzero return with no last error means nothing
    // arrived: that ends the get unless the wait has no limit, in which case the next slice
    // starts.
    long cc = c.Recv(buf.data(), OMRA_MAX_MSG_LEN, &len, "");
    if (cc == 0) break;
    if (c.GetLastError() != 0) return Fail(c, "receive");
    if (a.waitMs != 0) {
      vexa::tool::PrintErrorF(kCmd, "no message");
      return 1;
    }
  }
  // The id is read right after the receive that produced buf.
  std::string msgId = c.GetMsgID();
  if (a.out.empty() || a.out == "-")
    std::fwrite(buf.data(), 1, static_cast<size_t>(len), stdout);
  else if (!WriteFile(a.out, buf.data(), static_cast<size_t>(len)))
    return 1;
  std::fprintf(stderr, "message id %s, %zu bytes\n", msgId.c_str(), static_cast<size_t>(len));
  return 0;
}

// Every queue of the manager with its depth, by name.
int List(ConnectClass& c, const Args& a) {
  OMRA_HCONN h;
  OMRA_HOBJ unused;
  c.GetHandle(h, unused);
  // The buffer starts at 64 KiB of names.
  std::string names(64 << 10, '\0');
  long len = 0;
  int cc = 0, rs = 0;
  // On a truncated result, the buffer grows to the reported len plus one and the call repeats.
  for (;;) {
    OMRA_InqQueueNames(h, static_cast<long>(names.size()), names.data(), &len, &cc, &rs);
    if (rs != OMRA_RC_TRUNCATED_MSG) break;
    names.resize(static_cast<size_t>(len) + 1);
  }
  if (cc == OMRA_CC_FAILED) {
    vexa::tool::PrintErrorF(kCmd, "listing the queues failed (reason %d)%s", rs, vexa::serve::QueueErrorText().c_str());
    return 1;
  }
  // Cut down to the length actually returned.
  names.resize(static_cast<size_t>(len));
  Json queues = Json::array();
  // Names are separated by '\n', and each is looked up in turn.
  for (size_t p = 0; p < names.size();) {
    size_t e = names.find('\n', p);
    std::string name = names.substr(p, e - p);
    p = e + 1;
    // A negative depth means failure with the reason in rs, and the first failure stops the whole
    // list.
    int depth = vexa::serve::QueueDepth(h, name, &rs);
    if (depth < 0) {
      vexa::tool::PrintErrorF(kCmd, "depth of %s failed (reason %d)%s", vexa::tool::Escaped(name).c_str(), rs,
                              vexa::serve::QueueErrorText().c_str());
      return 1;
    }
    if (a.json)
      queues.push_back({{"queue", JsonText(name)}, {"depth", depth}});
    else
      std::printf("%-48s %d\n", vexa::tool::Escaped(name).c_str(), depth);
  }
  // The JSON form is printed once at the end; the text form printed each line as it went.
  if (a.json) PrintJson({{"queue_manager", JsonText(a.target)}, {"queues", queues}});
  return 0;
}

// The arguments after the sub-command: TARGET QUEUE [FILE], TARGET DEAD-QUEUE [MSGID], TARGET.
int ReadPositional(const Parsed& p, Args* a) {
  const std::vector<std::string>& pos = p.pos;
  bool dead = a->verb == "dead";
  // For dead, pos starts after the sub-verb, as TARGET DEAD-QUEUE [MSGID], so it holds 2 or 3
  // items.
  if (dead && (pos.size() < 2 || pos.size() > 3))
    return vexa::tool::UsageError(kCmd, "dead takes list, show or move, a target, a queue and maybe an id");
  if (a->verb == "list" && pos.size() != 1) return vexa::tool::UsageError(kCmd, "list takes a target");
  // list, and depth given only TARGET, take no queue.
  bool allQueues = a->verb == "list" || (a->verb == "depth" && pos.size() == 1);
  if (!allQueues && pos.size() < 2) return vexa::tool::UsageError(kCmd, "give a command, a target and a queue");
  // Only put and dead accept a third positional argument.
  if (pos.size() > 3 || (pos.size() == 3 && a->verb != "put" && !dead))
    return vexa::tool::UsageError(kCmd, "too many arguments");
  a->target = pos[0];
  if (!allQueues) a->queue = pos[1];  // list, depth of all: no queue, the manager alone is opened
  // The third argument is the MSGID for dead and the FILE for put.
  if (pos.size() == 3) (dead ? a->msgId : a->file) = pos[2];
  return 0;
}

// Returns ParseArgs's or ReadPositional's status unchanged, or a usage error for a bad --pieces
// combination or target.
int ReadArgs(const std::vector<std::string>& args, Args* a) {
  Parsed p;
  if (int rc = vexa::tool::ParseArgs(kDecl, args, &p)) return rc;
  // verb keeps only the first word. For example, 'dead show' gives verb 'dead', and deadVerb
  // 'show' is taken from the text after 'dead '.
  a->verb = p.verb.substr(0, p.verb.find(' '));
  if (a->verb == "dead") a->deadVerb = p.verb.substr(5);
  if (int rc = ReadPositional(p, a)) return rc;
  a->priority = p.Number("--priority");
  // -1 when --wait is absent, so get takes only a message that is already there.
  a->waitMs = p.Has("--wait") ? p.Number("--wait") : -1;
  if (p.Has("--msg-id")) a->msgId = p.Text("--msg-id");
  a->user = p.Text("--user");
  a->out = p.Text("--out");
  a->bodySize = p.Text("--body-size");
  a->packet = p.Has("--packet");
  a->pieces = p.Has("--pieces");
  a->json = p.Has("--json");
  // --pieces needs --packet and a real file name, because the piece names are built from --out.
  if (a->pieces && (!a->packet || a->out.empty() || a->out == "-"))
    return vexa::tool::UsageError(kCmd, "--pieces needs --packet and --out FILE");
  if (std::string problem = vexa::tool::TargetProblem(a->target); !problem.empty())
    return vexa::tool::UsageError(kCmd, problem);
  return 0;
}

// Put data is read before connecting, so an unreadable file or a bad size fails without opening
// the queue.
int Run(const std::vector<std::string>& args) {
  Args a;
  if (int rc = ReadArgs(args, &a)) return rc;
  std::string data;
  if (a.verb == "put" && ReadPutData(a, &data)) return 1;
  ConnectClass c;
  if (Connect(c, a)) return 1;
  if (a.verb == "put") return Put(c, a, data);
  if (a.verb == "get") return Get(c, a);
  if (a.verb == "dead") return a.deadVerb == "move" ? DeadMove(c, a) : DeadList(c, a, a.deadVerb == "show");
  // list, and depth without a queue, share the queue-manager listing.
  if (a.verb == "list" || (a.verb == "depth" && a.queue.empty())) return List(c, a);
  if (a.verb == "depth") {
    // A negative depth is a failure reported from the connection's last error.
    long d = c.GetCurrentDepth();
    if (d < 0) return Fail(c, "depth");
    if (a.json)
      PrintJson({{"queue_manager", JsonText(a.target)}, {"queue", JsonText(a.queue)}, {"depth", d}});
    else
      std::printf("%ld\n", d);
    return 0;
  }
  // The only verb left here is empty. A nonzero return counts as failure only when the connection
  // also holds a last error.
  if (c.EmptyQueue() != 0 && c.GetLastError() != 0) return Fail(c, "empty");
  return 0;
}

// Built at static initialization from kDecl and Run.
vexa::tool::Command reg(kDecl, Run);

}  // namespace
