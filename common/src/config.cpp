// Field splitting, character filters and the sectioned configuration-file reader.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Misc.h"
#include "codec_internal.h"

namespace {

constexpr size_t kMaxSectionOrKey = 32;

// Reads the whole file, removes spaces and tabs and turns 0x07 into line feeds.
// 0 ok, 1 open failure, 2 empty file, 3 no memory.
int LoadConfigText(const char* file, std::string* text) {
  // Failing to open the file gives 1; API_ReadConfigString passes this code back to its own
  // callers unchanged.
  FILE* f = std::fopen(file, "rb");
  if (!f) return 1;
  std::string raw;
  char chunk[65536];
  size_t n;
  // Growing raw can throw std::bad_alloc, so the file is closed here and the failure becomes code
  // 3 instead of an exception.
  try {
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) raw.append(chunk, n);
  } catch (...) {
    std::fclose(f);
    return 3;
  }
  std::fclose(f);
  if (raw.empty()) return 2;
  text->clear();
  text->reserve(raw.size());
  // Dropping blanks lets "key = value" match the lookup pattern "key=". Line feeds are kept, so
  // each value still ends at its own line.
  for (char c : raw) {
    if (c == ' ' || c == '\t') continue;
    text->push_back(c == '\x07' ? '\n' : c);
  }
  return 0;
}

// Copies at most length characters of [p, end-of-line) into value; terminated when shorter.
void CopyLineValue(const char* p, char* value, int length) {
  const char* eol = std::strchr(p, '\n');
  size_t avail = eol ? static_cast<size_t>(eol - p) : std::strlen(p);
  size_t n = avail < static_cast<size_t>(length) ? avail : static_cast<size_t>(length);
  std::memcpy(value, p, n);
  // When the line has length characters or more, no terminator is written. This is why
  // API_ReadConfigInt passes 19 into a zeroed 20-byte buffer.
  if (n < static_cast<size_t>(length)) value[n] = '\0';
}

}  // namespace

extern "C" {

// Copies field n, counted from 1, of text split at sep. For example, "a;bc;d" with n 2 and ';'
// copies "bc" and returns 2. Codes: -1 null output, -3 n not positive, -2 null input or too few
// fields.
int API_ReadField(const char* input, int n, char* output, int len, char sep) {
  if (!output) return -1;
  output[0] = '\0';
  if (n <= 0) return -3;
  if (!input) return -2;
  const char* p = input;
  for (int i = 1; i < n; ++i) {
    const char* s = std::strchr(p, sep);
    // A NUL separator cannot split the text, so only field 1, the whole text, can be read with it.
    if (!s || sep == '\0') return -2;
    p = s + 1;
  }
  const char* e = sep ? std::strchr(p, sep) : nullptr;
  size_t flen = e ? static_cast<size_t>(e - p) : std::strlen(p);
  size_t cap = len > 0 ? static_cast<size_t>(len) : 0;
  size_t c = flen < cap ? flen : cap;
  std::memcpy(output, p, c);
  if (c < cap) output[c] = '\0';
  return static_cast<int>(c);
}

int API_ReadFieldInt(const char* input, int n, char sep) {
  // Field 1 of "12345678901234" fills ten bytes without a terminator, and buf[10] ends the text. A
  // failed read gives 0, the same as atoi of an empty text.
  char buf[11] = {0};
  if (API_ReadField(input, n, buf, 10, sep) < 0) return 0;
  buf[10] = '\0';
  return std::atoi(buf);
}

// Removes in place every character that occurs in set, moving the kept characters down over the
// gaps.
char* API_Filter(char* text, const char* set) {
  if (!text || !set || !*set) return text;
  bool drop[256] = {false};
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(set); *s; ++s) drop[*s] = true;
  char* w = text;
  for (char* r = text; *r; ++r)
    if (!drop[static_cast<unsigned char>(*r)]) *w++ = *r;
  *w = '\0';
  return text;
}

char* API_FilterComment(char* text, const char* open, const char* close) {
  if (!text || !open || !*open || !close || !*close) return text;
  size_t olen = std::strlen(open), clen = std::strlen(close);
  // Each round blanks the last comment; blanked text holds no marker, so the rounds end.
  for (;;) {
    char* last = nullptr;
    for (char* p = std::strstr(text, open); p; p = std::strstr(p + 1, open)) last = p;
    if (!last) break;
    char* c = std::strstr(last + olen, close);
    if (!c) break;
    std::memset(last, ' ', static_cast<size_t>(c + clen - last));
  }
  return text;
}

