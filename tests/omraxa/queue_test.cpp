// ConnectClass over the queue stand-in, against each backend: SQLite (connect by name) and a
// real PostgreSQL server (connect by address).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "omraxa.h"
#include "packetop.h"

using namespace omraxa_test;

namespace {

// Selects the store each parameterized test runs against; INSTANTIATE_TEST_SUITE_P at the end runs
// every TEST_P once per value.
enum class Backend { Sqlite, Pg };

// Handed to the child entry functions through StartChild's void pointer, so a child opens the same
// backend and queue as the test that started it.
struct Ctx {
  Backend backend;
  std::string queue;
};

// SQLite opens by the queue manager name "QM1" after SqliteSite() prepares the site, while
// PostgreSQL opens by host, port, user and password from the fixtures; the result is Open's, and
// on false the caller reads GetLastError.
bool Connect(ConnectClass& c, Backend b, const char* queue) {
  if (b == Backend::Sqlite) {
    SqliteSite();
    return c.Open("QM1", queue);
  }
  const PgServer& pg = Pg();
  return c.Open(pg.host.c_str(), pg.port.c_str(), PgUser(), PgPassword(), queue);
}

// Receives one packet sent in pieces: the first piece of any message id, then pieces 1, 2, ...
// by message id and correlation id, until a piece with the end mark. Checks every patched
// header on the way. Returns the body, or an error text starting with "ERR".
std::string RecvPacket(ConnectClass& c, int waitMs, std::vector<std::string>* heads = nullptr) {
  // One byte more than the 32000 passed to Recv, so the terminator Recv may write after a full
  // piece still fits.
  std::vector<char> buf(32001);
  std::string body, msgId;
  c.SetWaitTime(waitMs);
  // Piece k is selected by setting the correlation id to k; the first receive passes an empty
  // message id to take any message, and every later one filters by the id the first piece came
  // with.
  for (int k = 0;; ++k) {
    c.SetCorrelId(k);
    long len = 0;
    long cc = c.Recv(buf.data(), 32000, &len, k == 0 ? "" : msgId.c_str());
    // A piece shorter than the 126-byte header cannot hold a header, so it counts as a failed
    // receive just like a nonzero completion code.
    if (cc != 0 || len < 126) return "ERR recv piece " + std::to_string(k) + " cc " + std::to_string(cc);
    if (k == 0)
      msgId = c.GetMsgID();
    else if (msgId != c.GetMsgID())
      return "ERR message id changed";
    std::string head(buf.data(), 126);
    if (heads) heads->push_back(head);
    body.append(buf.data() + 126, static_cast<size_t>(len - 126));
    // The end mark is the digit at offset 20, and only its low bit ends the packet: '3' gives 3 &
    // 1 = 1 and stops, while '0' and the intermediate mark '2' give 0 and keep reading.
    char eop = head[20];
    if ((eop - '0') & 1) break;
    // Bounds the loop so a sender that never sets an end mark fails the test instead of hanging
    // it.
    if (k > 1000) return "ERR no end mark";
  }
  // Clears the last piece number from the connection so later receives on it are not filtered by
  // correlation id.
  c.SetCorrelId(-1);
  return body;
}

class QueueTest : public ::testing::TestWithParam<Backend> {
 protected:
  // Each test gets its own queue, named from a hash of the test name reduced to at most six
  // digits, and EmptyQueue removes whatever an earlier run left there; a failed ASSERT here stops
  // the test before its body runs.
  void SetUp() override {
    SqliteSite();
    if (GetParam() == Backend::Pg) {
      // Without a reachable server the PostgreSQL run fails here and reports PgError() rather than
      // running its body.
      ASSERT_FALSE(Pg().host.empty()) << PgError();
    }
    queue_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    queue_ = "Q." + std::to_string(std::hash<std::string>()(queue_) % 1000000);
    ASSERT_TRUE(Connect(c_, GetParam(), queue_.c_str())) << c_.GetLastError();
    c_.EmptyQueue();
  }
  ConnectClass c_;
  std::string queue_;
};

// Each nonzero return marks the step that failed (10 to 16); the parent prints it after WaitChild.
int ChildExchange(void* arg) {
  auto* ctx = static_cast<Ctx*>(arg);
  ConnectClass c;
  if (!Connect(c, ctx->backend, ctx->queue.c_str())) return 10;
  std::vector<std::string> heads;
  std::string body = RecvPacket(c, 30000, &heads);
  // The joined body is the 100000-byte packet minus one 126-byte header, because every piece's own
  // header is stripped.
  if (body.size() != 100000 - 126) return 11;
  for (size_t i = 0; i < body.size(); ++i)
    if (body[i] != PatternByte(static_cast<long>(i), 3)) return 12;
  // Piece numbers 0..3, end marks 0 0 0 3, body lengths 31874 x 3 and 4252.
  const char* eops = "0003";
  // 99874 body bytes split at 31874 per piece (32000 minus the header) leave 99874 - 3 x 31874 =
  // 4252 for the last piece, written zero-padded to five digits at offset 102.
  const char* lens[] = {"31874", "31874", "31874", "04252"};
  if (heads.size() != 4) return 13;
  for (int k = 0; k < 4; ++k) {
    char idx[8];
    // The piece number sits at offset 14 as six zero-padded digits, e.g. "000003" for k = 3.
    std::snprintf(idx, sizeof idx, "%06d", k);
    if (heads[k].compare(14, 6, idx) != 0 || heads[k][20] != eops[k] || heads[k].compare(102, 5, lens[k]) != 0)
      return 14;
    if (heads[k].compare(56, 12, "secret12    ") != 0) return 15;  // the header itself is carried as is
  }
  // Reply: a 20000-byte packet, one message with its header untouched.
  std::string reply = MakePacket(20000 - 126, 5);
  // Uses the overload that names a target queue, sending to the ".R" queue the parent opened, with
  // priority 6.
  if (c.Send((ctx->queue + ".R").c_str(), reply.data(), static_cast<long>(reply.size()), "", 6) != 0) return 16;
  return 0;
}

// The reply queue is opened and emptied before the child starts, so the only message the parent
// can find there is the child's answer.
TEST_P(QueueTest, TwoProcessesExchangeA100000BytePacketInPieces) {
  Ctx ctx{GetParam(), queue_};
  ConnectClass reply;
  ASSERT_TRUE(Connect(reply, GetParam(), (queue_ + ".R").c_str()));
  reply.EmptyQueue();
  // The child is started before the send; its RecvPacket waits up to 30 seconds for the first
  // piece.
  int pid = StartChild(ChildExchange, &ctx);  // waits for the packet
  std::string p = MakePacket(100000 - 126, 3);
  EXPECT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "", 5)) << c_.GetLastError();
  int rc = WaitChild(pid);
  ASSERT_EQ(0, rc) << "child failed at step " << rc;
  std::vector<char> buf(32001);
  long len = 0;
  reply.SetWaitTime(10000);
  // The 20000-byte reply fits within the 32000-byte limit, so one receive returns it whole.
  ASSERT_EQ(0, reply.Recv(buf.data(), 32000, &len, ""));
  ASSERT_EQ(20000, len);
  EXPECT_EQ(MakePacket(20000 - 126, 5), std::string(buf.data(), 20000));  // header unchanged
  // Recv terminates the data, so the byte just after the 20000 received ones is zero.
  EXPECT_EQ('\0', buf[20000]);
}

