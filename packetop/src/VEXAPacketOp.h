// The packet operation object: one comm area and one packet header, written and read as
// fields, binary values and result sets, emitted whole or in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Base64.h"
#include "field_index.h"
#include "packetop.h"

// One column of the current result set.
struct ColumnInfo {
  int nIndex = 0;
  char szName[33] = {0};
  int nType = 0;
  std::string value;  // cell text of the current row
};

class CVEXAPacketOp {
 public:
  CVEXAPacketOp();
  virtual ~CVEXAPacketOp();
  CVEXAPacketOp(const CVEXAPacketOp&) = delete;
  CVEXAPacketOp& operator=(const CVEXAPacketOp&) = delete;

  bool ok() const { return m_pComm != nullptr; }

  // Comm area
  int BeginWrite();
  int EndWrite();
  int SetCaBeforeCall() { return EndWrite(); }
  int GetCommArea(void** p);
  int GetCommLen(int& n);
  int SetCommArea(const char* text);
  void FreeCommArea();
  int ReallocCommArea(int n);

  // Fields
  int SetValue(const char* name, const char* text);
  int SetValue(const char* name, int v);
  int SetValue(const char* name, long long v);
  int SetValue(const char* name, double v);
  int SetValue(const char* name, char v);
  int SetValue0(const char* name, const char* text);
  int SetValue_(const char* name, const char* text);
  int SetValue0_(const char* name, const char* text);
  int SetValueX(const char* name, const char* text, char* buf, int size);
  int SetValueX_(const char* name, const char* text, char* buf, int size);
  int GetValue(const char* name, char* buf, int num);
  int GetValue(const char* name, int& v);
  int GetValue(const char* name, long long& v);
  int GetValue(const char* name, double& v);
  int GetValue(const char* name, char& v);
  int GetValue0(const char* name, char* buf, int num);
  // GetValue0 / GetValue, answered from the reader's field index when it can tell.
  int ReadField(const char* name, char* buf, int num, bool pb);
  int GetValueNum();
  int GetValueByIndex(int i, char* buf, int len);
  int GetValueNameByIndex(int i, char* buf, int len);
  int GetValueAndNameByIndex(int i, char* name, int nameLen, char* value, int valueLen);
  int SetVal(const char* name, const unsigned char* bytes, long size);
  int GetVal(const char* name, unsigned char** bytes, long* size);
  int GetErrorCode(int& n);
  int GetErrorMsg(char* buf, int len);
  int GetErr(int& code, char* msg, int len);

  // Packets and header
  int GetVEXAPacket(void* buf, int bufLen, int& len);
  int GetVEXAPacketLen();
  int FetchVEXAPacket(void* buf, int& len, int index);
  int PutVEXAPacket(const void* packet, int len);
  bool EndOfTran();
  int SetSystemParam(int id, const char* text);
  int GetSystemParam(int id, char* buf, int size);
  void InitVEXAPacketHeadCooked();
  void GetNetAddapterAddress(char* out);

  // Result sets: writing
  int RsCreate(const char* name, int colCount, const char* colList);
  int RsNewTable(const char* name, int colCount, const char* colList);
  int RsSetColNameList(const char* colList);
  int RsSetColNameList(int colCount, const char* colList);
  int RsAddRow();
  int RsSetCol(int col, const char* text);
  int RsSetCol(const char* name, const char* text);
  int RsSetCol(const char* name, int v);
  int RsSetCol(const char* name, long long v);
  int RsSetCol(const char* name, double v);
  int RsSetCol(const char* name, char v);
  int RsSetVal(int col, const unsigned char* bytes, long size);
  int RsSetVal(const char* name, const unsigned char* bytes, long size);
  int RsSaveRow();
  int RsEnd();
  void RsSetRowNum(int n) { m_nCurrentRowIndex = n; }
  void RsSetResultSet(int n) { m_nResultSet = n; }

  // Result sets: reading
  int RsOpen();
  int RsMore();
  int RsFetchRow();
  int RsFetchRowScroll(int orientation, int offset);
  int RsGetCol(int col, char* buf, int num);
  int RsGetCol(const char* name, char* buf, int num);
  int RsGetCol(const char* name, int& v);
  int RsGetCol(const char* name, long long& v);
  int RsGetCol(const char* name, double& v);
  int RsGetCol(const char* name, char& v);
  int RsGetVal(int col, unsigned char** bytes, long* size);
  int RsGetVal(const char* name, unsigned char** bytes, long* size);
  int RsGetRowNum(int& n);
  int RsGetColNum(int& n);
  int RsGetTableRowNum(int table, int& n);
  int RsGetTableColNum(int table, int& n);
  int RsGetColNames(char* buf, int len);
  int RsGetColName(int col, char* buf, int len);
  int RsGetCursorName(char* buf, int len);
  int RsClose() { return 0; }

