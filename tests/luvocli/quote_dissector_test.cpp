// The Wireshark dissector (tools/wireshark/vexaquote.lua) on a real capture: a short conversation
// with the simulator program on loopback, captured with dumpcap and dissected with tshark, must
// show what the client received: every serial number, instrument and last price of the zlib and
// plain pushes (the recorder's file holds the frames as the client got them), LZMA pushes as
// compressed bodies, the logins with their password masked, a quote query reply and a K-line
// reply. Without tshark and dumpcap, or where capturing is not allowed, the test is skipped
// (exit 77).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "quote_process.h"
#include "recording_fixture.h"

namespace {

using quotetest::Process;
using quotetest::TempDir;

const char kPassword[] = "pw-shown-nowhere";

std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

// What the client received on its push connection, from its recording: the serials, pool keys
// and last prices of the pushes whose bodies the dissector can expand, and the LZMA push count.
struct Received {
  std::vector<std::string> serials, keys, lasts;
  size_t lzma = 0;
};

Received FromRecording(const std::string& path) {
  Received r;
  quotesim::RecordingReader reader;
  EXPECT_TRUE(reader.Open(path)) << reader.error();
  quotesim::Record rec;
  while (reader.Read(&rec) == quotesim::RecordingReader::Next::kRecord) {
    quotesim::Frame f;
    size_t used = 0;
    if (rec.kind != quotesim::RecordKind::kFrame ||
        quotesim::DecodeFrame(rec.data.data(), rec.data.size(), &f, &used) != quotesim::Decode::kOk ||
        f.code != quotesim::kQuotePush)
      continue;
    if (f.compression == 2) {
      ++r.lzma;
      continue;
    }
    quotesim::PushBody p = quotesim::ParsePush(f.body);
    r.serials.push_back(std::to_string(p.serial));
    for (const quotesim::PushItem& it : p.items) {
      r.keys.push_back(quotesim::PoolKeyOf(it.quote));
      if (it.mask2 & 0x08) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.6f", it.quote.last);
        r.lasts.push_back(buf);
      }
    }
  }
  return r;
}

// One conversation, captured: the recorder on the push connection (its login reply stalled
// half-way, so that the dissector must reassemble it), then a quote query and a K-line query.
void Capture(const std::string& dumpcap, std::string* capture, std::string* recording, uint16_t* port,
             const TempDir& dir) {
  Process sim;
  *port = quotetest::StartSimulator(
      sim, QUOTESIM_COMMAND,
      {"--rate", "40", "--user", "trader", "--password", kPassword, "--fault", "stall", "--seconds", "120"}, dir,
      "sim");
  ASSERT_NE(*port, 0u);
  *capture = dir / "quote.pcapng";
  *recording = dir / "push.rec";
  Process cap;
  ASSERT_TRUE(cap.Start(
      {dumpcap, "-i", "lo", "-q", "-a", "duration:60", "-f", "tcp port " + std::to_string(*port), "-w", *capture},
      dir / "dumpcap.out", dir / "dumpcap.err"));
  ASSERT_TRUE(quotetest::WaitUntil([&] { return cap.Err().find("Capturing on") != std::string::npos; }, 10000))
      << cap.Err();
  ::setenv("QUOTE_TEST_PASSWORD", kPassword, 1);
  const std::vector<std::string> login = {"--port", std::to_string(*port), "--user",
                                          "trader", "--password-env",      "QUOTE_TEST_PASSWORD"};
  auto quote = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {VEXA_COMMAND, "quote"});
    args.insert(args.begin() + 3, login.begin(), login.end());
    std::string out, err;
    EXPECT_EQ(quotetest::Run(args, dir, &out, &err), 0) << err;
  };
  quote({"record", "--seconds", "4", "--out", *recording, quotetest::kTwentyInstruments});
  quote({"query", "Scu2409,Sal2409"});
  quote({"kline", "--bars", "3", "Scu24"});
  // dumpcap writes what it has read every 100 ms or so: the last packets are in the file once it
  // stops growing. Only then may it stop (on SIGINT it drops what it has not read yet).
  auto size = [&] {
    std::error_code ec;
    return std::filesystem::file_size(*capture, ec);
  };
  uintmax_t seen = size();
  auto since = std::chrono::steady_clock::now();
  quotetest::WaitUntil(
      [&] {
        if (size() != seen) {
          seen = size();
          since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(600);
      },
      15000);
  cap.Signal(SIGINT);
  ASSERT_EQ(cap.Wait(20000), 0) << cap.Err();
}

