#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit,
# integration, e2e) under ctest. Runs under Xvfb when no display is set.
#   BUILD_DIR   build folder (default: build)
#   CTEST_ARGS  extra ctest arguments, e.g. "-L unit" or "-R md5"
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh "${BUILD_DIR:-build}"

cd "${BUILD_DIR:-build}"
# shellcheck disable=SC2086
run_ctest() { ctest --output-on-failure --parallel 2 ${CTEST_ARGS:-}; }
if [ -z "${DISPLAY:-}" ]; then
  xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c "$(declare -f run_ctest); CTEST_ARGS='${CTEST_ARGS:-}' run_ctest"
else
  run_ctest
fi
