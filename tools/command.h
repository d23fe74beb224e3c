// Sub-command registry of the `vexa` tool. Each cmd_*.cpp file declares its command in a
// CommandDecl (options.h: sub-commands, options, help) and registers it with a static Command
// object; main() dispatches on the first argument. Every error of every command is said on stderr
// in one style, "vexa: COMMAND: what went wrong: why", by the helpers below.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "vexaserve.h"

namespace vexa::tool {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  Command(const CommandDecl& decl, CommandFn fn);
  const CommandDecl& decl;
  CommandFn fn;
};

// The function of the command named so, nullptr when there is none.
CommandFn FindCommandFn(const std::string& name);

// Prints "vexa: <cmd>: <message>" and where to look for the usage to stderr, and returns
// kExitUsage (bad arguments).
int UsageError(const char* cmd, const std::string& message);

// Prints a failure (not a usage mistake) to stderr, each of its lines as "vexa: <cmd>: <line>".
void PrintError(const char* cmd, const std::string& message);

// PrintError of a printf-style message (without a trailing newline).
void PrintErrorF(const char* cmd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// PrintError, then kExitFailed.
int Failed(const char* cmd, const std::string& message);

// A whole decimal number within [lo, hi] (nothing else in the text); false otherwise.
bool ParseWhole(const std::string& text, long lo, long hi, int* out);

// The usage error for a number option whose value is not a whole number in [lo, hi]:
// "<option> <text>: expected a whole number from <lo> to <hi>", with "(0 = no limit)" after
// the range when zeroMeansNoLimit. Returns 2.
int BadNumber(const char* cmd, const std::string& option, const std::string& text, long lo, long hi,
              bool zeroMeansNoLimit = false);

// Reads a number option: true with *out set, or false with *rc set to the usage error.
bool NumberOption(const char* cmd, const std::string& option, const std::string& text, long lo, long hi, int* out,
                  int* rc, bool zeroMeansNoLimit = false);

// The exit statuses of the tool (kExitStatuses in options.h says what each means); the commands
// that run or call business programs (vexa call, vexa host run) read an answer one way,
// whichever way it came.
constexpr int kExitAnswered = 0;  // the program answered without error
constexpr int kExitFailed = 1;  // failed; of a program: no answer (the program, the queue, the server or a file failed)
constexpr int kExitUsage = 2;   // bad arguments
constexpr int kExitErrorAnswer = 3;  // the program answered with an error (_ERRNO not 0)

// Says "vexa: <cmd>: the program answered with error <number>: <text>" on stderr (the text
// escaped) and returns kExitErrorAnswer.
int ErrorAnswer(const char* cmd, int number, const std::string& text);

// Text safe to print on a terminal: control bytes (below 0x20, and 0x7f) as \xNN.
using vexa::serve::Escaped;

}  // namespace vexa::tool
