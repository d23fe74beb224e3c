// One-call LZMA decoding over the SDK decoder, with the classic LzmaLib contract:
// dest/destLen is the output buffer (destLen in: its size, out: bytes written), src/srcLen the
// input (srcLen out: bytes consumed), props the 5 property bytes. Returns SZ_OK (0),
// SZ_ERROR_DATA (1), SZ_ERROR_MEM (2), SZ_ERROR_UNSUPPORTED (4) or SZ_ERROR_INPUT_EOF (6).
#pragma once
#include <cstddef>

namespace luvo {

int LzmaUncompress(unsigned char* dest, size_t* destLen, const unsigned char* src, size_t* srcLen,
                   const unsigned char* props, size_t propsSize);

}  // namespace luvo
