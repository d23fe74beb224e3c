// The `vexa` command-line tool: one binary, sub-commands registered by the cmd_*.cpp files.
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "command.h"

#ifndef VEXA_VERSION
#define VEXA_VERSION "unknown"
#endif
#ifndef VEXA_BUILT_LIBRARIES
#define VEXA_BUILT_LIBRARIES ""
#endif

namespace vexa::tool {
namespace {
std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}

std::string List(std::initializer_list<const char*> names) {
  std::string s;
  for (const char* n : names) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}
}  // namespace

Command::Command(const char* n, const char* s, const char* u, CommandFn f) : name(n), summary(s), usage(u), fn(f) {
  Registry().push_back(this);
}

int UsageError(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "vexa %s: %s (see 'vexa %s --help')\n", cmd, message.c_str(), cmd);
  return 2;
}

int ErrorAnswer(const char* cmd, int number, const std::string& text) {
  std::fprintf(stderr, "vexa %s: the program answered with error %d: %s\n", cmd, number, Escaped(text).c_str());
  return kExitErrorAnswer;
}

void PrintError(const char* cmd, const std::string& message) {
  size_t start = 0;
  do {
    size_t nl = message.find('\n', start);
    std::string line = message.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::fprintf(stderr, "vexa %s: %s\n", cmd, line.c_str());
    start = nl == std::string::npos ? std::string::npos : nl + 1;
  } while (start != std::string::npos);
}

bool ParseWhole(const std::string& text, long lo, long hi, int* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < lo || v > hi || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

int BadNumber(const char* cmd, const std::string& option, const std::string& text, long lo, long hi,
              bool zeroMeansNoLimit) {
  return UsageError(cmd, option + " " + Escaped(text) + ": expected a whole number from " + std::to_string(lo) +
                             (zeroMeansNoLimit && lo == 0 ? " (no limit)" : "") + " to " + std::to_string(hi));
}

bool NumberOption(const char* cmd, const std::string& option, const std::string& text, long lo, long hi, int* out,
                  int* rc, bool zeroMeansNoLimit) {
  if (ParseWhole(text, lo, hi, out)) return true;
  *rc = BadNumber(cmd, option, text, lo, hi, zeroMeansNoLimit);
  return false;
}

int CheckSubCommand(const char* cmd, const std::vector<std::string>& args, std::initializer_list<const char*> known) {
  if (args.empty()) return UsageError(cmd, "missing sub-command (" + List(known) + ")");
  for (const char* k : known)
    if (args[0] == k) return 0;
  return UsageError(cmd, "unknown sub-command " + Escaped(args[0]) + " (" + List(known) + ")");
}

}  // namespace vexa::tool

using vexa::tool::Registry;

namespace {

void PrintCommands(FILE* out) {
  std::vector<const vexa::tool::Command*> cmds = Registry();
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return std::strcmp(a->name, b->name) < 0; });
  std::fprintf(out,
               "usage: vexa <command> [arguments]   (vexa <command> --help for details)\n"
               "       vexa --version\n\ncommands:\n");
  for (auto* c : cmds) std::fprintf(out, "  %-12s %s\n", c->name, c->summary);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "1.0.0" of "libx.so.1.0.0"; "" when the name carries no version.
std::string VersionOf(const std::string& fileName) {
  size_t so = fileName.find(".so.");
  return so == std::string::npos ? "" : fileName.substr(so + 4);
}

struct Loaded {
  std::string soname, path;
};

// The libraries of this project that the dynamic loader brought in, with the files they came
// from: the loader names each object by the SONAME the tool was linked against, and the file
// behind that name carries the full version.
int CollectLoaded(dl_phdr_info* info, size_t, void* data) {
  if (!info->dlpi_name || !*info->dlpi_name) return 0;
  auto* all = static_cast<std::vector<Loaded>*>(data);
  std::string path = info->dlpi_name;
  char* real = realpath(path.c_str(), nullptr);
  if (real) {
    path = real;
    std::free(real);
  }
  all->push_back({BaseName(info->dlpi_name), path});
  return 0;
}

int PrintVersion() {
  std::printf("vexa %s\nlibraries loaded:\n", VEXA_VERSION);
  std::vector<Loaded> loaded;
  dl_iterate_phdr(CollectLoaded, &loaded);
  // VEXA_BUILT_LIBRARIES: "libname.so.1.0.0,..." as the build made them.
  std::string built = VEXA_BUILT_LIBRARIES;
  for (size_t start = 0; start < built.size();) {
    size_t comma = built.find(',', start);
    std::string file = built.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? built.size() : comma + 1;
    std::string version = VersionOf(file);
    std::string major = version.substr(0, version.find('.'));
    std::string soname = file.substr(0, file.find(".so.") + 3) + (major.empty() ? "" : "." + major);
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const Loaded& l) { return l.soname == soname; });
    if (it == loaded.end()) {
      std::printf("  %-20s not loaded (built as %s)\n", soname.c_str(), version.c_str());
      continue;
    }
    std::string have = VersionOf(BaseName(it->path));
    if (have.empty()) have = version;  // a file without a version in its name: the build's
    std::printf("  %-20s %-8s %s%s\n", soname.c_str(), have.c_str(), it->path.c_str(),
                have == version ? "" : ("  (the tool was built with " + version + ")").c_str());
  }
  return 0;
}

}  // namespace

namespace {

int Main(int argc, char** argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")) {
    PrintCommands(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V")) return PrintVersion();
  for (auto* c : Registry()) {
    if (std::strcmp(c->name, argv[1]) != 0) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
      std::fputs(c->usage, stdout);
      return 0;
    }
    return c->fn(args);
  }
  std::fprintf(stderr, "vexa: unknown command '%s'\n\n", vexa::tool::Escaped(argv[1]).c_str());
  PrintCommands(stderr);
  return 2;
}

}  // namespace

// Running out of memory is a failure like any other: said so, with the error status.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("vexa: out of memory\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexa: %s\n", e.what());
  }
  return 1;
}
