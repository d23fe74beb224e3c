// Internal entry points of the field codec, shared by the packet and business-program writers.
#pragma once
#include <cstddef>

namespace vexa {

// Value-level escaping of n bytes into dest (3n+1 bytes); returns the terminator's position.
char* EncodeValue(const char* src, size_t n, char* dest);
// Column-level escaping of n bytes into dest (3n+1 bytes); returns the terminator's position.
char* EncodeColumn(const char* src, size_t n, char* dest);
// Column-escaped length of n bytes, for the current switches.
size_t EscapedColumnLength(const char* s, size_t n) noexcept;
// Unescaping of the first len bytes into dest (len+1 bytes), terminated; dest may equal src.
// Returns the terminator's position.
char* DecodeValue(const char* src, size_t len, char* dest);
char* DecodeColumn(const char* src, size_t len, char* dest);

// Locates field name in comm (commLen bytes). Codes as API_FindValueByName. fieldStart gets the
// match (its '&' when ampPreceded, else the text's start).
int FindField(const char* name, const char* comm, size_t commLen, const char** value, size_t* valueLen,
              const char** fieldStart, bool* ampPreceded);
// Unescapes a found value (len escaped bytes) into out (max + 1 bytes), cut to max characters:
// 0, or 100 when cut. Never throws; without memory for a long value the first max bytes are used.
int CopyValueCut(const char* v, size_t len, char* out, size_t max) noexcept;
// Pb-unescapes value (at most max characters) in place: 0, or 5 without a work buffer.
int PbDecodeInPlace(char* value, size_t max) noexcept;
// Writes the row field's key "&_<n>=" of a result set, terminated; returns its length (at most 24).
int RowKey(char* out, long long n) noexcept;
// Deletes one occurrence of name from buf (len bytes, updated). 0 deleted, 1 absent.
int DeleteField(const char* name, char* buf, size_t* len);

// Trim spaces (and tabs when asked) in place; return s.
char* TrimLeft(char* s, bool tabs);
char* TrimRight(char* s, bool tabs);

}  // namespace vexa
