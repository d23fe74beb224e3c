// The quote traffic tools as real processes: `vexa quote record` against the simulator (limits,
// signals, a dropped line, a killed recorder), `vexa-quotesim --replay` serving what was recorded
// to the quote client, and `vexa quote dump|report` on recordings, sound and damaged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "client_fixture.h"
#include "quote_process.h"
#include "recording_fixture.h"

namespace {

using quotetest::Process;
using quotetest::TempDir;

// Yields 0 rather than failing while the recording cannot be opened yet, so polling loops can call
// it before the recorder has created or written its file.
size_t Frames(const std::string& path) {
  quotetest::Scan s = quotetest::ScanRecording(path);
  return s.opened ? s.frames : 0;
}

// The extra arguments go after `--out`, so options and instrument lists are added per test. An
// empty `out` still passes `--out` with an empty value, which is the usage error checked at the
// end of ALoginThatFailsLeavesNoFile.
std::vector<std::string> RecordArgs(uint16_t port, const std::string& out, std::vector<std::string> more) {
  std::vector<std::string> a = {VEXA_COMMAND, "quote", "record", "--port", std::to_string(port), "--out", out};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

// A session recorded from the simulator program, replayed at full speed by the simulator
// program to a fresh client: the client's callbacks get exactly the records that the recorded
// frames make, byte for byte.
class RecordAndReplay : public luvotest::ClientTest {};

// At least 20 pushes for each of twenty instruments are required (the 400 below) before the replay
// is compared, so a near-empty recording cannot pass.
TEST_F(RecordAndReplay, AtMaxAFreshClientGetsTheRecordedSessionByteForByte) {
  TempDir dir;
  const std::string rec = dir / "sim.rec";
  {
    Process sim;
    // The simulator pushes at 50 per second and runs for up to 60 s. The recorder's own two-second
    // limit ends the session, so "time limit" must be the recorded end reason.
    uint16_t port = quotetest::StartSimulator(sim, QUOTESIM_COMMAND, {"--rate", "50", "--seconds", "60"}, dir, "sim");
    ASSERT_NE(port, 0u);
    std::string out, err;
    // Run waits for the recorder to exit, so the file is complete before it is scanned below the
    // block.
    ASSERT_EQ(quotetest::Run(RecordArgs(port, rec, {"--seconds", "2", quotetest::kTwentyInstruments}), dir, &out, &err),
              0)
        << err;
    EXPECT_NE(err.find("ended: time limit"), std::string::npos) << err;
  }
  quotetest::Scan scan = quotetest::ScanRecording(rec);
  ASSERT_TRUE(scan.opened) << scan.error;
  EXPECT_EQ(scan.end, "time limit");
  // The packed counters are indexed by packing. A recording with no zlib or LZMA frames would
  // leave the replay's decompression paths untested.
  EXPECT_GT(scan.packed[1], 0u) << "no zlib frame recorded";
  EXPECT_GT(scan.packed[2], 0u) << "no LZMA frame recorded";
  // The expected records are decoded from the recording itself, so the client below must reproduce
  // exactly what the frames contain, in the same order.
  std::vector<tagInfoQuot> expected = quotetest::ExpectedRecords(rec);
  ASSERT_GE(expected.size(), 20u * 20);

  Process replay;
  // `--max` replays without the recorded pacing, which keeps the wait short even for a long
  // session.
  uint16_t port =
      quotetest::StartSimulator(replay, QUOTESIM_COMMAND, {"--replay", rec, "--max", "--seconds", "60"}, dir, "replay");
  ASSERT_NE(port, 0u) << replay.Err();
  std::string host = "127.0.0.1";
  // The client connects straight to the replaying simulator and must subscribe to the same twenty
  // instruments to get every recorded record.
  ASSERT_EQ(api_.SetLinkParam(0, host.data(), port), 0);
  ASSERT_EQ(api_.InitComm(), 0);
  std::string ids = quotetest::kTwentyInstruments;
  ASSERT_EQ(api_.AddSubScribe(ids.data()), 0);
  // Waits up to 30 s; on failure the message shows how many records arrived against how many were
  // expected.
  ASSERT_TRUE(rec_.WaitRecords(expected.size(), 30000)) << rec_.Records().size() << " of " << expected.size();
  std::vector<tagInfoQuot> got = rec_.Records();
  ASSERT_EQ(got.size(), expected.size());
  // memcmp compares whole structs, padding included, so any difference in any field of any record
  // fails with its index.
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::memcmp(&got[i], &expected[i], sizeof got[i]), 0) << "record " << i;
}

// The recorder logs in with a password, loses the line, logs in again resuming after the last
// serial it recorded, and stops on SIGTERM with its file complete: every serial once, in order,
// and the password nowhere in the file.
TEST(Recorder, ResumesAfterADropAndStopsCleanlyOnSignal) {
  TempDir dir;
  quotesim::Options o;
  o.user = "trader";
  o.password = "pw-never-stored";
  o.push_rate = 50;
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  ::setenv("QUOTE_TEST_PASSWORD", o.password.c_str(), 1);
  const std::string rec = dir / "drop.rec";
  Process recorder;
  // `--seconds 0` leaves the run to be ended by the signal, as the expected end reason
  // "interrupted" shows.
  ASSERT_TRUE(recorder.Start(
      RecordArgs(sim.Port(), rec,
                 {"--seconds", "0", "--user", "trader", "--password-env", "QUOTE_TEST_PASSWORD", "Scu2409,Sal2409"}),
      dir / "rec.out", dir / "rec.err"));
  // Waits for 15 frames so that a last recorded serial exists before the line is dropped, giving
  // the second login something to resume after.
  ASSERT_TRUE(quotetest::WaitUntil([&] { return Frames(rec) >= 15; }, 15000)) << recorder.Err();
  // The drop comes from the server side; the recorder must notice it, log a lost record and
  // connect again by itself.
  sim.DropAll();
  // Two connect records plus 40 frames in total means frames were recorded after the reconnect as
  // well.
  ASSERT_TRUE(quotetest::WaitUntil(
      [&] {
        quotetest::Scan s = quotetest::ScanRecording(rec);
        return s.connects >= 2 && s.frames >= 40;
      },
      15000))
      << recorder.Err();
  // SIGTERM, unlike SIGKILL in the next test, must let the recorder write its end record and exit
  // with status 0.
  recorder.Signal(SIGTERM);
  ASSERT_EQ(recorder.Wait(10000), 0) << recorder.Err();
  quotetest::Scan s = quotetest::ScanRecording(rec);
  ASSERT_TRUE(s.opened) << s.error;
  // kEnd means the reader reached a proper end record, not a cut or damaged tail.
  EXPECT_EQ(s.ending, quotesim::RecordingReader::Next::kEnd) << s.error;
  EXPECT_EQ(s.end, "interrupted");
  EXPECT_EQ(s.connects, 2u);
  EXPECT_EQ(s.losts, 1u);
  ASSERT_FALSE(s.serials.empty());
  // Consecutive serials across the reconnect show that resuming neither repeated nor skipped a
  // push.
  for (size_t i = 1; i < s.serials.size(); ++i) ASSERT_EQ(s.serials[i], s.serials[i - 1] + 1) << "push " << i;
  // The whole raw file is searched, so the password must not appear in any record, header or login
  // trace.
  EXPECT_EQ(quotetest::ReadFile(rec).find(o.password), std::string::npos);
  std::vector<quotesim::LoginRecord> logins = sim.Logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[1].accepted);
  EXPECT_NE(logins[1].serial, ~uint64_t(0));  // the second login asks to resume
  EXPECT_NE(recorder.Err().find("logged in again (resuming after serial"), std::string::npos) << recorder.Err();
}

