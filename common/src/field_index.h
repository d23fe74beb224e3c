// Index of the fields of a comm text, built in one pass over the text. A reader that looks up
// many fields (the header and end mark of each of thousands of result sets) asks the index
// instead of searching the text from its start for every name, which made reading a packet cost
// time in the square of its size.
#pragma once
#include <cstddef>
#include <string>
#include <unordered_map>

namespace vexa {

class FieldIndex {
 public:
  // Indexes text (len bytes, terminated). Row fields ("_<digits>") are left out: readers walk
  // rows with their own cursor. Returns false, leaving the index empty, when memory runs out;
  // lookups then report the index unusable and the caller searches the text as before.
  bool Build(const char* text, size_t len) noexcept;
  void Clear() noexcept;

  // Looks up name (plain, escaped here) in text, which holds cap bytes. The answer is the one
  // FindField gives on the same text: the first '&'-preceded field of that name, else a field
  // at the very start. 0 found (*value, *valueLen set), 1 absent, -1 cannot tell: the index is
  // empty, the text is not the one indexed (moved, or its length changed), the name is a row
  // key or too long, or the indexed field is no longer in place. On -1 the caller searches.
  int Find(const char* name, const char* text, size_t cap, const char** value, size_t* valueLen) const noexcept;

 private:
  struct Entry {
    size_t value = 0;  // offset of the value
    size_t length = 0;
  };
  bool Lookup(const std::string& key, const char* text, size_t cap, const Entry& e) const noexcept;

  std::unordered_map<std::string, Entry> ampFields_;  // first '&'-preceded field of each name
  std::string startName_;                              // name of the field at the start of the text
  Entry start_;
  bool hasStart_ = false;
  const char* text_ = nullptr;
  size_t len_ = 0;
  bool built_ = false;
};

}  // namespace vexa
