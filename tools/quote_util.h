// Helpers of `vexa quote`: showing the library's status texts on the terminal, and finding out
// why a quote server cannot be logged in to when the library only says that it failed.
#pragma once
#include <string>

namespace vexa::tool {

// A status text of the quote client (UTF-8, or GBK where the library keeps it so) in the
// terminal's encoding, with control bytes escaped.
std::string ForTerminal(const std::string& text);

// Where and how the quote client connects.
struct QuoteRoute {
  std::string host;
  int port = 0;
  char proxyKind = 0;  // 1 SOCKS4, 2 SOCKS5, 3 HTTP CONNECT, 0 none
  std::string proxyHost;
  int proxyPort = 0;
  std::string proxyUser, proxyPassword;
  std::string user, password;
  int timeoutMs = 5000;
};

// Tries the route step by step (name, connection, proxy, login) and says in words which step
// fails and why: "unknown host ...", "connection refused by ...", "the proxy refused the
// credentials", "the server refused the login: <its reason>", and so on. Returns an empty
// text when every step succeeds.
std::string DiagnoseLogin(const QuoteRoute& route);

}  // namespace vexa::tool
