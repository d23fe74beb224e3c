// What the option table (options.h) prints: the command list, a command's --help, the vexa(1)
// man page in man(7) roff and the bash completion script. The build makes the last two with the
// hidden `vexa --man` and `vexa --bash-completion`.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "options.h"

namespace vexa::tool {
namespace {

// Fill never breaks before the first word of a line, so a single word longer than the room left
// still runs past this width.
constexpr size_t kWidth = 100;  // of the help text

// Splits on '\n' only and always returns at least one element: "a\nb" gives {"a","b"}, "a\n" gives
// {"a",""} and "" gives {""}.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

// The paragraphs of an about text: blank lines part them; a paragraph whose lines start with two
// spaces is kept as it stands (preformatted).
std::vector<std::string> Paragraphs(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // Runs of blank lines yield no empty paragraph, because cur is pushed only when it holds text; a
  // line of only spaces is not empty and stays in the paragraph.
  for (const std::string& line : Lines(text)) {
    if (line.empty()) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += (cur.empty() ? "" : "\n") + line;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Looks only at the start of the paragraph, that is, its first line.
bool Preformatted(const std::string& paragraph) { return paragraph.rfind("  ", 0) == 0; }

// Fills the words of text into lines of at most kWidth: the first line goes on from column
// `first` (already printed), the others start with `indent` spaces.
std::string Fill(const std::string& text, size_t first, size_t indent) {
  std::string out;
  size_t col = first;
  bool lineEmpty = true;
  // Words are read with >>, so newlines and runs of spaces in the text collapse to single spaces.
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    // Breaks only once the line holds a word. For example, with col 95 and the word "queue",
    // 95+1+5 = 101 > 100, so the word goes on a new line at col = indent, and with indent 24 it
    // ends at col 29.
    if (!lineEmpty && col + 1 + w.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++col;
    }
    out += w;
    col += w.size();
    lineEmpty = false;
  }
  return out;
}

std::string Usage(const CommandDecl& decl, const Verb& v) {
  std::string s = std::string("vexa ") + decl.name;
  // An empty sub-command name (a command without sub-commands) or an empty synopsis adds nothing,
  // not even a space.
  if (*v.name) s += std::string(" ") + v.name;
  if (*v.synopsis) s += std::string(" ") + v.synopsis;
  return s;
}

// "--wait MS", "-v, --verbose".
std::string OptionLabel(const Option& o) {
  std::string s = o.name;
  if (o.alias) s += std::string(", ") + o.alias;
  // An option that takes a value but names no placeholder shows "VALUE".
  if (o.kind != ArgKind::kNone) s += std::string(" ") + (o.placeholder ? o.placeholder : "VALUE");
  return s;
}

// The help text of an option with what the table adds: the sub-commands that take it, the
// range, the choices and the default.
std::string OptionText(const CommandDecl& decl, const Option& o) {
  std::string s;
  // The sub-command list is left out for commands without sub-commands, where it would say
  // nothing.
  if (o.verbs && decl.HasVerbs()) {
    std::string verbs = o.verbs;
    for (char& c : verbs)
      if (c == '|') c = ',';
    size_t at = 0;
    while ((at = verbs.find(',', at)) != std::string::npos) verbs.insert(++at, " ");
    s += "(" + verbs + ") ";
  }
  s += o.help;
  std::vector<std::string> notes;
  if (o.kind == ArgKind::kNumber)
    notes.push_back(std::to_string(o.lo) + " to " + std::to_string(o.hi) + (o.zeroNoLimit ? ", 0: no limit" : ""));
  // The choices are listed only when the option has no expected text of its own.
  if (o.kind == ArgKind::kChoice && !o.expected) {
    std::string c = o.choices;
    for (char& ch : c)
      if (ch == '|') ch = ' ';
    notes.push_back("one of: " + c);
  }
  if (o.def && *o.def) notes.push_back(std::string("default ") + o.def);
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  // Example: a number option from 0 to 3600 with zeroNoLimit and default "30" ends with " [0 to
  // 3600, 0: no limit; default 30]".
  if (!joined.empty()) s += " [" + joined + "]";
  return s;
}

// The rows of the exit-status table that apply to a command, with their meaning for it (its name
// in place of COMMAND).
std::vector<std::pair<std::string, std::string>> ExitRows(const CommandDecl& decl) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ExitStatusRow& r : kExitStatuses) {
    // For a command that runs programs, a row's program text, when it has one, replaces its
    // general meaning.
    std::string meaning = decl.runsPrograms && r.program ? r.program : r.meaning;
    // Only the first "COMMAND" is replaced; 7 is its length.
    if (size_t at = meaning.find("COMMAND"); at != std::string::npos) meaning.replace(at, 7, decl.name);
    // A row whose meaning ends up empty does not apply to this command and is dropped.
    if (!meaning.empty()) out.emplace_back(r.status, meaning);
  }
  return out;
}

void PrintParagraphs(const std::string& text, FILE* out) {
  for (const std::string& p : Paragraphs(text))
    std::fprintf(out, "\n%s\n", Preformatted(p) ? p.c_str() : Fill(p, 0, 0).c_str());
}

// Text for a roff input line: backslashes as \e, a hyphen that starts a word (an option) as
// the minus \-, and \& before a leading dot or quote (which would make a request of the line).
std::string Roff(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\')
      out += "\\e";
    else if (c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '-' || text[i - 1] == '[' ||
                          text[i - 1] == '(' || text[i - 1] == '|' || text[i - 1] == '\''))
      out += "\\-";
    else
      out += c;
  }
  // Checked on the escaped text; a leading backslash or hyphen has already become \e or \-, so
  // only a literal dot or quote gets the \& guard.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

