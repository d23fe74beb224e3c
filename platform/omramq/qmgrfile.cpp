// Reader of the queue-manager file: sections [QMgr], [QMgr1], [QMgr2], ... each with
// QMgrName=<name> and the manager's other keys. Spaces and tabs are ignored everywhere.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "store.h"

namespace omramq {
namespace {

bool LoadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  if (raw.size() > (1u << 20)) return false;  // a queue-manager file is small; refuse anything huge
  text.clear();
  for (char c : raw) {
    if (c == ' ' || c == '\t') continue;
    text.push_back(c == '\a' ? '\n' : c);
  }
  return true;
}

// Body of section [name]: from the end of its header to the next '[' or the end.
bool SectionBody(const std::string& text, const std::string& name, std::string& body) {
  std::string head = "[" + name + "]";
  size_t p = text.find(head);
  if (p == std::string::npos) return false;
  p += head.size();
  size_t e = text.find('[', p);
  body = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
  return true;
}

// Value of the line "key=value" that starts a line of the body.
bool KeyValue(const std::string& body, const std::string& key, std::string& value) {
  size_t p = 0;
  while (p <= body.size()) {
    size_t e = body.find('\n', p);
    std::string line = body.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      value = line.substr(key.size() + 1);
      return true;
    }
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return false;
}

}  // namespace

std::string QMgrFilePath() {
  const char* env = std::getenv("OMRAMQ_CONFIG");
  return env && *env ? env : "/etc/omramq/omramq.ini";
}

bool ReadQMgrKey(const std::string& file, const std::string& qmgr, const std::string& key, std::string& value) {
  std::string text;
  if (qmgr.empty() || !LoadFile(file, text)) return false;
  for (int i = 0; i < 10000; ++i) {
    std::string section = i == 0 ? "QMgr" : "QMgr" + std::to_string(i);
    std::string body, name;
    if (!SectionBody(text, section, body)) return false;  // sections are numbered without gaps
    if (KeyValue(body, "QMgrName", name) && name == qmgr) return KeyValue(body, key, value);
  }
  return false;
}

}  // namespace omramq
