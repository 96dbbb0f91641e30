#!/usr/bin/env bash
# The architecture page names real things: every file it names in backticks
# exists, and every name of code it gives (a class, function, member or
# constant, alone or in a call or a Class::member path) is a word of the
# sources. A page that drifts from the code is a finding.
#   scripts/check_docs.sh [PAGE...]   (default: docs/architecture.md)
# Prints each finding as "page:line: `token`: what is missing" and a last line
# with the outcome; exits non-zero when there is any finding.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.." || exit 2
pages=("$@")
[[ ${#pages[@]} -gt 0 ]] || pages=(docs/architecture.md)

# Every word of the sources, once: what a name of code must be one of.
words=$(mktemp "${TMPDIR:-/tmp}/docwords.XXXXXX")
trap 'rm -f "$words"' EXIT
cat $(git ls-files 'src/*' 'tests/*' 'bench/*' 'scripts/*' CMakeLists.txt .clang-format .clang-tidy 2>/dev/null |
      grep -vE 'package-lock\.json$') 2>/dev/null |
  grep -oE '[A-Za-z_][A-Za-z0-9_]*' | sort -u >"$words"

findings=0
checked=0
report() {
  echo "$1" >&2
  findings=$((findings + 1))
}

# The tree's files, and the folders a path may start from.
files=$(git ls-files)
folders=" src tests docs scripts bench .ci $(cd src && ls -d */ | tr -d / | tr '\n' ' ')"
folders+="$(cd tests && ls -d */ | tr -d / | tr '\n' ' ') "

# A path as the page writes it: from the top, or under src/ or tests/; a
# bare name anywhere in the tree. "dir/name.{h,cpp}" stands for each name
# in the braces, and "*" for any characters.
path_exists() {
  local p=$1 alt
  if [[ $p =~ ^(.*)\{([^}]*)\}(.*)$ ]]; then
    local head=${BASH_REMATCH[1]} tail=${BASH_REMATCH[3]} IFS=,
    for alt in ${BASH_REMATCH[2]}; do
      path_exists "$head$alt$tail" || return 1
    done
    return 0
  fi
  if [[ $p == */ ]]; then
    p=${p%/}
    [[ -d $p || -d src/$p || -d tests/$p ]]
    return
  fi
  local pattern
  if [[ $p == */* ]]; then
    for pattern in "$p" "src/$p" "tests/$p"; do
      # shellcheck disable=SC2053
      grep -qE "^$(glob_re "$pattern")(/|$)" <<<"$files" && return 0
    done
    return 1
  fi
  grep -qE "(^|/)$(glob_re "$p")$" <<<"$files"
}

# A glob as an extended regular expression.
glob_re() { sed -E 's/[.+^$()|[\]]/\\&/g; s/\*/[^\/]*/g' <<<"$1"; }

# A path is what has a file's extension or a glob, or starts with a folder
# of the tree; "session/new" and the like are protocol names, not paths.
is_path() {
  [[ $1 =~ \.(h|cpp|mjs|md|sh|json|yaml|txt|\*)$ ]] && return 0
  [[ $1 == */* && $folders == *" ${1%%/*} "* ]]
}

is_word() { grep -qxF -- "$1" "$words"; }

for page in "${pages[@]}"; do
  n=0
  while IFS= read -r text; do
    n=$((n + 1))
    # The backticked spans of the line (fenced code blocks are left alone).
    while IFS= read -r token; do
      [[ -n $token ]] || continue
      token=${token#\`}
      token=${token%\`}
      # A call's arguments may hold anything: only the name before them counts.
      [[ $token =~ ^([A-Za-z_][A-Za-z0-9_:.]*(->[A-Za-z_][A-Za-z0-9_]*)*)\( ]] &&
        token="${BASH_REMATCH[1]}()"
      case $token in
        *' '* | \"* | /* | -* | *=* | *'<'* | [0-9]* | '' ) continue ;;  # prose, strings, URLs, flags, placeholders
      esac
      checked=$((checked + 1))
      if is_path "$token"; then
        path_exists "$token" || report "$page:$n: \`$token\`: no such file"
        continue
      fi
      # Protocol names and patterns of names are no names of code.
      [[ $token == */* || $token == *'*'* ]] && continue
      # A name of code: what stands before any call parentheses, split at
      # the scope and member operators; each part must be a word.
      local_name=${token%%(*}
      local_name=${local_name//->/ }
      local_name=${local_name//::/ }
      local_name=${local_name//./ }
      for part in $local_name; do
        [[ $part =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
        ((${#part} >= 3)) || continue
        is_word "$part" || report "$page:$n: \`$token\`: $part is in no source"
      done
    done < <(grep -oE '`[^`]+`' <<<"$text")
  done < <(awk '/^```/ { fence = !fence; print ""; next } { print fence ? "" : $0 }' "$page")
done

if ((findings > 0)); then
  echo "docs: $findings finding(s)"
  exit 1
fi
echo "docs: every one of $checked names on ${#pages[@]} page(s) is in the tree"