  static constexpr int kInitialCommSize = 32000;
  static constexpr int kRowMax = 23999;      // row text limit
  static constexpr int kTableListMax = 999;  // "_TL" limit
  static constexpr int kPageSpan = 27873;    // bytes between page marks

 private:
  // Bodies of RsNewTable, RsMore, RsSaveRow and RsGetColName, which turn an allocation failure
  // into their documented code.
  int NewTable(const char* name, int colCount, const char* colList);
  int NextSet();
  int SaveRow();
  int ColumnName(int col, char* buf, int len);

  // Text length, advancing the write offset to the end of the text.
  size_t TextEnd();
  // Makes room for an append of rawLen plain bytes whose escaped form may take up to need
  // bytes after the current end: grows by at least 4000 beyond need. False when it cannot grow.
  bool EnsureRoom(size_t rawLen, size_t need);
  bool Resize(size_t capacity);
  // Worst-case size of "&" + escaped name + "=" + escaped value.
  static size_t FieldBound(const char* name, size_t valueLen) {
    return 2 + 3 * (name ? std::char_traits<char>::length(name) : 0) + 3 * valueLen;
  }
  // Appends name=value at the end without searching for an earlier field.
  int AppendField(const char* name, const char* value);
  // Appends a field whose name is already escaped (nameLen bytes) and whose value has valueLen
  // bytes, with the codes of API_SetValue; the caller has made room (EnsureRoom).
  int AppendEscaped(const char* escapedName, size_t nameLen, const char* value, size_t valueLen);
  int WriteField(const char* name, const char* text, bool delFirst);
  void InitRsContext();
  int InitColumnInfo(int colCount, const char* colList);
  int ReadRow(int row);
  int SplitRow();
  int FindColumn(const char* name) const;
  int ReadTableList(int table, int part, int& n);
  bool GrowBlob(size_t n);

  // Typed values travel as text: "%d", "%lld", "%.16g", or one character.
  struct Text {
    char s[40];
  };
  static Text Format(int v);
  static Text Format(long long v);
  static Text Format(double v);
  static Text Format(char v);
  // Reads through read(buffer, N - 1) into a zeroed buffer and converts on code 0 only.
  template <size_t N, typename Read, typename Convert>
  static int ReadTyped(Read read, Convert convert) {
    char s[N] = {0};
    int rc = read(s, static_cast<int>(N - 1));
    if (rc == 0) convert(s);
    return rc;
  }

 public:
  VEXAPacketHeadRaw m_stVEXAPacketHeadRaw;
  VEXAPacketHeadCooked m_stVEXAPacketHeadCooked;
  int m_bForPbUse = 0;
  int m_nCommSize = 0;
  char* m_pComm = nullptr;
  char m_szRow[kRowMax + 1];
  size_t m_nRowLen = 0;  // length of the text in m_szRow after a read
  char m_szTableLst[kTableListMax + 1];
  int m_nCurrentRowIndex = 0;
  int m_nCurrentRsColumnCount = 0;
  char m_szResultName[32];
  int m_nResultSet = 0;
  int m_nRsStartRow = 0;
  int m_nRsEndRow = 0;
  std::string m_strColNames;  // column name list of the current result set
  unsigned char* m_pBlobBuffer = nullptr;
  size_t m_nBlobSize = 0;
  int m_nPacketIndex = 0;
  size_t m_nWriteOffset = 0;
  size_t m_nPageOffset = 0;
  size_t m_nReadOffset = 0;
  std::vector<ColumnInfo> m_pastColumn;
  bool m_bEndWrited = false;
  char m_szCAVersion[10];
  int m_nSizeMode = 0;
  int m_nGroupCount = 8;
  CBase64 m_base64;
  vexa::FieldIndex m_fieldIndex;  // built by RsOpen: set headers and ends without rescans
  vexa::RowIndex m_rowIndex;      // rows the read cursor does not stand on
};
