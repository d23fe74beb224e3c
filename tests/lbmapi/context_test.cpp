// Request loading, response building, fields, binary values, options and the exit trailer.
#include <gtest/gtest.h>

#include <cstring>

#include <memory>
#include <string>

#include "fake_host.h"

namespace {

// The head every response written after BeginWrite starts with in these tests.
const char kHead[] = "_CA=2.3&_SYSID=7&_ENDIAN=0";

TEST(RequestLoading, CommAreaVersionSetsTheEscapingSwitches) {
  struct Case {
    const char* request;
    int at, atCol;
    const char* base64Prefix;  // what SetVal writes, showing the version kept
  } cases[] = {
      {"a=1", 0, 0, "_BASE64_"},  // no "_CA=": both off, version stays 2.3
      {"_CA=2.3&a=1", 1, 1, "_BASE64_"},
      {"_CA=2.2&a=1", 1, 0, "_BASE64_"},
      {"_CA=2.1&a=1", 0, 0, "BASE64_"},
      {"a=1&_CA=1.0", 1, 1, "_BASE64_"},      // last field: the value is not taken
      {"_CA=10.0&a=1", 0, 0, "BASE64_"},      // compared as bytes: below 2.2
      {"_CA=&a=1", 1, 1, "BASE64_"},          // empty version
      {"x=1&y_CA=2.1&a=1", 0, 0, "BASE64_"},  // plain substring search
  };
  // For each request, the two global switches after loading and the text SetVal writes for a
  // binary field show what loading did: "2.3" keeps both switches and the "_BASE64_" prefix, "2.2"
  // turns only the column switch off, "2.1" turns both off and writes "BASE64_".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Invocation inv(c.request);
    EXPECT_EQ(g_nEncodeAtSymbol, c.at);
    EXPECT_EQ(g_nEncodeAtSymbolCol, c.atCol);
    const unsigned char bytes[] = {1, 2, 3};
    ASSERT_EQ(inv.api->SetVal("bin", bytes, 3), 0);
    char v[64];
    ASSERT_EQ(inv.api->GetValue0("bin", v, 63), 0);
    EXPECT_EQ(std::string(v), std::string(c.base64Prefix) + "bin");
  }
}

TEST(RequestLoading, EndianAndWorkAreaComeFromRequestAndHost) {
  Invocation inv("_CA=2.3&_ENDIAN=1&k=v");
  char* cwa = nullptr;
  int size = 0;
  // The work area is the host's own buffer of 256 bytes, and loading first asks the host's system
  // entry for types 10, 11 and 12.
  inv.api->GetCwa(&cwa, &size);
  EXPECT_EQ(cwa, inv.host.cwa.data());
  EXPECT_EQ(size, 256);
  EXPECT_EQ((std::vector<int>(inv.host.systemTypes.begin(), inv.host.systemTypes.begin() + 3)),
            (std::vector<int>{10, 11, 12}));
}

TEST(ResponseBuilding, BeginWriteThenExitSendsSystemFieldsAndSeparator) {
  Invocation inv("a=1");
  inv.api->BeginWrite();
  EXPECT_EQ(inv.api->ExitVEXA(nullptr, 0), 0);
  ASSERT_EQ(inv.host.finals.size(), 1u);
  // With nothing written after BeginWrite, the host gets the head plus one closing '&'.
  EXPECT_EQ(inv.host.finals[0], std::string(kHead) + "&");
}

TEST(ResponseBuilding, StatusCharacterWithoutRowsEndsTheText) {
  Invocation inv;
  inv.api->BeginWrite();
  inv.api->SetStatus('C');
  inv.api->SetValueOOB("oob", "1");  // out-of-band fields go out with rows only
  inv.api->ExitVEXA(nullptr, 0);
  // A status character goes last as "&_=C", after the closing '&'.
  EXPECT_EQ(inv.host.finals.at(0), std::string(kHead) + "&&_=C");
}

TEST(ResponseBuilding, WithoutBeginWriteTheRequestIsAnsweredWithChangesInPlace) {
  Invocation inv("a=1&b=2");
  // On the request itself SetValue drops the old "a" and appends the new pair at the end, while
  // SetValue_ appends a second "b" and keeps the first.
  EXPECT_EQ(inv.api->SetValue("a", "3"), 0);
  EXPECT_EQ(inv.api->SetValue_("b", "4"), 0);
  EXPECT_EQ(inv.Text(), "b=2&a=3&b=4");
}

