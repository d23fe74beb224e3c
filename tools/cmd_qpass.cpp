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

// Command name, passed to ParseArgs through kDecl and to every error call here.
constexpr char kCmd[] = "qpass";

// The empty verb name makes this a command with no sub-command. It takes no options, only the user
// name as a positional argument.
const vexa::tool::CommandDecl kDecl = {
    .name = kCmd,
    .summary = "encipher a queue password for the XA open string",
    .verbs = {{"", "USER < password"}},
    .about =
        "Reads the password from the first line of standard input (never from the command line) and prints "
        "its enciphered form for USER, at most 32 characters, to put in the fourth field of the queue's XA "
        "open string. The form is keyed by the site secret: VEXACRYPT_SECRET, else the first line of the file "
        "VEXACRYPT_SECRET_FILE or /etc/vexacrypt/secret, else a built-in default that every site should "
        "replace. Passwords hold 1 to 18 characters.",
    .options = {},
    .exitNotes = "An empty or too long password, or a failure to encipher, is status 1.",
};

// Takes exactly one non-empty user name and reads the password from the first line of standard
// input. It enciphers the password with EncryptPassword into a buffer of VEXACRYPT_MAX_ENCIPHERED
// plus one bytes and prints the result on standard output.
int Run(const std::vector<std::string>& all) {
  vexa::tool::Parsed p;
  if (int rc = vexa::tool::ParseArgs(kDecl, all, &p)) return rc;
  const std::vector<std::string>& args = p.pos;
  if (args.size() != 1 || args[0].empty()) return vexa::tool::UsageError(kCmd, "give exactly one user name");
  // From a terminal the password is read without echo: it is not left on the screen or in a
  // terminal's log.
  bool tty = isatty(STDIN_FILENO);
  termios saved{};
  // quiet becomes true only if the terminal settings could be read and then set with echo off. The
  // restore below therefore runs only when the settings were changed.
  bool quiet = tty && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (quiet) {
    termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet = tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) == 0;
  }
  // The prompt goes to stderr, so stdout holds only the enciphered form.
  if (tty) std::fprintf(stderr, "password: ");
  std::string pw;
  std::getline(std::cin, pw);
  if (quiet) {
    // The saved settings are restored first. A newline is printed because the user's Enter was not
    // echoed.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fprintf(stderr, "\n");
  }
  // Strips a trailing carriage return, as a line from a file with CRLF line ends would carry.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  if (pw.empty()) return vexa::tool::Failed(kCmd, "the password is empty: give it on the first line of standard input");
  char out[VEXACRYPT_MAX_ENCIPHERED + 1];
  int rc = EncryptPassword(args[0].c_str(), pw.c_str(), out, sizeof out);
  // pw's characters are overwritten whatever EncryptPassword returned.
  std::fill(pw.begin(), pw.end(), '\0');
  // Code 4 is the one failure named here: a password over VEXACRYPT_MAX_PLAIN characters.
  if (rc == 4)
    return vexa::tool::Failed(kCmd,
                              "the password is longer than " + std::to_string(VEXACRYPT_MAX_PLAIN) + " characters");
  if (rc != 0) return vexa::tool::Failed(kCmd, "enciphering failed: code " + std::to_string(rc));
  // The warning goes to stderr, and the enciphered form is still printed with status 0.
  if (VexaCryptUsingDefaultSecret())
    vexa::tool::PrintError(kCmd, "warning: no site secret is set; the built-in default is in use");
  std::printf("%s\n", out);
  return 0;
}

vexa::tool::Command reg(kDecl, Run);

}  // namespace
