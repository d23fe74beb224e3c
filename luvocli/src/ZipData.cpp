#include "ZipData.h"

#include <zlib.h>

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "LzmaUncompress.h"

namespace luvo {
namespace {

int32_t Swap32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

int32_t InOrder(const ZipHead* h, int32_t v) { return h->cByteOrder == kOrderBig ? Swap32(v) : v; }

}  // namespace

CZipData::~CZipData() { delete[] m_pBuffer; }

int CZipData::FuncCode() const { return m_pHead ? InOrder(m_pHead, m_pHead->nFuncCode) : 0; }
int CZipData::TotalLength() const { return m_pHead ? InOrder(m_pHead, m_pHead->nTotalLen) : 0; }
int CZipData::ExpandLength() const { return m_pHead ? InOrder(m_pHead, m_pHead->nExpandLen) : 0; }

int CZipData::SendLength() const {
  if (!m_pHead) return 0;
  int n = TotalLength();
  return n < kFrameHeadSize + 1 ? kFrameHeadSize : n;
}

int CZipData::BodyLength() const {
  int n = TotalLength() - kFrameHeadSize;
  return n > 0 ? n : 0;
}

void CZipData::SetFuncCode(int code) {
  if (!m_pHead && !Grow(kFrameHeadSize + 1)) return;  // a zeroed header of total length 19
  m_pHead->nFuncCode = InOrder(m_pHead, code);
}

void CZipData::ToHostOrder() {
  if (!m_pHead || m_pHead->cByteOrder != kOrderBig) return;
  m_pHead->nFuncCode = Swap32(m_pHead->nFuncCode);
  m_pHead->nTotalLen = Swap32(m_pHead->nTotalLen);
  m_pHead->nExpandLen = Swap32(m_pHead->nExpandLen);
  m_pHead->cByteOrder = kOrderHost;
}

void CZipData::FreshHead() {
  std::memset(m_pBuffer, 0, kFrameHeadSize);
  m_pHead = reinterpret_cast<ZipHead*>(m_pBuffer);
  m_pHead->nTotalLen = kFrameHeadSize;
}

// Moves the frame into a new buffer of `capacity` bytes, keeping its current bytes, or writes a
// fresh header when there was no storage. The byte after the capacity's last frame byte is zero.
bool CZipData::Grow(int64_t capacity) {
  if (capacity > std::numeric_limits<int>::max() || capacity < kFrameHeadSize + 1) return false;
  char* fresh = new (std::nothrow) char[capacity];
  if (!fresh) return false;
  fresh[capacity - 1] = 0;
  if (m_pBuffer) {
    // Copy what the header says the frame holds, never more than the old storage.
    int used = SendLength();
    if (used > m_nCapacity) used = m_nCapacity;
    std::memcpy(fresh, m_pBuffer, used);
    delete[] m_pBuffer;
    m_pBuffer = fresh;
    m_pHead = reinterpret_cast<ZipHead*>(m_pBuffer);
  } else {
    m_pBuffer = fresh;
    FreshHead();
  }
  m_nCapacity = static_cast<int>(capacity);
  return true;
}

void CZipData::push_back(const void* data, int length) {
  if (length < 0) return;
  if (!data) {
    // Reserve: room for `length` more bytes beyond the current total length.
    int64_t total = m_pHead ? SendLength() : 0;
    if (m_nCapacity >= total + length) return;
    if (total + length > kMaxFrameLength) return;
    // A frame without storage needs room for its header too.
    Grow(m_pBuffer ? total + length + 1 : length + kFrameHeadSize + 1);
    return;
  }
  if (m_pHead && Expand() != 0) return;
  int64_t total = m_pHead ? int64_t(m_pHead->nTotalLen) : 0;
  if (m_pHead && (total < kFrameHeadSize || total >= m_nCapacity)) return;  // corrupt header
  if (total + length > kMaxFrameLength) return;
  if (!m_pBuffer || total + length >= m_nCapacity) {
    int64_t cap = m_pBuffer ? int64_t(length) + m_nCapacity + total + 1 : int64_t(length) + kFrameHeadSize + 1;
    if (cap > std::numeric_limits<int>::max()) cap = total + length + 1;
    if (!Grow(cap)) return;
    total = m_pHead->nTotalLen;
  }
  std::memcpy(m_pBuffer + total, data, length);
  m_pHead->nTotalLen = static_cast<int32_t>(total + length);
  m_pBuffer[total + length] = 0;
  m_nReadPos = 0;
}

char* CZipData::AppendSpace(int length) {
  int total = m_pHead ? int(m_pHead->nTotalLen) : kFrameHeadSize;
  if (length < 0 || int64_t(total) + length > kMaxFrameLength) return nullptr;
  if (!m_pBuffer || int64_t(total) + length >= m_nCapacity) {
    int64_t cap = m_pBuffer ? int64_t(length) + m_nCapacity + total + 1 : int64_t(length) + kFrameHeadSize + 1;
    if (cap > std::numeric_limits<int>::max()) cap = int64_t(total) + length + 1;
    if (!Grow(cap)) return nullptr;
  }
  if (!m_pHead) return nullptr;  // Grow always leaves a header; this keeps that visible here
  return m_pBuffer + m_pHead->nTotalLen;
}

void CZipData::Commit(int length) {
  int total = m_pHead->nTotalLen + length;
  m_pHead->nTotalLen = total;
  m_pBuffer[total] = 0;
  m_nReadPos = 0;
}

int CZipData::Expand() {
  ToHostOrder();
  if (m_pHead->cCompress == kCompressNone) return 0;
  int total = m_pHead->nTotalLen;
  int expand = m_pHead->nExpandLen;
  // Lengths that do not describe this buffer, or an expanded size beyond the frame limit,
  // make the body unusable: nothing is allocated from them.
  if (total < kFrameHeadSize || total >= m_nCapacity) return -1;
  if (expand < 0 || expand > kMaxFrameLength) return -1;
  // The body is expanded straight into a new buffer behind a copy of the header: output room of
  // expanded length + 1, a zero byte after it, and nothing copied twice.
  int64_t cap = int64_t(kFrameHeadSize) + expand + 2;
  std::unique_ptr<char[]> fresh(new (std::nothrow) char[size_t(cap)]);
  if (!fresh) return -1;
  std::memcpy(fresh.get(), m_pBuffer, kFrameHeadSize);
  unsigned char* out = reinterpret_cast<unsigned char*>(fresh.get() + kFrameHeadSize);
  const unsigned char* in = reinterpret_cast<const unsigned char*>(m_pBuffer + kFrameHeadSize);
  size_t inSize = size_t(total - kFrameHeadSize);
  size_t outSize = size_t(expand) + 1;
  int rc;
  if (m_pHead->cCompress == kCompressLzma) {
    rc = LzmaUncompress(out, &outSize, in, &inSize, m_pHead->szLzmaProps, 5);
  } else {
    uLongf zOut = outSize;
    rc = uncompress(out, &zOut, in, inSize);
    outSize = zOut;
  }
  if (rc != 0) return rc;
  delete[] m_pBuffer;
  m_pBuffer = fresh.release();
  m_nCapacity = static_cast<int>(cap);
  m_pHead = reinterpret_cast<ZipHead*>(m_pBuffer);
  m_pHead->cCompress = kCompressNone;
  m_pHead->nTotalLen = static_cast<int32_t>(kFrameHeadSize + outSize);
  m_pBuffer[kFrameHeadSize + outSize] = 0;
  m_nReadPos = 0;
  return 0;
}

int CZipData::UnZip() {
  if (!m_pHead) return 0;
  return Expand();
}

void CZipData::clear() {
  m_nReadPos = 0;
  m_nItemCount = 0;
  if (m_pBuffer && m_nCapacity > 18 && int64_t(m_nCapacity) < 2 * int64_t(SendLength())) {
    // Only the header and the byte after it are reset: bytes beyond the total length are never
    // read, and zeroing a large kept buffer on every reuse would cost as much as the frame.
    std::memset(m_pBuffer, 0, kFrameHeadSize + 1);
    FreshHead();
    return;
  }
  delete[] m_pBuffer;
  m_pBuffer = nullptr;
  m_pHead = nullptr;
  m_nCapacity = 0;
}

void CZipData::PrepareForSend() {
  if (!m_pHead || m_pHead->cCompress != kCompressNone) return;
  ToHostOrder();
  int total = m_pHead->nTotalLen;
  m_pHead->nExpandLen = total;
  auto toBig = [this] {
    m_pHead->nFuncCode = Swap32(m_pHead->nFuncCode);
    m_pHead->nTotalLen = Swap32(m_pHead->nTotalLen);
    m_pHead->nExpandLen = Swap32(m_pHead->nExpandLen);
    m_pHead->cByteOrder = kOrderBig;
  };
  if (total <= kPlainSendLimit) {
    toBig();
    return;
  }
  if (total >= m_nCapacity) return;  // inconsistent frame: goes out plain in host order
  uLongf outLen = uLongf(total) * 11 / 10;
  std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[outLen + 1]());
  if (!out) return;
  if (compress(out.get(), &outLen, reinterpret_cast<const Bytef*>(m_pBuffer + kFrameHeadSize),
               uLong(total - kFrameHeadSize)) != Z_OK)
    return;
  m_pHead->nTotalLen = kFrameHeadSize;
  push_back(out.get(), static_cast<int>(outLen));
  m_pHead->cCompress = kCompressZlib;
  toBig();
}

}  // namespace luvo