TEST(ResponseBuilding, OptionZeroHandsNothingAndRefusalIsReported) {
  {
    Invocation inv;
    int zero = 0;
    // Option 30 set to 0 makes exit hand nothing to the host.
    inv.api->SetOption(30, &zero, 4);
    inv.api->BeginWrite();
    EXPECT_EQ(inv.api->ExitVEXA(nullptr, 0), 0);
    EXPECT_TRUE(inv.host.finals.empty());
  }
  {
    Invocation inv;
    // A queue that refuses the answer makes ExitVEXA return 1.
    inv.host.queueAnswer = false;
    inv.api->BeginWrite();
    EXPECT_EQ(inv.api->ExitVEXA(nullptr, 0), 1);
  }
  {
    Invocation inv;
    char own[] = "own=text";
    // Text given to ExitVEXA is sent as is, in place of the built response.
    EXPECT_EQ(inv.api->ExitVEXA(own, 8), 0);
    EXPECT_EQ(inv.host.finals.at(0), "own=text");
  }
  {
    // Without a host context InitVEXA gives 1 and ExitVEXA 2.
    CLBMAPI noContext(nullptr);
    EXPECT_EQ(noContext.InitVEXA(), 1);
    EXPECT_EQ(noContext.ExitVEXA(nullptr, 0), 2);
  }
}

TEST(Fields, TrimmedReadRefusesQuotesAndCutsLongValues) {
  std::string longValue(5000, 'x');
  Invocation inv;
  inv.api->SetValue("a", "  abc  ");
  inv.api->SetValue("q", " a'b ");
  inv.api->SetValue("long", longValue.c_str());
  char buf[4096] = "untouched";
  // A value holding a single quote is refused with 10 and the buffer is left untouched.
  EXPECT_EQ(inv.api->GetValue("q", buf), 10);
  EXPECT_STREQ(buf, "untouched");
  // This form trims the blanks around the value.
  EXPECT_EQ(inv.api->GetValue("a", buf), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(inv.api->GetValue("missing", buf), 1);
  EXPECT_STREQ(buf, "");
  // A 5000-byte value is cut to 4095 characters and reported with 100.
  EXPECT_EQ(inv.api->GetValue("long", buf), 100);
  EXPECT_EQ(std::strlen(buf), 4095u);
  char small[8];
  // With a length the value is copied untrimmed: "  abc  " fits in 7, while 3 gives "  a" and 100.
  EXPECT_EQ(inv.api->GetValue("a", small, 7), 0);
  EXPECT_STREQ(small, "  abc  ");
  EXPECT_EQ(inv.api->GetValue("a", small, 3), 100);
  EXPECT_STREQ(small, "  a");
}

TEST(Fields, EscapedValuesLargerThanTheGrowthRuleStillFit) {
  // Every character escapes to three: the raw-length rule alone would leave too little room.
  Invocation inv;
  inv.api->BeginWrite();
  std::string nasty(60000, '&');
  // Escaped, the value takes 180000 bytes; reading it back with a 65000 limit must still give all
  // 60000 characters.
  ASSERT_EQ(inv.api->SetValue("v", nasty.c_str()), 0);
  ASSERT_EQ(inv.api->SetValue("w", std::string(20000, '=').c_str()), 0);
  std::string back(70000, '\0');
  ASSERT_EQ(inv.api->GetValue("v", &back[0], 65000), 0);
  EXPECT_EQ(std::string(back.c_str()), nasty);
  inv.api->ExitVEXA(nullptr, 0);
  // The final text still ends with its closing '&'.
  EXPECT_EQ(inv.host.finals.at(0).back(), '&');
}

TEST(Fields, TrailerFitsWhenMergedTextUsedTheHeadroom) {
  Invocation inv;
  inv.api->BeginWrite();
  ASSERT_EQ(inv.api->RsCreate("t", 1, "c"), 0);
  inv.api->RsAddRow();
  inv.api->RsSetCol(1, "v");
  inv.api->RsSaveRow();
  int len = 0;
  inv.api->GetCommLen(len);
  // Raw text up to one byte below the capacity: no room is left for the trailer.
  std::string fill = "&pad=" + std::string(32001 - len - 7, 'p');
  // After merging, the text is len + 5 + (32001 - len - 7) = 31999 bytes long.
  ASSERT_EQ(inv.api->MergeCA(fill.c_str()), 0);
  for (int i = 0; i < 40; ++i) inv.api->SetValueOOB(("o" + std::to_string(i)).c_str(), "0123456789012345678");
  inv.api->SetStatus('S');
  ASSERT_EQ(inv.api->ExitVEXA(nullptr, 0), 0);
  const std::string& out = inv.host.finals.at(0);
  // The trailer still goes out whole and in order: the end-of-set mark, row and column counts, the
  // table list, the 40 out-of-band fields, and the status last.
  EXPECT_NE(out.find(fill + "&_EORS_1=1&_RC=1&_CC=1&_TL=1:1;&o0=0123456789012345678"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "&_=S");
}

TEST(Fields, OutOfBandPadRefusesWhatDoesNotFit) {
  Invocation inv;
  // 400 '&' escape to 1200 bytes, more than the out-of-band pad takes, so the field is refused
  // with 1.
  EXPECT_EQ(inv.api->SetValueOOB("a", std::string(400, '&').c_str()), 1);  // 1200 escaped bytes
  EXPECT_EQ(inv.api->SetValueOOB("a", "1"), 0);
  // Setting the same out-of-band name again keeps only the last value, which is written after the
  // table list.
  EXPECT_EQ(inv.api->SetValueOOB("a", "2"), 0);
  inv.api->BeginWrite();
  inv.api->RsCreate("t", 1, "c");
  inv.api->RsAddRow();
  inv.api->RsSaveRow();
  inv.api->ExitVEXA(nullptr, 0);
  EXPECT_NE(inv.host.finals.at(0).find("&_TL=1:1;&a=2"), std::string::npos);
  EXPECT_EQ(inv.host.finals.at(0).find("a=1"), std::string::npos);
}

TEST(BinaryFields, RoundTripAndLayout) {
  Invocation inv("_CA=2.3&x=1");
  inv.api->BeginWrite();
  const unsigned char bytes[] = {0, 0xff, '&', '=', 7};
  ASSERT_EQ(inv.api->SetVal("pic", bytes, sizeof bytes), 0);
  // A binary field is written as two fields: the named one holds the reference "_BASE64_pic", and
  // a field of that name holds the Base64 text, whose '=' is escaped as @3D.
  EXPECT_EQ(inv.Text(), std::string(kHead) + "&pic=_BASE64_pic&_BASE64_pic=AP8mPQc@3D");
  unsigned char* out = nullptr;
  long n = 0;
  ASSERT_EQ(inv.api->GetVal("pic", &out, &n), 0);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::memcmp(out, bytes, 5), 0);

  // A length of 0 stores the bytes as plain text, read back unchanged.
  EXPECT_EQ(inv.api->SetVal("plain", reinterpret_cast<const unsigned char*>("text&more"), 0), 0);
  ASSERT_EQ(inv.api->GetVal("plain", &out, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)), "text&more");

  // A null name or null output pointer gives 11, a name of 100 characters 12 on write and 101 on
  // read, an absent field 13 with the pointer set to null, and a reference without its data field
  // 15.
  EXPECT_EQ(inv.api->SetVal(nullptr, bytes, 1), 11);
  EXPECT_EQ(inv.api->SetVal(std::string(100, 'n').c_str(), bytes, 1), 12);
  EXPECT_EQ(inv.api->GetVal("pic", nullptr, &n), 11);
  EXPECT_EQ(inv.api->GetVal(std::string(101, 'n').c_str(), &out, &n), 12);
  EXPECT_EQ(inv.api->GetVal("absent", &out, &n), 13);
  EXPECT_EQ(out, nullptr);
  inv.api->SetValue("orphan", "_BASE64_orphan");
  EXPECT_EQ(inv.api->GetVal("orphan", &out, &n), 15);
}

