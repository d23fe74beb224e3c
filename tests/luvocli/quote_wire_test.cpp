// The quote wire's own definitions: the Wireshark dissector's tables agree with them, headers
// read back what was written in either byte order, frames survive every packing, and the proxy
// handshake reads a SOCKS5 connect reply by its address type.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "ProxyHandshake.h"
#include "QuoteWire.h"

namespace {

namespace wire = luvo::wire;

// An unreadable path yields an empty string, which the first test checks for.
std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A Lua number: decimal, hexadecimal, or a product of them ("64 * 1024 * 1024").
long LuaNumber(const std::string& text) {
  // stol with base 0 accepts decimal and 0x hexadecimal and skips leading spaces. "64 * 1024 *
  // 1024" splits at '*' into 64, 1024 and 1024, giving 67108864.
  long product = 1;
  std::stringstream parts(text);
  std::string part;
  while (std::getline(parts, part, '*')) product *= std::stol(part, nullptr, 0);
  return product;
}

// `local A, B = 1, 2` and `local A = 3` lines: every name with its value.
std::map<std::string, long> LuaConstants(const std::string& lua) {
  std::map<std::string, long> out;
  // Only lines whose whole value list is numbers, x, '*', commas and spaces match. Constants set
  // to strings or tables are skipped, since regex_match needs the entire line to fit.
  static const std::regex constants(R"(local ([A-Z_][A-Z_0-9, ]*) = ([0-9x* ,]+))");
  std::stringstream lines(lua);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, m, constants)) continue;
    std::stringstream names(m[1].str()), values(m[2].str());
    std::string name, value;
    // Names and values pair by position, so `local A, B = 1, 2` gives A=1 and B=2. A line with
    // fewer values than names stops at the shorter list.
    while (std::getline(names, name, ',') && std::getline(values, value, ',')) {
      // Only leading spaces need trimming; the regex backtracks so the name list never ends in a
      // space.
      name.erase(0, name.find_first_not_of(' '));
      out[name] = LuaNumber(value);
    }
  }
  return out;
}

