#!/usr/bin/env bash
# Checks the include graph and the formatting, installs what is missing,
# builds everything (warnings are errors) and runs every test (unit,
# integration, e2e) under ctest; then replays the fuzz corpora through the
# libFuzzer targets (a clang build) and runs the threaded link and
# application tests once more in a ThreadSanitizer build. Runs under Xvfb
# when no display is set.
#   BUILD_DIR   main build folder (default: build)
#   CTEST_ARGS  extra ctest arguments for the main run, e.g. "-L unit";
#               when set, only the main run happens
#   SKIP_EXTRA=1 skips the fuzz-corpus and ThreadSanitizer runs
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Cheap checks first: the subsystem graph and the committed formatting.
bash scripts/check-layering.sh
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

build="${BUILD_DIR:-build}"
bash scripts/build.sh "$build" -DTARNFOLD_WERROR=ON

# One X server for a whole ctest run (xvfb-run -a picks a free display).
with_display() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  else
    "$@"
  fi
}

# Configures a side build with clang and builds only the given targets.
side_build() {
  local dir="$1" targets="$2"
  shift 2
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DTARNFOLD_BENCH=OFF -DTARNFOLD_WERROR=ON "$@" >/dev/null
  fi
  # shellcheck disable=SC2086
  cmake --build "$dir" --parallel 2 --target $targets
}

# shellcheck disable=SC2086
with_display ctest --test-dir "$build" --output-on-failure --parallel 2 ${CTEST_ARGS:-}

if [ "${SKIP_EXTRA:-0}" != 1 ] && [ -z "${CTEST_ARGS:-}" ]; then
  side_build "${build}-fuzz" \
    "model_manifest_fuzzer model_settings_fuzzer core_minisign_signature_fuzzer core_minisign_publickey_fuzzer core_zstd_patch_fuzzer" \
    -DTARNFOLD_FUZZERS=ON
  ctest --test-dir "${build}-fuzz" --output-on-failure -R '_fuzz_corpus$'

  side_build "${build}-tsan" "link_integration_tests link_refclient_tests app_unit refclient" \
    -DTARNFOLD_SANITIZE=thread
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    with_display ctest --test-dir "${build}-tsan" --output-on-failure --parallel 2 -R '^(link_|app_unit)'
fi
