// Encoding of whole frames for senders that pack their own bodies (the simulator, the tools):
// kept apart from the decoder so that the client library, which compresses with zlib in place,
// never links the LZMA encoder.
#include <zlib.h>

#include <cstdlib>

#include "QuoteWire.h"

extern "C" {
#include <LzmaEnc.h>
}

namespace luvo::wire {
namespace {

void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* p) { std::free(p); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

std::string Framed(uint8_t compression, bool big, const uint8_t* props, int code, size_t body, int32_t expand) {
  FrameHead h;
  h.compression = compression;
  h.byte_order = big ? kOrderBig : kOrderHost;
  if (props) std::memcpy(h.lzma_props, props, kLzmaPropsSize);
  h.code = code;
  h.total = int32_t(kFrameHeadSize + body);
  h.expand = expand;
  return HeadBytes(h);
}

bool Zlib(std::string_view body, std::string* out) {
  uLongf n = compressBound(uLong(body.size()));
  out->assign(n, '\0');
  if (compress(reinterpret_cast<Bytef*>(out->data()), &n, reinterpret_cast<const Bytef*>(body.data()),
               uLong(body.size())) != Z_OK)
    return false;
  out->resize(n);
  return true;
}

bool Lzma(std::string_view body, std::string* out, uint8_t props[kLzmaPropsSize]) {
  CLzmaEncProps p;
  LzmaEncProps_Init(&p);
  p.level = 1;  // fast: a simulator answers large frames promptly even in sanitizer builds
  p.dictSize = 1 << 20;
  p.numThreads = 1;
  SizeT n = body.size() + body.size() / 3 + 256;
  out->assign(n, '\0');
  SizeT propSize = kLzmaPropsSize;
  // The end marker lets a receiver decode into a buffer larger than the data.
  if (LzmaEncode(reinterpret_cast<Byte*>(out->data()), &n, reinterpret_cast<const Byte*>(body.data()), body.size(), &p,
                 props, &propSize, 1, nullptr, &g_alloc, &g_alloc) != SZ_OK)
    return false;
  out->resize(n);
  return true;
}

}  // namespace

std::string EncodeFrame(int code, std::string_view body, Packing packing, bool big) {
  const int32_t plainTotal = int32_t(kFrameHeadSize + body.size());
  if (packing == Packing::kAuto) packing = plainTotal <= kPlainSendLimit ? Packing::kPlain : Packing::kZlib;
  std::string packed;
  if (packing == Packing::kZlib && Zlib(body, &packed))
    return Framed(kCompressZlib, big, nullptr, code, packed.size(), plainTotal) + packed;
  uint8_t props[kLzmaPropsSize] = {};
  if (packing == Packing::kLzma && Lzma(body, &packed, props))
    return Framed(kCompressLzma, big, props, code, packed.size(), plainTotal) + packed;
  return Framed(kCompressNone, big, nullptr, code, body.size(), plainTotal) + std::string(body);
}

}  // namespace luvo::wire
