// The XA switch over the queue: creates, opens, closes and tunes a ConnectClass. The
// transaction entries accept everything without effect (the queue takes no part in two-phase
// commit).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "omraxa.h"
#include "vexacrypt.h"

namespace {

// Splits `text` at `sep` into at most `count` fields (missing ones empty). False when a field
// is longer than its limit.
bool SplitFields(const char* text, char sep, std::string* fields, const size_t* limits, int count) {
  // A null text reads as empty, so every field comes back empty. Text after the count-th field is
  // dropped: "a,b,c" with count 2 gives "a" and "b".
  const char* p = text ? text : "";
  for (int i = 0; i < count; ++i) {
    const char* e = std::strchr(p, sep);
    size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
    // The check runs before the assign, so on false the earlier fields are filled and this field
    // and later ones keep their old contents.
    if (n > limits[i]) return false;
    fields[i].assign(p, n);
    if (!e) {
      for (int j = i + 1; j < count; ++j) fields[j].clear();
      break;
    }
    p = e + 1;
  }
  return true;
}

// Stores go through a volatile pointer so the zeroing is kept even though the string is not read
// again. Its size stays the same.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

// Unknown keys are ignored. atoi turns a non-numeric value into 0.
void ApplyOption(ConnectClass* c, const char* key, const char* value) {
  if (!std::strcmp(key, "sendtime"))
    c->SetSendTime(std::atoi(value));
  else if (!std::strcmp(key, "receivetime"))
    c->SetWaitTime(std::atoi(value));
  else if (!std::strcmp(key, "lifetime"))
    c->SetLifeTime(std::atoi(value));
}

// Runs the body of an exported entry: nothing may unwind into a C caller. What can throw is an
// allocation, of the text work copies here or inside the queue library.
template <class Body>
int NoThrow(Body&& body) noexcept {
  // Any exception becomes OMRA_XAER_RMERR, so a C caller only ever sees a return code.
  try {
    return body();
  } catch (...) {
    return OMRA_XAER_RMERR;
  }
}

// Splits the open string into queue manager, queue, user and enciphered password. Any of them over
// 32 characters, or an address over 15 or a port over 11, gives OMRA_XAER_INVAL before anything is
// opened.
int OpenFromString(ConnectClass* c, const char* openString) {
  // queue manager (name, or address:port), queue, user, enciphered password
  static const size_t kLimits[4] = {32, 32, 32, 32};
  std::string f[4];
  if (!SplitFields(openString, ',', f, kLimits, 4)) return OMRA_XAER_INVAL;
  static const size_t kAddrLimits[2] = {15, 11};
  std::string addr[2];
  bool byAddress = f[0].find(':') != std::string::npos;
  if (byAddress && !SplitFields(f[0].c_str(), ':', addr, kAddrLimits, 2)) return OMRA_XAER_INVAL;
  char plain[32] = {0};
  // This runs on both paths. plain starts zeroed and is offered room for 31 characters.
  DecryptPassword(f[2].c_str(), f[3].c_str(), plain, 31);
  bool ok;
  // With an empty port, as in "QM1:,Q1", the name path gets all of f[0], including the colon, and
  // no user or password.
  if (byAddress && !addr[1].empty())
    ok = c->Open(addr[0].c_str(), addr[1].c_str(), f[2].c_str(), plain, f[1].c_str());
  else
    ok = c->Open(f[0].c_str(), f[1].c_str());
  // The plaintext and cipher text are cleared whether or not Open succeeded.
  volatile char* v = plain;
  for (size_t i = 0; i < sizeof plain; ++i) v[i] = 0;
  Wipe(f[3]);
  // On failure the caller gets the connection's own last error code.
  return ok ? 0 : static_cast<int>(c->GetLastError());
}

// A list "key=value,key=value"; it ends at the first empty entry or an entry without a key.
void ApplyOptionList(ConnectClass* c, const char* list) {
  // "a=1,,b=2" stops at the empty entry, so b is never set. "x,b=2" skips x, which has no value,
  // and goes on. "=5" stops the loop because its key is empty.
  const char* p = list;
  for (;;) {
    const char* e = std::strchr(p, ',');
    std::string entry(p, e ? static_cast<size_t>(e - p) : std::strlen(p));
    // Entries are cut to 64 characters, then keys and values to 31 each, before they are matched.
    if (entry.size() > 64) entry.resize(64);
    if (entry.empty()) break;
    size_t eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    std::string val = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    if (key.size() > 31) key.resize(31);
    if (val.size() > 31) val.resize(31);
    if (key.empty()) break;
    if (!val.empty()) ApplyOption(c, key.c_str(), val.c_str());
    if (!e) break;
    p = e + 1;
  }
}

}  // namespace