// A request written with the packet library: the receiver parses every piece with it and
// reads the field back from the joined comm areas.
std::string BigValue() {
  // Filled with PatternByte seed 8 so that the receiver can compare the field byte for byte.
  std::string v(99700, 'x');
  for (size_t i = 0; i < v.size(); ++i) v[i] = PatternByte(static_cast<long>(i), 8);
  return v;
}

// Every piece goes through VEXAOP_PutVEXAPacket, and its header's length must equal that piece's
// body length, which shows the headers were patched per piece; VEXAOP_EndOfTran stops the loop,
// and the joined bodies become the comm area that DATA is read from.
int ChildParsePacketop(void* arg) {
  auto* ctx = static_cast<Ctx*>(arg);
  ConnectClass c;
  if (!Connect(c, ctx->backend, ctx->queue.c_str())) return 20;
  std::vector<char> buf(32001);
  std::string text, msgId;
  void* op = nullptr;
  if (VEXAOP_Init(&op) != 0) return 21;
  c.SetWaitTime(30000);
  int pieces = 0;
  // Caps the number of pieces read at 100, so a missing end of transaction fails with code 25
  // instead of hanging.
  for (int k = 0; k < 100; ++k) {
    c.SetCorrelId(k);
    long len = 0;
    if (c.Recv(buf.data(), 32000, &len, k ? msgId.c_str() : "") != 0) return 22;
    if (k == 0) msgId = c.GetMsgID();
    if (VEXAOP_PutVEXAPacket(op, buf.data(), static_cast<int>(len)) != 0) return 23;
    if (VEXAGetPacketLength(reinterpret_cast<VEXAPacketHeadRaw*>(buf.data())) != len - 126) return 24;
    text.append(buf.data() + 126, static_cast<size_t>(len - 126));
    ++pieces;
    if (VEXAOP_EndOfTran(op)) break;
  }
  if (pieces != 4) return 25;
  if (VEXAOP_SetCommArea(op, text.c_str()) != 0) return 26;
  std::vector<char> value(100000);
  if (VEXAOP_GetValue(op, "DATA", value.data(), static_cast<int>(value.size())) != 0) return 27;
  // The comparison stops at the first NUL in value, so it relies on VEXAOP_GetValue terminating
  // the field inside the 100000-byte buffer.
  if (BigValue() != value.data()) return 28;
  VEXAOP_Exit(op);
  return 0;
}

