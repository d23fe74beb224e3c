// Sub-command registry of the `vexa` tool. Each cmd_*.cpp file registers its commands with a
// static Command object; main() dispatches on the first argument. The helpers below give every
// command the same wording for the same mistake.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vexaserve.h"

namespace vexa::tool {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  Command(const char* name, const char* summary, const char* usage, CommandFn fn);
  const char* name;
  const char* summary;  // one line for the command list
  const char* usage;    // full --help text of the command
  CommandFn fn;
};

// Prints "vexa <cmd>: <message>" to stderr and returns 2 (bad arguments).
int UsageError(const char* cmd, const std::string& message);

// Prints a failure (not a usage mistake) to stderr, each of its lines as "vexa <cmd>: <line>".
void PrintError(const char* cmd, const std::string& message);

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

// Checks the sub-command in args[0] against the known ones before anything else is looked at:
// 0 when it is one of them, else the usage error ("missing sub-command (a, b)" or
// "unknown sub-command x (a, b)").
int CheckSubCommand(const char* cmd, const std::vector<std::string>& args, std::initializer_list<const char*> known);

// The exit statuses of the commands that run or call business programs (vexa call, vexa host
// run): one reading of an answer, whichever way it came.
constexpr int kExitAnswered = 0;     // the program answered without error
constexpr int kExitFailed = 1;       // no answer: the program, the queue, the server or a file failed
constexpr int kExitUsage = 2;        // bad arguments
constexpr int kExitErrorAnswer = 3;  // the program answered with an error (_ERRNO not 0)

// The table of those statuses, for the --help of each such command (after its own heading).
#define VEXA_PROGRAM_EXIT_STATUS                                                                   \
  "  0      the program answered without error\n"                                                  \
  "  3      the program answered with an error (_ERRNO not 0; the server's own errors are -1 to\n" \
  "         -6): the answer is printed as usual, and stderr says 'the program answered with\n"     \
  "         error N: TEXT'\n"                                                                      \
  "  1      no answer: the program sent none, or the queue, the server, the work area or a file\n" \
  "         failed (the cause is named on stderr)\n"                                               \
  "  2      bad arguments\n"                                                                       \
  "  128+N  interrupted by signal N (130: Ctrl-C, 143: SIGTERM)\n"

// Says "vexa <cmd>: the program answered with error <number>: <text>" on stderr (the text
// escaped) and returns kExitErrorAnswer.
int ErrorAnswer(const char* cmd, int number, const std::string& text);

// Text safe to print on a terminal: control bytes (below 0x20, and 0x7f) as \xNN.
using vexa::serve::Escaped;

}  // namespace vexa::tool
