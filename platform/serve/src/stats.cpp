// What the server did, by service, in the Prometheus text format.
#include "stats.h"

#include <algorithm>
#include <cstdio>

namespace vexa::serve {

std::string PrometheusLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c > 0x7e || c == '%') {
      char hex[4];
      // Gives three characters plus the terminator, e.g. byte 0xC3 becomes "%C3"; hex has exactly
      // room for them.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void ServeStats::Count(std::string_view service, Outcome outcome, double seconds) {
  vexa::MutexLock lock(mu_);
  auto it = services_.find(service);
  if (it == services_.end()) {
    // Once kMaxServices names are held, each new name lands in the kOtherService entry;
    // try_emplace then returns that entry if it already exists.
    bool room = services_.size() < kMaxServices;
    it = services_.try_emplace(std::string(room ? service : kOtherService)).first;
  }
  PerService& s = it->second;
  ++s.outcomes[outcome];
  // A negative duration counts only the outcome, leaving the histogram, timed and seconds
  // untouched.
  if (seconds < 0) return;
  // Picks the first bound not below seconds: 0.003 gives index 3 (bound 0.005). Anything above 30
  // gives kBounds.size(), counted only through timed, which the +Inf bucket shows.
  size_t b = std::lower_bound(kBounds.begin(), kBounds.end(), seconds) - kBounds.begin();
  if (b < kBounds.size()) ++s.buckets[b];
  ++s.timed;
  s.seconds += seconds;
}

void ServeStats::Append(std::string* out, const std::string& queueLabel) const {
  vexa::MutexLock lock(mu_);
  *out +=
      "# HELP vexa_serve_requests_total Requests taken, by service and how their handling ended.\n"
      "# TYPE vexa_serve_requests_total counter\n";
  for (const auto& [name, s] : services_) {
    std::string labels = "{" + queueLabel + ",service=\"" + PrometheusLabel(name) + "\",outcome=\"";
    for (size_t o = 0; o < kOutcomes; ++o)
      *out += "vexa_serve_requests_total" + labels + kOutcomeNames[o] + "\"} " + std::to_string(s.outcomes[o]) + "\n";
  }
  *out +=
      "# HELP vexa_serve_request_duration_seconds Time from a program's start to the end of its request's unit of "
      "work, by service.\n"
      "# TYPE vexa_serve_request_duration_seconds histogram\n";
  for (const auto& [name, s] : services_) {
    std::string labels = "{" + queueLabel + ",service=\"" + PrometheusLabel(name) + "\"";
    // Running total turns the per-range counts into the cumulative buckets the format requires.
    uint64_t sum = 0;
    for (size_t b = 0; b < kBounds.size(); ++b) {
      sum += s.buckets[b];
      char le[32];
      std::snprintf(le, sizeof le, "%g", kBounds[b]);
      *out +=
          "vexa_serve_request_duration_seconds_bucket" + labels + ",le=\"" + le + "\"} " + std::to_string(sum) + "\n";
    }
    char total[64];
    std::snprintf(total, sizeof total, "%.6f", s.seconds);
    *out += "vexa_serve_request_duration_seconds_bucket" + labels + ",le=\"+Inf\"} " + std::to_string(s.timed) + "\n";
    *out += "vexa_serve_request_duration_seconds_sum" + labels + "} " + total + "\n";
    *out += "vexa_serve_request_duration_seconds_count" + labels + "} " + std::to_string(s.timed) + "\n";
  }
}

}  // namespace vexa::serve
