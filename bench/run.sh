#!/usr/bin/env bash
# Builds the service and the stand-in agent if needed, then runs the
# benchmarks (all of them, or those named: relay overhead concurrency acp).
#
#   bench/run.sh                    build/ , every benchmark
#   bench/run.sh relay overhead     only those
#   BUILD_DIR=build-x bench/run.sh  another build directory
#   bench/run.sh compare [figures]  one table against the yardstick relays
#                                   (bench/compare.mjs: cpu syscalls open rps)
#   BENCH_CPUS=2-14 bench/run.sh …  the run pinned to those CPUs (taskset)
#   bench/run.sh conversations [scenarios]   what a conversation costs the
#                                   agent (bench/conversations.mjs: chat tools burst)
#   BEFORE_REF=<git ref> bench/run.sh conversations   the burst beside the
#                                   service built from that ref
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
build_dir="${BUILD_DIR:-build}"

if [[ ! -f "$build_dir/build.ninja" ]]; then
  # Missing packages come from the project's setup script when it is there.
  if [[ -x scripts/setup.sh ]]; then
    scripts/setup.sh --deps-only >&2
  fi
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
fi
pin=()
if [[ -n "${BENCH_CPUS:-}" ]]; then pin=(taskset -c "$BENCH_CPUS"); fi

# Incremental: does nothing when both are up to date (NINJA_JOBS bounds it).
"${pin[@]}" ninja -C "$build_dir" ${NINJA_JOBS:+-j "$NINJA_JOBS"} quorvane fake_agent >&2

# The helper that runs the agent straight from a pipe, for the comparisons.
pipe_tool="$build_dir/bench/agent_pipe"
if [[ ! -x "$pipe_tool" || bench/agent_pipe.cpp -nt "$pipe_tool" ]]; then
  mkdir -p "$build_dir/bench"
  g++ -std=c++17 -O2 -Wall -Wextra -Werror -o "$pipe_tool" bench/agent_pipe.cpp
fi

if [[ "${1:-}" == conversations ]]; then
  shift
  before=()
  if [[ -n "${BEFORE_REF:-}" ]]; then
    # The old side of the burst: the service built from that ref (Release,
    # Ninja) in a worktree of its own, removed again at the end.
    before_dir="$(mktemp -d "${TMPDIR:-/tmp}/quorvane-before-XXXXXX")"
    trap 'git worktree remove --force "$before_dir/src" >/dev/null 2>&1 || true; rm -rf "$before_dir"' EXIT
    git worktree add --quiet --detach "$before_dir/src" "$BEFORE_REF" >&2
    # Its compiler's chatter goes to a log, shown only when the build fails.
    echo "building quorvane at $BEFORE_REF in $before_dir (log: $before_dir/build.log)" >&2
    if ! { cmake -S "$before_dir/src" -B "$before_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
      "${pin[@]}" ninja -C "$before_dir/build" ${NINJA_JOBS:+-j "$NINJA_JOBS"} quorvane; } \
      >"$before_dir/build.log" 2>&1; then
      tail -n 40 "$before_dir/build.log" >&2
      exit 1
    fi
    before=(--before-binary "$before_dir/build/quorvane")
  fi
  # Not exec: the trap removes the worktree once the run is over.
  "${pin[@]}" node bench/conversations.mjs --binary "$build_dir/quorvane" \
    --agent "$build_dir/tests/fake_agent" "${before[@]}" "$@"
  exit
fi

if [[ "${1:-}" == compare ]]; then
  shift
  relay_tool="$build_dir/bench/relay"
  if [[ ! -x "$relay_tool" || bench/relay.cpp -nt "$relay_tool" ]]; then
    g++ -std=c++17 -O2 -Wall -Wextra -Werror -pthread -o "$relay_tool" bench/relay.cpp
  fi
  # 1,000 open streams need a few thousand descriptors on each side.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  exec "${pin[@]}" node bench/compare.mjs --binary "$build_dir/quorvane" --agent "$build_dir/tests/fake_agent" \
    --relay "$relay_tool" --pipe "$pipe_tool" "$@"
fi

exec "${pin[@]}" node bench/bench.mjs --binary "$build_dir/quorvane" --agent "$build_dir/tests/fake_agent" \
  --pipe "$pipe_tool" "$@"