TEST(SystemParams, PacketHeadFieldsAreReadTrimmed) {
  std::string head(126, ' ');
  head.replace(0, 2, "01");
  head.replace(21, 5, "00042");
  head.replace(48, 8, "  ab    ");
  head.replace(94, 8, "SVC1    ");
  Invocation inv(head + "_CA=2.3&a=1");
  char buf[32];
  struct {
    int param;
    const char* value;
    int rc;
  } cases[] = {{0, "00042", 0},   {4, "ab", 0},       {6, "SVC1", 0},    {9, "01", 0},
               {5, "invalid", 2}, {13, "invalid", 2}, {-1, "invalid", 2}};
  // Params 0, 4, 6 and 9 read the head columns placed above with blanks trimmed; 5, 13 and -1 are
  // refused with 2 and "invalid" in the buffer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.param);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(inv.api->GetSystemParam(c.param, buf, sizeof buf - 1), c.rc);
    EXPECT_STREQ(buf, c.value);
  }
  // A null buffer gives 1.
  EXPECT_EQ(inv.api->GetSystemParam(0, nullptr, 5), 1);
  Invocation shortRequest("a=1");
  // A request shorter than the head gives empty text and 0.
  EXPECT_EQ(shortRequest.api->GetSystemParam(3, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(Options, SetAndGetWithTheirLengths) {
  Invocation inv;
  struct {
    int index, value, length;
  } cases[] = {{30, 2, 4}, {31, 15, 4}, {32, 1, 4}, {33, 7, 99}};
  // Options 30 to 32 report a length of 4; for 33 the length argument is left as passed, 99.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    int v = c.value, got = 0, len = 99;
    EXPECT_EQ(inv.api->SetOption(c.index, &v, 4), 0);
    EXPECT_EQ(inv.api->GetOption(c.index, &got, len), 0);
    EXPECT_EQ(got, c.value);
    EXPECT_EQ(len, c.length);
  }
  int len = 0;
  EXPECT_EQ(inv.api->SetOption(30, nullptr, 4), 1);
  EXPECT_EQ(inv.api->GetOption(30, nullptr, len), 1);
  int v = 5;
  // An unknown option number is accepted with 0.
  EXPECT_EQ(inv.api->SetOption(99, &v, 4), 0);
  // PrintStatus reaches the host log at level 7.
  inv.api->PrintStatus("hello");
  EXPECT_EQ(inv.host.logs.back(), "hello");
  EXPECT_EQ(inv.host.logLevels.back(), 7);
}

TEST(ErrorFields, ReadFromTheWorkingCommArea) {
  Invocation inv("_ERRNO=-17&_ERRMSG=bad%20thing");
  int code = 0;
  // _ERRNO is read as a signed number, while the message is copied as it stands, "%20" not
  // decoded, and cut to 5 characters with 100.
  EXPECT_EQ(inv.api->GetErrorCode(code), 0);
  EXPECT_EQ(code, -17);
  char msg[6];
  EXPECT_EQ(inv.api->GetErrorMsg(msg, sizeof msg), 100);
  EXPECT_STREQ(msg, "bad%2");
  Invocation none("a=1");
  // With neither field present both reads give 1.
  EXPECT_EQ(none.api->GetErrorCode(code), 1);
  EXPECT_EQ(none.api->GetErrorMsg(msg, sizeof msg), 1);
}

TEST(CommArea, SetMergeAndLength) {
  Invocation inv("a=1");
  // SetCommArea replaces the whole text and MergeCA appends raw text, giving 11 bytes.
  EXPECT_EQ(inv.api->SetCommArea("x=1&y=2"), 0);
  EXPECT_EQ(inv.api->MergeCA("&z=3"), 0);
  EXPECT_EQ(inv.api->MergeCA(nullptr), 1);
  int len = 0;
  inv.api->GetCommLen(len);
  EXPECT_EQ(len, 11);
  EXPECT_EQ(inv.Text(), "x=1&y=2&z=3");
  // A size of 0 is refused with 1 and logged, and the text is kept.
  EXPECT_EQ(inv.api->ReallocCommArea(0), 1);
  EXPECT_NE(inv.host.logs.back().find("CLBMAPI::ReallocCommArea(0) return"), std::string::npos);
  EXPECT_EQ(inv.Text(), "x=1&y=2&z=3");
  // The two tag characters take the place of the first two characters of the version BeginWrite
  // writes, so the head reads "_CA=993".
  inv.api->SetRegionTag('9', '9');
  inv.api->BeginWrite();
  EXPECT_EQ(inv.Text().substr(0, 7), "_CA=993");
}

}  // namespace

