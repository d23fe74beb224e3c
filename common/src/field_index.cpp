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

}  // namespace

void FieldIndex::Clear() noexcept {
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
        } else if (!IsRowKey(text + pos, nameLen)) {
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

bool FieldIndex::Lookup(const std::string& key, const char* text, size_t cap, const Entry& e) const noexcept {
  // The field must still stand where it was indexed: name, '=', a value free of '&' and NUL.
  size_t nameAt = e.value - 1 - key.size();
  if (e.value + e.length > len_ || e.value + e.length >= cap) return false;
  if (std::memcmp(text + nameAt, key.data(), key.size()) != 0 || text[e.value - 1] != '=') return false;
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
    std::string key(escaped, elen);  // within the small-string buffer for typical names
    const Entry* e = nullptr;
    if (auto it = ampFields_.find(key); it != ampFields_.end()) {
      e = &it->second;
      if (text[e->value - 2 - elen] != '&') return -1;
    } else if (hasStart_ && startName_ == key) {
      e = &start_;
    } else {
      return 1;
    }
    if (!Lookup(key, text, cap, *e)) return -1;
    *value = text + e->value;
    *valueLen = e->length;
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace vexa
