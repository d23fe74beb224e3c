// One-pass field index of a comm text (see field_index.h).
#include "field_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec_internal.h"

namespace vexa {
namespace {

constexpr size_t kMaxName = 100;

// "_" followed by digits only: a row of a result set.
bool IsRowKey(const char* s, size_t n) {
  if (n < 2 || s[0] != '_') return false;
  for (size_t i = 1; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The set number k of "<prefix><k>" with k canonical decimal (no sign, no leading zero), or 0.
size_t SetNumber(const char* name, size_t n, const char* prefix, size_t plen) {
  if (n <= plen || n - plen > 9 || std::memcmp(name, prefix, plen) != 0 || name[plen] == '0') return 0;
  size_t k = 0;
  for (size_t i = plen; i < n; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    k = k * 10 + static_cast<size_t>(name[i] - '0');
  }
  return k;
}

}  // namespace

FieldIndex::Entry* FieldIndex::NumberedSlot(const char* name, size_t n, size_t limit, bool grow) {
  std::vector<Entry>* v = &headers_;
  size_t k = SetNumber(name, n, "_RS_", 4);
  if (!k) {
    v = &ends_;
    k = SetNumber(name, n, "_EORS_", 6);
  }
  if (!k || k > limit) return nullptr;
  if (k >= v->size()) {
    if (!grow) return nullptr;
    v->resize(k + 1 > 2 * v->size() ? k + 1 : 2 * v->size());
  }
  return &(*v)[k];
}

const FieldIndex::Entry* FieldIndex::NumberedSlot(const char* name, size_t n) const {
  const std::vector<Entry>* v = &headers_;
  size_t k = SetNumber(name, n, "_RS_", 4);
  if (!k) {
    v = &ends_;
    k = SetNumber(name, n, "_EORS_", 6);
  }
  return k && k < v->size() ? &(*v)[k] : nullptr;
}

void FieldIndex::Clear() noexcept {
  headers_.clear();
  ends_.clear();
  ampFields_.clear();
  startName_.clear();
  hasStart_ = built_ = false;
  text_ = nullptr;
  len_ = 0;
}

bool FieldIndex::Build(const char* text, size_t len) noexcept {
  Clear();
  if (!text) return false;
  try {
    // A field runs from one '&' to the next; its name ends at its first '='. A field without
    // '=' cannot match a lookup pattern "&name=" and is skipped.
    for (size_t pos = 0; pos <= len;) {
      const char* amp = static_cast<const char*>(std::memchr(text + pos, '&', len - pos));
      size_t end = amp ? static_cast<size_t>(amp - text) : len;
      const char* eq = static_cast<const char*>(std::memchr(text + pos, '=', end - pos));
      if (eq) {
        size_t nameLen = static_cast<size_t>(eq - text) - pos;
        Entry e{static_cast<size_t>(eq - text) + 1, end - static_cast<size_t>(eq - text) - 1};
        if (pos == 0) {
          startName_.assign(text, nameLen);
          start_ = e;
          hasStart_ = true;
        } else if (IsRowKey(text + pos, nameLen)) {
          // rows are walked by the readers' own cursors
        } else if (Entry* slot = NumberedSlot(text + pos, nameLen, len / 7, true)) {
          // Each field takes at least 7 bytes ("&_RS_1="), so a set number above len / 7 cannot
          // be one of a run of sets: such names go to the hash table and the arrays stay
          // proportional to the text.
          if (!slot->value) *slot = e;
        } else {
          ampFields_.try_emplace(std::string(text + pos, nameLen), e);
        }
      }
      if (!amp) break;
      pos = end + 1;
    }
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  text_ = text;
  len_ = len;
  built_ = true;
  return true;
}

bool FieldIndex::Lookup(const char* key, size_t keyLen, const char* text, size_t cap, const Entry& e) const noexcept {
  // The field must still stand where it was indexed: name, '=', a value free of '&' and NUL.
  size_t nameAt = e.value - 1 - keyLen;
  if (e.value + e.length > len_ || e.value + e.length >= cap) return false;
  if (std::memcmp(text + nameAt, key, keyLen) != 0 || text[e.value - 1] != '=') return false;
  if (std::memchr(text + e.value, '&', e.length) || std::memchr(text + e.value, '\0', e.length)) return false;
  char after = text[e.value + e.length];
  return after == '&' || after == '\0';
}

int FieldIndex::Find(const char* name, const char* text, size_t cap, const char** value,
                     size_t* valueLen) const noexcept {
  if (!built_ || !name || !*name || text != text_ || len_ >= cap || text[len_] != '\0') return -1;
  if (len_ > 0 && text[len_ - 1] == '\0') return -1;
  size_t n = std::strlen(name);
  if (n > kMaxName || IsRowKey(name, n)) return -1;
  char escaped[3 * kMaxName + 1];
  size_t elen = static_cast<size_t>(EncodeValue(name, n, escaped) - escaped);
  try {
    const Entry* e = nullptr;
    const Entry* slot = NumberedSlot(escaped, elen);
    if (slot && slot->value) {
      e = slot;
    } else if (auto it = ampFields_.find(std::string(escaped, elen)); it != ampFields_.end()) {
      e = &it->second;
    } else if (hasStart_ && startName_.size() == elen && std::memcmp(startName_.data(), escaped, elen) == 0) {
      e = &start_;
    } else {
      return 1;
    }
    if (e != &start_ && text[e->value - 2 - elen] != '&') return -1;
    if (!Lookup(escaped, elen, text, cap, *e)) return -1;
    *value = text + e->value;
    *valueLen = e->length;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

namespace {

// Bytes the row search scans forward before it asks the index: a set's end mark and the next
// set's header lie between one set's last row and the next set's first.
constexpr size_t kRowWindow = 4096;

// The number n of a field name "_<n>" written as RowKey writes it (no '+', no leading zero, no
// "-0", at most 18 digits); false for any other name.
bool CanonicalRow(const char* s, size_t n, long long* number) {
  if (n < 2 || s[0] != '_') return false;
  size_t i = 1;
  bool negative = s[1] == '-';
  if (negative) ++i;
  size_t digits = n - i;
  if (digits == 0 || digits > 18 || (s[i] == '0' && (digits > 1 || negative))) return false;
  long long v = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *number = negative ? -v : v;
  return true;
}

}  // namespace

void RowIndex::Clear() noexcept {
  rows_.clear();
  text_ = nullptr;
  len_ = 0;
  built_ = false;
}

bool RowIndex::Usable(const char* text, size_t cap) const noexcept {
  // The same text at the same length: still terminated where it was, with no NUL before that.
  return built_ && text == text_ && len_ < cap && text[len_] == '\0' && (len_ == 0 || text[len_ - 1] != '\0');
}

bool RowIndex::Build(const char* text, size_t cap) noexcept {
  Clear();
  size_t len = strnlen(text, cap);
  if (len == cap) return false;
  try {
    for (const char* p = static_cast<const char*>(std::memchr(text, '&', len)); p;
         p = static_cast<const char*>(std::memchr(p + 1, '&', len - static_cast<size_t>(p + 1 - text)))) {
      size_t rest = len - static_cast<size_t>(p + 1 - text);
      // "&_<n>=": a name of at most 20 characters ending at its first '='.
      const char* eq = static_cast<const char*>(std::memchr(p + 1, '=', rest < 21 ? rest : 21));
      long long number = 0;
      if (eq && CanonicalRow(p + 1, static_cast<size_t>(eq - p - 1), &number))
        rows_.push_back(Row{number, static_cast<size_t>(p - text)});
    }
    // Offsets rise within each number already; a stable sort by number keeps them so.
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  text_ = text;
  len_ = len;
  built_ = true;
  return true;
}

size_t RowIndex::Find(const char* text, size_t cap, size_t from, long long row) noexcept {
  char key[32];
  size_t klen = static_cast<size_t>(RowKey(key, row));
  if (!text || from >= cap) return npos;
  // Most searches end within a few fields of the cursor.
  size_t window = std::min(kRowWindow + klen, cap - from);
  size_t span = strnlen(text + from, window);
  if (const void* hit = memmem(text + from, span, key, klen))
    return static_cast<size_t>(static_cast<const char*>(hit) - text);
  if (span < kRowWindow + klen) return npos;  // the text ended inside the window
  if (!Usable(text, cap) && !Build(text, cap)) {
    // Without memory for the index the search runs on to the end of the text.
    const char* rest = text + from + span - klen + 1;
    const void* hit = memmem(rest, strnlen(rest, cap - static_cast<size_t>(rest - text)), key, klen);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : npos;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), Row{row, from}, [](const Row& a, const Row& b) {
    return a.number != b.number ? a.number < b.number : a.at < b.at;
  });
  if (it == rows_.end() || it->number != row) return npos;
  // A text rewritten in place at the same length: index it again on the next search.
  if (std::memcmp(text + it->at, key, klen) != 0) {
    Clear();
    return Find(text, cap, from, row);
  }
  return it->at;
}

}  // namespace vexa
