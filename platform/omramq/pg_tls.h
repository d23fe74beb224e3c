// How a PostgreSQL connection is protected when nothing else says: a server on this machine is
// reached as before (libpq's own default, TLS when the server offers it), a server anywhere else
// only under TLS with its certificate checked against the trusted roots and the host name, so
// that the password never goes to a server that merely claims the address.
#pragma once
#include <string>

namespace omramq {

// True when every entry of a libpq host or hostaddr list (comma-separated) is this machine: an
// empty entry (the default Unix socket), a Unix socket folder ("/...") or abstract socket
// ("@..."), "localhost", or an address of 127.0.0.0/8 or ::1 (also written ::ffff:127.x.x.x).
bool IsLocalHost(const std::string& hosts);

// The sslmode a connection gets when neither its settings, its service file nor PGSSLMODE
// choose one: "verify-full" unless both host and hostaddr are this machine, then "" (libpq's
// default).
const char* DefaultSslMode(const std::string& host, const std::string& hostaddr);

}  // namespace omramq
