// The `vexa` command-line tool: one binary, sub-commands registered by the cmd_*.cpp files.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

namespace vexa::tool {
namespace {
std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}
}  // namespace

Command::Command(const char* n, const char* s, const char* u, CommandFn f) : name(n), summary(s), usage(u), fn(f) {
  Registry().push_back(this);
}

int UsageError(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "vexa %s: %s (see 'vexa %s --help')\n", cmd, message.c_str(), cmd);
  return 2;
}

bool ParseWhole(const std::string& text, long lo, long hi, int* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}
}  // namespace vexa::tool

using vexa::tool::Registry;

static void PrintCommands(FILE* out) {
  std::vector<const vexa::tool::Command*> cmds = Registry();
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return std::strcmp(a->name, b->name) < 0; });
  std::fprintf(out, "usage: vexa <command> [arguments]   (vexa <command> --help for details)\n\ncommands:\n");
  for (auto* c : cmds) std::fprintf(out, "  %-12s %s\n", c->name, c->summary);
}

int main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    PrintCommands(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (auto* c : Registry()) {
    if (std::strcmp(c->name, argv[1]) != 0) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
      std::fputs(c->usage, stdout);
      return 0;
    }
    return c->fn(args);
  }
  std::fprintf(stderr, "vexa: unknown command '%s'\n\n", argv[1]);
  PrintCommands(stderr);
  return 2;
}
