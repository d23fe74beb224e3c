// The bash completion of `vexa`, made from the option table (options.h) by the hidden
// `vexa --bash-completion` when the tool is built. It completes the commands, the sub-commands
// (two levels: `vexa queue dead list`), the options of each sub-command, the choices of an
// option and file names where a file goes; it needs nothing beyond bash itself.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "options.h"

namespace vexa::tool {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

bool VerbTakes(const Option& o, const std::string& verb) {
  if (!o.verbs) return true;
  std::string list = std::string("|") + o.verbs + "|";
  return list.find("|" + verb + "|") != std::string::npos;
}

// Every spelling of the options a sub-command ("" : any) takes.
std::string OptionWords(const CommandDecl& decl, const std::string& verb) {
  std::vector<std::string> words;
  for (const Option& o : decl.options) {
    if (!verb.empty() && !VerbTakes(o, verb)) continue;
    words.push_back(o.name);
    if (o.alias) words.push_back(o.alias);
  }
  words.push_back("--help");
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (const auto& w : words)
    if (seen.insert(w).second) unique.push_back(w);
  return Join(unique);
}

// The case arms that complete an option's value: files, choices, or nothing to offer.
void ValueArms(const CommandDecl& decl, FILE* out) {
  std::set<std::string> done;  // a name declared again for other sub-commands: its first arm serves
  for (const Option& o : decl.options) {
    if (o.kind == ArgKind::kNone || !done.insert(o.name).second) continue;
    std::string action = "return 0";
    if (o.kind == ArgKind::kFile) action = "COMPREPLY=($(compgen -f -- \"$cur\")); return 0";
    if (o.kind == ArgKind::kChoice) {
      std::string choices = o.choices;
      for (char& c : choices)
        if (c == '|') c = ' ';
      action = "COMPREPLY=($(compgen -W \"" + choices + "\" -- \"$cur\")); return 0";
    }
    std::fprintf(out, "    \"%s %s\"%s) %s ;;\n", decl.name, o.name,
                 o.alias ? (std::string("|\"") + decl.name + " " + o.alias + "\"").c_str() : "", action.c_str());
  }
}

// Every spelling of the options of a command that take a value, between spaces.
std::string ValuedOptions(const CommandDecl& decl) {
  std::string s = " ";
  for (const Option& o : decl.options) {
    if (o.kind == ArgKind::kNone) continue;
    s += std::string(o.name) + " ";
    if (o.alias) s += std::string(o.alias) + " ";
  }
  return s;
}

// The case arms that give the sub-commands of a command and the options of each.
void CommandArms(const CommandDecl& decl, FILE* out) {
  std::vector<std::string> first;
  std::vector<std::pair<std::string, std::vector<std::string>>> second;
  for (const Verb& v : decl.verbs) {
    std::string name = v.name, head = name.substr(0, name.find(' '));
    if (head.empty()) continue;
    if (first.empty() || first.back() != head) first.push_back(head);
    if (name.find(' ') == std::string::npos) continue;
    if (second.empty() || second.back().first != head) second.push_back({head, {}});
    second.back().second.push_back(name.substr(name.find(' ') + 1));
  }
  std::fprintf(out, "    %s)\n      subs=\"%s\" verb=$sub\n", decl.name, Join(first).c_str());
  for (const auto& [head, words] : second)
    std::fprintf(out, "      [ \"$sub\" = %s ] && subs2=\"%s\" && verb=\"$sub $sub2\"\n", head.c_str(),
                 Join(words).c_str());
  std::fprintf(out, "      case \"$verb\" in\n");
  for (const Verb& v : decl.verbs)
    if (*v.name) std::fprintf(out, "        \"%s\") opts=\"%s\" ;;\n", v.name, OptionWords(decl, v.name).c_str());
  std::fprintf(out, "        *) opts=\"%s\" ;;\n      esac\n      ;;\n", OptionWords(decl, "").c_str());
}

}  // namespace

void PrintCompletion(FILE* out) {
  std::vector<std::string> names = {"help"};
  for (const CommandDecl* c : Commands()) names.push_back(c->name);
  std::fprintf(
      out,
      "# bash completion for vexa, made from its option table by 'vexa --bash-completion'.\n"
      "_vexa() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local cmd=${COMP_WORDS[1]} sub=\"\" sub2=\"\" verb=\"\" subs=\"\" subs2=\"\" opts=\"\" valued=\"\" i w n=0\n"
      "  COMPREPLY=()\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W \"%s --help --version\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  if [ \"$cmd\" = help ]; then\n"
      "    [ \"$COMP_CWORD\" -eq 2 ] && COMPREPLY=($(compgen -W \"%s\" -- \"$cur\"))\n"
      "    return 0\n"
      "  fi\n"
      "  case \"$cmd $prev\" in\n",
      Join(names).c_str(), Join(std::vector<std::string>(names.begin() + 1, names.end())).c_str());
  for (const CommandDecl* c : Commands()) ValueArms(*c, out);
  std::fprintf(out,
               "  esac\n"
               "  case \"$cmd\" in\n");
  for (const CommandDecl* c : Commands())
    std::fprintf(out, "    %s) valued=\"%s\" ;;\n", c->name, ValuedOptions(*c).c_str());
  std::fprintf(out,
               "  esac\n"
               "  # The sub-command words: the first words after the command that are neither options nor\n"
               "  # their values.\n"
               "  for ((i = 2; i < COMP_CWORD; i++)); do\n"
               "    w=${COMP_WORDS[i]}\n"
               "    case $w in -*) [[ $valued == *\" $w \"* ]] && i=$((i + 1)); continue ;; esac\n"
               "    n=$((n + 1))\n"
               "    [ $n -eq 1 ] && sub=$w\n"
               "    [ $n -eq 2 ] && sub2=$w\n"
               "  done\n"
               "  case \"$cmd\" in\n");
  for (const CommandDecl* c : Commands()) CommandArms(*c, out);
  std::fprintf(out,
               "    *) return 0 ;;\n"
               "  esac\n"
               "  if [[ $cur == -* ]]; then\n"
               "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
               "  elif [ -n \"$subs\" ] && [ $n -eq 0 ]; then\n"
               "    COMPREPLY=($(compgen -W \"$subs\" -- \"$cur\"))\n"
               "  elif [ -n \"$subs2\" ] && [ $n -eq 1 ]; then\n"
               "    COMPREPLY=($(compgen -W \"$subs2\" -- \"$cur\"))\n"
               "  else\n"
               "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
               "  fi\n"
               "  return 0\n"
               "}\n"
               "complete -F _vexa vexa\n");
}

}  // namespace vexa::tool
