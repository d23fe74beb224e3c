// Parsing by the option table (options.h), the registry of commands and the exit-status table.
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "command.h"

namespace vexa::tool {

const std::vector<ExitStatusRow> kExitStatuses = {
    {"0", "done", "the program answered without error (_ERRNO absent or 0)"},
    {"1", "failed: what failed, and why, is named on stderr",
     "no answer: the program sent none, no live server reads the request queue, the wait ran out, or the queue, "
     "the server, the work area or a file failed (the cause is named on stderr)"},
    {"2", "bad arguments (what is wrong is named on stderr)", nullptr},
    {"3", "",
     "the program answered with an error (_ERRNO not 0; the server's own errors are -1 to -6): the answer is "
     "printed as usual, and stderr says 'vexa: COMMAND: the program answered with error N: TEXT'"},
    {"128+N", "interrupted by signal N (130: Ctrl-C, 143: SIGTERM)", nullptr},
};

namespace {

// A function-local static, so a Command constructed during the static initialization of another
// file still finds the vector built, whatever order the files are initialized in.
std::vector<const Command*>& Registry() {
  static std::vector<const Command*> commands;
  return commands;
}

// "a|b|c" as its parts.
std::vector<std::string> Split(const char* list, char sep = '|') {
  // A null list gives no parts, while an empty one gives a single empty part; "get|put" splits at
  // offset 3 into "get" and then "put".
  std::vector<std::string> out;
  if (!list) return out;
  std::string s = list;
  for (size_t start = 0;;) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// "a, b and c".
std::string Sentence(const std::vector<std::string>& items, const char* last = " and ") {
  std::string s;
  // {"a","b","c"} gives "a, b and c"; one item stands alone and none gives "".
  for (size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : i + 1 == items.size() ? last : ", ") + items[i];
  return s;
}

std::string Listed(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// An option with no verbs list goes with every sub-command; otherwise the sub-command must match a
// listed entry whole, so "dead list" has to be written as such.
bool Takes(const Option& o, const std::string& verb) {
  if (!o.verbs) return true;
  for (const auto& v : Split(o.verbs))
    if (v == verb) return true;
  return false;
}

bool Named(const Option& o, const std::string& arg) { return arg == o.name || (o.alias && arg == o.alias); }

// The table's entry for an option as written: the one for the sub-command when the name is
// declared more than once; nullptr when the command has no such option.
const Option* Lookup(const CommandDecl& decl, const std::string& arg, const std::string& verb) {
  // The first entry with the name is kept as the fallback for an empty or unmatched verb; a wrong
  // pairing is reported afterwards by CheckVerbs.
  const Option* first = nullptr;
  for (const Option& o : decl.options) {
    if (!Named(o, arg)) continue;
    if (!first) first = &o;
    if (!verb.empty() && Takes(o, verb)) return &o;
  }
  return first;
}

// The first words of the sub-commands ("put", "dead"), and the second words after `first`.
std::vector<std::string> Words(const CommandDecl& decl, const std::string& first) {
  // With verbs "dead list", "dead retry" and "put", Words("") is {"dead","put"}, Words("dead") is
  // {"list","retry"} and Words("put") is empty. The "" verb of a command without sub-commands
  // yields no word.
  std::vector<std::string> out;
  for (const Verb& v : decl.verbs) {
    std::vector<std::string> w = Split(v.name, ' ');
    std::string word = first.empty() ? w[0] : (w.size() > 1 && w[0] == first ? w[1] : "");
    if (!word.empty() && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
  }
  return out;
}

// A null word means the arguments ran out before the sub-command.
int CheckWord(const char* cmd, const std::vector<std::string>& known, const std::string* word) {
  if (!word) return UsageError(cmd, "missing sub-command (" + Listed(known) + ")");
  if (std::find(known.begin(), known.end(), *word) != known.end()) return 0;
  return UsageError(cmd, "unknown sub-command " + Escaped(*word) + " (" + Listed(known) + ")");
}

// Takes the sub-command words off the front of pos into *verb: 0, else the usage error.
int TakeVerb(const CommandDecl& decl, std::vector<std::string>* pos, std::string* verb) {
  // Runs on the positional arguments only, after the options are taken out. A second word is
  // required only when some verb begins with the first word.
  std::vector<std::string> first = Words(decl, "");
  if (int rc = CheckWord(decl.name, first, pos->empty() ? nullptr : &(*pos)[0])) return rc;
  *verb = (*pos)[0];
  pos->erase(pos->begin());
  std::vector<std::string> second = Words(decl, *verb);
  if (second.empty()) return 0;
  if (int rc = CheckWord(decl.name, second, pos->empty() ? nullptr : &(*pos)[0])) return rc;
  *verb += " " + (*pos)[0];
  pos->erase(pos->begin());
  return 0;
}

// Checks the value of an option by its kind: 0, else the usage error naming the option as it was
// written.
int CheckValue(const char* cmd, const Option& o, const std::string& written, const std::string& value) {
  // The parsed number is discarded here; Parsed::Number reads the text again with atoi. Text and
  // file values are not checked.
  int unused = 0;
  if (o.kind == ArgKind::kNumber && !ParseWhole(value, o.lo, o.hi, &unused))
    return BadNumber(cmd, written, value, o.lo, o.hi, o.zeroNoLimit);
  if (o.kind == ArgKind::kChoice) {
    std::vector<std::string> choices = Split(o.choices);
    // Without an expected wording, choices "4|8|32" are offered as "4, 8 or 32".
    if (std::find(choices.begin(), choices.end(), value) == choices.end())
      return UsageError(
          cmd, written + " " + Escaped(value) + ": expected " + (o.expected ? o.expected : Sentence(choices, " or ")));
  }
  return 0;
}

// Each option given goes with the sub-command: 0, else the usage error naming those it goes with.
int CheckVerbs(const CommandDecl& decl, const Parsed& p, const std::vector<std::string>& given) {
  // An option fits when any table entry of that name takes the final verb. Otherwise the error
  // names the sub-commands of all its entries.
  for (const std::string& name : given) {
    bool fits = false;
    std::vector<std::string> verbs;
    for (const Option& o : decl.options) {
      if (o.name != name) continue;
      fits = fits || Takes(o, p.verb);
      for (const auto& v : Split(o.verbs)) verbs.push_back(v);
    }
    if (!fits) return UsageError(decl.name, name + " goes with " + Sentence(verbs));
  }
  return 0;
}

}  // namespace

// The registry keeps only the address, so the Command must outlive every lookup.
Command::Command(const CommandDecl& s, CommandFn f) : decl(s), fn(f) { Registry().push_back(this); }

std::vector<const CommandDecl*> Commands() {
  std::vector<const CommandDecl*> out;
  for (const Command* c : Registry()) out.push_back(&c->decl);
  // Registration follows static initialization order, so sorting by name gives listings a stable
  // order.
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return std::strcmp(a->name, b->name) < 0; });
  return out;
}

const CommandDecl* FindCommand(const std::string& name) {
  for (const Command* c : Registry())
    if (name == c->decl.name) return &c->decl;
  return nullptr;
}

CommandFn FindCommandFn(const std::string& name) {
  for (const Command* c : Registry())
    if (name == c->decl.name) return c->fn;
  return nullptr;
}

// Returns a reference to a static empty string when there is neither a value nor a default, so the
// result is always valid to hold.
const std::string& Parsed::Text(const std::string& name) const {
  static const std::string empty;
  auto it = values_.find(name);
  if (it != values_.end()) return it->second.back();
  auto def = defaults_.find(name);
  return def == defaults_.end() ? empty : def->second;
}

const std::vector<std::string>& Parsed::All(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

// A missing option without a default gives 0. Only given values were range-checked; a default is
// read as it stands.
int Parsed::Number(const std::string& name) const { return std::atoi(Text(name).c_str()); }

int ParseArgs(const CommandDecl& decl, const std::vector<std::string>& args, Parsed* out) {
  // When a name is declared more than once, emplace keeps only the first declared default.
  for (const Option& o : decl.options)
    if (o.def) out->defaults_.emplace(o.name, o.def);
  // The sub-command is checked before anything else when it comes first, as the usage shows.
  std::string verb;
  // A first argument that starts with '-' postpones the sub-command check to TakeVerb. An empty
  // first argument counts as a word.
  if (decl.HasVerbs() && (args.empty() || args[0].empty() || args[0][0] != '-'))
    if (int rc = CheckWord(decl.name, Words(decl, ""), args.empty() ? nullptr : &args[0])) return rc;
  // A tentative, one-word verb used only so Lookup can choose among entries sharing a name. If it
  // is an option, it matches no entry and Lookup falls back to the first.
  if (decl.HasVerbs() && !args.empty()) verb = args[0];
  std::vector<std::string> given;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "-" and single characters are positional, as is everything after "--".
    if (optionsEnd || a.size() < 2 || a[0] != '-') {
      out->pos.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnd = true;
      continue;
    }
    const Option* o = Lookup(decl, a, verb);
    if (!o) return UsageError(decl.name, "unknown option '" + Escaped(a) + "'");
    std::string value;
    if (o->kind != ArgKind::kNone) {
      if (i + 1 >= args.size())
        return UsageError(decl.name, a + " needs a value (" + (o->placeholder ? o->placeholder : "") + ")");
      // The next argument is taken as the value even when it starts with '-'.
      value = args[++i];
      if (int rc = CheckValue(decl.name, *o, a, value)) return rc;
    }
    auto& values = out->values_[o->name];
    // A non-repeatable option keeps only its last value, so a later one overrides an earlier one.
    if (!o->repeatable) values.clear();
    values.push_back(value);
    if (std::find(given.begin(), given.end(), o->name) == given.end()) given.push_back(o->name);
  }
  // Runs only now, because the options had to be removed from pos first; the full verb, possibly
  // two words, is set here before CheckVerbs uses it.
  if (decl.HasVerbs())
    if (int rc = TakeVerb(decl, &out->pos, &out->verb)) return rc;
  return CheckVerbs(decl, *out, given);
}

}  // namespace vexa::tool