// Covers the two other ways a recording ends: the recorder stops itself at a frame limit, or is
// killed and leaves no end record.
TEST(Recorder, StopsAtTheFrameLimitAndAKilledOneLeavesAReadableFile) {
  TempDir dir;
  quotesim::Options o;
  o.push_rate = 100;
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  std::string out, err;
  const std::string limited = dir / "limited.rec";
  // `--frames 15` must stop the recorder at exactly 15 frames with status 0, even though the
  // simulator keeps pushing at 100 per second.
  ASSERT_EQ(
      quotetest::Run(RecordArgs(sim.Port(), limited, {"--frames", "15", "--seconds", "0", "Scu2409"}), dir, &out, &err),
      0)
      << err;
  quotetest::Scan s = quotetest::ScanRecording(limited);
  EXPECT_EQ(s.frames, 15u);
  EXPECT_EQ(s.end, "frame limit");

  const std::string killed = dir / "killed.rec";
  Process recorder;
  ASSERT_TRUE(
      recorder.Start(RecordArgs(sim.Port(), killed, {"--seconds", "0", "Scu2409"}), dir / "k.out", dir / "k.err"));
  ASSERT_TRUE(quotetest::WaitUntil([&] { return Frames(killed) >= 10; }, 15000)) << recorder.Err();
  // SIGKILL gives the recorder no chance to write its end record. The exit status from Wait is not
  // checked, since a killed process does not exit 0.
  recorder.Signal(SIGKILL);
  recorder.Wait(5000);
  s = quotetest::ScanRecording(killed);
  ASSERT_TRUE(s.opened) << s.error;
  // A file without its end record may stop anywhere between records but must not read as corrupt.
  // The empty end reason shows that no end record was written.
  EXPECT_NE(s.ending, quotesim::RecordingReader::Next::kError) << s.error;
  EXPECT_TRUE(s.end.empty());
  // dump still exits 0 on such a file and reports that it stops early, in either of the two
  // phrasings accepted below.
  ASSERT_EQ(quotetest::Run({VEXA_COMMAND, "quote", "dump", killed}, dir, &out, &err), 0) << err;
  EXPECT_TRUE(out.find("no end record") != std::string::npos || out.find("cut short") != std::string::npos) << out;

  // The same file cut inside its last record, as a writer killed in the middle of a write leaves it.
  std::string bytes = quotetest::ReadFile(killed);
  // Dropping the last three bytes leaves a partial record at the tail, which readers must report
  // as cut short rather than refuse.
  quotetest::WriteFile(killed, bytes.substr(0, bytes.size() - 3));
  ASSERT_EQ(quotetest::Run({VEXA_COMMAND, "quote", "dump", killed}, dir, &out, &err), 0) << err;
  // report must also accept the truncated file and exit 0.
  EXPECT_NE(out.find("cut short after record"), std::string::npos) << out;
  ASSERT_EQ(quotetest::Run({VEXA_COMMAND, "quote", "report", killed}, dir, &out, &err), 0) << err;
}

