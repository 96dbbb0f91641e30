#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those that
# are missing), then configures and builds the service into build/.
#
#   scripts/setup.sh                 packages, then build/ (RelWithDebInfo)
#   scripts/setup.sh --deps-only     packages only
#   scripts/setup.sh --test-tools    also clang, its sanitizer runtime,
#                                    clang-tidy and clang-format (the test
#                                    command's clang tree and layout check)
#   scripts/setup.sh -DOPTION=value  extra CMake options for build/
#
# Works unattended: as root, or through sudo when it exists.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."

deps_only=0
test_tools=0
cmake_args=()
for arg in "$@"; do
  case "$arg" in
    --deps-only) deps_only=1 ;;
    --test-tools) test_tools=1 ;;
    *) cmake_args+=("$arg") ;;
  esac
done

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libsimdjson-dev libre2-dev libyaml-cpp-dev libcli11-dev
  libgtest-dev libgmock-dev
  python3  # checks src/base/quote.cpp's Unicode table; Debian 12's is Unicode 14.0.0
)
if ((test_tools)); then
  packages+=(clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14)
fi
# The end-to-end tests run on node; any node already on PATH will do.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  sudo=()
  if [[ "$(id -u)" -ne 0 ]]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo -n)
    else
      echo "setup: missing packages (${missing[*]}) and neither root nor sudo" >&2
      exit 1
    fi
  fi
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
fi

if ((deps_only)); then
  exit 0
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}"
cmake --build build -j "$(nproc)"
