// Index of the fields of a comm text, built in one pass over the text. A reader that looks up
// many fields (the header and end mark of each of thousands of result sets) asks the index
// instead of searching the text from its start for every name, which made reading a packet cost
// time in the square of its size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vexa {

class FieldIndex {
 public:
  // Indexes text (len bytes, terminated). Row fields ("_<digits>") are left out: readers walk
  // rows with their own cursor. Returns false, leaving the index empty, when memory runs out;
  // lookups then report the index unusable and the caller searches the text as before.
  bool Build(const char* text, size_t len) noexcept;
  void Clear() noexcept;
  bool built() const noexcept { return built_; }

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
  bool Lookup(const char* key, size_t keyLen, const char* text, size_t cap, const Entry& e) const noexcept;
  // The slot of a set header "_RS_<k>" or end mark "_EORS_<k>" (k canonical, 1 <= k <= limit),
  // or null for any other name. These are most of the names a reader looks up, so they sit in
  // arrays by set number rather than in the hash table.
  Entry* NumberedSlot(const char* name, size_t n, size_t limit, bool grow);
  const Entry* NumberedSlot(const char* name, size_t n) const;

  std::vector<Entry> headers_, ends_;                 // by set number; length 0 = absent
  std::unordered_map<std::string, Entry> ampFields_;  // first '&'-preceded field of other names
  std::string startName_;                             // name of the field at the start of the text
  Entry start_;
  bool hasStart_ = false;
  const char* text_ = nullptr;
  size_t len_ = 0;
  bool built_ = false;
};

// Finds the row fields "&_<n>=" of a comm text for readers whose cursor is not on the row they
// want: a first read, a scroll back, or a malformed set whose rows are elsewhere or absent. A
// search that ran to the end of the text for every such row made reading thousands of
// malformed sets cost time in the square of the text. The index is built on the first search
// that the short forward scan does not settle, so well-formed reading never pays for it.
class RowIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);
  // Offset of the first "&_<row>=" at or after from in text (terminated within cap bytes), or
  // npos: the answer a search from `from` to the end of the text gives.
  size_t Find(const char* text, size_t cap, size_t from, long long row) noexcept;
  void Clear() noexcept;

 private:
  struct Row {
    long long number;
    size_t at;  // offset of the field's '&'
  };
  bool Usable(const char* text, size_t cap) const noexcept;
  bool Build(const char* text, size_t cap) noexcept;

  std::vector<Row> rows_;  // by number, then offset
  const char* text_ = nullptr;
  size_t len_ = 0;
  bool built_ = false;
};

}  // namespace vexa
