#!/usr/bin/env bash
# Configures and builds the project with Ninja (clang++ when present, so
# that the fuzz targets build too). Extra arguments go to cmake.
#   scripts/build.sh [BUILD_DIR] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cxx=$(command -v clang++ || command -v g++)
  cc=$(command -v clang || command -v gcc)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$dir" "$@"
fi
cmake --build "$dir" --parallel 2