char* API_SearchKeyName(const char* buf, const char* name) {
  if (!buf || !name) return nullptr;
  size_t nlen = std::strlen(name);
  // EncodeValue needs 3n+1 bytes, and two more make room for '&' and '='. The result points at the
  // '&' of the first match, so a field at the very start of buf is not found.
  std::string pattern(3 * nlen + 3, '\0');
  pattern[0] = '&';
  char* end = vexa::EncodeValue(name, nlen, &pattern[1]);
  *end++ = '=';
  pattern.resize(static_cast<size_t>(end - pattern.data()));
  return const_cast<char*>(std::strstr(buf, pattern.c_str()));
}

int API_ReadConfigString(const char* file, const char* section, const char* key, char* value, int length) {
  if (!file || !section || !key || !value) return 1;
  size_t slen = std::strlen(section), klen = std::strlen(key);
  // Codes 2 and 3 are also the codes LoadConfigText uses for an empty file and for no memory.
  if (slen == 0 || slen > kMaxSectionOrKey) return 2;
  if (klen == 0 || klen > kMaxSectionOrKey) return 3;
  value[0] = '\0';
  std::string text;
  int rc = LoadConfigText(file, &text);
  if (rc) return rc;  // 1 open failure, 2 empty file, 3 no memory
  std::string header = "[" + std::string(section) + "]";
  size_t h = text.find(header);
  if (h == std::string::npos) return 4;
  size_t body = h + header.size();
  if (body >= text.size()) return 5;
  // A section's body runs up to the next '[' or to the end of the text.
  size_t cut = text.find('[', body);
  std::string sectionText = text.substr(body, cut == std::string::npos ? std::string::npos : cut - body);
  std::string pat = std::string(key) + "=";
  size_t k = sectionText.find(pat);
  if (k == std::string::npos) return 6;
  if (length < 0) return 7;
  CopyLineValue(sectionText.c_str() + k + pat.size(), value, length);
  return 0;
}

int API_ReadConfigInt(const char* file, const char* section, const char* key, int* pnReturn) {
  char buf[20] = {0};
  int rc = API_ReadConfigString(file, section, key, buf, 19);
  if (pnReturn) *pnReturn = std::atoi(buf);
  return rc;
}

int API_ReadOMRAConfigString(const char* file, const char* qmgr, const char* key, char* value, int length) {
  for (int i = 0;; ++i) {
    // Sections are tried in the order "QMgr", "QMgr1", "QMgr2" and so on. The first one that
    // cannot be read, for example code 4 for a missing section, ends the search with its code.
    char section[24];
    if (i == 0)
      std::strcpy(section, "QMgr");
    else
      std::snprintf(section, sizeof section, "QMgr%d", i);
    char name[33] = {0};
    int rc = API_ReadConfigString(file, section, "QMgrName", name, 32);
    if (rc) return rc;
    if (qmgr && std::strcmp(name, qmgr) == 0) return API_ReadConfigString(file, section, key, value, length);
  }
}

int API_ReadOMRAConfigInt(const char* file, const char* qmgr, const char* key, int* pnReturn) {
  char buf[20] = {0};
  int rc = API_ReadOMRAConfigString(file, qmgr, key, buf, 19);
  // Unlike API_ReadConfigInt, *pnReturn is left untouched when the read fails.
  if (rc == 0 && pnReturn) *pnReturn = std::atoi(buf);
  return rc;
}

int API_EnumerateConfigSection(const char* file, int index, char* name, int length) {
  if (!file || !name) return 1;
  name[0] = '\0';
  std::string text;
  int rc = LoadConfigText(file, &text);
  // Load codes are moved up by one here (2 becomes 3, 3 becomes 4), except the open failure, which
  // stays 1.
  if (rc == 1) return 1;
  if (rc == 2) return 3;
  if (rc == 3) return 4;
  size_t pos = std::string::npos, from = 0;
  // index counts from 0: index 2 stops at the third '['.
  for (int i = 0; i <= index; ++i) {
    pos = text.find('[', from);
    if (pos == std::string::npos) return 5;
    from = pos + 1;
  }
  // A negative index skips the loop and leaves pos at npos, so it must be refused here before pos
  // is used.
  if (index < 0) return 5;
  return API_ReadField(text.c_str() + pos + 1, 1, name, length, ']') < 0 ? 6 : 0;
}

}  // extern "C"
