// One quote-protocol frame: a 19-byte header followed by a body, held in one growable buffer.
// Every message on the quote wire and every item passed between the client's threads is one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "QuoteWire.h"

namespace luvo {

// The frame's layout and limits (QuoteWire.h): a length field above kMaxFrameLength is treated
// as a corrupt header, and expansion never allocates more than it; frames up to kPlainSendLimit
// go out plain, longer ones zlib-compressed.
using wire::kCompressLzma;
using wire::kCompressNone;
using wire::kCompressZlib;
using wire::kFrameHeadSize;
using wire::kMaxFrameLength;
using wire::kOrderBig;
using wire::kOrderHost;
using wire::kPlainSendLimit;

#pragma pack(push, 1)
struct ZipHead {
  uint8_t cCompress;       // 0 plain, 2 LZMA, anything else zlib
  uint8_t cByteOrder;      // 1: the three integers are big-endian; 0: host order
  uint8_t szLzmaProps[5];  // LZMA properties of an LZMA body, zero otherwise
  int32_t nFuncCode;       // request or reply code
  int32_t nTotalLen;       // header plus body in their current form
  int32_t nExpandLen;      // total length before the body was compressed
};
#pragma pack(pop)
static_assert(sizeof(ZipHead) == wire::kFrameHeadSize, "frame header is 19 bytes");
static_assert(offsetof(ZipHead, cCompress) == wire::kHeadCompression.offset &&
                  offsetof(ZipHead, cByteOrder) == wire::kHeadByteOrder.offset &&
                  offsetof(ZipHead, szLzmaProps) == wire::kHeadLzmaProps.offset &&
                  sizeof(ZipHead::szLzmaProps) == size_t(wire::kHeadLzmaProps.size) &&
                  offsetof(ZipHead, nFuncCode) == wire::kHeadFuncCode.offset &&
                  offsetof(ZipHead, nTotalLen) == wire::kHeadTotalLength.offset &&
                  offsetof(ZipHead, nExpandLen) == wire::kHeadExpandLength.offset,
              "frame header offsets");

// Not thread-safe: one thread owns a frame at a time (frames move between threads via queues).
class CZipData {
 public:
  CZipData() = default;
  ~CZipData();
  CZipData(const CZipData&) = delete;
  CZipData& operator=(const CZipData&) = delete;

  // With data: expand a compressed body first (nothing is appended when that fails), then append
  // `length` bytes to the body. With null data: make room for `length` more bytes (reserve).
  // A negative length, or one that would take the frame past kMaxFrameLength, is ignored.
  void push_back(const void* data, int length);
  // Brings the header to host order and expands a compressed body in place. Returns 0 on success
  // or when there is nothing to expand, zlib's or the LZMA decoder's code on a failed expansion,
  // and -1 for unusable lengths.
  [[nodiscard]] int UnZip();
  // Empties the frame. Storage is kept (zeroed, fresh header) when it is less than twice the
  // size of the frame it held, and freed otherwise.
  void clear();

  // Header fields read in the frame's own byte order; 0 when there is no header.
  int FuncCode() const;
  int TotalLength() const;
  int ExpandLength() const;
  // Total length as a sender or sizer sees it: below 20 counts as 19; 0 without a header.
  int SendLength() const;
  // Writes the function code in the frame's byte order; creates a zeroed header if needed.
  void SetFuncCode(int code);
  // Swaps the three header integers to host order and marks the frame host order.
  void ToHostOrder();
  // Prepares a frame for sending: plain big-endian up to kPlainSendLimit, zlib-compressed
  // big-endian above it, plain host order if compression fails. A compressed frame is left as is.
  void PrepareForSend();

  const char* Body() const { return m_pBuffer ? m_pBuffer + kFrameHeadSize : nullptr; }
  char* Body() { return m_pBuffer ? m_pBuffer + kFrameHeadSize : nullptr; }
  // Body bytes in the current form (TotalLength - 19, never negative).
  int BodyLength() const;
  const char* Data() const { return m_pBuffer; }
  int Capacity() const { return m_nCapacity; }

  // Receive support: makes room for `length` body bytes and returns where they go; Commit then
  // adds the bytes written there to the total length. The frame must be in host order.
  char* AppendSpace(int length);
  void Commit(int length);

  ZipHead* m_pHead = nullptr;
  int m_nCapacity = 0;
  int m_nReadPos = 0;
  int m_nItemCount = 0;
  char* m_pBuffer = nullptr;

 private:
  int Expand();
  bool Grow(int64_t capacity);
  void FreshHead();
};

}  // namespace luvo