// The text between `start` and the next line that closes a table.
std::string LuaTable(const std::string& lua, const std::string& start) {
  // A missing start yields an empty text, so later matching finds nothing and the count checks
  // fail.
  size_t from = lua.find(start);
  if (from == std::string::npos) return {};
  // "\n}" is a closing brace at the start of a line, so nested braces that are indented do not end
  // the table.
  size_t end = lua.find("\n}", from);
  return lua.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

TEST(QuoteWire, DissectorTablesMatchTheWireDefinitions) {
  const std::string lua = ReadFile(VEXAQUOTE_LUA);
  ASSERT_FALSE(lua.empty()) << VEXAQUOTE_LUA;
  // at() throws on a missing constant, which makes the test fail when the dissector drops a
  // constant.
  const std::map<std::string, long> k = LuaConstants(lua);

  EXPECT_EQ(k.at("HEAD"), wire::kFrameHeadSize);
  EXPECT_EQ(k.at("MAX_FRAME"), wire::kMaxFrameLength);
  EXPECT_EQ(k.at("KLINE_BAR"), wire::kKLineBarSize);

  // Header fields: { offset, size } by name.
  const std::map<std::string, wire::HeadField> fields = {
      {"compression", wire::kHeadCompression}, {"byte_order", wire::kHeadByteOrder},
      {"lzma_props", wire::kHeadLzmaProps},    {"code", wire::kHeadFuncCode},
      {"total", wire::kHeadTotalLength},       {"expanded", wire::kHeadExpandLength},
  };
  const std::string head = LuaTable(lua, "local H = {");
  // Matches `name = { offset, size }` entries. Each must be a known header field, and the count
  // after the loop shows that none is missing.
  static const std::regex entry(R"((\w+) = \{ (\d+), (\d+) \})");
  size_t seen = 0;
  for (auto it = std::sregex_iterator(head.begin(), head.end(), entry); it != std::sregex_iterator(); ++it, ++seen) {
    SCOPED_TRACE((*it)[1].str());
    ASSERT_TRUE(fields.count((*it)[1].str()));
    const wire::HeadField f = fields.at((*it)[1].str());
    EXPECT_EQ(std::stoi((*it)[2].str()), f.offset);
    EXPECT_EQ(std::stoi((*it)[3].str()), f.size);
  }
  // Together with the per-entry check, equal counts mean the dissector lists exactly the six
  // fields.
  EXPECT_EQ(seen, fields.size());

  // Function codes: every [NAME] = "text" of code_names names a code with its wire name, and
  // every wire code is there.
  const std::string names = LuaTable(lua, "local code_names = {");
  // Entries are keyed by a constant's name, so each name is first resolved through the constants
  // read above.
  static const std::regex named(R"re(\[([A-Z_]+)\] = "([^"]*)")re");
  std::map<long, std::string> luaNames;
  for (auto it = std::sregex_iterator(names.begin(), names.end(), named); it != std::sregex_iterator(); ++it) {
    ASSERT_TRUE(k.count((*it)[1].str())) << (*it)[1].str();
    luaNames[k.at((*it)[1].str())] = (*it)[2].str();
  }
  std::map<long, std::string> wireNames;
  for (const wire::FunctionCode& c : wire::kFunctionCodes) wireNames[c.code] = c.name;
  // Map equality requires the same codes with the same names in both directions: none missing,
  // none extra, none renamed.
  EXPECT_EQ(luaNames, wireNames);

  // Value tables of the header bytes and the login's proxy kind.
  struct Values {
    const char* start;
    std::map<long, std::string> want;
  };
  // Each table is found by the text that declares its ProtoField and is read up to the first "})"
  // after it.
  const Values tables[] = {
      {"f.compression = ProtoField",
       {{wire::kCompressNone, "plain"}, {wire::kCompressZlib, "zlib"}, {wire::kCompressLzma, "LZMA"}}},
      {"f.byte_order = ProtoField", {{wire::kOrderHost, "sender's (little-endian)"}, {wire::kOrderBig, "big-endian"}}},
      {"f.proxy_kind = ProtoField",
       {{long(wire::ProxyKind::kNone), "none"},
        {long(wire::ProxyKind::kSocks4), "SOCKS4"},
        {long(wire::ProxyKind::kSocks5), "SOCKS5"},
        {long(wire::ProxyKind::kHttp), "HTTP CONNECT"}}},
  };
  // Numeric keys only; the proxy kinds are compared by their enum values cast to long.
  static const std::regex value(R"re(\[(\d+)\] = "([^"]*)")re");
  for (const Values& t : tables) {
    SCOPED_TRACE(t.start);
    size_t from = lua.find(t.start);
    ASSERT_NE(from, std::string::npos);
    const std::string text = lua.substr(from, lua.find("})", from) - from);
    std::map<long, std::string> got;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), value); it != std::sregex_iterator(); ++it)
      got[std::stol((*it)[1].str())] = (*it)[2].str();
    EXPECT_EQ(got, t.want);
  }
}

TEST(QuoteWire, HeaderReadsBackInEitherByteOrder) {
  // Both byte orders must round-trip through HeadBytes and ReadHead with every field intact.
  for (uint8_t order : {wire::kOrderBig, wire::kOrderHost}) {
    SCOPED_TRACE(int(order));
    wire::FrameHead h;
    h.compression = wire::kCompressLzma;
    h.byte_order = order;
    const uint8_t props[5] = {0x5d, 0, 0, 0x10, 0};
    std::memcpy(h.lzma_props, props, 5);
    h.code = wire::kQuotePush;
    h.total = 0x01020304;
    // A negative expansion length must survive the round trip as a signed value.
    h.expand = -1;
    const std::string bytes = wire::HeadBytes(h);
    ASSERT_EQ(bytes.size(), size_t(wire::kFrameHeadSize));
    const char* code = bytes.data() + wire::kHeadFuncCode.offset;
    // Load32 with true reads the four code bytes big-endian. For host order the code was written
    // little-endian, so the same read gives its bytes in reverse order.
    EXPECT_EQ(wire::Load32(code, true), order == wire::kOrderBig ? uint32_t(wire::kQuotePush) : 0x45230100u);
    const wire::FrameHead back = wire::ReadHead(bytes.data());
    EXPECT_EQ(back.compression, h.compression);
    EXPECT_EQ(back.byte_order, order);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.lzma_props), 5),
              std::string(reinterpret_cast<const char*>(props), 5));
    EXPECT_EQ(back.code, h.code);
    EXPECT_EQ(back.total, h.total);
    EXPECT_EQ(back.expand, h.expand);
  }
}

