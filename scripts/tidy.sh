#!/usr/bin/env bash
# Runs clang-tidy (configured by .clang-tidy at the top) over every .cpp of
# src/ and tests/ in parallel, using the compile_commands.json of the build
# directory given as the only argument:
#   scripts/tidy.sh build-clang
# Prints each finding once (a header's finding shows up in every unit that
# includes it) and exits non-zero when there is any finding or clang-tidy fails.
# JOBS overrides the parallelism (default: the CPUs this process may use).
set -uo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
build=$(cd "$1" 2>/dev/null && pwd) || { echo "tidy: no build directory $1" >&2; exit 2; }
db="$build/compile_commands.json"
if [[ ! -f $db ]]; then
  echo "tidy: $db missing (configure with -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)" >&2
  exit 2
fi
tidy=${CLANG_TIDY:-$(command -v clang-tidy-14 || command -v clang-tidy)} ||
  { echo "tidy: clang-tidy not found" >&2; exit 2; }
jobs=${JOBS:-$(nproc)}

out=$(mktemp -d "${TMPDIR:-/tmp}/tidy.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The units of the database that are the project's own sources.
mapfile -t files < <(grep -oE '"file": *"[^"]*"' "$db" | sed -E 's/^"file": *"(.*)"$/\1/' |
                     grep -E "^$root/(src|tests)/.*\.cpp$" | sort -u)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "tidy: no sources of $root in $db" >&2
  exit 2
fi

# One log per unit, named after its index, and a marker when clang-tidy itself failed.
export tidy build out
printf '%s\n' "${files[@]}" | nl -nln -w1 -s' ' | xargs -P "$jobs" -L1 sh -c '
  "$tidy" -p "$build" --quiet "$1" >"$out/$0.log" 2>&1 || echo "$1" >"$out/$0.failed"'

# Findings are the diagnostic lines; notes and code excerpts belong to them.
findings=$(cat "$out"/*.log | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' | sort -u)
failed=$(cat "$out"/*.failed 2>/dev/null | sort)
if [[ -n $findings ]]; then
  printf '%s\n' "$findings"
fi
count=$(printf '%s' "$findings" | grep -c '' || true)
if [[ $count -ne 0 || -n $failed ]]; then
  if [[ -n $failed && $count -eq 0 ]]; then
    echo "tidy: clang-tidy failed on:" >&2
    printf '  %s\n' $failed >&2
    cat "$out"/*.log >&2
  fi
  echo "tidy: $count finding(s) over ${#files[@]} files" >&2
  exit 1
fi
echo "tidy: clean, ${#files[@]} files"
