#include "LzmaUncompress.h"

#include <cstdlib>

extern "C" {
#include <LzmaDec.h>
}

namespace luvo {
namespace {

void* SzAlloc(void*, size_t size) { return size ? std::malloc(size) : nullptr; }
void SzFree(void*, void* address) { std::free(address); }
ISzAlloc g_alloc = {SzAlloc, SzFree};

}  // namespace

int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize) {
  if (propsSize != LZMA_PROPS_SIZE) return SZ_ERROR_UNSUPPORTED;
  ELzmaStatus status;
  SizeT outLen = *destLen;
  SizeT inLen = *srcLen;
  // The decoder uses the output buffer as its dictionary, so only its probability tables are
  // allocated; a stream that ends before its marker or the output limit is SZ_ERROR_INPUT_EOF.
  SRes rc = LzmaDecode(dest, &outLen, src, &inLen, props, static_cast<unsigned>(propsSize), LZMA_FINISH_ANY, &status,
                       &g_alloc);
  *destLen = outLen;
  *srcLen = inLen;
  return rc;
}

}  // namespace luvo