// The whole packet is built in memory (length from VEXAOP_GetVEXAPacketLen, buffer one byte
// larger) and passed to a single Send; ConnectClass does the splitting that the child undoes.
TEST_P(QueueTest, PacketLibraryRequestCrossesTheQueue) {
  void* op = nullptr;
  ASSERT_EQ(0, VEXAOP_Init(&op));
  ASSERT_EQ(0, VEXAOP_BeginWrite(op));
  std::string v = BigValue();
  ASSERT_EQ(0, VEXAOP_SetValueStr(op, "DATA", v.data()));
  ASSERT_EQ(0, VEXAOP_EndWrite(op));
  int total = VEXAOP_GetVEXAPacketLen(op);
  std::vector<char> packet(static_cast<size_t>(total) + 1);
  int len = 0;
  ASSERT_EQ(0, VEXAOP_GetVEXAPacket(op, packet.data(), total + 1, &len));
  VEXAOP_Exit(op);
  Ctx ctx{GetParam(), queue_};
  int pid = StartChild(ChildParsePacketop, &ctx);
  EXPECT_EQ(0, c_.Send(packet.data(), len, "", 0));
  EXPECT_EQ(0, WaitChild(pid)) << "child failed at step";
}

TEST_P(QueueTest, SizeMode4MarksEveryEighthPieceAndPatchesHeaders) {
  // With BODYSIZE "4k" each full piece carries 3958 body bytes, so 9 full pieces plus 100 bytes
  // make 10 pieces.
  ASSERT_EQ(0, c_.SetOption("BODYSIZE", "4k"));
  std::string p = MakePacket(3958 * 9 + 100, 1);  // 10 pieces
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  std::vector<std::string> heads;
  std::string body = RecvPacket(c_, 0, &heads);
  ASSERT_EQ(p.substr(126), body);
  ASSERT_EQ(10u, heads.size());
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    // Piece 7, the eighth, carries '2', the last piece '3' and every other piece '0'; RecvPacket
    // keeps reading past the '2' because its low bit is clear.
    EXPECT_EQ(k == 7 ? '2' : k == 9 ? '3' : '0', heads[k][20]);
    EXPECT_EQ(k == 9 ? "00100" : "03958", heads[k].substr(102, 5));
  }
}

