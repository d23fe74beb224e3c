// One-pass field index of a comm text (see field_index.h).
#include "field_index.h"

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

}  // namespace vexa