TEST(QuoteWire, FramesDecodeAsEncodedInEveryPacking) {
  // The small body contains a NUL to show bodies are binary. The large one is about 40 KB of
  // repetitive text that compresses well.
  const std::string small = std::string("abc\0def", 7);
  std::string large;
  for (int i = 0; i < 4000; ++i) large += "quote " + std::to_string(i) + '\0';
  struct Case {
    wire::Packing packing;
    const std::string* body;
    uint8_t compression;
  };
  // Auto leaves the 7-byte body plain but zlib-packs the large one, so auto's choice depends on
  // the body.
  const Case cases[] = {
      {wire::Packing::kPlain, &large, wire::kCompressNone}, {wire::Packing::kZlib, &large, wire::kCompressZlib},
      {wire::Packing::kLzma, &large, wire::kCompressLzma},  {wire::Packing::kAuto, &small, wire::kCompressNone},
      {wire::Packing::kAuto, &large, wire::kCompressZlib},
  };
  for (const Case& c : cases) {
    for (bool big : {true, false}) {
      SCOPED_TRACE(std::to_string(int(c.packing)) + (big ? " big" : " host") + " " + std::to_string(c.body->size()));
      // "next" stands for the start of a following frame; decoding must stop at this frame's end
      // and not touch it.
      const std::string bytes = wire::EncodeFrame(wire::kKLineQuery, *c.body, c.packing, big) + "next";
      const wire::FrameHead h = wire::ReadHead(bytes.data());
      EXPECT_EQ(h.compression, c.compression);
      // The expanded length counts the frame head as well as the body, whatever the packing.
      EXPECT_EQ(h.expand, int32_t(wire::kFrameHeadSize + c.body->size()));
      // The client accepts only big-endian frames; host-order frames still decode below.
      EXPECT_EQ(wire::ClientAccepts(h), big);
      wire::Frame f;
      size_t used = 0;
      // One byte short of the total must ask for more data rather than fail or decode a partial
      // frame.
      ASSERT_EQ(wire::DecodeFrame(bytes.data(), size_t(h.total) - 1, &f, &used), wire::Decode::kNeedMore);
      ASSERT_EQ(wire::DecodeFrame(bytes.data(), bytes.size(), &f, &used), wire::Decode::kOk);
      // used covers exactly this frame, leaving the four bytes of "next".
      EXPECT_EQ(used, bytes.size() - 4);
      EXPECT_EQ(f.code, wire::kKLineQuery);
      EXPECT_EQ(f.body, *c.body);
      EXPECT_EQ(f.big_endian, big);
    }
  }
}

