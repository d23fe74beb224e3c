// The exported VEXAOP_ interface: each function forwards to one method of the packet object
// designated by the handle and returns its result unchanged.
#include <memory>
#include <new>

#include "VEXAPacketOp.h"
#include "packetop.h"

namespace {
// Every VEXAOP_ function except VEXAOP_Init passes its handle through this cast without checking
// it. The handle must therefore be one returned by a successful VEXAOP_Init and not yet passed to
// VEXAOP_Exit.
inline CVEXAPacketOp* Op(void* h) { return static_cast<CVEXAPacketOp*>(h); }
}  // namespace

extern "C" {

// Returns 1 in three cases: a null out pointer, a failed allocation, or an object that came up
// without a comm area (ok() false). In the last two cases *hVEXAOp is also set to null, so callers
// can test either the code or the handle.
int VEXAOP_Init(void** hVEXAOp) {
  if (!hVEXAOp) return 1;
  // The nothrow form of new yields null instead of throwing, so an allocation failure becomes code
  // 1 and no exception crosses the C boundary. The unique_ptr deletes an object that is built but
  // unusable.
  std::unique_ptr<CVEXAPacketOp> op(new (std::nothrow) CVEXAPacketOp());
  if (op && !op->ok()) op.reset();  // no memory for the comm area
  *hVEXAOp = op.release();          // the handle owns the object until VEXAOP_Exit
  return *hVEXAOp ? 0 : 1;
}

// Deleting a null handle does nothing, so VEXAOP_Exit(nullptr) still returns 0. Any later call
// with this handle reaches freed memory.
int VEXAOP_Exit(void* hVEXAOp) {
  delete Op(hVEXAOp);
  return 0;
}

// Returns nothing, so a caller gets no code from freeing the comm area; the object itself stays
// alive until VEXAOP_Exit.
void VEXAOP_FreeCommArea(void* hVEXAOp) { Op(hVEXAOp)->FreeCommArea(); }

int VEXAOP_BeginWrite(void* hVEXAOp) { return Op(hVEXAOp)->BeginWrite(); }
int VEXAOP_EndWrite(void* hVEXAOp) { return Op(hVEXAOp)->EndWrite(); }
bool VEXAOP_EndOfTran(void* hVEXAOp) { return Op(hVEXAOp)->EndOfTran(); }
int VEXAOP_SetCommArea(void* hVEXAOp, const char* p) { return Op(hVEXAOp)->SetCommArea(p); }
int VEXAOP_GetCommArea(void* hVEXAOp, void** p) { return Op(hVEXAOp)->GetCommArea(p); }
int VEXAOP_GetVEXAPacketLen(void* hVEXAOp) { return Op(hVEXAOp)->GetVEXAPacketLen(); }
int VEXAOP_PutVEXAPacket(void* hVEXAOp, const void* pComm, int nLen) { return Op(hVEXAOp)->PutVEXAPacket(pComm, nLen); }
int VEXAOP_GetSystemParam(void* hVEXAOp, int nParam, char* pszBuffer, int nBufSize) {
  return Op(hVEXAOp)->GetSystemParam(nParam, pszBuffer, nBufSize);
}
int VEXAOP_SetSystemParam(void* hVEXAOp, int nParam, const char* pszBuffer) {
  return Op(hVEXAOp)->SetSystemParam(nParam, pszBuffer);
}
// Passes the text unchanged. The typed setters below reach overloads that first format the value
// as text, so an int 42 is stored as "42".
int VEXAOP_SetValueStr(void* hVEXAOp, const char* KeyName, const char* Value) {
  return Op(hVEXAOp)->SetValue(KeyName, Value);
}
int VEXAOP_SetValueInt(void* hVEXAOp, const char* KeyName, int Value) { return Op(hVEXAOp)->SetValue(KeyName, Value); }
int VEXAOP_SetValueInt64(void* hVEXAOp, const char* KeyName, long long Value) {
  return Op(hVEXAOp)->SetValue(KeyName, Value);
}
// The double travels as "%.16g" text, so 1.5 is written as "1.5" and reads back through
// GetValueDbl unchanged.
int VEXAOP_SetValueDbl(void* hVEXAOp, const char* KeyName, double Value) {
  return Op(hVEXAOp)->SetValue(KeyName, Value);
}
// Stores the single character as a one-character value.
int VEXAOP_SetValueChr(void* hVEXAOp, const char* KeyName, char Value) { return Op(hVEXAOp)->SetValue(KeyName, Value); }
int VEXAOP_GetValue(void* hVEXAOp, const char* KeyName, char* Value, int Num) {
  return Op(hVEXAOp)->GetValue(KeyName, Value, Num);
}
// Returns the count directly rather than through an out parameter, unlike most functions here.
int VEXAOP_GetValueNum(void* hVEXAOp) { return Op(hVEXAOp)->GetValueNum(); }
int VEXAOP_GetValueByIndex(void* hVEXAOp, int nIdx, char* Value, int nValueLen) {
  return Op(hVEXAOp)->GetValueByIndex(nIdx, Value, nValueLen);
}
int VEXAOP_GetValueNameByIndex(void* hVEXAOp, int nIdx, char* KeyName, int nNameLen) {
  return Op(hVEXAOp)->GetValueNameByIndex(nIdx, KeyName, nNameLen);
}
int VEXAOP_GetValueAndNameByIndex(void* hVEXAOp, int nIdx, char* KeyName, int nNameLen, char* Value, int nValueLen) {
  return Op(hVEXAOp)->GetValueAndNameByIndex(nIdx, KeyName, nNameLen, Value, nValueLen);
}
// Binary value counterpart of the string setters; the bytes are handed over with their size, so
// they may hold zeros.
int VEXAOP_SetVal(void* hVEXAOp, const char* szKeyName, const unsigned char* pValue, long nSize) {
  return Op(hVEXAOp)->SetVal(szKeyName, pValue, nSize);
}
int VEXAOP_GetVal(void* hVEXAOp, const char* szKeyName, unsigned char** pValue, long* pSize) {
  return Op(hVEXAOp)->GetVal(szKeyName, pValue, pSize);
}
int VEXAOP_GetErrorMsg(void* hVEXAOp, char* ErrMsg, int nErrMsgLen) {
  return Op(hVEXAOp)->GetErrorMsg(ErrMsg, nErrMsgLen);
}
int VEXAOP_RsCreate(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo) {
  return Op(hVEXAOp)->RsCreate(Name, ColNum, pColInfo);
}
int VEXAOP_RsNewTable(void* hVEXAOp, const char* Name, int ColNum, const char* pColInfo) {
  return Op(hVEXAOp)->RsNewTable(Name, ColNum, pColInfo);
}
int VEXAOP_RsSetColNameList(void* hVEXAOp, const char* ColName) { return Op(hVEXAOp)->RsSetColNameList(ColName); }
int VEXAOP_RsAddRow(void* hVEXAOp) { return Op(hVEXAOp)->RsAddRow(); }
int VEXAOP_RsSaveRow(void* hVEXAOp) { return Op(hVEXAOp)->RsSaveRow(); }
// Sets the row counter directly, with no check and no return code. RsSaveRow numbers the next row
// key from this counter, so a wrong value shifts the row keys written afterwards.
void VEXAOP_RsSetRowNum(void* hVEXAOp, int nRsRowNum) { Op(hVEXAOp)->RsSetRowNum(nRsRowNum); }
// Sets the result set counter with no check. The next RsNewTable numbers its header one past this
// value, and RsEnd uses it for the end mark.
void VEXAOP_RsSetResultSet(void* hVEXAOp, int nResultSet) { Op(hVEXAOp)->RsSetResultSet(nResultSet); }
int VEXAOP_RsSetColByName(void* hVEXAOp, const char* Name, const char* Vlu) { return Op(hVEXAOp)->RsSetCol(Name, Vlu); }
int VEXAOP_RsSetColByIndex(void* hVEXAOp, int Col, const char* Vlu) { return Op(hVEXAOp)->RsSetCol(Col, Vlu); }
int VEXAOP_RsSetColByNameInt(void* hVEXAOp, const char* KeyName, int Vlu) {
  return Op(hVEXAOp)->RsSetCol(KeyName, Vlu);
}
int VEXAOP_RsSetColByNameInt64(void* hVEXAOp, const char* KeyName, long long Vlu) {
  return Op(hVEXAOp)->RsSetCol(KeyName, Vlu);
}
int VEXAOP_RsSetColByNameDbl(void* hVEXAOp, const char* KeyName, double Vlu) {
  return Op(hVEXAOp)->RsSetCol(KeyName, Vlu);
}
int VEXAOP_RsSetColByNameChr(void* hVEXAOp, const char* KeyName, char Vlu) {
  return Op(hVEXAOp)->RsSetCol(KeyName, Vlu);
}
int VEXAOP_RsSetValByName(void* hVEXAOp, const char* szColumnName, const unsigned char* pValue, long nSize) {
  return Op(hVEXAOp)->RsSetVal(szColumnName, pValue, nSize);
}
// Column indexes are 1-based, as in RsSetColByIndex.
int VEXAOP_RsSetValByIndex(void* hVEXAOp, int nColumnIndex, const unsigned char* pValue, long nSize) {
  return Op(hVEXAOp)->RsSetVal(nColumnIndex, pValue, nSize);
}
// Must be called before the first RsFetchRow. It resets the read cursor and loads the column list
// of the first result set.
int VEXAOP_RsOpen(void* hVEXAOp) { return Op(hVEXAOp)->RsOpen(); }
int VEXAOP_RsMore(void* hVEXAOp) { return Op(hVEXAOp)->RsMore(); }
int VEXAOP_RsClose(void* hVEXAOp) { return Op(hVEXAOp)->RsClose(); }
int VEXAOP_RsFetchRow(void* hVEXAOp) { return Op(hVEXAOp)->RsFetchRow(); }
int VEXAOP_RsFetchRowScroll(void* hVEXAOp, int nOrientation, int nOffset) {
  return Op(hVEXAOp)->RsFetchRowScroll(nOrientation, nOffset);
}
int VEXAOP_RsGetColByName(void* hVEXAOp, const char* KeyName, char* Vlu, int nVluLen) {
  return Op(hVEXAOp)->RsGetCol(KeyName, Vlu, nVluLen);
}
int VEXAOP_RsGetColByIndex(void* hVEXAOp, int Col, char* Vlu, int nVluLen) {
  return Op(hVEXAOp)->RsGetCol(Col, Vlu, nVluLen);
}
int VEXAOP_RsGetValByName(void* hVEXAOp, const char* szColumnName, unsigned char** pValue, long* pSize) {
  return Op(hVEXAOp)->RsGetVal(szColumnName, pValue, pSize);
}
int VEXAOP_RsGetValByIndex(void* hVEXAOp, int nColumnIndex, unsigned char** pValue, long* pSize) {
  return Op(hVEXAOp)->RsGetVal(nColumnIndex, pValue, pSize);
}
int VEXAOP_RsGetCursorName(void* hVEXAOp, char* pszCursorName, int nLen) {
  return Op(hVEXAOp)->RsGetCursorName(pszCursorName, nLen);
}
int VEXAOP_RsGetColName(void* hVEXAOp, int nCol, char* szName, int nLen) {
  return Op(hVEXAOp)->RsGetColName(nCol, szName, nLen);
}
int VEXAOP_RsGetColNames(void* hVEXAOp, char* pszInfo, int nLen) { return Op(hVEXAOp)->RsGetColNames(pszInfo, nLen); }
// Every pointer out parameter from here on is dereferenced before the method runs, so each must be
// non-null; the method writes its result through the resulting reference.
int VEXAOP_GetCommLen(void* hVEXAOp, int* nLen) { return Op(hVEXAOp)->GetCommLen(*nLen); }
// *nLen is passed by reference, so the method can both read it and write it back.
int VEXAOP_FetchVEXAPacket(void* hVEXAOp, void* pCommBuf, int* nLen, int nIndex) {
  return Op(hVEXAOp)->FetchVEXAPacket(pCommBuf, *nLen, nIndex);
}
int VEXAOP_GetVEXAPacket(void* hVEXAOp, void* pCommBuf, int pCommBufLen, int* nLen) {
  return Op(hVEXAOp)->GetVEXAPacket(pCommBuf, pCommBufLen, *nLen);
}
int VEXAOP_GetValueInt(void* hVEXAOp, const char* KeyName, int* Value) {
  return Op(hVEXAOp)->GetValue(KeyName, *Value);
}
int VEXAOP_GetValueInt64(void* hVEXAOp, const char* KeyName, long long* Value) {
  return Op(hVEXAOp)->GetValue(KeyName, *Value);
}
int VEXAOP_GetValueDbl(void* hVEXAOp, const char* KeyName, double* Value) {
  return Op(hVEXAOp)->GetValue(KeyName, *Value);
}
int VEXAOP_GetValueChr(void* hVEXAOp, const char* KeyName, char* Value) {
  return Op(hVEXAOp)->GetValue(KeyName, *Value);
}
int VEXAOP_GetErrorCode(void* hVEXAOp, int* nErrno) { return Op(hVEXAOp)->GetErrorCode(*nErrno); }
int VEXAOP_GetErr(void* hVEXAOp, int* ErrCode, char* ErrMsg, int nErrMsgLen) {
  return Op(hVEXAOp)->GetErr(*ErrCode, ErrMsg, nErrMsgLen);
}
// The column text is read into a zeroed 64-byte buffer (512 bytes for the double variant) and
// converted with atoi, atoll, atof or by taking the first character. Conversion happens only when
// the read returns 0; on any other code *Vlu keeps its old value.
int VEXAOP_RsGetColByNameInt(void* hVEXAOp, const char* KeyName, int* Vlu) {
  return Op(hVEXAOp)->RsGetCol(KeyName, *Vlu);
}
int VEXAOP_RsGetColByNameInt64(void* hVEXAOp, const char* KeyName, long long* Vlu) {
  return Op(hVEXAOp)->RsGetCol(KeyName, *Vlu);
}
int VEXAOP_RsGetColByNameDbl(void* hVEXAOp, const char* KeyName, double* Vlu) {
  return Op(hVEXAOp)->RsGetCol(KeyName, *Vlu);
}
int VEXAOP_RsGetColByNameChr(void* hVEXAOp, const char* KeyName, char* Vlu) {
  return Op(hVEXAOp)->RsGetCol(KeyName, *Vlu);
}
// When the end row of the current set is unknown or below 1, this gives *nRows = -1 and returns 1.
int VEXAOP_RsGetRowNum(void* hVEXAOp, int* nRows) { return Op(hVEXAOp)->RsGetRowNum(*nRows); }
int VEXAOP_RsGetColNum(void* hVEXAOp, int* nCols) { return Op(hVEXAOp)->RsGetColNum(*nCols); }
// The table index selects an entry of the "_TL" list read from the comm area, not a table held in
// memory.
int VEXAOP_RsGetTableRowNum(void* hVEXAOp, int nt, int* nRows) { return Op(hVEXAOp)->RsGetTableRowNum(nt, *nRows); }
int VEXAOP_RsGetTableColNum(void* hVEXAOp, int nt, int* nCols) { return Op(hVEXAOp)->RsGetTableColNum(nt, *nCols); }

}  // extern "C"
