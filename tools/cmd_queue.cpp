// `vexa queue`: put, get, count and empty VEXA packets on an OMRA queue through ConnectClass.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "command.h"
#include "omraxa.h"

namespace {

const char kUsage[] =
    "usage: vexa queue put   TARGET QUEUE [FILE] [--priority N] [--msgid ID] [--bodysize 4k|8k|32k]\n"
    "       vexa queue get   TARGET QUEUE [--wait MS] [--packet [--pieces]] [--out FILE]\n"
    "       vexa queue depth TARGET QUEUE\n"
    "       vexa queue empty TARGET QUEUE\n"
    "\n"
    "TARGET is a queue-manager name of the queue-manager file ($OMRAMQ_CONFIG, default\n"
    "/etc/omramq/omramq.ini), or HOST:PORT of a PostgreSQL-backed queue manager together with\n"
    "--user USER; the password is then taken from the environment variable VEXA_QUEUE_PASSWORD.\n"
    "\n"
    "put    sends FILE (or standard input), a VEXA packet of header and body, cut into pieces\n"
    "       when it is longer than the piece size; prints the message id.\n"
    "get    receives one message and writes it to FILE (or standard output); with --packet,\n"
    "       receives all pieces of one packet and writes one whole packet (the first piece's\n"
    "       header with piece number 0, the last piece's end mark and, when it fits in 5 digits,\n"
    "       the whole body length); with --pieces too, writes each piece as received to\n"
    "       FILE.000, FILE.001, ... (for 'vexa packet decode').\n"
    "       Exits 1 when nothing arrived within the wait (default 0 ms).\n"
    "depth  prints the number of messages on the queue.\n"
    "empty  removes every message of the queue.\n";

struct Args {
  std::string verb, target, queue, file, msgId, user, out, bodySize;
  int priority = 0, waitMs = 0;
  bool packet = false, pieces = false;
};

bool ParseInt(const std::string& s, int& v) {
  char* end = nullptr;
  long n = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end || n < -1 || n > 1000000000) return false;
  v = static_cast<int>(n);
  return true;
}

int Connect(ConnectClass& c, const Args& a) {
  size_t colon = a.target.rfind(':');
  bool ok;
  if (colon != std::string::npos) {
    const char* pw = std::getenv("VEXA_QUEUE_PASSWORD");
    ok = c.Open(a.target.substr(0, colon).c_str(), a.target.substr(colon + 1).c_str(), a.user.c_str(), pw ? pw : "",
                a.queue.c_str());
  } else {
    ok = c.Open(a.target.c_str(), a.queue.c_str());
  }
  if (!ok) {
    char text[200];
    long code = c.GetLastError(text, sizeof text);
    std::fprintf(stderr, "vexa queue: %s (code %ld)\n", text, code);
    return 1;
  }
  return 0;
}

int Fail(ConnectClass& c, const char* what) {
  char text[200];
  long code = c.GetLastError(text, sizeof text);
  std::fprintf(stderr, "vexa queue: %s failed: %s (code %ld)\n", what, text, code);
  return 1;
}

