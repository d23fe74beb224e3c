/*
 * packetop: builds and parses VEXA packets.
 *
 * A VEXA packet is a 126-byte ASCII header (VEXAPacketHeadRaw) followed by the comm area, the
 * text of escaped name=value fields joined by '&' (see Misc.h) plus result sets. A caller makes a
 * handle with VEXAOP_Init, writes a request (VEXAOP_BeginWrite, VEXAOP_SetValue..., result sets,
 * VEXAOP_EndWrite), takes the packet whole (VEXAOP_GetVEXAPacket) or in pieces
 * (VEXAOP_FetchVEXAPacket), and parses an answer with VEXAOP_PutVEXAPacket and the readers.
 *
 * Conventions: every VEXAOP_ function returns the int code of the operation it runs:
 * 0 success; 1 missing/finished/cannot grow; 100 value cut to the caller's length (reads) or
 * "already ended" (EndWrite); the codes of Misc.h pass through field reads and writes. The handle
 * is trusted: it must come from VEXAOP_Init and be used by one thread at a time. Buffers returned
 * through pointers (comm area, GetVal/RsGetVal bytes) belong to the handle and stay valid until
 * the next call of the same kind, the next write, or VEXAOP_Exit.
 */
#ifndef VEXA_PACKETOP_H
#define VEXA_PACKETOP_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "Misc.h"
#ifdef __cplusplus
#include "Base64.h"
#endif
#include "vexa_export.h"
#include "vexa_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wire header: 126 printable ASCII bytes, numbers zero-padded decimal, texts space-padded.
 * In a version 1 header offset 102 holds the 5-digit body length and offset 107 the 6-digit
 * return code; in any other version the two numbers trade places. */
typedef struct stVEXAPacketHeadRaw {
  char Version[2];
  char PackageType[1];
  char PackageTypeExtend[1];
  char ConnectionID[10];
  char PacketIndex[6];
  char EOP[1];
  char OriginalNode[5];
  char SendNode[5];
  char DestNode[5];
  char AdapterAddress[12];
  char Username[8];
  char Password[12];
  char VEXASerial[26];
  char ServiceName[8];
  char PacketLength[5];
  char ReturnCode[6];
  char Reserved[10];
  char Parity[3];
} VEXAPacketHeadRaw;

/* Decoded header; texts are NUL-terminated. */
typedef struct stVEXAPacketHeadCooked {
  int8_t Version;
  int8_t PackageType;
  int8_t PackageTypeExtend;
  int32_t ConnectionID;
  int16_t PacketIndex;
  int8_t EOP; /* 2 new packet or end of a group of pieces, 0 ordinary piece, 3 final piece */
  int16_t OriginalNode;
  int16_t SendNode;
  int16_t DestNode;
  char AdapterAddress[13];
  char Username[9];
  char Password[13];
  char VEXASerial[27];
  char ServiceName[9];
  int32_t PacketLength;
  int32_t ReturnCode;
  char Reserved[11];
  uint8_t Parity;
} VEXAPacketHeadCooked;

/* A packet on the wire: the header, then PacketLength body bytes (no terminator). */
typedef struct stVEXAPacket {
  VEXAPacketHeadRaw stVEXAPacketHeadRaw;
  char PacketBody[1];
} VEXAPacket;

#define VEXA_PACKET_HEAD_SIZE 126

#ifdef __cplusplus
static_assert(sizeof(VEXAPacketHeadRaw) == 126, "wire header is 126 bytes");
static_assert(offsetof(VEXAPacketHeadRaw, ConnectionID) == 4, "ConnectionID at 4");
static_assert(offsetof(VEXAPacketHeadRaw, EOP) == 20, "EOP at 20");
static_assert(offsetof(VEXAPacketHeadRaw, AdapterAddress) == 36, "AdapterAddress at 36");
static_assert(offsetof(VEXAPacketHeadRaw, Password) == 56, "Password at 56");
static_assert(offsetof(VEXAPacketHeadRaw, ServiceName) == 94, "ServiceName at 94");
static_assert(offsetof(VEXAPacketHeadRaw, PacketLength) == 102, "PacketLength at 102");
static_assert(offsetof(VEXAPacketHeadRaw, ReturnCode) == 107, "ReturnCode at 107");
static_assert(offsetof(VEXAPacketHeadRaw, Parity) == 123, "Parity at 123");
#endif

