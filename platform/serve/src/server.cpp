// The server of one configuration: loads its programs, opens the common work area, and then
// serves as the server or, in a process the server started, as one of its workers.
#include "engine.h"
#include "vexahost.h"
#include "vexaserve.h"
#include "worker.h"

namespace vexa::serve {

Server::Server(ServerConfig config) : config_(std::move(config)) {
  vexa::host::Options options;
  options.cwaName = config_.cwaName;
  options.log = nullptr;
  host_ = std::make_unique<vexa::host::Host>(options);
}

Server::~Server() = default;

bool Server::Load(std::string* error) {
  for (auto& [service, target] : config_.programs) {
    std::string entry;
    if (!host_->LoadTarget(target, &entry, error)) return false;
    if (entry.empty()) {
      *error = "'" + target + "' names no entry point (LIB.so:ENTRY)";
      return false;
    }
    entries_[service] = entry;
  }
  return true;
}

int Server::Run(std::string* error) {
  // The programs are loaded before the work area is opened (and perhaps made), so that a
  // program that cannot be loaded leaves nothing behind.
  if (!host_->Open(error)) return 1;
  int workerFd = -1;
  if (Worker::Started(&workerFd)) Worker::Run(workerFd, *host_, config_.maxAnswer);  // does not return
  Engine::CatchSignals();
  {
    Engine engine(config_, entries_);
    if (engine.Open(error)) return engine.Run();
  }  // the workers started are stopped before the work area goes
  host_->DiscardCreatedCwa();
  return 1;
}

}  // namespace vexa::serve
