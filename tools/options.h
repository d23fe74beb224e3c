// The option table of the `vexa` tool. Each command declares its sub-commands and options once,
// in a CommandDecl; that one table drives the parsing (ParseArgs), `vexa COMMAND --help`
// (PrintHelp), the vexa(1) man page (PrintManPage) and the bash completion (PrintCompletion),
// so none of them can drift from the others.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vexa::tool {

// What follows an option on the command line.
enum class ArgKind {
  kNone,    // nothing: a flag
  kText,    // any text (a name, an id, a variable)
  kFile,    // a file name (the completion offers files)
  kNumber,  // a whole decimal number within [lo, hi]
  kChoice,  // one of `choices`
};

struct Option {
  const char* name;                   // "--wait", "-o"
  ArgKind kind = ArgKind::kNone;      // what follows it
  const char* placeholder = nullptr;  // what the value is ("MS"), in help and man page
  const char* help = "";              // what the option does
  const char* def = nullptr;          // the value used when the option is not given, or nullptr
  const char* verbs = nullptr;        // the sub-commands that take it ("get|put"); nullptr: all
  const char* alias = nullptr;        // a second spelling ("--verbose" beside "-v")
  long lo = 0, hi = 0;                // kNumber: the range
  bool zeroNoLimit = false;           // kNumber: 0 means no limit
  const char* choices = nullptr;      // kChoice: the values, "4|8|32"
  const char* expected = nullptr;     // kChoice: the wording of the values in an error ("a method from 1 to 6")
  bool repeatable = false;            // every value is kept (Parsed::All), not only the last
};

// A sub-command: its name (one or two words: "get", "dead list"), the rest of its usage line,
// and what it does (may be empty).
struct Verb {
  const char* name;
  const char* synopsis;
  const char* about = "";
};

// A command of the tool. A command without sub-commands has one Verb named "" for its usage.
struct CommandDecl {
  const char* name;             // "queue"
  const char* summary;          // one line for the command list
  std::vector<Verb> verbs;      // in the order of the usage lines
  const char* about;            // paragraphs after the usage lines; lines starting with two
                                // spaces are kept as they stand
  std::vector<Option> options;  // in the order of the help; a name may repeat for other sub-commands
  const char* exitNotes = "";   // what the exit statuses mean for this command, beyond the table
  bool runsPrograms = false;    // a business program answers: the statuses of kExitStatuses' program column
  bool HasVerbs() const { return !(verbs.size() == 1 && !*verbs[0].name); }
};

// The exit statuses of the tool, one row each: what it means for every command, and for the
// commands that run or call a business program (nullptr: the same; "" : not used).
struct ExitStatusRow {
  const char* status;
  const char* meaning;
  const char* program;
};
extern const std::vector<ExitStatusRow> kExitStatuses;

// The command line of one command, parsed by its table.
class Parsed {
 public:
  std::string verb;              // "get", "dead list"; "" for a command without sub-commands
  std::vector<std::string> pos;  // the other arguments, in order (the sub-command words taken out)

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The last value given, else the table's default, else "".
  const std::string& Text(const std::string& name) const;
  // Every value given, in order.
  const std::vector<std::string>& All(const std::string& name) const;
  // The number given (checked against its range while parsing), else the default, else 0.
  int Number(const std::string& name) const;

 private:
  friend int ParseArgs(const CommandDecl&, const std::vector<std::string>&, Parsed*);
  std::map<std::string, std::vector<std::string>> values_;  // by the option's name
  std::map<std::string, std::string> defaults_;             // the table's defaults
};

// Parses args (what follows the command's name) by decl: the sub-command first (known or a usage
// error), then options anywhere among the other arguments ("--" ends them), each value checked
// by its kind, and each option against the sub-commands that take it. 0 with *out filled, else
// the usage error's status (said on stderr).
int ParseArgs(const CommandDecl& decl, const std::vector<std::string>& args, Parsed* out);

// The commands, sorted by name.
std::vector<const CommandDecl*> Commands();
const CommandDecl* FindCommand(const std::string& name);

// `vexa help` (the command list), `vexa COMMAND --help`, vexa(1) in man(7) roff, and the bash
// completion script.
void PrintCommandList(FILE* out);
void PrintHelp(const CommandDecl& decl, FILE* out);
void PrintManPage(FILE* out, const char* version);
void PrintCompletion(FILE* out);

}  // namespace vexa::tool
