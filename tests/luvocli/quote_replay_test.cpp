// Recordings of quote traffic and the simulator serving them again: the file format (round
// trip, a file cut anywhere, damaged files), the reader of quote items, and replays to the quote
// client through its exports and to a bare session that resumes by serial number.
#include <gtest/gtest.h>

#include <memory>

#include "ZqCliSession.h"
#include "client_fixture.h"
#include "quote_process.h"
#include "recording_fixture.h"

namespace {

using quotesim::Record;
using quotesim::RecordingReader;
using quotesim::RecordKind;
using Next = RecordingReader::Next;

struct Contents {
  bool opened = false;
  std::string error;
  std::vector<Record> records;
  Next ending = Next::kError;
};

Contents ReadAll(const std::string& bytes) {
  Contents c;
  RecordingReader reader;
  c.opened = reader.OpenMemory(bytes.data(), bytes.size());
  if (c.opened) {
    Record r;
    while ((c.ending = reader.Read(&r)) == Next::kRecord) c.records.push_back(r);
  }
  c.error = reader.error();
  return c;
}

// A small recording of every record kind, with the offset at which each record starts.
struct Sample {
  quotesim::RecordingHeader header;
  std::vector<Record> records;
  std::string bytes;
  std::vector<size_t> starts;  // byte offset of each record; the file's size last
};

Sample MakeSample(const quotetest::TempDir& dir) {
  Sample s;
  std::string empty = quotesim::EncodeFrame(quotesim::kQuotePush, "", quotesim::Packing::kPlain);
  empty[11] = empty[12] = empty[13] = empty[14] = '\xff';  // an empty frame claiming -1 bytes
  s.records = {
      {RecordKind::kConnected, 10, "127.0.0.1:7000"},
      {RecordKind::kFrame, 20, quotesim::EncodeFrame(170, std::string("ok", 3), quotesim::Packing::kPlain)},
      {RecordKind::kFrame, 30,
       quotesim::EncodeFrame(quotesim::kQuotePush, quotetest::MadeUpPush(1, 3), quotesim::Packing::kZlib)},
      {RecordKind::kFrame, 40,
       quotesim::EncodeFrame(quotesim::kQuotePush, quotetest::MadeUpPush(2, 3), quotesim::Packing::kLzma)},
      {RecordKind::kFrame, 40, empty},
      {RecordKind::kLost, 50, "the server closed the connection"},
      {RecordKind::kEnd, 60, "interrupted"},
  };
  quotetest::MadeUpWriter w(dir / "sample.rec", "Scu2409,Sal2409", 1767600000123456);
  for (const Record& r : s.records) w.Put(r.kind, r.offset_us, r.data);
  w.Close();
  s.header = w.header();
  s.bytes = quotetest::ReadFile(dir / "sample.rec");
  size_t at = s.bytes.size();
  for (auto it = s.records.rbegin(); it != s.records.rend(); ++it) at -= quotesim::kRecordHeadSize + it->data.size();
  for (const Record& r : s.records) {
    s.starts.push_back(at);
    at += quotesim::kRecordHeadSize + r.data.size();
  }
  s.starts.push_back(at);
  return s;
}

void ExpectSame(const std::vector<Record>& got, const std::vector<Record>& want, size_t n) {
  ASSERT_EQ(got.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << "record " << i;
    EXPECT_EQ(got[i].offset_us, want[i].offset_us) << "record " << i;
    EXPECT_EQ(got[i].data, want[i].data) << "record " << i;
  }
}

TEST(RecordingFile, RoundTripKeepsTheHeaderAndEveryRecord) {
  quotetest::TempDir dir;
  Sample s = MakeSample(dir);
  RecordingReader reader;
  ASSERT_TRUE(reader.Open(dir / "sample.rec")) << reader.error();
  EXPECT_EQ(reader.header().version, quotesim::kRecordingVersion);
  EXPECT_EQ(reader.header().start_us, s.header.start_us);
  EXPECT_EQ(reader.header().server, s.header.server);
  EXPECT_EQ(reader.header().subscriptions, s.header.subscriptions);
  std::vector<Record> got;
  Record r;
  Next n;
  while ((n = reader.Read(&r)) == Next::kRecord) got.push_back(r);
  EXPECT_EQ(n, Next::kEnd);
  ExpectSame(got, s.records, s.records.size());
}

// A writer killed at any moment leaves a prefix of the file: every whole record before the cut
// reads back, and the cut is reported as such, never as damage.
TEST(RecordingFile, AFileCutAnywhereReadsUpToItsLastWholeRecord) {
  quotetest::TempDir dir;
  Sample s = MakeSample(dir);
  for (size_t cut = 0; cut <= s.bytes.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    Contents c = ReadAll(s.bytes.substr(0, cut));
    if (cut < s.starts[0]) {
      EXPECT_FALSE(c.opened);
      EXPECT_FALSE(c.error.empty());
      continue;
    }
    ASSERT_TRUE(c.opened) << c.error;
    size_t whole = 0;
    while (whole < s.records.size() && s.starts[whole + 1] <= cut) ++whole;
    ExpectSame(c.records, s.records, whole);
    bool atBoundary = s.starts[whole] == cut;
    EXPECT_EQ(c.ending, atBoundary ? Next::kEnd : Next::kTruncated) << c.error;
  }
}

TEST(RecordingFile, DamagedFilesAreRefusedWithTheirReason) {
  quotetest::TempDir dir;
  Sample s = MakeSample(dir);
  const size_t first = s.starts[0];
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* reason;
    size_t readable;  // records read before the damage
  };
  const Case cases[] = {
      {"wrong magic", [](std::string& b) { b[1] = 'W'; }, "not a quote recording (wrong magic)", 0},
      {"future version", [](std::string& b) { b[8] = 2; }, "recording format 2 is not known here", 0},
      {"header length beyond the file", [&](std::string& b) { put32(b, 12, 1u << 30); }, "header length is wrong", 0},
      {"server text too long",
       [](std::string& b) {
         b[24] = 0;
         b[25] = 0x20;
       },
       "server text is too long", 0},
      {"absurd record length", [&](std::string& b) { put32(b, first + 9, 0x7fffffff); }, "beyond the format's limit",
       0},
      {"unknown record kind", [&](std::string& b) { b[first] = 9; }, "unknown record kind 9", 0},
      {"time going backwards", [&](std::string& b) { b[s.starts[1] + 1] = 5; }, "its time goes backwards", 1},
      {"frame length disagreeing with its header",
       [&](std::string& b) { b[s.starts[1] + quotesim::kRecordHeadSize + 14] ^= 1; }, "whose header says", 1},
      {"event text too long", [&](std::string& b) { put32(b, s.starts[5] + 9, 5000); }, "beyond the format's limit", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = s.bytes;
    c.damage(bytes);
    Contents got = ReadAll(bytes);
    EXPECT_NE(got.error.find(c.reason), std::string::npos) << got.error;
    if (got.opened) {
      EXPECT_EQ(got.ending, Next::kError);
      ExpectSame(got.records, s.records, c.readable);
    }
  }
}

TEST(RecordingFile, WriterRefusesRecordsBeyondTheFormat) {
  quotetest::TempDir dir;
  quotesim::RecordingWriter w;
  std::string error;
  quotesim::RecordingHeader h;
  h.server = std::string(quotesim::kMaxServerText + 1, 'h');
  EXPECT_FALSE(w.Open(dir / "a.rec", h, &error));
  EXPECT_NE(error.find("too long"), std::string::npos);
  h.server = "x:1";
  ASSERT_TRUE(w.Open(dir / "a.rec", h, &error)) << error;
  std::string text(quotesim::kMaxEventText + 1, 'x');
  EXPECT_FALSE(w.Append(RecordKind::kLost, 0, text.data(), text.size()));
  EXPECT_TRUE(w.Append(RecordKind::kLost, 0, text.data(), text.size() - 1));
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.Open(dir / "no-such-dir/a.rec", h, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos);
}

// Items read back re-encode to the bytes they came from, whatever the masks and depth select;
// a body cut anywhere reads without harm and says that it was cut.
TEST(PushItems, ReadBackAsSentForEveryMaskAndDepth) {
  struct Masks {
    uint8_t m1, m2;
  };
  const Masks masks[] = {{0x7f, 0x7f},        {0x80, 0x00},
                         {0x80, 0x08},        {0x01 | 0x20, 0x01 | 0x40},
                         {0x02 | 0x04, 0x10}, {0x08 | 0x10 | 0x40, 0x02 | 0x04 | 0x20}};
  for (const Masks& m : masks) {
    for (uint32_t seed : {0u, 3u, 7u, 10u}) {  // depths 0/3, 3/6, 7/10, 10/2 (asks/bids)
      SCOPED_TRACE("masks " + std::to_string(m.m1) + "/" + std::to_string(m.m2) + " seed " + std::to_string(seed));
      std::string body, items;
      for (int i = 0; i < 2; ++i) quotesim::AppendItem(&items, quotetest::MadeUpQuote(i, seed), m.m1, m.m2);
      body = items;
      quotesim::EndPush(&body, 4242);
      quotesim::PushBody p = quotesim::ParsePush(body);
      ASSERT_EQ(p.items.size(), 2u) << p.problem;
      EXPECT_TRUE(p.terminated && p.has_serial && p.problem.empty()) << p.problem;
      EXPECT_EQ(p.serial, 4242u);
      std::string again;
      for (const quotesim::PushItem& it : p.items) {
        EXPECT_EQ(it.mask1, m.m1);
        EXPECT_EQ(it.mask2, m.m2);
        quotesim::AppendItem(&again, it.quote, it.mask1, it.mask2);
      }
      EXPECT_EQ(again, items);
      for (size_t cut = 0; cut < body.size(); ++cut) {
        quotesim::PushBody c = quotesim::ParsePush(body.substr(0, cut));
        EXPECT_FALSE(c.problem.empty()) << "cut at " << cut;
        EXPECT_LE(c.items.size(), 2u);
      }
    }
  }
}

TEST(PushItems, TheListEndsWhereTheClientEndsIt) {
  quotesim::Quote q = quotetest::MadeUpQuote(0, 1);
  std::string deep;
  quotesim::AppendItem(&deep, q, 0x80, 0);
  deep[2] = char(0xb0);  // 11 bid levels
  EXPECT_NE(quotesim::ParsePush(deep).problem.find("depth above 10"), std::string::npos);
  std::string market;
  quotesim::AppendItem(&market, q, 0x80, 0);
  market[3] = '~';
  EXPECT_NE(quotesim::ParsePush(market).problem.find("outside '0'..'z'"), std::string::npos);
  std::string reply;  // a query reply: items and the terminator, no trailer
  quotesim::AppendItem(&reply, q, 0x7f, 0x7f);
  reply.push_back('\0');
  quotesim::PushBody p = quotesim::ParsePush(reply, false);
  EXPECT_EQ(p.items.size(), 1u);
  EXPECT_TRUE(p.terminated && p.problem.empty() && !p.has_serial);
}

// ---------------------------------------------------------------------------------------------
// Replays

constexpr int kFrames = 60, kItems = 4;

class ReplayTest : public luvotest::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    path_ = dir_ / "made-up.rec";
    quotetest::WriteMadeUpRecording(path_, kFrames, kItems, 20000);  // 1.2 s of pushes
    expected_ = quotetest::ExpectedRecords(path_);
    ASSERT_EQ(expected_.size(), size_t(kFrames * kItems));
    source_ = std::make_shared<quotesim::ReplaySource>();
    std::string error;
    ASSERT_TRUE(quotesim::LoadReplay(path_, source_.get(), &error)) << error;
  }

  void ExpectAllDelivered() {
    ASSERT_TRUE(rec_.WaitRecords(expected_.size(), 30000)) << rec_.Records().size() << " records";
    std::vector<tagInfoQuot> got = rec_.Records();
    ASSERT_EQ(got.size(), expected_.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i)
      if (std::memcmp(&got[i], &expected_[i], sizeof got[i]) != 0 && differ++ == 0) ADD_FAILURE() << "record " << i;
    EXPECT_EQ(differ, 0u);
  }

  quotetest::TempDir dir_;
  std::string path_;
  std::vector<tagInfoQuot> expected_;
  std::shared_ptr<quotesim::ReplaySource> source_;
};

