#!/usr/bin/env bash
# The layer check: the include graph of src/ is the layer graph that the
# top-level CMakeLists.txt declares. Each folder of src/ is one library
# (qv_library(qv_NAME DIR deps...)), and a file of DIR may include headers of
# DIR itself and of the project libraries DIR links directly; main.cpp those
# its executable links. Anything else (a header of a layer above, or of a
# layer beside that is not declared) is a finding, and so is a cycle among
# the declared edges, so that the graph stays a stack of layers.
#   scripts/check_layers.sh [ROOT]
# Prints each finding as "file:line: dir includes what it may not" and a last
# line with the outcome; exits non-zero when there is any finding.
set -uo pipefail

# ROOT: the tree to check (default: this repository).
cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" || exit 2

# dir -> the dirs of the project libraries it links, from the CMake file.
# A call may span lines; its arguments end at the closing parenthesis.
declare -A deps
declare -A dir_of  # qv_NAME -> dir
calls=$(tr '\n' ' ' <CMakeLists.txt | grep -oE 'qv_library\([^)]*\)' | sed -E 's/^qv_library\(//; s/\)$//')
while read -r lib dir rest; do
  [[ -n ${lib:-} ]] || continue
  dir_of[$lib]=$dir
  deps[$dir]=$rest
done <<<"$calls"
main_links=$(tr '\n' ' ' <CMakeLists.txt |
             grep -oE 'target_link_libraries\(quorvane PRIVATE[^)]*\)' |
             sed -E 's/^target_link_libraries\(quorvane PRIVATE//; s/\)$//')

# The words of a link line turned into dirs; other libraries are outside.
dirs_of() {
  local w out=""
  for w in $1; do
    [[ -n ${dir_of[$w]:-} ]] && out+=" ${dir_of[$w]}"
  done
  echo "$out"
}

findings=0
report() {
  echo "$1" >&2
  findings=$((findings + 1))
}

# file, its own dir (empty for main.cpp), the dirs it may include.
check_file() {
  local file=$1 own=$2 allowed=" $2 $3 " line inc target
  while IFS=: read -r line inc; do
    target=${inc#*\"}
    target=${target%%/*}
    # Only headers of the project's folders count.
    [[ -d src/$target ]] || continue
    if [[ $allowed != *" $target "* ]]; then
      report "$file:$line: ${own:-main} includes $target/, which it does not link"
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file")
}

for dir in "${!deps[@]}"; do
  [[ -d src/$dir ]] || { report "CMakeLists.txt: no folder src/$dir"; continue; }
  allowed=$(dirs_of "${deps[$dir]}")
  while IFS= read -r -d '' f; do
    check_file "$f" "$dir" "$allowed"
  done < <(find "src/$dir" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done
for d in src/*/; do
  d=${d#src/}
  d=${d%/}
  [[ -n ${deps[$d]+x} ]] || report "src/$d: a folder that is no library of CMakeLists.txt"
done
[[ -f src/main.cpp ]] && check_file src/main.cpp "" "$(dirs_of "$main_links")"

# No cycle among the declared edges: repeatedly take away the dirs whose
# every dependency is already taken; whatever is left lies on a cycle.
declare -A placed
progress=1
while ((progress)); do
  progress=0
  for dir in "${!deps[@]}"; do
    [[ -n ${placed[$dir]:-} ]] && continue
    ready=1
    for dep in $(dirs_of "${deps[$dir]}"); do
      [[ $dep == "$dir" || -n ${placed[$dep]:-} ]] || ready=0
    done
    if ((ready)); then
      placed[$dir]=1
      progress=1
    fi
  done
done
for dir in "${!deps[@]}"; do
  [[ -n ${placed[$dir]:-} ]] || report "CMakeLists.txt: $dir lies on a cycle of library links"
done

if ((findings > 0)); then
  echo "layers: $findings finding(s)"
  exit 1
fi
echo "layers: every include follows the link lines of ${#deps[@]} libraries"
