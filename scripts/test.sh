#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# integration, e2e) under ctest, then the threaded link tests once more in a
# ThreadSanitizer build. Runs under Xvfb when no display is set.
#   BUILD_DIR   build folder (default: build)
#   CTEST_ARGS  extra ctest arguments for the main run, e.g. "-L unit" or "-R md5"
#   SKIP_TSAN=1 skips the ThreadSanitizer run
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build="${BUILD_DIR:-build}"
bash scripts/build.sh "$build"

# ctest inside one X server for the whole run (xvfb-run -a picks a free display).
with_display() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  else
    "$@"
  fi
}

# shellcheck disable=SC2086
with_display ctest --test-dir "$build" --output-on-failure --parallel 2 ${CTEST_ARGS:-}

if [ "${SKIP_TSAN:-0}" != 1 ] && [ -z "${CTEST_ARGS:-}" ]; then
  tsan="${build}-tsan"
  if [ ! -f "$tsan/CMakeCache.txt" ]; then
    cmake -S . -B "$tsan" -G Ninja -DCMAKE_CXX_COMPILER="$(command -v clang++ || command -v g++)" \
      -DCMAKE_C_COMPILER="$(command -v clang || command -v gcc)" \
      -DTARNFOLD_SANITIZE=thread -DTARNFOLD_BENCH=OFF >/dev/null
  fi
  cmake --build "$tsan" --parallel 2 --target link_integration_tests link_refclient_tests app_unit refclient
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    with_display ctest --test-dir "$tsan" --output-on-failure --parallel 2 -R '^(link_|app_unit)'
fi
