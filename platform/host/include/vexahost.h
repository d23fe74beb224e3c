// Reference host for business programs: loads programs from shared objects, builds a real LBMCA
// for each invocation and implements every host operation the runtime calls.
//
// Entry points: a program is `extern "C" void NAME(LBMCA*)` (VEXA_PROGRAM(NAME) in lbmapi.h),
// found by NAME among the registered functions and then in every loaded shared object.
//
// Common work area: one POSIX shared-memory object (Options::cwaName) mapped by every host
// process that names it; Lock/UnLock take fcntl open-file-description locks on its regions, so
// they hold between processes and between invocations of one process, and are released when the
// invocation ends. Sync flag 0 waits for the region; any other flag tries once and answers 1
// when the region is held elsewhere.
//
// Threads: one Host runs one invocation at a time (nested calls run on the same thread).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lbmapi.h"

namespace vexa::host {

using ProgramEntry = void (*)(LBMCA*);

struct Options {
  std::string cwaName;              // shared-memory object name; empty: "/vexahost-<uid>"
  int cwaSize = 65536;              // bytes; an existing object smaller than this is grown
  int sysId = 1;                    // answered to System type 12
  std::FILE* log = stderr;          // VEXALog and warning lines; null keeps them in Result::log only
  int maxDepth = 16;                // nested LoadLBM_Sync calls before the host refuses
  std::map<std::string, void*> xa;  // XA resources by name; the empty name selects the first
};

// Everything one invocation handed to the host.
struct Result {
  std::string program;
  bool found = false;               // the entry point was found
  bool finished = false;            // a final response arrived (WriteInternalQueue, last = true)
  std::string response;             // the final response, or the host's "_ERRNO"/"_ERRMSG" answer
  std::vector<std::string> blocks;  // intermediate result-set blocks, in order
  bool aborted = false;             // the program ended with CLBMException
  int errNo = 0, errLevel = 0;
  std::string errMsg;
  int commits = 0, rollbacks = 0;
  // The program's last word on its unit of work: a server that runs it under one commits it
  // with the answer unless the last call was RollBack (the request is then backed out).
  enum class Unit { Untouched, Commit, RollBack } unit = Unit::Untouched;
  int xctlFailure = -1;  // code told through System type 14, -1 when none
  std::vector<WarningItem> warnings;
  std::vector<std::string> log;  // "[level N] text" lines
  int calls = 0;                 // LoadLBM_Sync calls made by the program

  // The blocks and the final response joined into one comm area (for reading result sets).
  std::string Joined() const;
};

class Host {
 public:
  explicit Host(Options options = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Maps the common work area, creating it when it does not exist. False with a message on
  // failure; a work area it created is then removed again.
  bool Open(std::string* error);
  // True when Open() created the work area (it did not exist before).
  bool CreatedCwa() const { return created_; }
  // For the failure paths of a process that opened the work area and then could not start:
  // removes the work area when this host created it, so that nothing is left behind. A work
  // area that existed before is kept. True when one was removed.
  bool DiscardCreatedCwa();
  // Makes a program callable by name.
  void Register(const std::string& name, ProgramEntry entry);
  // Loads a shared object (its programs are found by name on first use).
  bool Load(const std::string& path, std::string* error);
  // "lib.so:Entry" or "lib.so": loads the object; *name gets Entry (or "").
  bool LoadTarget(const std::string& target, std::string* name, std::string* error);
  ProgramEntry Find(const std::string& name);

  // Runs one invocation of program on the request text.
  Result Run(const std::string& program, const std::string& request);

  char* Cwa() const { return cwa_; }
  int CwaSize() const { return cwaSize_; }
  const Options& options() const { return options_; }
  const std::string& CwaName() const { return cwaName_; }
  // Removes a shared-memory work area (tests and tools clean up with it).
  static bool RemoveCwa(const std::string& name);

  struct Invocation;  // per-invocation state behind LBMCA::pHandle

 private:
  Result RunAt(const std::string& program, const std::string& request, Invocation* parent);
  friend struct HostOps;

  Options options_;
  std::string cwaName_;
  char* cwa_ = nullptr;
  int cwaSize_ = 0;
  bool created_ = false;  // Open() made the shared-memory object
  std::map<std::string, ProgramEntry> programs_;
  std::vector<void*> libraries_;
  Invocation* current_ = nullptr;  // innermost running invocation
};

// Builds the host's answer for a failed invocation: "_CA=2.3&_ERRNO=<no>&_ERRMSG=<text>".
std::string ErrorResponse(int errNo, const std::string& message);

}  // namespace vexa::host