TEST_F(ReplayTest, LoadingKeepsTheServedFramesAndTheirSerials) {
  ASSERT_EQ(source_->frames.size(), size_t(kFrames));  // the login reply is left out
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(source_->frames[size_t(i)].has_serial);
    EXPECT_EQ(source_->frames[size_t(i)].serial, uint32_t(i + 1));
  }
  EXPECT_FALSE(source_->truncated);
  EXPECT_EQ(source_->server, "127.0.0.1:7000");
}

// The replay is cut off in the middle (the server drops the line instead of sending a frame);
// the client logs in again with its subscription list and gets the rest: nothing twice,
// nothing missing, every record byte for byte.
TEST_F(ReplayTest, AClientCutOffResumesWhereItWas) {
  quotesim::Options o;
  o.replay = source_;
  StartSim(o);
  ASSERT_EQ(api_.InitComm(), 0);
  std::string ids = "Scu2410,Dcu2411";
  ASSERT_EQ(api_.AddSubScribe(ids.data()), 0);
  ASSERT_TRUE(rec_.WaitRecords(expected_.size() / 3));
  sim_->InjectFault(quotesim::Fault::kDrop);
  ExpectAllDelivered();
  EXPECT_TRUE(rec_.WaitCount(16, 1));  // reconnected
  std::vector<quotesim::LoginRecord> logins = sim_->Logins();
  ASSERT_GE(logins.size(), 2u);
  EXPECT_EQ(logins[1].code, quotesim::kListLogin);
}

