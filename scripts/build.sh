#!/usr/bin/env bash
# Configures and builds the project with Ninja. Extra arguments go to cmake.
#   scripts/build.sh [BUILD_DIR] [cmake args...]
#   CXX / CC choose the compiler (default: the system's g++ / gcc)
#   TARGETS  build only these targets (space-separated; default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cxx="${CXX:-$(command -v g++ || command -v clang++)}"
  cc="${CC:-$(command -v gcc || command -v clang)}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$dir" "$@"
fi
targets=()
for target in ${TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" --parallel 2 "${targets[@]}"
