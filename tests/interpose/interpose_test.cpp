// A program that defines functions of the same names as packetop's exports (as a user's own
// helpers might be called) does not change what the library does.
#include <gtest/gtest.h>

#include <cstring>

#include "packetop.h"

namespace {
// Counts every call into the program's own same-named functions; the test requires it to stay 0.
int g_calls = 0;
}

// The program's own helpers: wrong on purpose, and counted.
extern "C" {
// Each helper below both counts and returns a wrong result, so a library bound to them would also
// garble the round trip checked in the test.
char* rtrim(char* s) {
  ++g_calls;
  return s;
}
int atoi_n(const char*, int) {
  ++g_calls;
  return -7;
}
void int2str(char* dest, int, int width) {
  ++g_calls;
  std::memset(dest, 'x', size_t(width));
}
int API_GetValue(const char*, char*, int, const char*, int) {
  ++g_calls;
  return 99;
}
int API_atoi_n(const char*, int) {
  ++g_calls;
  return -7;
}
char* API_rtrim(char* s) {
  ++g_calls;
  return s;
}
}

// Writes a packet with a system parameter, a field and a one-row result set whose memo holds a
// comma, reads it into a second handle and checks every value.
TEST(Interposition, ThePacketLibraryUsesItsOwnHelpers) {
  void* out = nullptr;
  ASSERT_EQ(VEXAOP_Init(&out), 0);
  ASSERT_EQ(VEXAOP_BeginWrite(out), 0);
  ASSERT_EQ(VEXAOP_SetSystemParam(out, 6, "ACCTQRY"), 0);
  char acct[] = "1001";
  ASSERT_EQ(VEXAOP_SetValueStr(out, "acct", acct), 0);
  ASSERT_EQ(VEXAOP_RsCreate(out, "rows", 2, "id,memo"), 0);
  ASSERT_EQ(VEXAOP_RsAddRow(out), 0);
  char id[] = "42", memo[] = "first, with a comma";
  ASSERT_EQ(VEXAOP_RsSetColByIndex(out, 1, id), 0);
  ASSERT_EQ(VEXAOP_RsSetColByName(out, "memo", memo), 0);
  ASSERT_EQ(VEXAOP_RsSaveRow(out), 0);
  ASSERT_EQ(VEXAOP_EndWrite(out), 0);
  // Static so the 64 KiB buffer stays off the test's stack.
  static char packet[64 * 1024];
  int len = 0;
  ASSERT_EQ(VEXAOP_GetVEXAPacket(out, packet, sizeof packet, &len), 0);

  void* in = nullptr;
  ASSERT_EQ(VEXAOP_Init(&in), 0);
  ASSERT_EQ(VEXAOP_PutVEXAPacket(in, packet, len), 0);
  char service[64] = {};
  ASSERT_EQ(VEXAOP_GetSystemParam(in, 6, service, sizeof service), 0);
  EXPECT_STREQ(service, "ACCTQRY");
  char value[64] = {};
  ASSERT_EQ(VEXAOP_GetValue(in, "acct", value, 63), 0);
  EXPECT_STREQ(value, "1001");
  int n = 0;
  // Reading the field as an integer goes through number parsing, where a bound atoi_n or
  // API_atoi_n would give -7 instead of 1001.
  ASSERT_EQ(VEXAOP_GetValueInt(in, "acct", &n), 0);
  EXPECT_EQ(n, 1001);
  ASSERT_EQ(VEXAOP_RsOpen(in), 0);
  ASSERT_EQ(VEXAOP_RsFetchRow(in), 0);
  ASSERT_EQ(VEXAOP_RsGetColByName(in, "memo", value, 63), 0);
  EXPECT_STREQ(value, "first, with a comma");
  ASSERT_EQ(VEXAOP_RsGetColByName(in, "id", value, 63), 0);
  EXPECT_STREQ(value, "42");
  EXPECT_EQ(g_calls, 0) << "the library called the program's functions";
  VEXAOP_Exit(in);
  VEXAOP_Exit(out);
}