// Setting correlation id 5 before the send numbers the pieces from 5, so the two pieces of this
// 40000-byte body are 5 and 6; receiving 6 first shows that pieces can be taken out of order by
// correlation id.
TEST_P(QueueTest, FirstPieceNumberComesFromTheCorrelationSetting) {
  c_.SetCorrelId(5);
  std::string p = MakePacket(40000, 2);
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "FIXEDMSGID00000000000001", 0));
  std::vector<char> buf(32001);
  long len = 0;
  c_.SetCorrelId(6);  // the second piece
  ASSERT_EQ(0, c_.Recv(buf.data(), 32000, &len, "FIXEDMSGID00000000000001"));
  EXPECT_EQ("000006", std::string(buf.data() + 14, 6));
  EXPECT_EQ('3', buf[20]);
  c_.SetCorrelId(5);
  ASSERT_EQ(0, c_.Recv(buf.data(), 32000, &len, "FIXEDMSGID00000000000001"));
  EXPECT_EQ("000005", std::string(buf.data() + 14, 6));
  EXPECT_EQ('0', buf[20]);
}

// Sends MSG-A with no group, MSG-B in group GRP-1, then another message with correlation id 4;
// each receive below selects by exactly one key.
TEST_P(QueueTest, ReceivesByMessageCorrelationAndGroupId) {
  std::string p = MakePacket(10, 0);
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "MSG-A", 0));
  c_.SetGroupId("GRP-1");
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "MSG-B", 0));
  c_.SetGroupId("");
  c_.SetCorrelId(4);
  // A first piece number above 0 continues the last message id unless that is cleared.
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "MSG-C", 0));
  // The send with a first piece number of 4 kept the previous message id, MSG-B, instead of using
  // MSG-C.
  EXPECT_STREQ("MSG-B", c_.GetMsgID());
  std::vector<char> buf(1000);
  long len = 0;
  // Correlation id 4 is still set, so this takes the MSG-B sent with it and leaves the grouped
  // MSG-B in place for the group receive below.
  ASSERT_EQ(0, c_.Recv(buf.data(), 999, &len, "MSG-B"));  // takes that one back
  c_.SetMsgID("");
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "MSG-C", 0));
  c_.SetCorrelId(-1);
  // by correlation id: MSG-C (others carry correlation id 0)
  c_.SetCorrelId(4);
  ASSERT_EQ(0, c_.Recv(buf.data(), 999, &len, ""));
  EXPECT_STREQ("MSG-C", c_.GetMsgID());
  c_.SetCorrelId(-1);
  // by group id
  c_.SetGroupId("GRP-1");
  ASSERT_EQ(0, c_.Recv(buf.data(), 999, &len, ""));
  EXPECT_STREQ("MSG-B", c_.GetMsgID());
  c_.SetGroupId("");
  // by message id: a missing one is not an error
  EXPECT_EQ(2, c_.Recv(buf.data(), 999, &len, "MSG-X"));
  EXPECT_EQ(0, c_.GetLastError());
  EXPECT_EQ(0, len);
  ASSERT_EQ(0, c_.Recv(buf.data(), 999, &len, "MSG-A"));
  // 136 is the 10-byte body plus the 126-byte header.
  EXPECT_EQ(136, len);
  EXPECT_EQ(0, c_.GetCurrentDepth());
}

TEST_P(QueueTest, HigherPriorityFirstThenOldestFirst) {
  // Expected order: P1 and P3 at 9, oldest first; then P2 at 5 ahead of P4, whose 0 counts as 5
  // but was sent later; then P0 at 3.
  const int prios[] = {3, 9, 5, 9, 0};  // 0 counts as 5
  for (int i = 0; i < 5; ++i) {
    std::string p = MakePacket(1, 0);
    std::string id = "P" + std::to_string(i);
    ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), id.c_str(), prios[i]));
  }
  std::vector<std::string> order;
  std::vector<char> buf(300);
  long len = 0;
  while (c_.Recv(buf.data(), 299, &len, "") == 0) order.push_back(c_.GetMsgID());
  EXPECT_EQ((std::vector<std::string>{"P1", "P3", "P2", "P4", "P0"}), order);
}

