#!/usr/bin/env bash
# The layer check on small trees of its own: a tree that keeps to its link
# lines passes; an include of a layer above, of a layer beside that is not
# linked, a folder that is no library and a cycle of links each fail, named.
set -uo pipefail
check=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/check_layers.sh
tmp=$(mktemp -d "${TMPDIR:-/tmp}/layers.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0

# A tree: base <- http <- server, and main.cpp linking server.
make_tree() {
  rm -rf "$tmp/t"
  mkdir -p "$tmp/t/src/base" "$tmp/t/src/http" "$tmp/t/src/server"
  cat >"$tmp/t/CMakeLists.txt" <<'CMAKE'
qv_library(qv_base base Threads::Threads)
qv_library(qv_http http qv_base)
qv_library(qv_server server qv_base qv_http
           Boost::headers)
target_link_libraries(quorvane PRIVATE qv_base qv_server)
CMAKE
  echo '#include <string>' >"$tmp/t/src/base/a.h"
  printf '#include "base/a.h"\n#include "http/b.h"\n' >"$tmp/t/src/http/b.cpp"
  echo '#include "base/a.h"' >"$tmp/t/src/http/b.h"
  printf '#include "http/b.h"\n#include "server/c.h"\n' >"$tmp/t/src/server/c.cpp"
  echo '#include "http/b.h"' >"$tmp/t/src/server/c.h"
  echo '#include "server/c.h"' >"$tmp/t/src/main.cpp"
}

# expect NAME STATUS PATTERN: the check's status and a line of its output.
expect() {
  local out status
  out=$("$check" "$tmp/t" 2>&1)
  status=$?
  if [[ $status -ne $2 ]] || ! grep -qE "$3" <<<"$out"; then
    echo "FAIL $1: status $status, output:" >&2
    echo "$out" >&2
    failed=1
  else
    echo "ok   $1"
  fi
}

make_tree
expect "a tree that keeps to its links" 0 '^layers: every include'

make_tree
echo '#include "http/b.h"' >>"$tmp/t/src/base/a.h"
expect "a base header including an HTTP header" 1 'src/base/a.h:2: base includes http/'

make_tree
echo '#include "server/c.h"' >>"$tmp/t/src/http/b.cpp"
expect "the HTTP layer including the server" 1 'src/http/b.cpp:3: http includes server/'

make_tree
echo '#include "http/b.h"' >>"$tmp/t/src/main.cpp"
expect "main including a library it does not link" 1 'src/main.cpp:2: main includes http/'

make_tree
mkdir -p "$tmp/t/src/chat"
echo '#include "base/a.h"' >"$tmp/t/src/chat/d.h"
expect "a folder that is no library" 1 'src/chat: a folder that is no library'

make_tree
sed -i 's/qv_library(qv_base base Threads::Threads)/qv_library(qv_base base qv_server)/' "$tmp/t/CMakeLists.txt"
expect "a cycle of links" 1 'lies on a cycle'

exit $failed
