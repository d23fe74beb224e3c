/*
 * Tests field splitting, character filtering, comment blanking and '&'-field key search. It then
 * tests the INI reader against small files written to the test temp directory: section and key
 * lookup with its codes, line-end handling, integer reads, section enumeration, and finding a
 * queue manager's section by its QMgrName value.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Misc.h"

namespace {

std::string WriteFile(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + name;
  // Binary mode keeps "\r\n" and other bytes exactly as the test wrote them.
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  return path;
}

std::string Read(const std::string& file, const char* section, const char* key, int* rc) {
  char v[64];
  std::memset(v, 'X', sizeof v);
  *rc = API_ReadConfigString(file.c_str(), section, key, v, 40);
  return *rc == 0 ? std::string(v) : std::string();
}

TEST(Fields, ReadFieldFilterComment) {
  char out[16];
  // Fields count from 1. Field 3 is empty, giving "" with 0, field 5 lies past the four fields
  // (-2), index 0 gives -3 and a null output gives -1.
  EXPECT_EQ(API_ReadField("a,b,,d", 3, out, 10, ','), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(API_ReadField("a,b,,d", 5, out, 10, ','), -2);
  EXPECT_EQ(API_ReadField("a,b,,d", 0, out, 10, ','), -3);
  EXPECT_EQ(API_ReadField("a,b,,d", 1, nullptr, 10, ','), -1);
  std::memset(out, 'X', sizeof out);
  // A length of 1 stops the copy of "bc" after 'b', and the call returns 1.
  EXPECT_EQ(API_ReadField("a,bc,,d", 2, out, 1, ','), 1);
  EXPECT_EQ(out[0], 'b');
  EXPECT_EQ(out[1], 'X');  // no terminator when the copy fills len
  EXPECT_EQ(API_ReadFieldInt("1|22|x", 2, '|'), 22);
  // The non-numeric field "x" reads as 0.
  EXPECT_EQ(API_ReadFieldInt("1|22|x", 3, '|'), 0);
  char t[] = "a b\tc";
  EXPECT_STREQ(API_Filter(t, " \t"), "abc");
  char c[] = "x/*1*/y/*2*/z";
  EXPECT_STREQ(API_FilterComment(c, "/*", "*/"), "x     y     z");
  char open[] = "a/*b*/c/*d";
  EXPECT_STREQ(API_FilterComment(open, "/*", "*/"), "a/*b*/c/*d");  // last opener unclosed: stop
  const char* buf = "k=1&a@26b=2&k=3";
  // The result points at the '&' before the field, here offset 11 before "k=3", and 3 for the
  // escaped "a@26b".
  EXPECT_EQ(API_SearchKeyName(buf, "k"), buf + 11);
  EXPECT_EQ(API_SearchKeyName(buf, "a&b"), buf + 3);
  // A field at the very start has no '&' before it and is not found.
  EXPECT_EQ(API_SearchKeyName("k=1", "k"), nullptr);
}

TEST(Config, SectionsKeysAndCodes) {
  auto f = WriteFile("cfg1.ini", "[db]\nhost = a b\nport=5\n[x]\nport=7\n");
  int rc;
  // "host = a b" reads as "ab" because the spaces are removed.
  EXPECT_EQ(Read(f, "db", "host", &rc), "ab");
  EXPECT_EQ(Read(f, "db", "port", &rc), "5");
  EXPECT_EQ(Read(f, "x", "port", &rc), "7");
  Read(f, "y", "port", &rc);
  // The codes are 4 for an unknown section, 6 for a key missing in its section, 2 for an empty
  // section name or an empty file, 3 for a 33-character key and 1 for a file that cannot be
  // opened.
  EXPECT_EQ(rc, 4);
  Read(f, "db", "user", &rc);
  EXPECT_EQ(rc, 6);
  Read(f, "", "user", &rc);
  EXPECT_EQ(rc, 2);
  Read(f, "db", std::string(33, 'k').c_str(), &rc);
  EXPECT_EQ(rc, 3);
  Read("/nonexistent/file", "db", "host", &rc);
  EXPECT_EQ(rc, 1);
  Read(WriteFile("empty.ini", ""), "db", "host", &rc);
  EXPECT_EQ(rc, 2);
  Read(WriteFile("tail.ini", "[a]\nk=1\n[empty]"), "empty", "k", &rc);
  // A section header at the end of the file with no lines after it gives 5.
  EXPECT_EQ(rc, 5);
  // Only '\n' ends the line, so the '\r' stays in the value.
  EXPECT_EQ(Read(WriteFile("crlf.ini", "[db]\r\nport=5\r\n"), "db", "port", &rc), "5\r");
  // The value for "port" is expected to come from the "export=1" line.
  EXPECT_EQ(Read(WriteFile("tail2.ini", "[s]\nexport=1\nport=2\n"), "s", "port", &rc), "1");
  // The BEL byte 0x07 separates lines like a newline does.
  EXPECT_EQ(Read(WriteFile("bel.ini", "[s]\x07k=v\x07j=w"), "s", "k", &rc), "v");
  int n = -1;
  EXPECT_EQ(API_ReadConfigInt(f.c_str(), "x", "port", &n), 0);
  EXPECT_EQ(n, 7);
  // A missing key gives 6 and sets n to 0.
  EXPECT_EQ(API_ReadConfigInt(f.c_str(), "x", "none", &n), 6);
  EXPECT_EQ(n, 0);
}

TEST(Config, EnumerateSectionsAndQueueManagers) {
  auto f = WriteFile("cfg2.ini", "[db]\nhost = a b\nport=5\n[x]\nport=7\n");
  char name[40];
  // Sections count from 0. Index 2 lies past the two sections (5), and an empty file gives 3.
  EXPECT_EQ(API_EnumerateConfigSection(f.c_str(), 0, name, 32), 0);
  EXPECT_STREQ(name, "db");
  EXPECT_EQ(API_EnumerateConfigSection(f.c_str(), 1, name, 32), 0);
  EXPECT_STREQ(name, "x");
  EXPECT_EQ(API_EnumerateConfigSection(f.c_str(), 2, name, 32), 5);
  EXPECT_EQ(API_EnumerateConfigSection(WriteFile("e.ini", "").c_str(), 0, name, 32), 3);
  auto q = WriteFile("qm.ini", "[QMgr]\nQMgrName=alpha\nPort=1\n[QMgr1]\nQMgrName=beta\nPort=2\n");
  char v[40];
  // "beta" is the QMgrName in [QMgr1], so Port comes from that section, and an unknown name gives
  // 4.
  EXPECT_EQ(API_ReadOMRAConfigString(q.c_str(), "beta", "Port", v, 32), 0);
  EXPECT_STREQ(v, "2");
  EXPECT_EQ(API_ReadOMRAConfigString(q.c_str(), "gamma", "Port", v, 32), 4);
  int port = -1;
  EXPECT_EQ(API_ReadOMRAConfigInt(q.c_str(), "alpha", "Port", &port), 0);
  EXPECT_EQ(port, 1);
  port = -1;
  // A missing key leaves port at -1, whereas ReadConfigInt above set n to 0.
  EXPECT_EQ(API_ReadOMRAConfigInt(q.c_str(), "alpha", "Host", &port), 6);
  EXPECT_EQ(port, -1);
}

}  // namespace
