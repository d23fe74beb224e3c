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

// Text safe to print on a terminal: control bytes (below 0x20, and 0x7f) as \xNN.
using vexa::serve::Escaped;

}  // namespace vexa::tool
