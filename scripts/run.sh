#!/usr/bin/env bash
# Builds the service (installing what is missing) and starts it:
#   scripts/run.sh [flags...]     e.g. scripts/run.sh --port 9000 --use-acp
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/setup.sh >&2
exec build/quorvane "$@"
