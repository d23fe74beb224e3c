// The XA entries and a ConnectClass exchange over the queue stand-in with each allocation failing
// in turn: every entry returns 0 or its documented code (-3 for no memory), a send or receive
// returns success or a reason, nothing crashes and nothing stays allocated. ConnectClass itself
// works in fixed buffers; on its send and receive paths only the queue stand-in allocates, and
// the stand-in reports a failed allocation by throwing std::bad_alloc, which the C++ methods pass
// on to their caller.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "failing_alloc.h"
#include "fixtures.h"
#include "omraxa.h"

namespace {

using omraxa_test::SqliteSite;

// One packet: the 126-byte header (length field: 5 digits at 102) and a short body.
struct Packet {
  char bytes[126 + 32];
  long size = sizeof bytes;
  Packet() {
    std::memset(bytes, '0', sizeof bytes);
    std::memcpy(bytes + 102, "00032", 5);
  }
};

bool Documented(int rc) { return rc == 0 || rc == OMRA_XAER_RMERR || rc > 0; }

void Exchange() {
  void* handle = nullptr;
  int rc = omra_OnePhaseInit(&handle);
  ASSERT_TRUE(rc == 0 || rc == OMRA_XAER_RMERR) << rc;
  if (rc != 0) return;
  rc = omra_setopt(handle, "sendtime=5,receivetime=200,lifetime=60", "");
  EXPECT_TRUE(rc == 0 || rc == OMRA_XAER_RMERR) << rc;
  rc = omra_open(handle, "QM1,ALLOC.Q,,", 1, 0);
  EXPECT_TRUE(Documented(rc)) << rc;
  if (rc == 0) {
    auto* c = static_cast<ConnectClass*>(handle);
    try {
      c->EmptyQueue();
      Packet p;
      long sent = c->Send(p.bytes, p.size, "", 0);
      EXPECT_GE(sent, 0);
      char buf[300];
      long len = 0;
      long got = c->Recv(buf, sizeof buf - 1, &len, "");
      if (sent == 0 && got == 0) {
        EXPECT_EQ(len, p.size);
      }
      c->EmptyQueue();
    } catch (const std::bad_alloc&) {
      // from the stand-in; the connection is closed below like any other
    }
  }
  rc = omra_close(handle, "", 1, 0);
  EXPECT_TRUE(Documented(rc)) << rc;
  EXPECT_EQ(0, omra_OnePhaseExit(handle));
}

TEST(AllocationFailure, XaEntriesAndAnExchangeGiveTheirCodes) {
  SqliteSite();
  long leakAt = 0;
  long runs = failalloc::ForEachFailure(Exchange, &leakAt);
  EXPECT_GT(runs, 0) << "blocks left allocated when allocation " << leakAt << " failed";
}

}  // namespace