/* ---- Packet header (no function reports an error) ---- */
VEXA_API void PacketHeadCooked2Raw(VEXAPacketHeadRaw* raw, const VEXAPacketHeadCooked* cooked);
VEXA_API void PacketHeadRaw2Cooked(VEXAPacketHeadCooked* cooked, const VEXAPacketHeadRaw* raw);
/* Sum of the 123 header bytes before the parity and of the body bytes counted by the 5 digits at
 * offset 102, modulo 255. The packet must hold that many body bytes. */
VEXA_API int CalculateParity(const VEXAPacket* packet);
/* 0 when the stored parity equals the computed one, 1 otherwise. */
VEXA_API int VerifyParity(const VEXAPacket* packet);
VEXA_API void SetParity(VEXAPacket* packet);
VEXA_API void VEXASetReturnCode(VEXAPacketHeadRaw* raw, int value);
VEXA_API int VEXAGetReturnCode(const VEXAPacketHeadRaw* raw);
VEXA_API void VEXASetPacketLength(VEXAPacketHeadRaw* raw, int value);
VEXA_API int VEXAGetPacketLength(const VEXAPacketHeadRaw* raw);
/* Writes exactly width (at most 31) characters of "%0*d", no terminator. */
VEXA_API void int2str(char* dest, int value, int width);
/* Decimal / hexadecimal ("%8X") value of the first len characters. */
VEXA_API int atoi_n(const char* src, int len);
VEXA_API int atox_n(const char* src, int len);
/* Trim spaces (not tabs) in place; each returns its text. */
VEXA_API char* rtrim(char* s);
VEXA_API char* ltrim(char* s);
VEXA_API char* alltrim(char* s);
VEXA_API char* strncpy_alltrim(char* dest, const char* src, int len);

/* ---- Packet object ---- */
/* 0, *hVEXAOp = the new object; 1 (and a null handle) when it cannot be created. */
VEXA_API int VEXAOP_Init(void** hVEXAOp);
/* Destroys the object (ignores a null handle); 0. */
VEXA_API int VEXAOP_Exit(void* hVEXAOp);
/* 0; 1 buffer cannot be allocated. Starts a request: "_CA=2.3" and a fresh header. */
VEXA_API int VEXAOP_BeginWrite(void* hVEXAOp);
/* 0; 100 already ended. Closes the last table, appends '&' and the "_RC/_CC/_TL" trailer. */
VEXA_API int VEXAOP_EndWrite(void* hVEXAOp);
/* True when the last header's EOP marks the last piece. */
VEXA_API bool VEXAOP_EndOfTran(void* hVEXAOp);
/* Replaces the whole text: 0; 1 cannot grow; 2 null text. */
VEXA_API int VEXAOP_SetCommArea(void* hVEXAOp, const char* p);
/* 0; *p = the comm-area text, owned by the handle. */
VEXA_API int VEXAOP_GetCommArea(void* hVEXAOp, void** p);
/* 0; *nLen = the comm-area length. */
VEXA_API int VEXAOP_GetCommLen(void* hVEXAOp, int* nLen);
VEXA_API void VEXAOP_FreeCommArea(void* hVEXAOp);
/* 126 + comm-area length. */
VEXA_API int VEXAOP_GetVEXAPacketLen(void* hVEXAOp);
/* Whole packet: 0; 1 buffer shorter than 126 + length. A terminator follows when there is room. */
VEXA_API int VEXAOP_GetVEXAPacket(void* hVEXAOp, void* pCommBuf, int pCommBufLen, int* nLen);
/* Piece nIndex of the size mode's body size (3958, 8054 or 31874): 0; 1 index out of range. */
VEXA_API int VEXAOP_FetchVEXAPacket(void* hVEXAOp, void* pCommBuf, int* nLen, int nIndex);
/* Accepts a received packet of nLen bytes: 0; 1 null packet, length below 126, cannot grow. */
VEXA_API int VEXAOP_PutVEXAPacket(void* hVEXAOp, const void* pComm, int nLen);
/* Header fields by id 0..13, size mode 14 (VEXA_PARAM_ ids, vexa_params.h): 0; 1 null buffer;
 * 2 unknown id ("invalid"). */