TEST_P(QueueTest, ExpiredMessagesAreSkipped) {
  std::string p = MakePacket(1, 0);
  // The one-second lifetime applies to the next send only because -1 is set before FOREVER is
  // sent.
  c_.SetLifeTime(1);
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "SHORT", 0));
  c_.SetLifeTime(-1);
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "FOREVER", 0));
  EXPECT_EQ(2, c_.GetCurrentDepth());
  // The queue drops the short-lived message once its second has passed: wait for that, bounded.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms until the depth drops to 1, for at most 10 seconds.
  while (c_.GetCurrentDepth() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(1, c_.GetCurrentDepth());
  std::vector<char> buf(300);
  long len = 0;
  ASSERT_EQ(0, c_.Recv(buf.data(), 299, &len, ""));
  EXPECT_STREQ("FOREVER", c_.GetMsgID());
  EXPECT_EQ(2, c_.Recv(buf.data(), 299, &len, ""));
}

TEST_P(QueueTest, EmptyQueueRemovesAllAndInquiriesAnswer) {
  // A 70000-byte body needs three pieces of at most 31874 body bytes each.
  std::string p = MakePacket(70000, 0);  // 3 pieces
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  EXPECT_EQ(3, c_.GetCurrentDepth());
  // The two backends report different limits: 1000 and priority 4 for SQLite, 50000 and priority 0
  // for PostgreSQL.
  EXPECT_EQ(GetParam() == Backend::Sqlite ? 1000 : 50000, c_.GetMaxDepth());
  EXPECT_EQ(GetParam() == Backend::Sqlite ? 4 : 0, c_.GetDefaultPriority());
  EXPECT_EQ(0, c_.EmptyQueue());
  EXPECT_EQ(0, c_.GetCurrentDepth());
  EXPECT_EQ(2, c_.EmptyQueue());  // nothing left: reason 2011, not an error
  EXPECT_EQ(0, c_.GetLastError());
}

// A 626-byte message into a 200-byte buffer returns 2 with OMRA_RC_TRUNCATED_MSG, reports the full
// length, terminates at buf[200] and leaves the message on the queue.
TEST_P(QueueTest, TooSmallBufferLeavesTheMessageAndTerminatesInside) {
  std::string p = MakePacket(500, 0);
  ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "BIG", 0));
  std::vector<char> buf(201, 'x');
  long len = 0;
  EXPECT_EQ(2, c_.Recv(buf.data(), 200, &len, ""));
  EXPECT_EQ(OMRA_RC_TRUNCATED_MSG, c_.GetLastError());
  EXPECT_EQ(626, len);
  EXPECT_EQ('\0', buf[200]);
  EXPECT_EQ(1, c_.GetCurrentDepth());
}