TEST(QuoteWire, HeadersBeyondTheLimitsAreRefused) {
  struct Case {
    const char* name;
    uint8_t compression, order;
    int32_t total, expand;
    bool client;  // the quote client takes it
    bool decodes;
  };
  // Totals are the 19-byte head plus the three body bytes. "below its header" claims 18, less than
  // the head itself. Host order is refused by the client yet decodes, and the short frame is the
  // reverse.
  const Case cases[] = {
      {"plain", 0, 1, 19 + 3, 0, true, true},
      {"64 MiB", 0, 1, wire::kMaxFrameLength + 1, 0, false, false},
      {"expands beyond 64 MiB", 1, 1, 19 + 3, wire::kMaxFrameLength + 1, false, false},
      {"negative expansion", 2, 1, 19 + 3, -1, false, false},
      {"packing 3", 3, 1, 19 + 3, 19 + 3, false, false},
      {"host order", 0, 0, 19 + 3, 0, false, true},
      {"below its header", 0, 1, 18, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::FrameHead h;
    h.compression = c.compression;
    h.byte_order = c.order;
    h.code = wire::kQuoteQuery;
    h.total = c.total;
    h.expand = c.expand;
    EXPECT_EQ(wire::ClientAccepts(h), c.client);
    // Three body bytes: plain ones decode as they are, as compressed data they do not expand.
    const std::string bytes = wire::HeadBytes(h) + "xyz";
    wire::Frame f;
    size_t used = 0;
    // Only whether decoding succeeds is compared, since the cases differ in which error they
    // raise.
    EXPECT_EQ(wire::DecodeFrame(bytes.data(), bytes.size(), &f, &used) == wire::Decode::kOk, c.decodes);
  }
}

TEST(QuoteWire, Socks5ConnectReplyIsReadByItsAddressType) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(7000);
  target.sin_addr.s_addr = htonl(0x7f000001);
  struct Case {
    const char* name;
    std::string head;  // the first five bytes of the connect reply
    int rest;          // bytes still to read, or -1 when the reply is refused
  };
  // Each head is the reply's first five bytes: version, reply code, reserved, address type and the
  // first address byte. For IPv4, 4 address bytes less the one read plus 2 port bytes leaves 5.
  // For a domain, the fifth byte is its length, 11, plus 2 port bytes. Unknown type 7 and a
  // nonzero reply code both fail.
  const Case cases[] = {
      {"IPv4", std::string("\x05\x00\x00\x01\x7f", 5), 4 - 1 + 2},
      {"IPv6", std::string("\x05\x00\x00\x04\x20", 5), 16 - 1 + 2},
      {"domain of 11", std::string("\x05\x00\x00\x03\x0b", 5), 11 + 2},
      {"unknown type", std::string("\x05\x00\x00\x07\x00", 5), -1},
      {"refused", std::string("\x05\x05\x00\x01\x00", 5), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ProxyHandshake hs(wire::ProxyKind::kSocks5, target, "", "");
    ASSERT_EQ(hs.step(), wire::ProxyHandshake::Step::kSend);
    // With empty user and password the greeting still offers both no authentication and
    // user/password.
    EXPECT_EQ(hs.Output(), std::string("\x05\x02\x00\x02", 4));
    hs.Sent();
    const unsigned char none[2] = {0x05, 0x00};
    // The proxy picks no authentication, so the handshake goes straight to the connect request.
    hs.Feed(none, 2);
    ASSERT_EQ(hs.step(), wire::ProxyHandshake::Step::kSend);
    EXPECT_EQ(hs.Output(), std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x1b\x58", 10));
    hs.Sent();
    // The handshake reads five bytes first so it can learn the address type and, for a domain, its
    // length before sizing the rest.
    ASSERT_EQ(hs.ReadSize(), 5u);
    hs.Feed(reinterpret_cast<const unsigned char*>(c.head.data()), 5);
    // A refused reply ends the handshake at once with the proxy-refused code, without reading the
    // rest.
    if (c.rest < 0) {
      EXPECT_EQ(hs.step(), wire::ProxyHandshake::Step::kFailed);
      EXPECT_EQ(hs.Code(), wire::kErrProxyRefused);
      continue;
    }
    ASSERT_EQ(hs.step(), wire::ProxyHandshake::Step::kRead);
    ASSERT_EQ(hs.ReadSize(), size_t(c.rest));
    // The content of the remaining address and port bytes is not checked, only their count.
    const std::string tail(size_t(c.rest), '\x01');
    hs.Feed(reinterpret_cast<const unsigned char*>(tail.data()), tail.size());
    EXPECT_EQ(hs.step(), wire::ProxyHandshake::Step::kDone);
  }
}

}  // namespace