VEXA_API int VEXAOP_GetSystemParam(void* hVEXAOp, int nParam, char* pszBuffer, int nBufSize);
VEXA_API int VEXAOP_SetSystemParam(void* hVEXAOp, int nParam, const char* pszBuffer);
/* Field writes (delete-first): codes of API_SetValue; 1 cannot grow. */
VEXA_API int VEXAOP_SetValueStr(void* hVEXAOp, const char* KeyName, const char* Value);
VEXA_API int VEXAOP_SetValueInt(void* hVEXAOp, const char* KeyName, int Value);
VEXA_API int VEXAOP_SetValueInt64(void* hVEXAOp, const char* KeyName, long long Value);
VEXA_API int VEXAOP_SetValueDbl(void* hVEXAOp, const char* KeyName, double Value);
VEXA_API int VEXAOP_SetValueChr(void* hVEXAOp, const char* KeyName, char Value);
/* Field reads: codes of API_GetValue (Value holds Num + 1 bytes); typed targets written on 0. */
VEXA_API int VEXAOP_GetValue(void* hVEXAOp, const char* KeyName, char* Value, int Num);
VEXA_API int VEXAOP_GetValueInt(void* hVEXAOp, const char* KeyName, int* Value);
VEXA_API int VEXAOP_GetValueInt64(void* hVEXAOp, const char* KeyName, long long* Value);
VEXA_API int VEXAOP_GetValueDbl(void* hVEXAOp, const char* KeyName, double* Value);
VEXA_API int VEXAOP_GetValueChr(void* hVEXAOp, const char* KeyName, char* Value);
/* Number of '&' in the text minus 1. */
VEXA_API int VEXAOP_GetValueNum(void* hVEXAOp);
/* Field by index (1 = first after "_CA"): 0; 100 does not fit; negative codes of API_ReadField. */
VEXA_API int VEXAOP_GetValueByIndex(void* hVEXAOp, int nIdx, char* Value, int nValueLen);
VEXA_API int VEXAOP_GetValueNameByIndex(void* hVEXAOp, int nIdx, char* KeyName, int nNameLen);
VEXA_API int VEXAOP_GetValueAndNameByIndex(void* hVEXAOp, int nIdx, char* KeyName, int nNameLen, char* Value,
                                           int nValueLen);
/* Binary values: 0; 11 null argument; 12 name too long; 13 write of the name failed; 14 encoding. */
VEXA_API int VEXAOP_SetVal(void* hVEXAOp, const char* szKeyName, const unsigned char* pValue, long nSize);
/* 0; 11 null argument; 12 name too long; 13 absent; 14/16 no memory; 15 Base64 field absent;
 * 17 bad Base64. *pValue is owned by the handle until the next GetVal/RsGetVal. */
VEXA_API int VEXAOP_GetVal(void* hVEXAOp, const char* szKeyName, unsigned char** pValue, long* pSize);
/* "_ERRNO": 0; 1 absent or unreadable. */
VEXA_API int VEXAOP_GetErrorCode(void* hVEXAOp, int* nErrno);
/* "_ERRMSG": 0; 1 on any failure. */
VEXA_API int VEXAOP_GetErrorMsg(void* hVEXAOp, char* ErrMsg, int nErrMsgLen);
/* Both; always 0. */
VEXA_API int VEXAOP_GetErr(void* hVEXAOp, int* ErrCode, char* ErrMsg, int nErrMsgLen);

/* ---- Result sets (columns numbered from 1) ---- */
/* RsCreate begins the packet's first result set; RsNewTable ends the current set and begins the
 * next. Call RsCreate once per packet: a second RsCreate starts the set numbering over, so the
 * sets written before it can no longer be read back. A packet whose sets hold no row at all gets
 * no end marks and no table list: a reader finds its sets (RsOpen 0) but RsFetchRow returns 5
 * instead of 1. Both: 0; 1 bad count, null name or list, or table list full; 2 column array
 * failure. */
