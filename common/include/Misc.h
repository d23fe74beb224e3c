/*
 * Comm-area text utilities shared by packetop and lbmapi.
 *
 * A comm area is one NUL-terminated text of fields "name=value" joined by '&'. Names and values
 * are stored escaped: value level turns '%' '&' '=' (and '@' while g_nEncodeAtSymbol is set)
 * into "@25" "@26" "@3D" "@40"; column level (cells of a result-set row) turns ',' (and '@' while
 * g_nEncodeAtSymbolCol is set) into "@2C" "@40". Pb escaping is an optional third layer.
 *
 * Conventions: every function works in place on buffers owned by the caller and keeps no state
 * besides the three switches below. Escaping destinations must hold 3 x source length + 1 bytes;
 * the functions do not bound their output. Codes: 0 = success, small positive = the failing
 * step (listed per function), 100 = value delivered but cut to the caller's maximum.
 */
#ifndef VEXA_MISC_H
#define VEXA_MISC_H

#include "vexa_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Process-wide escaping switches, each initially 1. */
VEXA_API extern int g_nEncodeAtSymbol;     /* value level also escapes '@' */
VEXA_API extern int g_nEncodeAtSymbolCol;  /* column level also escapes '@' */
VEXA_API extern int g_nNullInputValuePass; /* an empty value may be stored (0: refused, code 2) */

/* Value-level escaping of len bytes into dest (3*len+1 bytes), terminated. */
VEXA_API void API_Encode(const char* src, char* dest, int len);
VEXA_API void API_EncodeStr(const char* src, char* dest);
/* Column-level escaping of len bytes into dest (3*len+1 bytes), terminated. */
VEXA_API void API_Encode_(const char* src, char* dest, int len);
VEXA_API void API_EncodeStr_(const char* src, char* dest);
/* Value-level unescaping of the first len bytes into dest (len+1 bytes), terminated. */
VEXA_API void API_Decode(const char* src, char* dest, int len);
VEXA_API void API_DecodeStr(const char* src, char* dest);
/* Column-level unescaping of the first len bytes into dest (len+1 bytes), terminated. */
VEXA_API void API_Decode_(const char* src, char* dest, int len);
VEXA_API void API_DecodeStr_(const char* src, char* dest);
/* Pb escaping of a text into result (3*strlen+1 bytes); returns result. */
VEXA_API char* API_PbEncode(const char* src, char* result);
/* Pb unescaping of a text into result (strlen+1 bytes); returns result. */
VEXA_API char* API_PbDecode(const char* src, char* result);
/* The byte two characters spell in upper-case hexadecimal (other characters count as 0). */
VEXA_API char API_GetHexChr(const char* p);

/* Locates a field. 0 found (empty or null name: the whole text), 1 absent, 2 null comm text,
 * 4 name longer than 100. *ppValue points at the escaped value, *pnLen is its escaped length. */
VEXA_API int API_FindValueByName(const char* name, char** ppValue, int* pnLen, const char* comm);
/* Reads a value unescaped into value (nNum+1 bytes). 0, 1 null buffer or absent, 2 null comm,
 * 3 nNum <= 0, 4 name longer than 100, 100 cut to nNum characters. */
VEXA_API int API_GetValueN(const char* name, char* value, int nNum, const char* comm);
/* As API_GetValueN, then Pb-unescapes on success when nPb is set; 5 Pb work buffer unavailable. */
VEXA_API int API_GetValue(const char* name, char* value, int nMax, const char* comm, int nPb);
/* Appends name=value (escaped) to buf; with nDelKey the name is deleted once first.
 * 0 stored, 1 buffer already full (strlen >= size), 2 null value or refused empty value.
 * The caller guarantees room for the escaped field. */
VEXA_API int API_SetValue(const char* name, const char* value, char* buf, int size, int nDelKey);
/* Deletes one occurrence of a field: 0 deleted, 1 absent. */
VEXA_API int API_DelKey(const char* name, char* buf);

/* Trim spaces and tabs in place; each returns its text. */
VEXA_API char* API_ltrim(char* s);
VEXA_API char* API_rtrim(char* s);
VEXA_API char* API_alltrim(char* s);
/* Copies len characters, terminates at len and trims; dest holds len+1 bytes. */
VEXA_API char* API_strncpy_alltrim(char* dest, const char* src, int len);
/* Writes v zero-padded to exactly w characters, no terminator. 0, 1 width above 30. */
VEXA_API int API_int2str(char* dest, int v, int w);
/* Decimal value of at most len (at most 29) characters. */
VEXA_API int API_atoi_n(const char* src, int len);
/* 6-bit packing: 3 bytes become 4 characters in 0x40..0x7F. text holds 4*ceil(n/3) bytes. */
VEXA_API void API_BinaryToAscii(const unsigned char* bytes, char* text, int n);
/* Inverse of API_BinaryToAscii; returns the number of bytes produced. */
VEXA_API int API_AsciiToBinary(const char* text, unsigned char* bytes);
/* 0 on a little-endian host, 1 on a big-endian host. */
VEXA_API char GetCurrentEndianType(void);

/* Field n (1-based) of input split at sep, at most len characters into output (terminated only
 * when shorter than len). Returns the count copied; -1 null output, -2 too few fields, -3 n <= 0. */
VEXA_API int API_ReadField(const char* input, int n, char* output, int len, char sep);
/* Field n as a decimal integer (0 when missing or not numeric). */
VEXA_API int API_ReadFieldInt(const char* input, int n, char sep);
/* Removes every character of set from text in place; returns text. */
VEXA_API char* API_Filter(char* text, const char* set);
/* Blanks open...close comments with spaces, last first; returns text. */
VEXA_API char* API_FilterComment(char* text, const char* open, const char* close);
/* Pointer to the '&' starting field name (not considering a field at the very start), or null. */
VEXA_API char* API_SearchKeyName(const char* buf, const char* name);

/* Sectioned configuration files. value holds length+1 bytes.
 * 0, 1 null argument or open failure, 2 bad section or empty file, 3 bad key or no memory,
 * 4 section not found, 5 header at the end of the file, 6 key not found, 7 value unreadable. */
VEXA_API int API_ReadConfigString(const char* file, const char* section, const char* key, char* value, int length);
/* As API_ReadConfigString; *pnReturn gets the decimal value whatever the outcome (0 if none). */
VEXA_API int API_ReadConfigInt(const char* file, const char* section, const char* key, int* pnReturn);
/* A key of the queue manager named qmgr ("QMgr", "QMgr1", ... sections, key "QMgrName"). */
VEXA_API int API_ReadOMRAConfigString(const char* file, const char* qmgr, const char* key, char* value, int length);
/* As above; *pnReturn is set only on code 0. */
VEXA_API int API_ReadOMRAConfigInt(const char* file, const char* qmgr, const char* key, int* pnReturn);
/* Name of the index-th (0-based) section: 0, 1 null argument or open failure, 3 empty file,
 * 4 no memory, 5 fewer sections, 6 name unreadable. */
VEXA_API int API_EnumerateConfigSection(const char* file, int index, char* name, int length);

#ifdef __cplusplus
}
#endif

#endif
