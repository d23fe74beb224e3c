#!/usr/bin/env bash
# What the option table of `vexa` makes besides the parsing: the man page vexa(1) formats without
# a warning and says what every command's --help says (each option, each exit status), the bash
# completion loads and completes commands, sub-commands, options and option values, and both are
# installed where man and bash-completion look for them; docs/tool-output.md explains each exit status.
set -uo pipefail
vexa=$1 build=$2 docs=$3
export LANG=C.UTF-8 LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passed=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { passed=$((passed + 1)); }

# ---- the man page, as installed ----
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "cmake --install: $(tail -3 "$work/install.log")"
page=$work/prefix/share/man/man1/vexa.1
completion=$work/prefix/share/bash-completion/completions/vexa
[ -f "$page" ] && ok || fail "no share/man/man1/vexa.1 installed"
[ -f "$completion" ] && ok || fail "no share/bash-completion/completions/vexa installed"
cmp -s "$page" <("$vexa" --man) && ok || fail "the installed man page is not what 'vexa --man' makes"

warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
[ -z "$warnings" ] && ok || fail "groff warns about vexa.1: $warnings"
MANWIDTH=100 MANPATH=$work/prefix/share/man man vexa >"$work/man.txt" 2>"$work/man.err" && ok ||
  fail "man vexa from the installed tree: $(cat "$work/man.err")"
MANWIDTH=100 man --nh --nj -l "$page" 2>/dev/null | sed "s/.\x08//g" >"$work/man.txt"
# One line of text per paragraph, so that a phrase the formatter broke over lines is still found.
tr -s ' \n' ' ' <"$work/man.txt" >"$work/man.flat"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT; do
  grep -q "^$section" "$work/man.txt" && ok || fail "vexa(1) has no $section section"
done

# Every command of `vexa help`, every option label and every exit status of its --help is in the page.
commands=$("$vexa" help | sed -n 's/^  \([a-z-]*\)  .*/\1/p')
[ "$(echo "$commands" | wc -w)" -ge 8 ] && ok || fail "vexa help lists too few commands: $commands"
for c in $commands; do
  grep -q "^   vexa $c\$" "$work/man.txt" && ok || fail "vexa(1) has no section of vexa $c"
  "$vexa" "$c" --help >"$work/help"
  sed -n '/^options:$/,/^$/s/^  \(-[^ ]*\( [^ ]*\)\{0,1\}\).*/\1/p' "$work/help" | sed 's/,$//' >"$work/labels"
  while IFS= read -r label; do
    grep -qF -- "$label" "$work/man.flat" && ok || fail "vexa(1) does not show '$label' of vexa $c"
  done <"$work/labels"
  sed -n '/^exit status:$/,/^$/s/^  \([0-9][0-9+N]*\)  .*/\1/p' "$work/help" >"$work/statuses"
  [ -s "$work/statuses" ] && ok || fail "vexa $c --help names no exit status"
  while IFS= read -r status; do
    grep -q "^       $status " "$work/man.txt" && ok || fail "vexa(1) does not explain exit status $status"
  done <"$work/statuses"
done
grep -qF "vexa: COMMAND: what went wrong: why" "$work/man.flat" && ok || fail "vexa(1) does not give the error style"
sed -n '/^EXIT STATUS/,/^[A-Z]/s/^       \([0-9][0-9+N]*\) .*/\1/p' "$work/man.txt" >"$work/all-statuses"
[ "$(wc -l <"$work/all-statuses")" -ge 5 ] && ok || fail "vexa(1) explains too few exit statuses"
while IFS= read -r status; do
  grep -qF "| $status |" "$docs" && ok || fail "docs/tool-output.md has no row for exit status $status"
done <"$work/all-statuses"

# ---- the bash completion ----
bash -n "$completion" && ok || fail "the completion script is not valid bash"
# complete WORDS...: what the completion offers for the command line WORDS (the last one being
# completed; ^ stands for an empty word), one per line.
complete_words() {
  bash --norc --noprofile -c '
    source "$1" || exit 1
    complete -p vexa >/dev/null || exit 1
    shift
    COMP_WORDS=("${@/#^/}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _vexa
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@"
}
bash --norc --noprofile -c 'source "$1" && complete -p vexa' _ "$completion" >"$work/complete" 2>&1
grep -q "complete -F _vexa vexa" "$work/complete" && ok || fail "no completion registered for vexa: $(cat "$work/complete")"
cd "$work" && touch packet-file.pkt
while IFS='|' read -r want unwanted words; do
  [ -z "$words" ] && continue
  # shellcheck disable=SC2086
  got=$(complete_words $words 2>&1 | sort | tr '\n' ' ')
  for w in $want; do
    [[ " $got " == *" $w "* ]] && ok || fail "completing '$words' does not offer $w (offers: $got)"
  done
  for w in $unwanted; do
    [[ " $got " != *" $w "* ]] && ok || fail "completing '$words' offers $w, which does not go there"
  done
done <<'EOF'
queue quote||vexa qu
get||vexa queue g
list show move||vexa queue dead ^
--save-request --save-answer||vexa call QM REQ ANS --save-
--wait|--priority|vexa queue get QM Q --
--priority --msgid|--wait|vexa queue put QM Q --
4 8 32||vexa packet encode -o x --pieces ^
socks4 socks5 http||vexa quote watch --proxy ^
packet-file.pkt||vexa packet decode packet-f
--from --from-key-env|--to-key --key-env|vexa crypt reencode --f
-v --verbose -q --quiet||vexa serve QM A B -
--packet --pieces|--priority|vexa queue --wait 5 get QM Q --p
EOF

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