int Put(ConnectClass& c, const Args& a) {
  std::string data;
  if (a.file.empty() || a.file == "-") {
    data.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(a.file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "vexa queue: cannot read %s\n", a.file.c_str());
      return 1;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (data.size() < 126 || data.size() > 64u * 1024 * 1024) {
    std::fprintf(stderr, "vexa queue: a packet is a 126-byte header and a body (got %zu bytes)\n", data.size());
    return 1;
  }
  if (!a.bodySize.empty()) c.SetOption("bodysize", a.bodySize.c_str());
  if (c.Send(data.data(), static_cast<long>(data.size()), a.msgId.c_str(), a.priority) != 0) return Fail(c, "send");
  std::printf("%s\n", c.GetMsgID());
  return 0;
}

bool WriteFile(const std::string& path, const char* data, size_t n) {
  std::ofstream f(path, std::ios::binary);
  f.write(data, static_cast<std::streamsize>(n));
  if (f) return true;
  std::fprintf(stderr, "vexa queue: cannot write %s\n", path.c_str());
  return false;
}

int Get(ConnectClass& c, const Args& a) {
  std::vector<char> buf(OMRA_MAX_MSG_LEN + 1);
  std::string out, msgId;
  c.SetWaitTime(a.waitMs);
  for (int k = 0;; ++k) {
    if (a.packet) c.SetCorrelId(k);
    long len = 0;
    long cc = c.Recv(buf.data(), OMRA_MAX_MSG_LEN, &len, k == 0 ? "" : msgId.c_str());
    if (cc != 0) {
      if (c.GetLastError() != 0) return Fail(c, "receive");
      std::fprintf(stderr, "vexa queue: no message%s\n", k ? " (packet incomplete)" : "");
      return 1;
    }
    if (k == 0) msgId = c.GetMsgID();
    if (!a.packet) {
      out.assign(buf.data(), static_cast<size_t>(len));
      break;
    }
    if (len < 126) {
      std::fprintf(stderr, "vexa queue: piece %d is shorter than a packet header\n", k);
      return 1;
    }
    if (a.pieces) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, ".%03d", k);
      if (!WriteFile(a.out + suffix, buf.data(), static_cast<size_t>(len))) return 1;
    }
    if (k == 0) out.assign(buf.data(), 126);
    out.append(buf.data() + 126, static_cast<size_t>(len - 126));
    if ((buf[20] - '0') & 1) {  // end mark of the last piece
      out[20] = buf[20];
      std::memcpy(&out[14], "000000", 6);
      size_t body = out.size() - 126;
      if (body <= 99999) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%05zu", body);
        std::memcpy(&out[102], digits, 5);
      }
      break;
    }
    if (k >= 100000) return 1;
    if (a.waitMs == 0) c.SetWaitTime(5000);  // the rest of a packet is on its way
  }
  if (a.out.empty() || a.out == "-") std::fwrite(out.data(), 1, out.size(), stdout);
  else if (!a.pieces && !WriteFile(a.out, out.data(), out.size())) return 1;
  std::fprintf(stderr, "message id %s, %zu bytes\n", msgId.c_str(), out.size());
  return 0;
}

int Run(const std::vector<std::string>& args) {
  Args a;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    auto value = [&](std::string& dst) {
      if (i + 1 >= args.size()) return false;
      dst = args[++i];
      return true;
    };
    std::string v;
    if (s == "--priority") {
      if (!value(v) || !ParseInt(v, a.priority)) return vexa::tool::UsageError("queue", "--priority needs a number");
    } else if (s == "--wait") {
      if (!value(v) || !ParseInt(v, a.waitMs)) return vexa::tool::UsageError("queue", "--wait needs milliseconds");
    } else if (s == "--msgid") {
      if (!value(a.msgId)) return vexa::tool::UsageError("queue", "--msgid needs an id");
    } else if (s == "--user") {
      if (!value(a.user)) return vexa::tool::UsageError("queue", "--user needs a name");
    } else if (s == "--out") {
      if (!value(a.out)) return vexa::tool::UsageError("queue", "--out needs a file");
    } else if (s == "--bodysize") {
      if (!value(a.bodySize) || (a.bodySize != "4k" && a.bodySize != "8k" && a.bodySize != "32k"))
        return vexa::tool::UsageError("queue", "--bodysize is 4k, 8k or 32k");
    } else if (s == "--packet") {
      a.packet = true;
    } else if (s == "--pieces") {
      a.pieces = true;
    } else if (s.size() > 1 && s[0] == '-' && s != "-") {
      return vexa::tool::UsageError("queue", "unknown option " + s);
    } else {
      pos.push_back(s);
    }
  }
  if (pos.size() < 3) return vexa::tool::UsageError("queue", "give a command, a target and a queue");
  a.verb = pos[0], a.target = pos[1], a.queue = pos[2];
  if (pos.size() > 4 || (pos.size() == 4 && a.verb != "put"))
    return vexa::tool::UsageError("queue", "too many arguments");
  if (pos.size() == 4) a.file = pos[3];
  if (a.pieces && (!a.packet || a.out.empty() || a.out == "-"))
    return vexa::tool::UsageError("queue", "--pieces needs --packet and --out FILE");
  if (a.verb != "put" && a.verb != "get" && a.verb != "depth" && a.verb != "empty")
    return vexa::tool::UsageError("queue", "unknown command " + a.verb);
  ConnectClass c;
  if (Connect(c, a)) return 1;
  if (a.verb == "put") return Put(c, a);
  if (a.verb == "get") return Get(c, a);
  if (a.verb == "depth") {
    long d = c.GetCurrentDepth();
    if (d < 0) return Fail(c, "depth");
    std::printf("%ld\n", d);
    return 0;
  }
  if (c.EmptyQueue() != 0 && c.GetLastError() != 0) return Fail(c, "empty");
  return 0;
}

vexa::tool::Command reg("queue", "put, get, count or empty VEXA packets on an OMRA queue", kUsage, Run);

}  // namespace
