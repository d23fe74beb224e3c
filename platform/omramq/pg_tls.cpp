/*
 * Decides whether a libpq host or hostaddr list reaches only this machine, checking each
 * comma-separated entry, and picks "verify-full" as the default sslmode whenever either list may
 * not.
 */
#include "pg_tls.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

namespace omramq {
namespace {

bool IsLocalEntry(const std::string& h) {
  if (h.empty() || h[0] == '/' || h[0] == '@') return true;
  if (strcasecmp(h.c_str(), "localhost") == 0) return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, h.c_str(), a) == 1) return a[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), a) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kLoopback, 16) == 0) return true;
    return std::memcmp(a, kMapped, 12) == 0 && a[12] == 127;
  }
  return false;  // any other name may resolve anywhere
}

}  // namespace

bool IsLocalHost(const std::string& hosts) {
  size_t p = 0;
  for (;;) {
    size_t e = hosts.find(',', p);
    // "localhost,db" fails on "db"; an empty list is one empty entry and counts as local.
    if (!IsLocalEntry(hosts.substr(p, e == std::string::npos ? std::string::npos : e - p))) return false;
    if (e == std::string::npos) return true;
    p = e + 1;
  }
}

const char* DefaultSslMode(const std::string& host, const std::string& hostaddr) {
  // An empty hostaddr counts as local, so host alone decides then.
  return IsLocalHost(host) && IsLocalHost(hostaddr) ? "" : "verify-full";
}

}  // namespace omramq