VEXA_API int VEXAOP_RsCreate(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo);
VEXA_API int VEXAOP_RsNewTable(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo);
/* 0; 1 null/empty list or no name; 2, 3 allocation failures. */
VEXA_API int VEXAOP_RsSetColNameList(void* hVEXAOp, const char* ColName);
VEXA_API int VEXAOP_RsAddRow(void* hVEXAOp);
/* 0; 1 cannot grow or the escaped row exceeds 23999 characters (nothing written). */
VEXA_API int VEXAOP_RsSaveRow(void* hVEXAOp);
VEXA_API void VEXAOP_RsSetRowNum(void* hVEXAOp, int nRsRowNum);
VEXA_API void VEXAOP_RsSetResultSet(void* hVEXAOp, int nResultSet);
/* Cell writes: 0; 1 null text or unknown name; 2 column out of range; -3 no memory. */
VEXA_API int VEXAOP_RsSetColByName(void* hVEXAOp, const char* Name, const char* Vlu);
VEXA_API int VEXAOP_RsSetColByIndex(void* hVEXAOp, int Col, const char* Vlu);
VEXA_API int VEXAOP_RsSetColByNameInt(void* hVEXAOp, const char* KeyName, int Vlu);
VEXA_API int VEXAOP_RsSetColByNameInt64(void* hVEXAOp, const char* KeyName, long long Vlu);
VEXA_API int VEXAOP_RsSetColByNameDbl(void* hVEXAOp, const char* KeyName, double Vlu);
VEXA_API int VEXAOP_RsSetColByNameChr(void* hVEXAOp, const char* KeyName, char Vlu);
/* Blob cells: codes of SetVal; -1 null bytes; 1 unknown name; 20 cell write failed. */
VEXA_API int VEXAOP_RsSetValByName(void* hVEXAOp, const char* szColumnName, const unsigned char* pValue, long nSize);
VEXA_API int VEXAOP_RsSetValByIndex(void* hVEXAOp, int nColumnIndex, const unsigned char* pValue, long nSize);
/* First / next table: 0; 1 no more tables; 10 + c binary list failure; 7 column array; 101. */
VEXA_API int VEXAOP_RsOpen(void* hVEXAOp);
VEXA_API int VEXAOP_RsMore(void* hVEXAOp);
VEXA_API int VEXAOP_RsClose(void* hVEXAOp);
/* Next row: 0; 1 end of table; 4 no memory; 5 row missing. */
VEXA_API int VEXAOP_RsFetchRow(void* hVEXAOp);
/* Orientation 1 next, 2 first, 3 last, 4 prior, 5 absolute, 6 relative: 0; 1 refused; 2 bad. */
VEXA_API int VEXAOP_RsFetchRowScroll(void* hVEXAOp, int nOrientation, int nOffset);
/* Cell reads: 0; 1 null buffer or unknown name; 2 column out of range. */
VEXA_API int VEXAOP_RsGetColByName(void* hVEXAOp, const char* KeyName, char* Vlu, int nVluLen);
VEXA_API int VEXAOP_RsGetColByIndex(void* hVEXAOp, int Col, char* Vlu, int nVluLen);
VEXA_API int VEXAOP_RsGetColByNameInt(void* hVEXAOp, const char* KeyName, int* Vlu);
VEXA_API int VEXAOP_RsGetColByNameInt64(void* hVEXAOp, const char* KeyName, long long* Vlu);
VEXA_API int VEXAOP_RsGetColByNameDbl(void* hVEXAOp, const char* KeyName, double* Vlu);
VEXA_API int VEXAOP_RsGetColByNameChr(void* hVEXAOp, const char* KeyName, char* Vlu);
/* Blob cell reads: 0; -1 null pointers; 1 unknown name; 13 no memory; GetVal codes. */
VEXA_API int VEXAOP_RsGetValByName(void* hVEXAOp, const char* szColumnName, unsigned char** pValue, long* pSize);
VEXA_API int VEXAOP_RsGetValByIndex(void* hVEXAOp, int nColumnIndex, unsigned char** pValue, long* pSize);
/* Rows of the current table: 0; 1 (and -1) when its end is unknown. */
VEXA_API int VEXAOP_RsGetRowNum(void* hVEXAOp, int* nRows);
VEXA_API int VEXAOP_RsGetColNum(void* hVEXAOp, int* nCols);
/* From "_TL": 0; 1 no such table; 3 entry unreadable; 4 no table list. */
VEXA_API int VEXAOP_RsGetTableRowNum(void* hVEXAOp, int nt, int* nRows);
VEXA_API int VEXAOP_RsGetTableColNum(void* hVEXAOp, int nt, int* nCols);
VEXA_API int VEXAOP_RsGetCursorName(void* hVEXAOp, char* pszCursorName, int nLen);
/* 0; 1 no such column. */
VEXA_API int VEXAOP_RsGetColName(void* hVEXAOp, int nCol, char* szName, int nLen);
/* 0; -1 (and an empty buffer) when the list does not fit. */
VEXA_API int VEXAOP_RsGetColNames(void* hVEXAOp, char* pszInfo, int nLen);

#ifdef __cplusplus
}
#endif

#endif
