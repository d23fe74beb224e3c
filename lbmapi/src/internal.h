// Helpers shared by the CLBMAPI source files.
#pragma once
#include <cstddef>
#include <cstring>

#include "lbmapi.h"

namespace lbm {

// Response headroom kept free after every field write, so that the exit trailer fits.
constexpr int kHeadroom = 4000;
// Capacity of a fresh working comm area.
constexpr int kInitialComm = 32001;
// Text capacity of the row buffer (m_szRow holds one more byte for the terminator).
constexpr int kRowChars = 24000;
// Most columns a row of kRowChars characters can separate.
constexpr int kMaxColumns = kRowChars + 1;
// Intermediate result-set blocks are handed over once the text passes this length.
constexpr int kBlockLimit = 27999;

// Writes name=value (both escaped at value level) into buf of cap bytes, like API_SetValue,
// but refuses with 1 a field that would not fit. An empty name replaces the whole text.
int SetFieldBounded(char* buf, size_t cap, const char* name, const char* value, bool removeFirst);

// API_GetValueN on a text whose length is known, so that several lookups share one length scan:
// 0 found, 1 absent, 100 cut to max characters (out holds max + 1 bytes).
int GetFieldN(const char* name, char* out, int max, const char* comm, size_t commLen);

// Escaped length of a text at value level (escapes counted for the current switches).
size_t EscapedValueLength(const char* s, size_t n);

// The field index of a context's response reader (see field_index.h). CLBMAPI's layout is part
// of its public header, so the index lives beside it, keyed by the context.
void BuildReaderIndex(const CLBMAPI* ctx, const char* text, size_t len) noexcept;
void DropReaderIndex(const CLBMAPI* ctx) noexcept;
// GetFieldN answered from the context's index when it can tell, else by searching text.
int GetIndexedField(const CLBMAPI* ctx, const char* name, char* out, int max, const char* text, size_t cap) noexcept;
// Offset of the first row field "&_<row>=" at or after from in text (terminated within cap
// bytes), or vexa::RowIndex::npos (see RowIndex).
size_t FindRowField(const CLBMAPI* ctx, const char* text, size_t cap, size_t from, long long row) noexcept;

// The host context's operations, each checked for presence (a context may leave any null).
inline void* HostHandle(const LBMCA* ca) { return ca ? ca->pHandle : nullptr; }

}  // namespace lbm