void ManParagraphs(const std::string& text, FILE* out) {
  for (const std::string& p : Paragraphs(text)) {
    if (!Preformatted(p)) {
      // A filled paragraph goes out as one input line, and roff fills it itself.
      std::string oneLine = p;
      for (char& c : oneLine)
        if (c == '\n') c = ' ';
      std::fprintf(out, ".PP\n%s\n", Roff(oneLine).c_str());
      continue;
    }
    // Preformatted paragraphs sit between .nf and .fi, so each of their lines keeps its own line
    // break.
    std::fprintf(out, ".PP\n.nf\n");
    for (const std::string& line : Lines(p)) std::fprintf(out, "%s\n", Roff(line).c_str());
    std::fprintf(out, ".fi\n");
  }
}

void ManCommand(const CommandDecl& decl, FILE* out) {
  // The summary gets a closing period here; the usage lines that follow sit in a no-fill block,
  // one per sub-command.
  std::fprintf(out, ".SS \"vexa %s\"\n%s.\n.PP\n.nf\n", decl.name, Roff(decl.summary).c_str());
  for (const Verb& v : decl.verbs) std::fprintf(out, "%s\n", Roff(Usage(decl, v)).c_str());
  std::fprintf(out, ".fi\n");
  ManParagraphs(decl.about, out);
  for (const Verb& v : decl.verbs)
    if (*v.name && *v.about) std::fprintf(out, ".TP\n.B %s\n%s\n", v.name, Roff(v.about).c_str());
  if (!decl.options.empty()) std::fprintf(out, ".PP\nOptions:\n");
  for (const Option& o : decl.options) {
    std::string name = Roff(std::string(o.name) + (o.alias ? std::string(", ") + o.alias : ""));
    if (o.kind == ArgKind::kNone)
      std::fprintf(out, ".TP\n.B \"%s\"\n", name.c_str());
    else
      std::fprintf(out, ".TP\n.BI \"%s \" %s\n", name.c_str(), Roff(o.placeholder ? o.placeholder : "VALUE").c_str());
    std::fprintf(out, "%s\n", Roff(OptionText(decl, o)).c_str());
  }
  if (*decl.exitNotes) std::fprintf(out, ".PP\n%s\n", Roff(decl.exitNotes).c_str());
}

// What the man page says of the environment and the files the tool reads.
const char* const kEnvironment[][2] = {
    {"OMRAMQ_CONFIG",
     "the queue-manager file (default /etc/omramq/omramq.ini) that names the queue managers of "
     "queue, serve and call"},
    {"VEXA_QUEUE_PASSWORD", "the password of --user for a queue manager given as HOST:PORT (vexa queue)"},
    {"VEXA_QUEUE_ENCIPHERED", "the enciphered password of --user (vexa serve, vexa call; made by vexa qpass)"},
    {"VEXACRYPT_SECRET, VEXACRYPT_SECRET_FILE",
     "the site secret of vexa qpass, or the file whose first line holds it (default /etc/vexacrypt/secret)"},
};

}  // namespace