TEST_F(ReplayTest, AtMaxAFreshClientGetsTheWholeRecordingAndALoopStartsItAgain) {
  quotesim::Options o;
  o.replay = source_;
  o.replay_max = true;
  o.replay_loop = true;
  StartSim(o);
  ASSERT_EQ(api_.InitComm(), 0);
  std::string ids = "Scu2410";
  ASSERT_EQ(api_.AddSubScribe(ids.data()), 0);
  ASSERT_TRUE(rec_.WaitRecords(2 * expected_.size(), 30000));
  std::vector<tagInfoQuot> got = rec_.Records();
  // The second round applies the same frames to a pool that already holds the first round's
  // records (so, for one, the first items no longer start a new trading day).
  std::vector<tagInfoQuot> twice = quotetest::ExpectedRecords(path_, 2);
  for (size_t i = 0; i < twice.size(); ++i)
    ASSERT_EQ(std::memcmp(&got[i], &twice[i], sizeof got[i]), 0) << "record " << i;
}

// A plain login carrying serial S (a client that kept its pool) resumes after that frame.
TEST_F(ReplayTest, APlainLoginWithASerialResumesAfterThatFrame) {
  quotesim::Options o;
  o.replay = source_;
  o.replay_max = true;
  StartSim(o);
  for (uint32_t serial : {1u, 17u, uint32_t(kFrames - 1)}) {
    SCOPED_TRACE("serial " + std::to_string(serial));
    luvo::CZqCliSession s;
    s.m_strServerHost = "127.0.0.1";
    s.m_nServerPort = sim_->Port();
    s.m_strClientId = "ZQQuot(CLIENT)L2";
    s.m_nLastSNo = serial;
    luvo::CZipData f;
    try {
      ASSERT_TRUE(s.Connect(5000));
      ASSERT_TRUE(s.Login(5000));
      f.push_back("Scu2410", 8);
      f.SetFuncCode(quotesim::kAddSubscription);
      f.PrepareForSend();
      ASSERT_TRUE(s.SendData(f));
      ASSERT_TRUE(s.WaitReadable(10000));
      ASSERT_TRUE(s.RecvData(f));
    } catch (luvo::CWLSocketException* e) {
      luvo::OwnedSocketException owned(e);
      FAIL() << "socket error " << e->m_nCode;
    }
    ASSERT_EQ(f.UnZip(), 0);
    quotesim::PushBody p = quotesim::ParsePush(std::string(f.Body(), size_t(f.BodyLength())));
    EXPECT_EQ(p.serial, serial + 1);
  }
}

}  // namespace