// Reason 2009 is returned without changing the handles; 2003 and 2054 are returned and the
// connection is opened again with new handles; a failure without a reason returns 2 with last
// error 9999; the final call resets the injection for later tests.
TEST_P(QueueTest, BrokenReasonReopensOthersDoNot) {
  std::string p = MakePacket(10, 0);
  OMRA_HCONN h0, h1, h2;
  OMRA_HOBJ q0, q1, q2;
  c_.GetHandle(h0, q0);
  OMRA_InjectFault("put", 2009, 1);
  EXPECT_EQ(2009, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  EXPECT_EQ(2009, c_.GetLastError());
  c_.GetHandle(h1, q1);
  EXPECT_EQ(h0, h1);
  EXPECT_EQ(q0, q1);
  OMRA_InjectFault("put", 2003, 1);
  EXPECT_EQ(2003, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  char text[200];
  c_.GetLastError(text, sizeof text);
  EXPECT_STREQ("Send message error.(reason=2003)", text);
  c_.GetHandle(h2, q2);
  EXPECT_NE(h0, h2);  // reconnected
  EXPECT_TRUE(c_.IsConnect());
  EXPECT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  OMRA_InjectFault("get", 2054, 1);
  std::vector<char> buf(300);
  long len = 0;
  EXPECT_EQ(2, c_.Recv(buf.data(), 299, &len, ""));
  OMRA_HCONN h3;
  OMRA_HOBJ q3;
  c_.GetHandle(h3, q3);
  EXPECT_NE(h2, h3);
  // Takes the message sent before the injected get fault, through the reconnected handle.
  EXPECT_EQ(0, c_.Recv(buf.data(), 299, &len, ""));
  OMRA_InjectFault("put", 0, 1);  // a failure without a reason
  EXPECT_EQ(2, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  EXPECT_EQ(9999, c_.GetLastError());
  OMRA_InjectFault("", 0, 0);
}

// Writes each received message id to a file named after its own pid, which the parent finds by the
// pid StartChild returned, and stops once no message arrives within 300 ms.
int ChildGetter(void* arg) {
  auto* ctx = static_cast<Ctx*>(arg);
  ConnectClass c;
  if (!Connect(c, ctx->backend, ctx->queue.c_str())) return 255;
  std::vector<char> buf(300);
  long len = 0;
  c.SetWaitTime(300);
  FILE* f = std::fopen(("/tmp/omraxa_get_" + std::to_string(getpid())).c_str(), "w");
  while (c.Recv(buf.data(), 299, &len, "") == 0) {
    std::fprintf(f, "%s\n", c.GetMsgID());
  }
  std::fclose(f);
  return 0;
}

// Four getters race for 200 messages; equal sizes of the multiset and the set of ids show none was
// lost and none was taken twice.
TEST_P(QueueTest, ConcurrentGettersTakeEachMessageOnce) {
  const int kMsgs = 200, kProcs = 4;
  std::string p = MakePacket(50, 0);
  for (int i = 0; i < kMsgs; ++i) ASSERT_EQ(0, c_.Send(p.data(), static_cast<long>(p.size()), "", 0));
  Ctx ctx{GetParam(), queue_};
  std::vector<int> pids;
  for (int i = 0; i < kProcs; ++i) pids.push_back(StartChild(ChildGetter, &ctx));
  std::multiset<std::string> ids;
  for (int pid : pids) {
    EXPECT_EQ(0, WaitChild(pid));
    std::string path = "/tmp/omraxa_get_" + std::to_string(pid);
    FILE* f = std::fopen(path.c_str(), "r");
    char line[64];
    while (f && std::fgets(line, sizeof line, f)) ids.insert(line);
    if (f) std::fclose(f);
    std::remove(path.c_str());
  }
  EXPECT_EQ(static_cast<size_t>(kMsgs), ids.size());
  EXPECT_EQ(ids.size(), std::set<std::string>(ids.begin(), ids.end()).size());
}

// Exercises the Send forms with a queue name, with a node and queue, and with a node, queue,
// correlation id and message id; the last sends the 40000-byte body as one unsplit message.
TEST_P(QueueTest, NamedQueueAndNodeForms) {
  std::string p = MakePacket(40000, 9);  // 2 pieces
  std::string other = queue_ + ".N";
  ConnectClass o;
  ASSERT_TRUE(Connect(o, GetParam(), other.c_str()));
  o.EmptyQueue();
  ASSERT_EQ(0, c_.Send(other.c_str(), p.data(), static_cast<long>(p.size()), "", 0)) << c_.GetLastError();
  EXPECT_EQ(p.substr(126), RecvPacket(o, 0));
  // Node form and the single message with a correlation id, to a node of the queue-manager file.
  ConnectClass n;
  ASSERT_TRUE(n.Open("QM2", other.c_str()));
  n.EmptyQueue();
  ASSERT_EQ(0, c_.Send("QM2", other.c_str(), p.data(), static_cast<long>(p.size()), "", 0)) << c_.GetLastError();
  EXPECT_EQ(p.substr(126), RecvPacket(n, 0));
  ASSERT_EQ(0, c_.Send("QM2", other.c_str(), p.data(), static_cast<long>(p.size()), "77", "ONE", 0));
  std::vector<char> buf(50001);
  long len = 0;
  n.SetCorrelId(77);
  ASSERT_EQ(0, n.Recv(buf.data(), 50000, &len, ""));
  EXPECT_EQ(static_cast<long>(p.size()), len);
  EXPECT_EQ(p, std::string(buf.data(), static_cast<size_t>(len)));  // unsplit, unpatched
  EXPECT_STREQ("ONE", n.GetMsgID());
  // A node not in the queue manager file fails with OMRA_RC_UNKNOWN_OBJECT.
  EXPECT_EQ(OMRA_RC_UNKNOWN_OBJECT,
            c_.Send("NO.SUCH.NODE", other.c_str(), p.data(), static_cast<long>(p.size()), "", 0));
  char text[200];
  c_.GetLastError(text, sizeof text);
  EXPECT_STREQ("Send1 message error.(reason=2085)", text);
}

TEST_P(QueueTest, SendRejectsBadArguments) {
  std::string p = MakePacket(10, 0);
  // Length 0, a negative length, a length below the header size and a null buffer each return -1
  // with last error -1.
  for (long len : {0L, -5L, 100L}) {  // 100: shorter than a packet header
    SCOPED_TRACE(len);
    EXPECT_EQ(-1, c_.Send(p.data(), len, "", 0));
    EXPECT_EQ(-1, c_.GetLastError());
    char text[200];
    c_.GetLastError(text, sizeof text);
    EXPECT_STREQ("parameter error.", text);
  }
  EXPECT_EQ(-1, c_.Send(nullptr, 500, "", 0));
}

// The queue library's own edges that ConnectClass does not reach.
TEST_P(QueueTest, QueueLibraryEdges) {
  OMRA_HCONN h;
  OMRA_HOBJ q;
  c_.GetHandle(h, q);
  OMRA_MD md{};
  OMRA_PMO pmo{};
  OMRA_GMO gmo{};
  int cc = 0, rs = 0;
  // OMRA_PMO_NEW_MSG_ID fills md.strMsgId with a full 24-character id, and priority -1 takes the
  // queue's default, which the get reads back as 4 or 0.
  pmo.Options = OMRA_PMO_NEW_MSG_ID;
  md.iPriority = -1;  // the queue's default
  std::string data(1000, 'd');
  OMRA_Put(h, q, &md, &pmo, 1000, data.data(), &cc, &rs);
  ASSERT_EQ(0, cc);
  EXPECT_EQ(24u, strnlen(md.strMsgId, 24));
  // Accepting truncation takes the message with a warning.
  char buf[100];
  long len = 0;
  gmo.Options = OMRA_GMO_ACCEPT_TRUNCATED;
  // With truncation accepted the 100-byte buffer still takes the message off the queue: a warning,
  // the full length 1000, and depth 0.
  OMRA_Get(h, q, &md, &gmo, 100, buf, &len, &cc, &rs);
  EXPECT_EQ(OMRA_CC_WARNING, cc);
  EXPECT_EQ(OMRA_RC_TRUNCATED_MSG, rs);
  EXPECT_EQ(1000, len);
  EXPECT_EQ(GetParam() == Backend::Sqlite ? 4 : 0, md.iPriority);
  EXPECT_EQ(0, c_.GetCurrentDepth());
  struct Case {
    const char* what;
    int reason;
  } cases[] = {{"bad connection", OMRA_RC_HCONN_ERROR},
               {"bad queue", OMRA_RC_HOBJ_ERROR},
               {"too big", OMRA_RC_MSG_TOO_BIG},
               {"bad selector", OMRA_RC_OPTIONS_ERROR}};
  std::string huge(OMRA_MAX_MSG_LEN + 1, 'h');
  int selector = 12345, count = 1, attr = 0;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    cc = rs = 0;
    // Each case gets a single invalid input: handles offset by 1000, a message one byte over
    // OMRA_MAX_MSG_LEN, or an unknown selector 12345.
    if (k.reason == OMRA_RC_HCONN_ERROR) OMRA_Put(h + 1000, q, &md, &pmo, 10, data.data(), &cc, &rs);
    if (k.reason == OMRA_RC_HOBJ_ERROR) OMRA_Get(h, q + 1000, &md, &gmo, 100, buf, &len, &cc, &rs);
    if (k.reason == OMRA_RC_MSG_TOO_BIG)
      OMRA_Put(h, q, &md, &pmo, static_cast<long>(huge.size()), huge.data(), &cc, &rs);
    if (k.reason == OMRA_RC_OPTIONS_ERROR) OMRA_Inq(h, q, 1, &selector, &count, &attr, 0, nullptr, &cc, &rs);
    EXPECT_EQ(OMRA_CC_FAILED, cc);
    EXPECT_EQ(k.reason, rs);
  }
}

// The lambda names the two instances "Sqlite" and "Postgres" in the test names.
INSTANTIATE_TEST_SUITE_P(Backends, QueueTest, ::testing::Values(Backend::Sqlite, Backend::Pg),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });

}  // namespace
