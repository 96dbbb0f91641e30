#!/usr/bin/env bash
# Builds and runs every test:
#   build/       warnings as errors, all tests (end-to-end ones included)
#   build-clang/ clang: AddressSanitizer + UndefinedBehaviorSanitizer, warnings
#                (lock analysis included) as errors, all but end-to-end; then
#                clang-tidy over the sources with its compile commands
#   clang-format: every C++ file in the layout of .clang-format
#   build-tsan/  ThreadSanitizer, the concurrency-heavy labels base and bridge
#   then every test binary of build/ once more, whole and shuffled
# Ends with one line "N passed, N failed" over the three runs and a non-zero
# status when anything failed or did not build.
set -uo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
jobs=$(nproc)

scripts/setup.sh --deps-only --test-tools || exit 1

# Client packages of the end-to-end tests, when missing or older than the lock file.
if command -v npm >/dev/null 2>&1; then
  if [[ ! -f tests/e2e/node_modules/.package-lock.json ||
        tests/e2e/package-lock.json -nt tests/e2e/node_modules/.package-lock.json ]]; then
    (cd tests/e2e && npm ci --no-audit --no-fund </dev/null) || {
      echo "test: npm ci failed in tests/e2e" >&2
      exit 1
    }
  fi
fi

total_passed=0
total_failed=0
status=0
summaries=()
logdir=$(mktemp -d)
trap 'rm -rf "$logdir"' EXIT

# run_tree NAME "cmake options" "build targets (empty: all)" "ctest options" [compiler]
run_tree() {
  local name=$1 cmake_opts=$2 targets=$3 ctest_opts=$4 cxx=${5:-}
  local dir="$root/$name" log="$logdir/$name.log"
  echo "==> $name: configure and build" >&2
  # shellcheck disable=SC2086
  if ! cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         ${cxx:+-DCMAKE_CXX_COMPILER=$cxx} $cmake_opts >/dev/null ||
     ! cmake --build "$dir" -j "$jobs" ${targets:+--target $targets}; then
    echo "==> $name: build failed" >&2
    summaries+=("$name: build failed")
    total_failed=$((total_failed + 1))
    status=1
    return
  fi
  echo "==> $name: ctest" >&2
  # shellcheck disable=SC2086
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" $ctest_opts </dev/null 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$line" ]]; then
    summaries+=("$name: no test ran (ctest exit $rc)")
    total_failed=$((total_failed + 1))
    status=1
    return
  fi
  local failed total
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  total_passed=$((total_passed + total - failed))
  total_failed=$((total_failed + failed))
  summaries+=("$name: $line")
  if ((rc != 0 || failed > 0)); then
    status=1
  fi
}

run_tree build "-DQV_WERROR=ON -DQV_SANITIZE=" "" ""
# The address sanitizer tree is clang's, so that one build serves clang's
# warnings, its lock analysis, the sanitizers and clang-tidy's compile commands.
run_tree build-clang "-DQV_WERROR=ON -DQV_SANITIZE=address -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" "" "-LE e2e" clang++-14

# clang-tidy over the sources, with that tree's compile commands; its
# findings count as one failure.
tidy_pass() {
  echo "==> clang-tidy" >&2
  if [[ ! -f "$root/build-clang/compile_commands.json" ]]; then
    summaries+=("clang-tidy: not run (no build-clang/compile_commands.json)")
    total_failed=$((total_failed + 1))
    status=1
    return
  fi
  if scripts/tidy.sh "$root/build-clang" </dev/null 2>&1 | tee "$logdir/tidy.log"; then
    summaries+=("clang-tidy: $(tail -n 1 "$logdir/tidy.log")")
    total_passed=$((total_passed + 1))
  else
    summaries+=("clang-tidy: $(tail -n 1 "$logdir/tidy.log")")
    total_failed=$((total_failed + 1))
    status=1
  fi
}
tidy_pass

# Every C++ file keeps the layout of .clang-format; a file that does not
# counts as one failure and is named.
format_pass() {
  echo "==> clang-format" >&2
  local fmt bad
  fmt=$(command -v clang-format-14 || command -v clang-format) || {
    summaries+=("clang-format: not found")
    total_failed=$((total_failed + 1))
    status=1
    return
  }
  bad=$(git ls-files '*.cpp' '*.h' | xargs "$fmt" --dry-run --Werror 2>&1 |
        grep -oE '^[^ :]+:[0-9]+:[0-9]+: (warning|error)' | cut -d: -f1 | sort -u)
  if [[ -z "$bad" ]]; then
    summaries+=("clang-format: every file keeps the layout")
    total_passed=$((total_passed + 1))
  else
    echo "clang-format: not in the layout of .clang-format (run clang-format -i on them):" >&2
    printf '  %s\n' $bad >&2
    summaries+=("clang-format: $(wc -w <<<"$bad") file(s) out of layout")
    total_failed=$((total_failed + 1))
    status=1
  fi
}
format_pass
# The thread sanitizer tree keeps warnings as warnings: g++'s instrumented
# optimiser reports maybe-uninitialized in library headers that plain builds do not.
run_tree build-tsan "-DQV_WERROR=OFF -DQV_SANITIZE=thread" "test_base test_bridge" "-L base|bridge"

# Every test binary of the plain tree once more, whole and in a shuffled
# order (ctest runs one case per process, which hides tests that depend on
# each other), each with a temporary directory of its own that must be left
# empty. The seed is printed so that a failing order can be run again.
shuffle_pass() {
  local seed=$((RANDOM % 10000 + 1)) passed=0 failed=0 bin name tmp
  echo "==> shuffled whole binaries (seed $seed)" >&2
  for bin in "$root"/build/tests/test_*; do
    [[ -x "$bin" ]] || continue
    name=$(basename "$bin")
    tmp=$(mktemp -d)
    if TMPDIR="$tmp" "$bin" --gtest_shuffle --gtest_random_seed="$seed" </dev/null >"$logdir/$name.shuffle.log" 2>&1; then
      if [[ -n "$(ls -A "$tmp")" ]]; then
        echo "$name (seed $seed) left in TMPDIR: $(ls -A "$tmp" | tr '\n' ' ')" >&2
        failed=$((failed + 1))
      else
        passed=$((passed + 1))
      fi
    else
      echo "$name failed with --gtest_shuffle --gtest_random_seed=$seed:" >&2
      grep -E '^\[  FAILED  \]|Failure' "$logdir/$name.shuffle.log" | head -n 20 >&2
      failed=$((failed + 1))
    fi
    rm -rf "$tmp"
  done
  summaries+=("shuffled whole binaries (seed $seed): $passed passed, $failed failed")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  if ((failed > 0 || passed == 0)); then
    status=1
  fi
}
shuffle_pass

echo
for s in "${summaries[@]}"; do
  echo "$s"
done
echo "$total_passed passed, $total_failed failed"
exit $status