// A refused login must exit 1 before any file is created, and a missing `--out` is a usage error
// with exit status 2.
TEST(Recorder, ALoginThatFailsLeavesNoFile) {
  TempDir dir;
  quotesim::Options o;
  o.user = "trader";
  o.password = "right";
  quotesim::Server sim(o);
  ASSERT_TRUE(sim.Start());
  ::setenv("QUOTE_TEST_PASSWORD", "wrong", 1);
  std::string out, err;
  const std::string rec = dir / "refused.rec";
  EXPECT_EQ(quotetest::Run(
                RecordArgs(sim.Port(), rec, {"--user", "trader", "--password-env", "QUOTE_TEST_PASSWORD", "Scu2409"}),
                dir, &out, &err),
            1);
  // Code 171 is the simulator's refusal as the recorder reports it; the file must not exist
  // afterwards.
  EXPECT_NE(err.find("refused the login (code 171)"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(rec));
  EXPECT_EQ(quotetest::Run(RecordArgs(sim.Port(), "", {"Scu2409"}), dir, &out, &err), 2);
  EXPECT_NE(err.find("record needs --out FILE"), std::string::npos) << err;
}

// Every program that reads recordings refuses a damaged one with its reason, and exits 1.
TEST(Recordings, DamagedFilesAreRefusedByEveryProgram) {
  TempDir dir;
  const std::string good = dir / "good.rec";
  // A well-formed made-up recording is used as the base, so each damaged case differs from a
  // readable file only where it was altered.
  quotetest::WriteMadeUpRecording(good, 3, 2, 1000);
  const std::string bytes = quotetest::ReadFile(good);
  // The offset of the first record: the fixed head plus the two variable strings, the server
  // address and the instrument list, that the made-up writer puts in the header.
  const size_t first = quotesim::kRecordingHeadFixed + std::strlen("127.0.0.1:7000") + std::strlen("Scu2410,Dcu2411");
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  std::string futureVersion = bytes, absurd = bytes;
  // Byte 8 of the head is the format version, per the expected reason "recording format 7 is not
  // known here".
  futureVersion[8] = 7;
  // Four bytes inside the first record are overwritten so that, read as the record's length, they
  // are far beyond the format's limit and must be refused before any allocation of that size.
  absurd[first + 9] = absurd[first + 10] = absurd[first + 11] = '\xff';
  absurd[first + 12] = '\x7f';
  // The last case has no bytes, so no file is written and every program must fail to open it.
  const Case cases[] = {
      {"not a recording", "hello, world\n", "not a quote recording (wrong magic)"},
      {"future version", futureVersion, "recording format 7 is not known here"},
      {"absurd length", absurd, "beyond the format's limit"},
      {"no such file", "", "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "bad.rec";
    // Removed first so that a file left by the previous case cannot stand in for the missing one.
    std::filesystem::remove(path);
    if (!c.bytes.empty()) quotetest::WriteFile(path, c.bytes);
    std::string out, err;
    // Port 0 is passed so the replay would take any free port if the file were accepted. A damaged
    // file must make the simulator exit 1 with the reason, within 10 s.
    EXPECT_EQ(quotetest::Run({QUOTESIM_COMMAND, "--replay", path, "--port", "0"}, dir, &out, &err, 10000), 1);
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // dump and report share the same reading rules and must give the same reason and exit status.
    for (const char* sub : {"dump", "report"}) {
      EXPECT_EQ(quotetest::Run({VEXA_COMMAND, "quote", sub, path}, dir, &out, &err), 1) << sub;
      EXPECT_NE(err.find(c.reason), std::string::npos) << sub << ": " << err;
    }
  }
}

// A made-up session with a silence, a lost line and frames of every packing: the report names
// them all and the chart marks them; the dump shows each item by its masks.
TEST(Recordings, ReportAndDumpShowWhatHappened) {
  TempDir dir;
  const std::string path = dir / "story.rec";
  {
    quotetest::MadeUpWriter w(path, "Scu2410");
    using quotesim::RecordKind;
    // sizeof includes the string's terminating NUL, so the body is 13 bytes. With the 19-byte
    // frame head that makes the 32 bytes the dump reports for frame 1.
    const std::string reply =
        quotesim::EncodeFrame(170, std::string("登录成功", sizeof "登录成功"), quotesim::Packing::kPlain);
    w.Put(RecordKind::kConnected, 0, w.header().server);
    w.Frame(1000, reply);
    // Five plain pushes 0.1 s apart, with serials 1 to 5 and two items each, which is 10 of the 72
    // quote items in the report.
    for (uint32_t i = 1; i <= 5; ++i)
      w.Frame(100000 * i,
              quotesim::EncodeFrame(quotesim::kQuotePush, quotetest::MadeUpPush(i, 2), quotesim::Packing::kPlain));
    std::string only;  // one item carrying the last price alone
    quotesim::Quote q = quotetest::MadeUpQuote(0, 9);
    q.asks = 3;
    q.bids = 2;
    q.last = 4567.5;
    // Masks 0x80 and 0x08 are the "masks 80/08" the dump shows; the item has 2 bid and 3 ask
    // levels, so the dump prints a bid 2 and an ask 3 level.
    quotesim::AppendItem(&only, q, 0x80, 0x08);
    // Serial 6 with one item, matching "serial 6  1 item" in the dump.
    quotesim::EndPush(&only, 6);
    w.Frame(550000, quotesim::EncodeFrame(quotesim::kQuotePush, only, quotesim::Packing::kPlain));
    w.Frame(600000,
            quotesim::EncodeFrame(quotesim::kQuotePush, quotetest::MadeUpPush(7, 60), quotesim::Packing::kZlib));
    // The line is lost 2.4 s after the last push at 0.6 s, and no frame comes until the reconnect
    // at 3.2 s. That leaves a single 2.6 s gap, the only one over 500 ms.
    w.Put(RecordKind::kLost, 3000000, "the server closed the connection");
    w.Put(RecordKind::kConnected, 3200000, w.header().server);
    w.Frame(3200000, reply);
    w.Frame(3300000,
            quotesim::EncodeFrame(quotesim::kQuotePush, quotetest::MadeUpPush(8, 1), quotesim::Packing::kLzma));
    w.Put(RecordKind::kEnd, 3500000, "interrupted");
    w.Close();
  }
  std::string out, err;
  const std::string svg = dir / "story.svg";
  // The 500 ms gap threshold makes the 0.6 s to 3.2 s silence the only gap; the other spacings are
  // 0.5 s or less. The SVG chart goes to a separate file.
  ASSERT_EQ(quotetest::Run({VEXA_COMMAND, "quote", "report", path, "--gap-ms", "500", "--svg", svg}, dir, &out, &err),
            0)
      << err;
  // Frames: 2 login replies plus 8 pushes (five, the single item, the zlib one and the LZMA one).
  // Items: 5×2 + 1 + 60 + 1 = 72. Frame 8 is the 60-item zlib push at 0.600 s, the largest. Plain
  // frames are the 2 replies and 6 pushes, 8 in all.
  for (const char* want : {
           "frames        10 (quote pushes 8, login replies 2, other 0), 72 quote items",
           "connections   2 (1 reconnect)",
           "lost at 3.000 s: the server closed the connection; back at 3.200 s (0.200 s later)",
           "gaps over 500 ms: 1",
           "0.600 s to 3.200 s: 2.600 s without a frame",
           "largest frames\n  frame 8 at 0.600 s: 0x12345 quote push, zlib",
           "plain 8 frames, zlib 1, LZMA 1",
           "the recording ends cleanly (interrupted)",
       })
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
  std::string chart = quotetest::ReadFile(svg);
  // rfind at position 0 tests that the chart starts with `<svg`.
  EXPECT_EQ(chart.rfind("<svg", 0), 0u);
  EXPECT_NE(chart.find("</svg>"), std::string::npos);
  // Counts overlapping occurrences too, since each search restarts one byte past the last match.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = chart.find(what); at != std::string::npos; at = chart.find(what, at + 1)) ++n;
    return n;
  };
  // One gap, one loss and one reconnect must each be drawn once, along with one rate line.
  EXPECT_EQ(count("class=\"gap\""), 1u);
  EXPECT_EQ(count("class=\"lost\""), 1u);
  EXPECT_EQ(count("class=\"back\""), 1u);
  EXPECT_EQ(count("class=\"rate\""), 1u);

  // `--levels` makes the dump print each book level, which the bid and ask lines below need.
  ASSERT_EQ(quotetest::Run({VEXA_COMMAND, "quote", "dump", path, "--levels"}, dir, &out, &err), 0) << err;
  for (const char* want : {
           "connected to 127.0.0.1:7000",
           "frame 1  170 login accepted  plain  32 bytes  text \"登录成功\"",
           "0x12345 quote push  plain",
           "serial 6  1 item",
           "Scu2410      masks 80/08  depth 2 bid/3 ask  time 093009.009 last=4567.5\n",
           "bid 2: 4507 x 17   ask 2: 4511 x 6",
           "ask 3: 4512 x 7",
           "0x12345 quote push  zlib",
           "0x12345 quote push  LZMA",
           "serial 8  1 item",
           "connection lost: the server closed the connection",
           "end: interrupted",
       })
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
}

}  // namespace
