// Byte layout of the 126-byte packet header: every field's offset and width, and the header
// bytes behind each system-parameter id. The packet library, the business-program runtime and
// the queue connector all read and write header fields through these names.
#pragma once

#include "vexa_params.h"

namespace vexa::head {

struct Field {
  int offset;
  int width;
};

inline constexpr Field kVersion{0, 2};
inline constexpr Field kPackageType{2, 1};
inline constexpr Field kPackageTypeExtend{3, 1};
inline constexpr Field kConnectionID{4, 10};
inline constexpr Field kPacketIndex{14, 6};
inline constexpr Field kEOP{20, 1};
inline constexpr Field kOriginalNode{21, 5};
inline constexpr Field kSendNode{26, 5};
inline constexpr Field kDestNode{31, 5};
inline constexpr Field kAdapterAddress{36, 12};
inline constexpr Field kUsername{48, 8};
inline constexpr Field kPassword{56, 12};
inline constexpr Field kSerial{68, 26};
inline constexpr Field kServiceName{94, 8};
// Version 1 keeps the body length in the 5-digit slot and the return code in the 6-digit one;
// other versions swap them, so the two slots are named by width.
inline constexpr Field kNumber5{102, 5};
inline constexpr Field kNumber6{107, 6};
inline constexpr Field kReserved{113, 10};
inline constexpr Field kParity{123, 3};
inline constexpr int kSize = 126;

static_assert(VEXA_PARAM_RETURN_CODE == 13 && VEXA_PARAM_SIZE_MODE == 14, "parameter ids are wire facts");
static_assert(kParity.offset + kParity.width == kSize, "the parity closes the header");

// Header bytes of system parameters 0..13, indexed by VEXA_SystemParam.
inline constexpr Field kSystemParams[VEXA_PARAM_RETURN_CODE + 1] = {
    kOriginalNode, kAdapterAddress, kConnectionID,      kSerial,   kUsername, kPackageType, kServiceName, kReserved,
    kDestNode,     kVersion,        kPackageTypeExtend, kPassword, kSendNode, kNumber6};

// Body bytes of one piece of a packet cut for transport, by size mode (VEXA_SIZE_MODE_*; any
// other mode counts as 32 KB). A piece is the header and at most this many body bytes.
constexpr int PieceBodySize(int sizeMode) {
  return sizeMode == VEXA_SIZE_MODE_4K ? 3958 : sizeMode == VEXA_SIZE_MODE_8K ? 8054 : 31874;
}
static_assert(kSize + PieceBodySize(VEXA_SIZE_MODE_4K) == 4084 && kSize + PieceBodySize(VEXA_SIZE_MODE_32K) == 32000,
              "pieces of 4084, 8180 and 32000 bytes");

}  // namespace vexa::head
