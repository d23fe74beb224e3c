// A recording host context for driving CLBMAPI step by step from a test.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lbmapi.h"

// Plays the host end of an LBMCA. Each callback records its arguments in the public fields, and
// fields such as queueAnswer, callAnswer, callResult and sysId decide what the callbacks answer.
// Copying is deleted because ca.pHandle and ca.pInData point into this very object.
struct FakeHost {
  // One LoadLBM_Sync call as Load saw it, including the comm text and the length it was given.
  struct CallRecord {
    std::string program, request, node;
    int flag, timeout, length;
  };

  LBMCA ca;
  std::string request;
  std::vector<std::string> blocks;  // WriteInternalQueue with last = false
  std::vector<std::string> finals;  // ... with last = true
  bool queueAnswer = true;
  std::vector<std::string> logs;
  std::vector<int> logLevels;
  std::vector<CallRecord> calls;
  // The comm area Load hands back when callResult is true.
  std::string callAnswer = "_CA=2.3&answer=42";
  bool callResult = true;
  std::vector<int> systemTypes;
  std::string lastXAName;
  std::string currentXA = "db1";
  void* xaHandle = reinterpret_cast<void*>(0x1234);
  std::vector<int> xctlCodes;
  WarningItem lastWarning{};
  // The 256-byte work area. Lock and UnLock record offsets measured from its start.
  std::vector<char> cwa = std::vector<char>(256, 0);
  int sysId = 7;
  int commits = 0, rollbacks = 0, frees = 0;
  struct LockRecord {
    long offset;
    int length, flag;
    bool unlock;
  };
  std::vector<LockRecord> locks;

  explicit FakeHost(std::string req = "") : request(std::move(req)) {
    std::memset(&ca, 0, sizeof ca);
    // The input area points into request, so request must not change while ca is in use. An empty
    // request gives a null pointer with length 0.
    ca.pInData = request.empty() ? nullptr : &request[0];
    ca.nInLen = static_cast<int32_t>(request.size());
    // pHandle is how each static or captureless callback finds this object again through Self.
    ca.pHandle = this;
    ca.System = &System;
    ca.LoadLBM_Sync = &Load;
    ca.WriteInternalQueue = &Queue;
    ca.VEXALog = &Log;
    // The comma expression counts the call and then returns 0.
    ca.Commit = [](void* h) { return ++Self(h)->commits, 0; };
    ca.RollBack = [](void* h) { return ++Self(h)->rollbacks, 0; };
    // Malloc ignores the handle and the flag and takes plain heap memory, which Free later
    // releases.
    ca.Malloc = [](void*, int n, bool) { return std::malloc(static_cast<size_t>(n)); };
    ca.Free = [](void* h, void* p) {
      ++Self(h)->frees;
      std::free(p);
    };
    ca.Lock = [](void* h, char* a, int len, int flag) {
      // The offset is the address minus the work area's start, so a lock at cwa.data() + 64 is
      // recorded as 64.
      Self(h)->locks.push_back({static_cast<long>(a - Self(h)->cwa.data()), len, flag, false});
      return 0;
    };
    ca.UnLock = [](void* h, char* a, int len) {
      Self(h)->locks.push_back({static_cast<long>(a - Self(h)->cwa.data()), len, 0, true});
      return 0;
    };
  }
  FakeHost(const FakeHost&) = delete;

  static FakeHost* Self(void* h) { return static_cast<FakeHost*>(h); }

  // Answers each known type by filling buf and returning 0. Any other type is recorded but
  // answered 99.
  static int System(void* h, int type, void* buf, int&) {
    FakeHost* f = Self(h);
    f->systemTypes.push_back(type);
    switch (type) {
      case 7:
      case 18: {
        auto* x = static_cast<XAItem*>(buf);
        f->lastXAName = x->szXAName;
        x->pHandle = f->xaHandle;
        return 0;
      }
      case 10: *static_cast<char**>(buf) = f->cwa.data(); return 0;
      case 11: *static_cast<int*>(buf) = static_cast<int>(f->cwa.size()); return 0;
      case 12: *static_cast<int*>(buf) = f->sysId; return 0;
      // Copies the current XA name, at most 32 characters plus the terminator.
      case 13: std::snprintf(static_cast<XAItem*>(buf)->szXAName, 33, "%s", f->currentXA.c_str()); return 0;
      case 14: f->xctlCodes.push_back(*static_cast<int*>(buf)); return 0;
      // The whole WarningItem is copied, so the test can inspect every field of the last warning.
      case 16: std::memcpy(&f->lastWarning, buf, sizeof(WarningItem)); return 0;
      default: return 99;
    }
  }

  static bool Load(void* h, char* program, char*& comm, int& len, char* node, int flag, int timeout) {
    FakeHost* f = Self(h);
    f->calls.push_back(
        {program, comm ? std::string(comm, strnlen(comm, static_cast<size_t>(len))) : "", node, flag, timeout, len});
    // On failure comm and len are left untouched.
    if (!f->callResult) return false;
    // The caller's comm buffer is reallocated, so it must come from malloc or be null. The new len
    // excludes the terminator.
    comm = static_cast<char*>(std::realloc(comm, f->callAnswer.size() + 1));
    std::memcpy(comm, f->callAnswer.c_str(), f->callAnswer.size() + 1);
    len = static_cast<int>(f->callAnswer.size());
    return true;
  }

  static bool Queue(void* h, char* data, int len, bool last) {
    FakeHost* f = Self(h);
    (last ? f->finals : f->blocks).emplace_back(data, static_cast<size_t>(len));
    return f->queueAnswer;
  }

  // The second argument is ignored. Only the level and the text are kept.
  static int Log(void* h, int, int level, char* text) {
    Self(h)->logs.emplace_back(text);
    Self(h)->logLevels.push_back(level);
    return 0;
  }
};

// Restores the process-wide escaping switches a request changed.
struct SwitchGuard {
  // Sets all three switches to 1, whatever they held before.
  ~SwitchGuard() { g_nEncodeAtSymbol = g_nEncodeAtSymbolCol = g_nNullInputValuePass = 1; }
};

// One invocation on a recording host: the object is made and its request loaded.
struct Invocation {
  // Members are destroyed in reverse order: api first, then host, and the switches are reset last.
  SwitchGuard guard;
  FakeHost host;
  std::unique_ptr<CLBMAPI> api;
  // api is built only after host exists, because members are built in declaration order. InitVEXA
  // then loads the request.
  explicit Invocation(const std::string& request = "") : host(request), api(new CLBMAPI(&host.ca)) { api->InitVEXA(); }
  std::string Text() {
    char* p = nullptr;
    api->GetCommArea(&p);
    // Copies the area into a string, so later changes to the object do not alter the text
    // returned.
    return p;
  }
};
