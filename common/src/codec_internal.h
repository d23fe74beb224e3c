// Internal entry points of the field codec, shared by the packet and business-program writers.
#pragma once
#include <cstddef>

namespace vexa {

// Value-level escaping of n bytes into dest (3n+1 bytes); returns the terminator's position.
char* EncodeValue(const char* src, size_t n, char* dest);
// Column-level escaping of n bytes into dest (3n+1 bytes); returns the terminator's position.
char* EncodeColumn(const char* src, size_t n, char* dest);
// Unescaping of the first len bytes into dest (len+1 bytes), terminated; dest may equal src.
void DecodeValue(const char* src, size_t len, char* dest);
void DecodeColumn(const char* src, size_t len, char* dest);

// Locates field name in comm (commLen bytes). Codes as API_FindValueByName. fieldStart gets the
// match (its '&' when ampPreceded, else the text's start).
int FindField(const char* name, const char* comm, size_t commLen, const char** value, size_t* valueLen,
              const char** fieldStart, bool* ampPreceded);
// Deletes one occurrence of name from buf (len bytes, updated). 0 deleted, 1 absent.
int DeleteField(const char* name, char* buf, size_t* len);

// Trim spaces (and tabs when asked) in place; return s.
char* TrimLeft(char* s, bool tabs);
char* TrimRight(char* s, bool tabs);

}  // namespace vexa
