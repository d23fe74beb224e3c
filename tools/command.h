// Sub-command registry of the `vexa` tool. Each cmd_*.cpp file registers its commands with a
// static Command object; main() dispatches on the first argument.
#pragma once
#include <string>
#include <vector>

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

// A whole decimal number within [lo, hi] (nothing else in the text); false otherwise.
bool ParseWhole(const std::string& text, long lo, long hi, int* out);

}  // namespace vexa::tool
