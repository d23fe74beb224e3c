// The 126-byte packet header: encoding, decoding, parity and the version-dependent slots.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec_internal.h"
#include "packet_layout.h"
#include "packetop.h"

namespace {

using vexa::head::kNumber5;
using vexa::head::kNumber6;

// These checks make the struct members sit at the same offsets as the head offset table. The
// version-dependent slots and the parity sum go through byte offsets, while other code uses the
// member names, so the two must agree.
static_assert(sizeof(VEXAPacketHeadRaw) == vexa::head::kSize);
static_assert(offsetof(VEXAPacketHeadRaw, PacketLength) == kNumber5.offset);
static_assert(offsetof(VEXAPacketHeadRaw, ReturnCode) == kNumber6.offset);
static_assert(offsetof(VEXAPacketHeadRaw, Parity) == vexa::head::kParity.offset);
static_assert(offsetof(VEXAPacketHeadRaw, ServiceName) == vexa::head::kServiceName.offset);
static_assert(offsetof(VEXAPacketHeadRaw, PacketIndex) == vexa::head::kPacketIndex.offset);
static_assert(offsetof(VEXAPacketHeadRaw, EOP) == vexa::head::kEOP.offset);

// Copies text left-aligned into a space-filled wire field, cut at the width.
void PutText(char* field, const char* text, size_t width) {
  // No terminator is written and the rest of the field is left untouched, so callers must
  // space-fill the field beforehand, as PacketHeadCooked2Raw does with its memset.
  size_t n = strnlen(text, width);
  std::memcpy(field, text, n);
}

// Copies a wire field into a terminated text; trimmed of spaces when asked.
void GetText(char* out, const char* field, size_t width, bool trim) {
  // out must hold width + 1 bytes. The wire field need not be terminated, so exactly width bytes
  // are copied before the terminator is added.
  std::memcpy(out, field, width);
  out[width] = '\0';
  if (trim) alltrim(out);
}

// Copies at most len (at most 31) characters into a terminated buffer of 32; false when empty.
bool CopyDigits(char* tmp, const char* src, int len) {
  // A null source or a non-positive length gives false, which atoi_n and atox_n turn into 0.
  if (!src || len <= 0) return false;
  if (len > 31) len = 31;
  // strnlen stops at an embedded terminator, so a shorter string is copied only up to its end.
  size_t n = strnlen(src, static_cast<size_t>(len));
  std::memcpy(tmp, src, n);
  tmp[n] = '\0';
  return true;
}

// The raw-header slot of the return code or the length: version 1 keeps the length in the
// 5-digit slot at 102 and the return code in the 6-digit slot at 107; other versions swap them.
using Slot = vexa::head::Field;
Slot NumberSlot(const VEXAPacketHeadRaw* raw, bool length) {
  // The version is read from the raw header itself, so the Version field must already be written
  // before these slots are used. Tracing it: version 1 asking for the length gives kNumber5, and
  // version 2 asking for the length gives kNumber6.
  bool v1 = atoi_n(raw->Version, 2) == 1;
  return v1 == length ? kNumber5 : kNumber6;
}

char* RawBytes(VEXAPacketHeadRaw* raw) { return reinterpret_cast<char*>(raw); }
const char* RawBytes(const VEXAPacketHeadRaw* raw) { return reinterpret_cast<const char*>(raw); }

}  // namespace