class Dissector : public ::testing::Test {
 public:
  static void Prepare(const std::string& tshark, const std::string& dumpcap) {
    tshark_ = tshark;
    dumpcap_ = dumpcap;
  }

 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    Capture(dumpcap_, &capture_, &recording_, &port_, *dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // tshark over the capture with the dissector; one line per packet of the given fields.
  std::vector<std::string> Fields(const std::vector<std::string>& fields, const std::string& filter,
                                  bool portPreference = true) {
    std::vector<std::string> args = {tshark_,       "-r",     capture_, "-X",           "lua_script:" VEXAQUOTE_LUA,
                                     "-T",          "fields", "-E",     "occurrence=a", "-E",
                                     "aggregator=|"};
    // Without the port preference the heuristic must run before the port table: the simulator's
    // ephemeral port may be one that another protocol's dissector claims.
    if (portPreference)
      args.insert(args.end(), {"-o", "vexaquote.port:" + std::to_string(port_)});
    else
      args.insert(args.end(), {"-o", "tcp.try_heuristic_first:TRUE"});
    if (!filter.empty()) args.insert(args.end(), {"-Y", filter});
    for (const std::string& f : fields) args.insert(args.end(), {"-e", f});
    std::string out, err;
    EXPECT_EQ(quotetest::Run(args, *dir_, &out, &err, 60000), 0) << err;
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
    return Split(out, '\n');
  }
  // Every value of one field over the packets, in order.
  std::vector<std::string> Values(const std::string& field, const std::string& filter, bool portPreference = true) {
    std::vector<std::string> out;
    for (const std::string& line : Fields({field}, filter, portPreference))
      for (const std::string& v : Split(line, '|')) out.push_back(v);
    return out;
  }

  static std::string tshark_, dumpcap_, capture_, recording_;
  static uint16_t port_;
  static TempDir* dir_;
};

std::string Dissector::tshark_, Dissector::dumpcap_, Dissector::capture_, Dissector::recording_;
uint16_t Dissector::port_ = 0;
TempDir* Dissector::dir_ = nullptr;

// The recorder keeps what its client read; the wire may carry a few pushes more, sent while it
// stopped reading and closed (at 40 a second, one or two; a loaded machine widens the moment).
constexpr size_t kPushesAfterTheEnd = 8;

// What the dissector shows starts with what the client recorded, value for value and in order.
void ExpectStartsWith(const std::vector<std::string>& shown, const std::vector<std::string>& recorded,
                      const char* what) {
  size_t n = std::min(shown.size(), recorded.size());
  size_t same = std::mismatch(recorded.begin(), recorded.begin() + static_cast<ptrdiff_t>(n), shown.begin()).first -
                recorded.begin();
  EXPECT_EQ(same, n) << what << ": the dissector shows '" << shown[same] << "' where the client recorded '"
                     << recorded[same] << "' (value " << same + 1 << " of " << recorded.size() << ")";
  EXPECT_GE(shown.size(), recorded.size()) << what << ": the dissector shows fewer values than the client recorded";
}

TEST_F(Dissector, PushesShowWhatTheClientReceived) {
  Received want = FromRecording(recording_);
  ASSERT_GE(want.serials.size(), 10u);
  ASSERT_GT(want.lzma, 0u);
  const std::string push = "tcp.stream == 0 && vexaquote.code == 0x12345";
  std::vector<std::string> serials = Values("vexaquote.serial", push);
  ExpectStartsWith(serials, want.serials, "serials");
  EXPECT_LE(serials.size(), want.serials.size() + kPushesAfterTheEnd);
  ExpectStartsWith(Values("vexaquote.item.key", push), want.keys, "item keys");
  std::vector<std::string> lasts;
  for (const std::string& v : Values("vexaquote.item.last", push)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", std::strtod(v.c_str(), nullptr));
    lasts.push_back(buf);
  }
  ExpectStartsWith(lasts, want.lasts, "last prices");
  size_t lzma = Fields({"frame.number"}, push + " && vexaquote.compression == 2").size();
  EXPECT_GE(lzma, want.lzma);
  EXPECT_LE(lzma, want.lzma + kPushesAfterTheEnd);
  // Without the port preference the heuristic finds the conversation all the same.
  EXPECT_EQ(Values("vexaquote.serial", push, false), serials);
}

TEST_F(Dissector, LoginsHideThePasswordAndRepliesAreDecoded) {
  std::vector<std::string> passwords = Values("vexaquote.login.password", "");
  ASSERT_GE(passwords.size(), 4u);  // the recorder, the query and the K-line client's two sessions
  for (const std::string& p : passwords) EXPECT_EQ(p, "********");
  EXPECT_EQ(Values("vexaquote.login.user", "").front(), "trader");
  std::string out, err;
  ASSERT_EQ(quotetest::Run({tshark_, "-r", capture_, "-X", "lua_script:" VEXAQUOTE_LUA, "-o",
                            "vexaquote.port:" + std::to_string(port_), "-V"},
                           *dir_, &out, &err, 60000),
            0);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  // The recorder's login reply came in two segments and is read whole.
  EXPECT_EQ(Values("vexaquote.text", "tcp.stream == 0 && vexaquote.code == 170"), std::vector<std::string>{"登录成功"});
  EXPECT_EQ(Values("vexaquote.subscription.id", "tcp.stream == 0 && vexaquote.code == 204"),
            Split(quotetest::kTwentyInstruments, ','));
  EXPECT_EQ(Values("vexaquote.item.key", "vexaquote.code == 170 && vexaquote.items"),
            (std::vector<std::string>{"Scu2409", "Sal2409"}));
  EXPECT_EQ(Values("vexaquote.kline.bars", "vexaquote.code == 207"), std::vector<std::string>{"3"});
  EXPECT_EQ(Values("vexaquote.kline.instrument", "vexaquote.code == 207"),
            (std::vector<std::string>{"cu24", "cu2409"}));  // the request, then the reply
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string tshark = OnPath("tshark"), dumpcap = OnPath("dumpcap");
  if (tshark.empty() || dumpcap.empty()) {
    std::printf("SKIP: tshark and dumpcap are not installed (Debian package tshark)\n");
    return 77;
  }
  {
    // Capturing on loopback needs the right to (root, or dumpcap's capabilities).
    TempDir probe;
    std::string out, err;
    int rc =
        quotetest::Run({dumpcap, "-i", "lo", "-q", "-a", "duration:1", "-f", "tcp port 9", "-w", probe / "p.pcapng"},
                       probe, &out, &err, 20000);
    if (rc != 0) {
      std::printf("SKIP: dumpcap cannot capture on lo here (exit %d): %s\n", rc, err.c_str());
      return 77;
    }
  }
  Dissector::Prepare(tshark, dumpcap);
  return RUN_ALL_TESTS();
}
