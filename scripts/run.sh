#!/usr/bin/env bash
# Builds the service (installing what is missing) and starts it:
#   scripts/run.sh [flags...]     e.g. scripts/run.sh --port 9000 --use-acp
#   scripts/run.sh --stand-in [flags...]
#                                 the same on the tests' stand-in agent instead
#                                 of the Cursor agent CLI, to try it without one
#                                 (its configuration file is made for the run,
#                                 so --config does not go with it)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
stand_in=0
if [[ "${1:-}" == --stand-in ]]; then
  stand_in=1
  shift
fi
scripts/setup.sh >&2
if ((stand_in == 0)); then
  exec build/quorvane "$@"
fi

for a in "$@"; do
  if [[ "$a" == -c || "$a" == --config || "$a" == --config=* ]]; then
    echo "run: --stand-in makes its own configuration file; leave out $a" >&2
    exit 2
  fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'cursor_cli_path: %s\n' "$PWD/build/tests/fake_agent" >"$dir/config.yaml"
echo "run: on the stand-in agent (build/tests/fake_agent); try" >&2
echo "  curl -s http://127.0.0.1:8976/v1/chat/completions -H 'Content-Type: application/json' \\" >&2
echo "    -d '{\"model\":\"auto\",\"messages\":[{\"role\":\"user\",\"content\":\"Say hello\"}]}'" >&2
# Not exec: the configuration file goes once the service has stopped.
build/quorvane --config "$dir/config.yaml" "$@" &
pid=$!
# The terminal's Ctrl-C reaches the service itself, which stops cleanly; a
# TERM sent to this script is passed on.
trap '' INT
trap 'kill -TERM "$pid" 2>/dev/null' TERM
status=0
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" && status=0 || status=$?
done
exit "$status"