extern "C" {

// Writes exactly width bytes, zero-padded, with no terminator. A value with more digits than the
// width keeps only its leading digits: 123456 at width 5 becomes "12345", and -5 at width 3
// becomes "-05". Widths above 31 are cut to 31, and non-positive widths write nothing.
void int2str(char* dest, int value, int width) {
  if (width > 31) width = 31;
  if (width <= 0) return;
  char tmp[48];
  std::snprintf(tmp, sizeof tmp, "%0*d", width, value);
  std::memcpy(dest, tmp, static_cast<size_t>(width));
}

// Parses a fixed-width field that may be unterminated. Null, empty or non-numeric input gives 0.
int atoi_n(const char* src, int len) {
  char tmp[32];
  return CopyDigits(tmp, src, len) ? std::atoi(tmp) : 0;
}

// Reads up to eight hex digits in either case. Null, empty or unparsable input gives 0.
int atox_n(const char* src, int len) {
  char tmp[32];
  unsigned v = 0;
  if (!CopyDigits(tmp, src, len) || std::sscanf(tmp, "%8X", &v) != 1) return 0;
  return static_cast<int>(v);
}

char* ltrim(char* s) { return vexa::TrimLeft(s, false); }

char* rtrim(char* s) { return vexa::TrimRight(s, false); }

char* alltrim(char* s) { return ltrim(rtrim(s)); }

// dest must hold len + 1 bytes, since the terminator is written at dest[len] even when src is
// longer. A null src yields an empty string.
char* strncpy_alltrim(char* dest, const char* src, int len) {
  if (!dest) return dest;
  if (len < 0) len = 0;
  std::strncpy(dest, src ? src : "", static_cast<size_t>(len));
  dest[len] = '\0';
  return alltrim(dest);
}

void PacketHeadCooked2Raw(VEXAPacketHeadRaw* raw, const VEXAPacketHeadCooked* c) {
  if (!raw || !c) return;
  // Space-filling the whole header first gives every text field its padding, which PutText relies
  // on.
  std::memset(raw, ' ', sizeof *raw);
  int2str(raw->Version, c->Version, 2);
  int2str(raw->PackageType, c->PackageType, 1);
  int2str(raw->PackageTypeExtend, c->PackageTypeExtend, 1);
  int2str(raw->ConnectionID, c->ConnectionID, 10);
  int2str(raw->PacketIndex, c->PacketIndex, 6);
  int2str(raw->EOP, c->EOP, 1);
  int2str(raw->OriginalNode, c->OriginalNode, 5);
  int2str(raw->SendNode, c->SendNode, 5);
  int2str(raw->DestNode, c->DestNode, 5);
  PutText(raw->AdapterAddress, c->AdapterAddress, 12);
  PutText(raw->Username, c->Username, 8);
  PutText(raw->Password, c->Password, 12);
  PutText(raw->VEXASerial, c->VEXASerial, 26);
  PutText(raw->ServiceName, c->ServiceName, 8);
  char* b = RawBytes(raw);
  // The cooked version picks the slots here, matching the Version field written above, so
  // NumberSlot on the result agrees with this layout.
  if (c->Version == 1) {
    int2str(b + kNumber5.offset, c->PacketLength, 5);
    int2str(b + kNumber6.offset, c->ReturnCode, 6);
  } else {
    int2str(b + kNumber5.offset, c->ReturnCode, 5);
    int2str(b + kNumber6.offset, c->PacketLength, 6);
  }
  PutText(raw->Reserved, c->Reserved, 10);
  int2str(raw->Parity, c->Parity, 3);
}

void PacketHeadRaw2Cooked(VEXAPacketHeadCooked* c, const VEXAPacketHeadRaw* raw) {
  if (!c || !raw) return;
  // The version is decoded first because it decides which slot below holds the length and which
  // holds the return code.
  c->Version = static_cast<int8_t>(atoi_n(raw->Version, 2));
  c->PackageType = static_cast<int8_t>(atoi_n(raw->PackageType, 1));
  c->PackageTypeExtend = static_cast<int8_t>(atoi_n(raw->PackageTypeExtend, 1));
  c->ConnectionID = atoi_n(raw->ConnectionID, 10);
  c->PacketIndex = static_cast<int16_t>(atoi_n(raw->PacketIndex, 6));
  c->EOP = static_cast<int8_t>(atoi_n(raw->EOP, 1));
  c->OriginalNode = static_cast<int16_t>(atoi_n(raw->OriginalNode, 5));
  c->SendNode = static_cast<int16_t>(atoi_n(raw->SendNode, 5));
  c->DestNode = static_cast<int16_t>(atoi_n(raw->DestNode, 5));
  GetText(c->AdapterAddress, raw->AdapterAddress, 12, true);
  GetText(c->Username, raw->Username, 8, true);
  GetText(c->Password, raw->Password, 12, true);
  GetText(c->VEXASerial, raw->VEXASerial, 26, true);
  GetText(c->ServiceName, raw->ServiceName, 8, true);
  const char* b = RawBytes(raw);
  int five = atoi_n(b + kNumber5.offset, 5), six = atoi_n(b + kNumber6.offset, 6);
  if (c->Version == 1) {
    c->PacketLength = five;
    c->ReturnCode = six;
  } else {
    c->ReturnCode = five;
    c->PacketLength = six;
  }
  // Reserved keeps its padding spaces, while the other text fields are trimmed.
  GetText(c->Reserved, raw->Reserved, 10, false);
  c->Parity = static_cast<uint8_t>(atoi_n(raw->Parity, 3));
}

// The parity is the sum of every header byte before the Parity field plus the first bodyLen body
// bytes, taken modulo 255, so it ranges from 0 to 254. For example, sums of 300 and 555 both give
// 45. The body byte count is read from the 5-digit slot.
int CalculateParity(const VEXAPacket* packet) {
  const unsigned char* h = reinterpret_cast<const unsigned char*>(&packet->stVEXAPacketHeadRaw);
  int bodyLen = atoi_n(reinterpret_cast<const char*>(h) + kNumber5.offset, kNumber5.width);
  unsigned long sum = 0;
  for (int i = 0; i < vexa::head::kParity.offset; ++i) sum += h[i];
  const unsigned char* body = reinterpret_cast<const unsigned char*>(packet->PacketBody);
  for (int i = 0; i < bodyLen; ++i) sum += body[i];
  return static_cast<int>(sum % 255);
}

// Returns 0 when the stored parity matches a fresh calculation, and 1 otherwise.
int VerifyParity(const VEXAPacket* packet) {
  return atoi_n(packet->stVEXAPacketHeadRaw.Parity, 3) == CalculateParity(packet) ? 0 : 1;
}

// The 5-digit slot and the body must be final before this call, since both feed the sum.
void SetParity(VEXAPacket* packet) { int2str(packet->stVEXAPacketHeadRaw.Parity, CalculateParity(packet), 3); }

// Which slot is written depends on the Version already in the raw header. The value is zero-padded
// and cut to the slot's width.
void VEXASetReturnCode(VEXAPacketHeadRaw* raw, int value) {
  Slot s = NumberSlot(raw, false);
  int2str(RawBytes(raw) + s.offset, value, s.width);
}

int VEXAGetReturnCode(const VEXAPacketHeadRaw* raw) {
  Slot s = NumberSlot(raw, false);
  return atoi_n(RawBytes(raw) + s.offset, s.width);
}

void VEXASetPacketLength(VEXAPacketHeadRaw* raw, int value) {
  Slot s = NumberSlot(raw, true);
  int2str(RawBytes(raw) + s.offset, value, s.width);
}

int VEXAGetPacketLength(const VEXAPacketHeadRaw* raw) {
  Slot s = NumberSlot(raw, true);
  return atoi_n(RawBytes(raw) + s.offset, s.width);
}

}  // extern "C"
