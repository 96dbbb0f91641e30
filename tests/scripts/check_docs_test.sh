#!/usr/bin/env bash
# The docs check on pages of its own: names and files that are in the tree
# pass; a file that is not, a name of code that no source holds, and a file
# of a "{h,cpp}" pair that is missing each fail, named.
set -uo pipefail
check=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/check_docs.sh
tmp=$(mktemp -d "${TMPDIR:-/tmp}/docs.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0

# expect NAME STATUS PATTERN PAGE-TEXT
expect() {
  local out status
  printf '%s\n' "$4" >"$tmp/page.md"
  out=$("$check" "$tmp/page.md" 2>&1)
  status=$?
  if [[ $status -ne $2 ]] || ! grep -qE "$3" <<<"$out"; then
    echo "FAIL $1: status $status, output:" >&2
    echo "$out" >&2
    failed=1
  else
    echo "ok   $1"
  fi
}

expect "real files and names" 0 '^docs: every one of 5 names' \
  'The `http/event_stream.h` file, `base/line_reader.{h,cpp}`, `LineReader::NextView`, `relayReply(streams, kind)` and `README.md`.'
expect "a file that is not there" 1 '`server/connection.cpp`: no such file' \
  'It names `server/connection.cpp`.'
expect "a pair with one missing" 1 'no such file' \
  'It names `http/router.{h,cpp,ipp}`.'
# Written in parts here, so that this script holds no such word itself.
expect "a name no source holds" 1 'NoSuch[T]hingAnywhere is in no source' \
  'It calls `Server::NoSuch''Thing''Anywhere()`.'
expect "fenced code, prose, strings and protocol names are left alone" 0 '^docs:' \
  '`session/new`, `"quoted text"`, `--flag`, `/v1/models`, `a b c`
```
`NotChecked`
```'

exit $failed
