// `vexa qpass`: produces the enciphered password form the XA open string of the queue takes.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "vexacrypt.h"

namespace {

const char kUsage[] =
    "usage: vexa qpass USER < password\n"
    "\n"
    "Reads the password from the first line of standard input (never from the command line) and\n"
    "prints its enciphered form for USER, at most 32 characters, to put in the fourth field of\n"
    "the queue's XA open string. The form is keyed by the site secret: VEXACRYPT_SECRET, else the\n"
    "first line of the file VEXACRYPT_SECRET_FILE or /etc/vexacrypt/secret, else a built-in\n"
    "default that every site should replace. Passwords hold 1 to 18 characters.\n"
    "\n"
    "Exit status: 0 done; 1 the password is empty or too long, or enciphering failed; 2 bad\n"
    "arguments.\n";

int Run(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty()) return vexa::tool::UsageError("qpass", "give exactly one user name");
  // From a terminal the password is read without echo: it is not left on the screen or in a
  // terminal's log.
  bool tty = isatty(STDIN_FILENO);
  termios saved{};
  bool quiet = tty && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
  }
  if (tty) std::fprintf(stderr, "password: ");
  std::string pw;
  std::getline(std::cin, pw);
  if (quiet) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  if (pw.empty()) {
    std::fprintf(stderr, "vexa qpass: the password is empty: give it on the first line of standard input\n");
    return 1;
  }
  char out[VEXACRYPT_MAX_ENCIPHERED + 1];
  int rc = EncryptPassword(args[0].c_str(), pw.c_str(), out, sizeof out);
  std::fill(pw.begin(), pw.end(), '\0');
  if (rc == 4) {
    std::fprintf(stderr, "vexa qpass: the password is longer than %d characters\n", VEXACRYPT_MAX_PLAIN);
    return 1;
  }
  if (rc != 0) {
    std::fprintf(stderr, "vexa qpass: enciphering failed (code %d)\n", rc);
    return 1;
  }
  if (VexaCryptUsingDefaultSecret())
    std::fprintf(stderr, "vexa qpass: warning: no site secret is set; the built-in default is in use\n");
  std::printf("%s\n", out);
  return 0;
}

vexa::tool::Command reg("qpass", "encipher a queue password for the XA open string", kUsage, Run);

}  // namespace
