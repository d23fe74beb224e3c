// What the server did, by service, for its metrics: how each request taken ended and how long
// it took. Every slot counts into it; the metrics endpoint reads it on its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "thread_safety.h"

namespace vexa::serve {

class ServeStats {
 public:
  // How the handling of one request taken from the queue ended. A run that failed and sent the
  // request back for another run counts as crashed, timed out or rolled back; a request given up
  // (to the dead-letter queue, with an error answer) as dead-lettered.
  enum Outcome { kAnswered, kProgramError, kCrashed, kTimedOut, kRolledBack, kDeadLettered, kNoProgram, kOutcomes };
  static constexpr std::array<const char*, kOutcomes> kOutcomeNames = {
      "answered", "program_error", "crashed", "timed_out", "rolled_back", "dead_lettered", "no_program"};
  // The upper bounds of the duration histogram's buckets, in seconds (+Inf follows).
  static constexpr std::array<double, 15> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,   0.5,   1,      2.5,   5,    10,    30};
  // Services beyond this many are counted together under kOtherService: the names come from the
  // callers, and a label per name would let them grow the server's memory and the scrape without end.
  static constexpr size_t kMaxServices = 256;
  static constexpr const char* kOtherService = "_other";

  // Counts one request of service ending in outcome; seconds >= 0 adds its duration.
  void Count(std::string_view service, Outcome outcome, double seconds);
  // Appends the request counts and the duration histograms in the Prometheus text format, each
  // sample labelled with queueLabel (`queue="..."`) and the service.
  void Append(std::string* out, const std::string& queueLabel) const;

 private:
  struct PerService {
    std::array<uint64_t, kOutcomes> outcomes{};
    std::array<uint64_t, kBounds.size()> buckets{};  // each counts its own range; summed when shown
    uint64_t timed = 0;
    double seconds = 0;
  };
  mutable vexa::Mutex mu_;
  std::map<std::string, PerService, std::less<>> services_ VEXA_GUARDED_BY(mu_);
};

// A label value of the Prometheus text format for bytes of any kind: '\\', '"' and a line feed
// escaped as the format has it, and every byte outside printable ASCII (and '%') as %XX, so a
// value is always valid UTF-8 and two names never share one.
std::string PrometheusLabel(std::string_view value);

}  // namespace vexa::serve
