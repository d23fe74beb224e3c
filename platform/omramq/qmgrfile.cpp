// Reader of the queue-manager file: sections [QMgr], [QMgr1], [QMgr2], ... each with
// QMgrName=<name> and the manager's other keys. Spaces and tabs are ignored everywhere.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "omramq.h"
#include "store.h"

namespace omramq {
namespace {

// The file with spaces and tabs dropped everywhere and 0x07 read as a line feed. False (errno
// set) when it cannot be read; a queue-manager file is small, so anything over 1 MiB is refused.
bool LoadFile(const std::string& path, std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  text.clear();
  int err = 0;
  for (int c; (c = std::getc(f)) != EOF;) {
    if (text.size() >= (1u << 20)) {
      err = EFBIG;
      break;
    }
    if (c != ' ' && c != '\t') text.push_back(c == '\a' ? '\n' : static_cast<char>(c));
  }
  if (!err && std::ferror(f)) err = errno ? errno : EIO;  // a folder opens, but reading it fails
  std::fclose(f);
  errno = err;
  return err == 0;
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

bool ReadQMgrSections(const std::string& file, std::vector<QMgrSection>& out) {
  std::string text;
  if (!LoadFile(file, text)) return false;
  out.clear();
  // Sections [QMgr], [QMgr1], [QMgr2], ... numbered without gaps; one without a name is skipped.
  for (int i = 0; i < 10000; ++i) {
    QMgrSection s;
    s.head = i == 0 ? "QMgr" : "QMgr" + std::to_string(i);
    if (!SectionBody(text, s.head, s.body)) break;
    if (KeyValue(s.body, "QMgrName", s.name)) out.push_back(std::move(s));
  }
  return true;
}

bool SectionKey(const QMgrSection& section, const std::string& key, std::string& value) {
  return KeyValue(section.body, key, value);
}

bool ReadQMgrKey(const std::string& file, const std::string& qmgr, const std::string& key, std::string& value) {
  std::vector<QMgrSection> sections;
  if (qmgr.empty() || !ReadQMgrSections(file, sections)) return false;
  for (const QMgrSection& s : sections)
    if (s.name == qmgr) return KeyValue(s.body, key, value);
  return false;
}

}  // namespace omramq

using namespace omramq;

namespace {

// Copies text into buffer (terminated when there is room) and returns its whole length.
long CopyOut(const std::string& text, char* buffer, long size) {
  if (buffer && size > 0) {
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<long>(text.size());
}

std::string FileOrDefault(const char* file) { return file && *file ? file : QMgrFilePath(); }

}  // namespace

extern "C" {

long OMRA_QMgrFilePath(char* buffer, long size) {
  try {
    return CopyOut(QMgrFilePath(), buffer, size);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

long OMRA_QMgrKey(const char* file, const char* qmgr, const char* key, char* buffer, long size) {
  try {
    if (buffer && size > 0) buffer[0] = '\0';
    std::vector<QMgrSection> sections;
    if (!ReadQMgrSections(FileOrDefault(file), sections)) return -1;
    for (const QMgrSection& s : sections) {
      std::string value;
      if (qmgr && s.name == qmgr) return key && KeyValue(s.body, key, value) ? CopyOut(value, buffer, size) : -3;
    }
    return -2;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

long OMRA_QMgrNames(const char* file, char* buffer, long size) {
  try {
    if (buffer && size > 0) buffer[0] = '\0';
    std::vector<QMgrSection> sections;
    if (!ReadQMgrSections(FileOrDefault(file), sections)) return -1;
    std::string list;
    for (const QMgrSection& s : sections) list += s.name + "\n";
    return CopyOut(list, buffer, size);
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

}  // extern "C"
