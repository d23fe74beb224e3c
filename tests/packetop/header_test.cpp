/*
 * Checks the fixed 126-byte text header. PacketHeadCooked2Raw writes a cooked struct of numbers
 * and strings as zero-padded digits and space-padded texts, and PacketHeadRaw2Cooked reads them
 * back. The header version decides the order of the length and return-code slots. Parity is summed
 * modulo 255 over header and body, and the digit and trim helpers are tested on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packetop.h"

namespace {

// Zeroing first gives every string field a terminator and every number zero, so only version, EOP
// and adapter address differ from an empty header.
VEXAPacketHeadCooked DefaultCooked() {
  VEXAPacketHeadCooked c;
  std::memset(&c, 0, sizeof c);
  c.Version = 1;
  c.EOP = 2;
  std::strcpy(c.AdapterAddress, "816767954131");
  return c;
}

// Compares whole layouts as strings of the header's bytes.
std::string Raw(const VEXAPacketHeadRaw& r) { return std::string(reinterpret_cast<const char*>(&r), sizeof r); }

TEST(Header, DefaultEncodesToKnownBytes) {
  VEXAPacketHeadCooked c = DefaultCooked();
  VEXAPacketHeadRaw r;
  PacketHeadCooked2Raw(&r, &c);
  // Widths in order: version 2, two single characters, 10 and 6 digits, EOP 1, three fields of 5,
  // address 12, 54 blanks for empty texts, version-1 length 5 and return code 6, reserved 10
  // blanks, then 3 digits: 126 bytes.
  std::string expect = std::string("01") + "0" + "0" + "0000000000" + "000000" + "2" + "00000" + "00000" + "00000" +
                       "816767954131" + std::string(54, ' ') + "00000" + "000000" + std::string(10, ' ') + "000";
  EXPECT_EQ(Raw(r), expect);
}

TEST(Header, RoundTripTrimsTextsButKeepsReserved) {
  VEXAPacketHeadCooked c = DefaultCooked();
  c.ConnectionID = 1234567;
  c.PacketIndex = 12;
  c.OriginalNode = 7;
  c.DestNode = 32000;
  std::strcpy(c.Username, "ab");
  std::strcpy(c.ServiceName, "SVC");
  std::strcpy(c.Reserved, " r ");
  c.PacketLength = 99999;
  c.ReturnCode = -5;
  VEXAPacketHeadRaw r;
  PacketHeadCooked2Raw(&r, &c);
  // The sign takes the first place of the width, so -5 in six places is "-00005".
  EXPECT_EQ(std::string(r.ReturnCode, 6), "-00005");
  // Blanks on both sides of the raw username are trimmed away on reading.
  std::memcpy(r.Username, "  ab    ", 8);
  VEXAPacketHeadCooked d;
  PacketHeadRaw2Cooked(&d, &r);
  EXPECT_STREQ(d.Username, "ab");
  EXPECT_STREQ(d.ServiceName, "SVC");
  // Reserved comes back with its padding, unlike the trimmed texts.
  EXPECT_STREQ(d.Reserved, " r        ");
  EXPECT_EQ(d.ConnectionID, 1234567);
  EXPECT_EQ(d.PacketIndex, 12);
  EXPECT_EQ(d.DestNode, 32000);
  EXPECT_EQ(d.PacketLength, 99999);
  EXPECT_EQ(d.ReturnCode, -5);
}

TEST(Header, TextsAreCutAtTheirWidth) {
  VEXAPacketHeadCooked c = DefaultCooked();
  std::strcpy(c.ServiceName, "ABCDEFGH");
  // Fills ServiceName to exactly its raw width of 8, so a writer that ran one byte too far would
  // touch PacketLength.
  c.ServiceName[8] = '\0';
  VEXAPacketHeadRaw r;
  PacketHeadCooked2Raw(&r, &c);
  EXPECT_EQ(std::string(r.ServiceName, 8), "ABCDEFGH");
  EXPECT_EQ(std::string(r.PacketLength, 5), "00000");  // the next field is untouched
}

// Version 2 puts the return code in 5 places at offset 102 and the length in 6 at 107. Version 1
// swaps them, and the getters and setters follow the version in the header.
TEST(Header, VersionDecidesTheLengthAndReturnCodeSlots) {
  VEXAPacketHeadCooked c = DefaultCooked();
  c.Version = 2;
  c.PacketLength = 300;
  c.ReturnCode = 7;
  VEXAPacketHeadRaw r;
  PacketHeadCooked2Raw(&r, &c);
  const char* b = reinterpret_cast<const char*>(&r);
  EXPECT_EQ(std::string(b + 102, 5), "00007");
  EXPECT_EQ(std::string(b + 107, 6), "000300");
  EXPECT_EQ(VEXAGetPacketLength(&r), 300);
  EXPECT_EQ(VEXAGetReturnCode(&r), 7);
  VEXASetPacketLength(&r, 301);
  VEXASetReturnCode(&r, 8);
  EXPECT_EQ(std::string(b + 102, 11), "00008000301");
  // Re-encoding as version 1 moves both slots, yet the getters still read 300 and 7.
  c.Version = 1;
  PacketHeadCooked2Raw(&r, &c);
  EXPECT_EQ(VEXAGetPacketLength(&r), 300);
  EXPECT_EQ(VEXAGetReturnCode(&r), 7);
}

// Parity is the sum of unsigned bytes over the first 123 header bytes plus PacketLength body
// bytes, modulo 255.
TEST(Header, ParityOverHeaderAndBody) {
  std::vector<char> pkt(126 + 3);
  std::memset(pkt.data(), '0', 126);
  // Offsets 36 to 101 hold the address and the texts, which are blanks in an empty header.
  std::memset(pkt.data() + 36, ' ', 66);
  std::memcpy(pkt.data(), "01", 2);
  auto* p = reinterpret_cast<VEXAPacket*>(pkt.data());
  unsigned sum = 0;
  for (int i = 0; i < 123; ++i) sum += static_cast<unsigned char>(pkt[i]);
  EXPECT_EQ(CalculateParity(p), static_cast<int>(sum % 255));
  VEXASetPacketLength(&p->stVEXAPacketHeadRaw, 3);
  // 0xff must count as 255, hence the unsigned char casts in the sums.
  std::memcpy(pkt.data() + 126, "\xff\x01\x02", 3);
  sum = 0;
  for (int i = 0; i < 123; ++i) sum += static_cast<unsigned char>(pkt[i]);
  sum += 0xff + 1 + 2;
  EXPECT_EQ(CalculateParity(p), static_cast<int>(sum % 255));
  EXPECT_EQ(VerifyParity(p), sum % 255 == 0 ? 0 : 1);
  SetParity(p);
  EXPECT_EQ(VerifyParity(p), 0);
}

TEST(Header, NumberHelpers) {
  char d[40];
  std::memset(d, '#', sizeof d);
  // Exactly width digits with no terminator: the '#' at index 5 survives.
  int2str(d, 42, 5);
  EXPECT_EQ(std::string(d, 6), "00042#");
  // Too many digits: the leading ones are kept, so 1234567 in 3 gives "123".
  int2str(d, 1234567, 3);
  EXPECT_EQ(std::string(d, 3), "123");
  int2str(d, 7, 40);  // width taken as 31
  EXPECT_EQ(d[30], '7');
  // At most n characters are read; leading blanks are skipped and reading stops at the first
  // non-digit.
  EXPECT_EQ(atoi_n("  12x", 5), 12);
  EXPECT_EQ(atoi_n("123456", 3), 123);
  // Hex, either case: "1aF" is 0x1AF.
  EXPECT_EQ(atox_n("1aFz", 3), 0x1AF);
  char s[] = " \ta b\t ";
  // Only spaces are stripped, so the tabs stay.
  EXPECT_STREQ(alltrim(s), "\ta b\t");  // spaces only
}

}  // namespace