void PrintManPage(FILE* out, const char* version) {
  // The backslashes in this text are roff escapes written as they stand; only table texts go
  // through Roff.
  std::fprintf(out,
               ".\\\" vexa(1), made from the option table of the tool by 'vexa --man'.\n"
               ".TH VEXA 1 \"\" \"vexa %s\" \"User Commands\"\n"
               ".SH NAME\nvexa \\- the command-line tool of the VEXA transaction platform and its quote service\n"
               ".SH SYNOPSIS\n.nf\n"
               ".BI \"vexa \" command \" \" \\fR[\\fParguments\\fR]\n"
               ".BI \"vexa \" command \" \\-\\-help\"\n"
               ".BI \"vexa help \" \\fR[\\fPcommand\\fR]\n"
               ".B vexa \\-\\-version\n.fi\n"
               ".SH DESCRIPTION\n"
               "One program with a command for each task: encode and decode packets, move them over the message "
               "queue, run business programs on the reference host or as a server, call them, encipher texts "
               "and passwords, and watch, query and record quotes. Options may come anywhere after the "
               "sub-command; \\-\\- ends them. Every error is said on standard error as\n"
               ".RS\n.B vexa: COMMAND: what went wrong: why\n.RE\n"
               "and the exit status says what kind of outcome it was (see EXIT STATUS). Commands with "
               "\\-\\-json print one JSON document on standard output in place of their text.\n"
               ".SH COMMANDS\n",
               version);
  for (const CommandDecl* c : Commands()) ManCommand(*c, out);
  std::fprintf(out, ".SH \"EXIT STATUS\"\n");
  for (const ExitStatusRow& r : kExitStatuses) {
    std::string text = r.meaning;
    // A row with both texts gives the general meaning followed by what it means for vexa call and
    // vexa host run; a row with only the program text says just the latter.
    if (r.program && *r.meaning) text += ". For vexa call and vexa host run: " + std::string(r.program);
    if (r.program && !*r.meaning) text = "vexa call and vexa host run: " + std::string(r.program);
    // A period is added after every row's text, as after every environment entry below.
    std::fprintf(out, ".TP\n.B %s\n%s.\n", r.status, Roff(text).c_str());
  }
  std::fprintf(out, ".SH ENVIRONMENT\n");
  for (const auto& e : kEnvironment) std::fprintf(out, ".TP\n.B %s\n%s.\n", e[0], Roff(e[1]).c_str());
  std::fprintf(out,
               ".SH FILES\n.TP\n.I /etc/omramq/omramq.ini\nthe default queue-manager file.\n"
               ".TP\n.I /etc/vexacrypt/secret\nthe default file of the site secret.\n"
               ".SH NOTES\nThe JSON documents and the exit statuses are described for scripts in the "
               "project's docs/tool\\-output.md.\n");
}

void PrintCommandList(FILE* out) {
  std::fprintf(out,
               "usage: vexa <command> [arguments]   (vexa <command> --help or vexa help <command> for details)\n"
               "       vexa --version\n\ncommands:\n");
  // Names are padded to 12 columns; a longer name pushes its summary to the right.
  for (const CommandDecl* c : Commands()) std::fprintf(out, "  %-12s %s\n", c->name, c->summary);
  std::fprintf(out, "\nThe manual page vexa(1) describes every command, option and exit status.\n");
}

void PrintHelp(const CommandDecl& decl, FILE* out) {
  for (size_t i = 0; i < decl.verbs.size(); ++i)
    std::fprintf(out, "%s%s\n", i == 0 ? "usage: " : "       ", Usage(decl, decl.verbs[i]).c_str());
  PrintParagraphs(decl.about, out);
  bool verbsAbout = false;
  for (const Verb& v : decl.verbs) verbsAbout = verbsAbout || *v.about;
  // The sub-command section appears only when at least one sub-command has about text.
  if (verbsAbout && decl.HasVerbs()) {
    std::fprintf(out, "\n");
    for (const Verb& v : decl.verbs) {
      if (!*v.about) continue;
      std::string name = v.name;
      // The about text starts at column 11; for example, "dead list" (9 characters) is padded to
      // 11. A name of 11 or more characters gets one space instead, and continuation lines still
      // start at 11.
      std::fprintf(out, "%-11s%s\n", name.c_str(), Fill(v.about, name.size() < 11 ? 11 : name.size() + 1, 11).c_str());
    }
  }
  if (!decl.options.empty()) std::fprintf(out, "\noptions:\n");
  for (const Option& o : decl.options) {
    std::string label = "  " + OptionLabel(o);
    // The option text starts at column 24, unless the label plus two spaces is wider: a
    // 30-character label moves it to column 32, while its continuation lines still indent 24.
    size_t col = label.size() + 2 < 24 ? 24 : label.size() + 2;
    std::fprintf(out, "%-*s%s\n", static_cast<int>(col), label.c_str(), Fill(OptionText(decl, o), col, 24).c_str());
  }
  std::fprintf(out, "\nexit status:\n");
  for (const auto& [status, meaning] : ExitRows(decl))
    std::fprintf(out, "  %-7s%s\n", status.c_str(), Fill(meaning, 9, 9).c_str());
  if (*decl.exitNotes) std::fprintf(out, "\n%s\n", Fill(decl.exitNotes, 0, 0).c_str());
}

}  // namespace vexa::tool
