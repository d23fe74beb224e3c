// The XA switch: entries, open strings and option lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures.h"
#include "omraxa.h"
#include "vexacrypt.h"

using namespace omraxa_test;

namespace {

TEST(XaSwitchTest, SwitchLayoutAndEntries) {
  // The switch returned is the global omraswitch itself, not a copy.
  const VEXA_xa_switch_t* sw = VEXA_OMRAXA();
  ASSERT_EQ(&omraswitch, sw);
  // The array initializer zero-fills the bytes after the text, so comparing all 32 bytes requires
  // the switch name to be zero-padded.
  char name[32] = "OMRA Offer";
  EXPECT_EQ(0, std::memcmp(name, sw->name, 32));
  EXPECT_EQ(0, sw->flags);
  EXPECT_EQ(0, sw->version);
  EXPECT_EQ(&omra_open, sw->xa_open_entry);
  EXPECT_EQ(&omra_close, sw->xa_close_entry);
  EXPECT_EQ(&omra_commit, sw->xa_commit_entry);
  EXPECT_EQ(&omra_OnePhaseInit, sw->xa_init_entry);
  EXPECT_EQ(&omra_OnePhaseExit, sw->xa_exit_entry);
  EXPECT_EQ(&omra_setopt, sw->xa_setopt_entry);
  EXPECT_EQ(&omra_write, sw->xa_write_entry);
  EXPECT_EQ(nullptr, sw->ax_reg_entry);
  EXPECT_EQ(nullptr, sw->ax_unreg_entry);
  EXPECT_EQ(nullptr, sw->xa_getopt_entry);
  EXPECT_EQ(nullptr, sw->xa_switch_entry);
  // The remaining entries are only called, with a null handle, and each must return 0.
  xid_t xid{};
  int a = 0, b = 0;
  void* data = nullptr;
  long len = 0;
  EXPECT_EQ(0, sw->xa_start_entry(nullptr, &xid, 1, 0));
  EXPECT_EQ(0, sw->xa_end_entry(nullptr, nullptr, 1, 0));
  EXPECT_EQ(0, sw->xa_prepare_entry(nullptr, &xid, 1, 0));
  // Commit returns 0 on a null handle with any flags, while omra_open and omra_close return -5.
  EXPECT_EQ(0, sw->xa_commit_entry(nullptr, &xid, -1, 12345));
  EXPECT_EQ(0, sw->xa_rollback_entry(nullptr, &xid, 1, 0));
  EXPECT_EQ(0, sw->xa_recover_entry(nullptr, &xid, 1, 1, 0));
  EXPECT_EQ(0, sw->xa_forget_entry(nullptr, &xid, 1, 0));
  EXPECT_EQ(0, sw->xa_complete_entry(nullptr, &a, &b, 1, 0));
  EXPECT_EQ(0, sw->xa_read_entry(nullptr, &data, &len));
  EXPECT_EQ(0, sw->xa_write_entry(nullptr, "x", 1));
}

// A null handle makes OnePhaseExit return 1 and the option and connection entries return -5.
TEST(XaSwitchTest, NullHandles) {
  EXPECT_EQ(1, omra_OnePhaseExit(nullptr));
  EXPECT_EQ(-5, omra_open(nullptr, "QM1,Q,,", 1, 0));
  EXPECT_EQ(-5, omra_close(nullptr, "", 1, 0));
  EXPECT_EQ(-5, omra_setopt(nullptr, "sendtime", "5"));
}

TEST(XaSwitchTest, OpenByNameSendAndClose) {
  SqliteSite();
  void* h = nullptr;
  ASSERT_EQ(0, omra_OnePhaseInit(&h));
  ASSERT_NE(nullptr, h);
  // The open string holds the queue manager, queue, user and enciphered password, separated by
  // commas. User and password are left empty when opening by name.
  ASSERT_EQ(0, omra_open(h, "QM1,REQ.Q,,", 1, 0));
  auto* c = static_cast<ConnectClass*>(h);
  EXPECT_TRUE(c->IsConnect());
  // The queue is emptied before sending, so a depth of 1 counts only this packet. It is emptied
  // again afterwards so later tests start with an empty queue.
  c->EmptyQueue();
  std::string p = MakePacket(10, 0);
  EXPECT_EQ(0, c->Send(p.data(), static_cast<long>(p.size()), "", 0));
  EXPECT_EQ(1, c->GetCurrentDepth());
  c->EmptyQueue();
  EXPECT_EQ(0, omra_close(h, "", 1, 0));
  EXPECT_FALSE(c->IsConnect());
  EXPECT_EQ(0, omra_OnePhaseExit(h));
}

TEST(XaSwitchTest, OpenStringEdgeCases) {
  SqliteSite();
  char enc[40];
  ASSERT_EQ(0, EncryptPassword("user1", "pw", enc, sizeof enc));
  struct Case {
    std::string open;
    int expect;
  } cases[] = {
      {"", 99},                                    // no queue manager
      {"NOQM,REQ.Q,,", OMRA_RC_Q_MGR_NAME_ERROR},  // by name, unknown
      {"QM1", OMRA_RC_UNKNOWN_OBJECT},             // no queue: the empty name is refused
      {"127.0.0.1:1,REQ.Q,user1," + std::string(enc), OMRA_RC_Q_MGR_NOT_AVAILABLE},  // by address
      {"127.0.0.1:,REQ.Q,,", OMRA_RC_Q_MGR_NAME_ERROR},                              // empty port: by name "127.0.0.1:"
      {"127.0.0.1:1,,user1,", 99},                                                   // by address, empty queue
      {std::string(33, 'Q') + ",REQ.Q,,", -5},                                       // field longer than 32
      {"QM1," + std::string(33, 'Q') + ",,", -5},
      {"1234567890123456:1,Q,u,", -5},    // address longer than 15
      {"1.2.3.4:123456789012,Q,u,", -5},  // port longer than 11
      {"QM1,XA.EDGE.Q,,,extra", 0},       // fields past the fourth are ignored
  };
  // Each case gets a fresh handle. The result of Init is not checked here.
  for (auto& k : cases) {
    SCOPED_TRACE(k.open);
    void* h = nullptr;
    omra_OnePhaseInit(&h);
    EXPECT_EQ(k.expect, omra_open(h, k.open.c_str(), 0, 0));
    omra_OnePhaseExit(h);
  }
}

// Stops the test when the PostgreSQL fixture has no host.
TEST(XaSwitchTest, OpenByAddressDeciphersThePassword) {
  ASSERT_FALSE(Pg().host.empty()) << PgError();
  char enc[40], wrong[40];
  ASSERT_EQ(0, EncryptPassword(PgUser(), PgPassword(), enc, sizeof enc));
  ASSERT_EQ(0, EncryptPassword(PgUser(), "not-the-password", wrong, sizeof wrong));
  std::string open = Pg().host + ":" + Pg().port + ",XA.REQ.Q," + PgUser() + ",";
  void* h = nullptr;
  omra_OnePhaseInit(&h);
  // The wrong password gives NOT_AUTHORIZED, and the same handle can still be opened afterwards.
  EXPECT_EQ(OMRA_RC_NOT_AUTHORIZED, omra_open(h, (open + wrong).c_str(), 0, 0));
  ASSERT_EQ(0, omra_open(h, (open + enc).c_str(), 0, 0));
  auto* c = static_cast<ConnectClass*>(h);
  c->EmptyQueue();
  std::string p = MakePacket(10, 0);
  ASSERT_EQ(0, c->Send(p.data(), static_cast<long>(p.size()), "", 0));
  // A broken connection reconnects with the kept (deciphered) password.
  OMRA_InjectFault("get", 2055, 1);
  char buf[300];
  long len = 0;
  // After the injected get fault, Recv returns 2 but the handle is still connected. The next Recv
  // gets the packet sent above, the 136 bytes of MakePacket(10, 0).
  EXPECT_EQ(2, c->Recv(buf, 299, &len, ""));
  EXPECT_TRUE(c->IsConnect());
  EXPECT_EQ(0, c->Recv(buf, 299, &len, ""));
  EXPECT_EQ(136, len);
  EXPECT_EQ(0, omra_close(h, "", 0, 0));
  omra_OnePhaseExit(h);
}

TEST(XaSwitchTest, SetoptKeysAndLists) {
  void* h = nullptr;
  omra_OnePhaseInit(&h);
  auto* c = static_cast<ConnectClass*>(h);
  // The first argument can be a key=value list, in which case the value argument is not used.
  EXPECT_EQ(0, omra_setopt(h, "sendtime=5,receivetime=200,lifetime=60", ""));
  EXPECT_EQ(5, c->GetSendTime());
  EXPECT_EQ(200, c->GetWaitTime());
  EXPECT_EQ(60, c->GetLifeTime());
  // Any negative lifetime is stored as -1.
  EXPECT_EQ(0, omra_setopt(h, "lifetime", "-3"));
  EXPECT_EQ(-1, c->GetLifeTime());
  EXPECT_EQ(0, omra_setopt(h, "SendTime", "9"));  // keys are case-sensitive
  EXPECT_EQ(5, c->GetSendTime());
  // An empty value is skipped; the list stops at an empty entry or one without a key.
  EXPECT_EQ(0, omra_setopt(h, "sendtime=,receivetime=7,,lifetime=8", nullptr));
  EXPECT_EQ(5, c->GetSendTime());
  EXPECT_EQ(7, c->GetWaitTime());
  EXPECT_EQ(-1, c->GetLifeTime());
  // An empty key stops the list at once, so sendtime=3 is ignored.
  EXPECT_EQ(0, omra_setopt(h, "=1,sendtime=3", ""));
  EXPECT_EQ(5, c->GetSendTime());
  // An unknown key is skipped and reading continues.
  EXPECT_EQ(0, omra_setopt(h, "unknown=1,sendtime=11", ""));
  EXPECT_EQ(11, c->GetSendTime());
  EXPECT_EQ(0, omra_setopt(h, nullptr, nullptr));
  omra_OnePhaseExit(h);
}

}  // namespace
