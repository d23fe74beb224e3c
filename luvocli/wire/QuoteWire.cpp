/*
 * Encodes and decodes the quote protocol's frames and body fields. ReadHead and WriteHead move the
 * 19-byte header to and from a FrameHead. DecodeFrame uses ReadHead, checks the lengths against
 * kMaxFrameLength, then either copies a plain body or expands it through zlib or LZMA into a
 * buffer sized from the header's expanded length. BodyReader and the Put helpers read and write
 * the body's integers, doubles and NUL-terminated strings, and the K-line and login helpers build
 * on them. The integer helpers swap bytes unconditionally, so they give big-endian bytes on a
 * little-endian host.
 */
#include "QuoteWire.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

extern "C" {
#include <LzmaDec.h>
}

namespace luvo::wire {
namespace {

// LzmaDecode allocates through this; a zero-size request yields null rather than a malloc(0)
// result.
void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

}  // namespace

// Linear scan of kFunctionCodes; the first entry with a matching code wins, and an unknown code
// gives null.
const char* FunctionName(int code) {
  for (const FunctionCode& f : kFunctionCodes)
    if (f.code == code) return f.name;
  return nullptr;
}

// Swaps, then appends the bytes as they lie in memory, so a little-endian host writes big-endian;
// PutBE32 and PutBE64 work the same way.
void PutBE16(std::string* b, uint16_t v) {
  v = __builtin_bswap16(v);
  b->append(reinterpret_cast<const char*>(&v), 2);
}
void PutBE32(std::string* b, uint32_t v) {
  v = __builtin_bswap32(v);
  b->append(reinterpret_cast<const char*>(&v), 4);
}
void PutBE64(std::string* b, uint64_t v) {
  v = __builtin_bswap64(v);
  b->append(reinterpret_cast<const char*>(&v), 8);
}
// No swap: doubles go out in the host's own byte order, matching BodyReader::Double.
void PutDouble(std::string* b, double d) { b->append(reinterpret_cast<const char*>(&d), 8); }
// A text that itself contains a NUL reads back through BodyReader::String only up to that NUL.
void PutString(std::string* b, std::string_view s) {
  b->append(s);
  b->push_back('\0');
}

// Each reader checks Left() first and advances pos_ only after a successful read.
bool BodyReader::Byte(uint8_t* v) {
  if (Left() < 1) return false;
  *v = uint8_t(data_[pos_++]);
  return true;
}
// The big-endian bits are reinterpreted as signed, so bytes FF FE read as -2.
bool BodyReader::BE16(int16_t* v) {
  if (Left() < 2) return false;
  *v = int16_t(LoadBE16(data_ + pos_));
  pos_ += 2;
  return true;
}
bool BodyReader::BE32(uint32_t* v) {
  if (Left() < 4) return false;
  *v = LoadBE32(data_ + pos_);
  pos_ += 4;
  return true;
}
// Reads through the unsigned overload and reinterprets the bits, so 0xFFFFFFFF becomes -1.
bool BodyReader::BE32(int32_t* v) {
  uint32_t u;
  if (!BE32(&u)) return false;
  *v = int32_t(u);
  return true;
}
bool BodyReader::BE64(uint64_t* v) {
  if (Left() < 8) return false;
  uint64_t x;
  std::memcpy(&x, data_ + pos_, 8);
  *v = __builtin_bswap64(x);
  pos_ += 8;
  return true;
}
// Raw copy without a swap, mirroring PutDouble.
bool BodyReader::Double(double* v) {
  if (Left() < 8) return false;
  std::memcpy(v, data_ + pos_, 8);
  pos_ += 8;
  return true;
}
// memchr searches only the bytes left, so an unterminated tail fails without reading past size_.
// For "ab\0" n is 2 and pos_ moves by 3, past the NUL. With nothing left memchr is skipped and the
// read fails.
bool BodyReader::String(std::string* v) {
  const void* nul = Left() ? std::memchr(data_ + pos_, 0, Left()) : nullptr;
  if (!nul) return false;
  size_t n = size_t(static_cast<const char*>(nul) - (data_ + pos_));
  v->assign(data_ + pos_, n);
  pos_ += n + 1;
  return true;
}

// p must hold at least kFrameHeadSize bytes; byte_order is filled before the three Load32 calls
// because h.big() picks their byte order.
FrameHead ReadHead(const char* p) {
  FrameHead h;
  h.compression = uint8_t(p[kHeadCompression.offset]);
  h.byte_order = uint8_t(p[kHeadByteOrder.offset]);
  std::memcpy(h.lzma_props, p + kHeadLzmaProps.offset, kLzmaPropsSize);
  h.code = int32_t(Load32(p + kHeadFuncCode.offset, h.big()));
  h.total = int32_t(Load32(p + kHeadTotalLength.offset, h.big()));
  h.expand = int32_t(Load32(p + kHeadExpandLength.offset, h.big()));
  return h;
}

// Mirror of ReadHead: the integers follow h.byte_order, so a header written with kOrderHost reads
// back correctly through ReadHead.
void WriteHead(const FrameHead& h, char out[kFrameHeadSize]) {
  out[kHeadCompression.offset] = char(h.compression);
  out[kHeadByteOrder.offset] = char(h.byte_order);
  std::memcpy(out + kHeadLzmaProps.offset, h.lzma_props, kLzmaPropsSize);
  Store32(out + kHeadFuncCode.offset, uint32_t(h.code), h.big());
  Store32(out + kHeadTotalLength.offset, uint32_t(h.total), h.big());
  Store32(out + kHeadExpandLength.offset, uint32_t(h.expand), h.big());
}

std::string HeadBytes(const FrameHead& h) {
  std::string s(kFrameHeadSize, '\0');
  WriteHead(h, s.data());
  return s;
}

// A plain frame's expanded length is not checked; only a compressed frame needs one in range.
bool ClientAccepts(const FrameHead& h) {
  if (h.compression > kCompressLzma || !h.big() || h.total > kMaxFrameLength) return false;
  return h.compression == kCompressNone || (h.expand >= 0 && h.expand <= kMaxFrameLength);
}

namespace {

// Expands a compressed body into `plain` (sized to the expanded length); false when it fails.
bool Expand(const FrameHead& h, const char* body, size_t bodyLen, std::string* plain) {
  // LZMA_FINISH_ANY lets decoding stop before the buffer is full; outLen then holds the bytes
  // produced, and the resize trims the buffer to them.
  if (h.compression == kCompressLzma) {
    SizeT outLen = plain->size(), inLen = bodyLen;
    ELzmaStatus status;
    if (LzmaDecode(reinterpret_cast<Byte*>(plain->data()), &outLen, reinterpret_cast<const Byte*>(body), &inLen,
                   h.lzma_props, kLzmaPropsSize, LZMA_FINISH_ANY, &status, &g_alloc) != SZ_OK)
      return false;
    plain->resize(outLen);
    return true;
  }
  // Every compression byte other than LZMA comes here; uncompress returns a code other than Z_OK
  // when the buffer is too small or the data is corrupt, and outLen gives the bytes written.
  uLongf outLen = plain->size();
  if (uncompress(reinterpret_cast<Bytef*>(plain->data()), &outLen, reinterpret_cast<const Bytef*>(body),
                 uLong(bodyLen)) != Z_OK)
    return false;
  plain->resize(outLen);
  return true;
}

}  // namespace

// Returns kNeedMore until the header and then the whole frame are present; *consumed is set only
// on kOk, and the caller drops that many bytes before asking for the next frame.
Decode DecodeFrame(const char* data, size_t n, Frame* out, size_t* consumed) {
  if (n < size_t(kFrameHeadSize)) return Decode::kNeedMore;
  const FrameHead h = ReadHead(data);
  // Checked before comparing with n, so a corrupt length is reported at once instead of as
  // kNeedMore.
  if (h.total < kFrameHeadSize || h.total > kMaxFrameLength) return Decode::kInvalid;
  if (n < size_t(h.total)) return Decode::kNeedMore;
  out->code = h.code;
  out->compression = h.compression;
  out->big_endian = h.big();
  const char* body = data + kFrameHeadSize;
  // Body lengths exclude the header: a total of 119 gives a 100-byte body.
  size_t bodyLen = size_t(h.total - kFrameHeadSize);
  if (h.compression == kCompressNone) {
    out->body.assign(body, bodyLen);
  } else {
    // expand also counts the header, so 219 allocates a 200-byte buffer; the limit bounds that
    // allocation.
    if (h.expand < kFrameHeadSize || h.expand > kMaxFrameLength) return Decode::kInvalid;
    std::string plain(size_t(h.expand - kFrameHeadSize), '\0');
    if (!Expand(h, body, bodyLen, &plain)) return Decode::kInvalid;
    out->body = std::move(plain);
  }
  *consumed = size_t(h.total);
  return Decode::kOk;
}

namespace {
// Offsets within the 44-byte block; byte2 sits before byte1.
constexpr int kKLineIdOffset = 1;
constexpr int kKLineIdMax = 32;
constexpr int kKLineValueOffset = 34;
constexpr int kKLineByte2Offset = 42;
constexpr int kKLineByte1Offset = 43;
}  // namespace

void EncodeKLineRequest(const KLineRequest& r, char out[kKLineRequestSize]) {
  // Zeroing first pads the id and leaves offsets 33 and 38 to 41 at zero.
  std::memset(out, 0, kKLineRequestSize);
  out[0] = r.market;
  r.id.copy(out + kKLineIdOffset, kKLineIdMax);  // zero-padded, not terminated when full
  // The request value is big-endian whatever the frame's byte order.
  Store32(out + kKLineValueOffset, uint32_t(r.value), true);
  out[kKLineByte2Offset] = r.byte2;
  out[kKLineByte1Offset] = r.byte1;
}

bool DecodeKLineRequest(std::string_view block, KLineRequest* r) {
  if (block.size() < size_t(kKLineRequestSize)) return false;
  r->market = block[0];
  // strnlen stops at 32, so a full, unterminated id reads back as exactly 32 bytes.
  r->id.assign(block.data() + kKLineIdOffset, strnlen(block.data() + kKLineIdOffset, kKLineIdMax));
  r->value = int32_t(LoadBE32(block.data() + kKLineValueOffset));
  r->byte2 = block[kKLineByte2Offset];
  r->byte1 = block[kKLineByte1Offset];
  return true;
}

// Field order must match ReadLogin; the proxy port goes out as proxy_port's raw host-order bytes.
void AppendLogin(std::string* b, const LoginFields& f) {
  PutString(b, f.client_id);
  PutString(b, f.correlation_id);
  PutString(b, f.user);
  PutString(b, f.password);
  PutString(b, f.program);
  PutString(b, f.mac);
  b->push_back(char(f.proxy_kind));
  PutString(b, f.proxy_host);
  b->append(reinterpret_cast<const char*>(&f.proxy_port), 4);  // the client's own order
}

// *pos is computed rather than read from the reader, because the port is copied raw once four
// bytes are known to remain.
bool ReadLogin(std::string_view body, LoginFields* f, size_t* pos) {
  BodyReader r(body);
  if (!r.String(&f->client_id) || !r.String(&f->correlation_id) || !r.String(&f->user) || !r.String(&f->password) ||
      !r.String(&f->program) || !r.String(&f->mac) || !r.Byte(&f->proxy_kind) || !r.String(&f->proxy_host) ||
      r.Left() < 4)
    return false;
  std::memcpy(&f->proxy_port, body.data() + r.Pos(), 4);
  *pos = r.Pos() + 4;
  return true;
}

}  // namespace luvo::wire