namespace {

// The typed SetValueX overloads write the same text as the callers' own formatting would.
TEST(ContextFields, SetValueXWritesTypedValuesAsText) {
  Invocation inv("_CA=2.3");
  char buf[128] = "";
  // Floats and doubles are written as printf's %f writes them and ints as decimals, into the
  // caller's buf.
  ASSERT_EQ(inv.api->SetValueX("f", 1.5f, buf, sizeof buf), 0);
  ASSERT_EQ(inv.api->SetValueX("d", 2.25, buf, sizeof buf), 0);
  ASSERT_EQ(inv.api->SetValueX("i", 7, buf, sizeof buf), 0);
  // A name already present is removed and the new pair appended, so "f" moves to the end.
  ASSERT_EQ(inv.api->SetValueX("f", 0.1f, buf, sizeof buf), 0);  // replaces the first "f"
  EXPECT_STREQ(buf, "d=2.250000&i=7&f=0.100000");
  const int room = static_cast<int>(std::strlen(buf)) + 8;    // too small for "&big=1e30 as %f"
  // The refused call leaves buf exactly as it was.
  EXPECT_EQ(inv.api->SetValueX("big", 1e30f, buf, room), 1);  // refused whole
  EXPECT_STREQ(buf, "d=2.250000&i=7&f=0.100000");
}

}  // namespace