extern "C" {

int omra_OnePhaseInit(void** handle) {
  // A nothrow allocation failure leaves *handle null and returns OMRA_XAER_RMERR.
  if (!handle) return OMRA_XAER_INVAL;
  *handle = new (std::nothrow) ConnectClass();
  return *handle ? 0 : OMRA_XAER_RMERR;
}

int omra_OnePhaseExit(void* handle) {
  // A null handle gives 1 here, not one of the OMRA_XAER codes the other entries use.
  if (!handle) return 1;
  delete static_cast<ConnectClass*>(handle);
  return 0;
}

// The flags and id arguments are ignored. The handle must come from omra_OnePhaseInit.
int omra_open(void* handle, const char* openString, int, long) {
  if (!handle) return OMRA_XAER_INVAL;
  return NoThrow([&] { return OpenFromString(static_cast<ConnectClass*>(handle), openString); });
}

int omra_close(void* handle, const char*, int, long) {
  if (!handle) return OMRA_XAER_INVAL;
  auto* c = static_cast<ConnectClass*>(handle);
  return NoThrow([c] { return c->Close() ? 0 : static_cast<int>(c->GetLastError()); });
}

int omra_setopt(void* handle, const char* option, const char* value) {
  if (!handle) return OMRA_XAER_INVAL;
  auto* c = static_cast<ConnectClass*>(handle);
  // A null option is accepted as a call that does nothing.
  if (!option) return 0;
  // With a non-empty value the option is one key. Otherwise the option text itself is read as a
  // "key=value" list.
  if (value && *value) {
    ApplyOption(c, option, value);
    return 0;
  }
  return NoThrow([&] {
    ApplyOptionList(c, option);
    return 0;
  });
}

// Each of these transaction and data entries ignores its arguments and reports success.
int omra_start(void*, xid_t*, int, long) { return 0; }
int omra_end(void*, xid_t*, int, long) { return 0; }
int omra_rollback(void*, xid_t*, int, long) { return 0; }
int omra_prepare(void*, xid_t*, int, long) { return 0; }
int omra_commit(void*, xid_t*, int, long) { return 0; }
int omra_recover(void*, xid_t*, long, int, long) { return 0; }
int omra_forget(void*, xid_t*, int, long) { return 0; }
int omra_complete(void*, int*, int*, int, long) { return 0; }
int omra_read(void*, void**, long*) { return 0; }
int omra_write(void*, const void*, long) { return 0; }

// The entries are positional, so their order must follow the fields of VEXA_xa_switch_t. The last
// four slots are left null.
const VEXA_xa_switch_t omraswitch = {"OMRA Offer",
                                     0,
                                     0,
                                     omra_open,
                                     omra_close,
                                     omra_start,
                                     omra_end,
                                     omra_rollback,
                                     omra_prepare,
                                     omra_commit,
                                     omra_recover,
                                     omra_forget,
                                     omra_complete,
                                     omra_OnePhaseInit,
                                     omra_OnePhaseExit,
                                     omra_setopt,
                                     omra_read,
                                     omra_write,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};

// Returns the address of the one static table, so every call yields the same pointer.
const VEXA_xa_switch_t* VEXA_OMRAXA(void) { return &omraswitch; }

}  // extern "C"
