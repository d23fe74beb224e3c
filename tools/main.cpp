// The `vexa` command-line tool: one binary, sub-commands registered by the cmd_*.cpp files.
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "command.h"
#include "on_demand.h"

#ifndef VEXA_VERSION
#define VEXA_VERSION "unknown"
#endif
#ifndef VEXA_BUILT_LIBRARIES
#define VEXA_BUILT_LIBRARIES ""
#endif

namespace vexa::tool {
namespace {
// The command being run, for the errors main() reports ("vexa: COMMAND: out of memory").
std::string g_command;
}  // namespace

int UsageError(const char* cmd, const std::string& message) {
  std::fprintf(stderr, "vexa: %s: %s\n(see 'vexa %s --help')\n", cmd, message.c_str(), cmd);
  return kExitUsage;
}

int ErrorAnswer(const char* cmd, int number, const std::string& text) {
  std::fprintf(stderr, "vexa: %s: the program answered with error %d: %s\n", cmd, number, Escaped(text).c_str());
  return kExitErrorAnswer;
}

void PrintError(const char* cmd, const std::string& message) {
  size_t start = 0;
  do {
    size_t nl = message.find('\n', start);
    std::string line = message.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::fprintf(stderr, "vexa: %s: %s\n", cmd, line.c_str());
    start = nl == std::string::npos ? std::string::npos : nl + 1;
  } while (start != std::string::npos);
}

void PrintErrorF(const char* cmd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  std::vsnprintf(message.data(), message.size() + 1, format, args);
  va_end(args);
  PrintError(cmd, message);
}

int Failed(const char* cmd, const std::string& message) {
  PrintError(cmd, message);
  return kExitFailed;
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

}  // namespace vexa::tool

namespace {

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
  vexa::tool::OpenOnDemandLibraries();  // what a command would open, to be named too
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

// A command that is none of the tool's: said, with the list of those there are.
int UnknownCommand(const std::string& name) {
  std::fprintf(stderr, "vexa: %s: unknown command\n\n", vexa::tool::Escaped(name).c_str());
  vexa::tool::PrintCommandList(stderr);
  return vexa::tool::kExitUsage;
}

// `vexa --man [FILE]`, `vexa --bash-completion [FILE]`: vexa(1) or the completion script, to
// FILE or standard output.
int Generate(const std::string& what, const char* path) {
  FILE* out = path ? std::fopen(path, "w") : stdout;
  if (!out)
    return vexa::tool::Failed(what.c_str() + 2, std::string("cannot write '") + path + "': " + std::strerror(errno));
  if (what == "--man")
    vexa::tool::PrintManPage(out, VEXA_VERSION);
  else
    vexa::tool::PrintCompletion(out);
  bool ok = std::fflush(out) == 0 && !std::ferror(out);
  if (path && std::fclose(out) != 0) ok = false;
  return ok ? 0 : vexa::tool::Failed(what.c_str() + 2, "writing failed");
}

// `vexa help [COMMAND]`, `vexa --help`: the command list or one command's help.
int Help(int argc, char** argv) {
  if (argc > 2) {
    const vexa::tool::CommandDecl* decl = vexa::tool::FindCommand(argv[2]);
    if (!decl) return UnknownCommand(argv[2]);
    vexa::tool::PrintHelp(*decl, stdout);
    return 0;
  }
  vexa::tool::PrintCommandList(stdout);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    vexa::tool::PrintCommandList(stderr);
    return vexa::tool::kExitUsage;
  }
  std::string first = argv[1];
  if (first == "--help" || first == "-h" || first == "help") return Help(argc, argv);
  if (first == "--version" || first == "-V") return PrintVersion();
  // Hidden: the build makes the man page and the bash completion from the option table.
  if (first == "--man" || first == "--bash-completion") return Generate(first, argc > 2 ? argv[2] : nullptr);
  const vexa::tool::CommandDecl* decl = vexa::tool::FindCommand(first);
  if (!decl) return UnknownCommand(first);
  vexa::tool::g_command = decl->name;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (std::find(args.begin(), args.end(), "--help") != args.end()) {
    vexa::tool::PrintHelp(*decl, stdout);
    return 0;
  }
  return vexa::tool::FindCommandFn(first)(args);
}

}  // namespace

// An error that reached main(), in the style of every other.
void ReportUncaught(const char* what) {
  if (vexa::tool::g_command.empty())
    std::fprintf(stderr, "vexa: %s\n", what);
  else
    vexa::tool::PrintError(vexa::tool::g_command.c_str(), what);
}

// Running out of memory is a failure like any other: said so, with the error status.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    ReportUncaught("out of memory");
  } catch (const std::exception& e) {
    ReportUncaught(e.what());
  }
  return vexa::tool::kExitFailed;
}
