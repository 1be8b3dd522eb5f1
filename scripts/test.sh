#!/usr/bin/env bash
# The test command. Installs what is missing, then runs these stages in
# order and prints how long each took:
#   checks  the include graph and the committed formatting
#   build   the main build (the system's g++; warnings are errors)
#   tests   every test of the main build: unit, integration, e2e
#   asan    an ASan+UBSan build (clang; it also holds the fuzz targets) and
#           every test once more in it
#   fuzz    the fuzz targets of that build: each committed corpus replayed,
#           then FUZZ_SECONDS of fuzzing per target (one target at a time)
#   tsan    a ThreadSanitizer build (clang) and every test once more in it
#           (each starts threads, or processes that do)
# A test run mostly waits (on servers, on the updaters it starts), so the
# CPU-bound steps run beside the run before
# them, at a lower priority: the ASan build beside the tests, the TSan
# build beside the ASan tests, the fuzzing beside the TSan tests. Their
# output is shown when they are waited for; stage times overlap then.
# Tests labelled main_only (the long scale test) run in the tests stage only.
# Tests run under Xvfb when no display is set. Skipped tests are listed at
# the end; with CI=true a skipped test fails the command.
#   BUILD_DIR     main build folder (default: build; the sanitizer builds go
#                 to BUILD_DIR-asan and BUILD_DIR-tsan)
#   CTEST_ARGS    extra ctest arguments for the main run, e.g. "-L unit";
#                 when set, only the checks, the build and that run happen
#   STAGES        the stages to run (default: all of them), e.g. "build tsan"
#   SKIP_EXTRA=1  only checks, build and tests
#   FUZZ_SECONDS  fuzzing time per target (default 45)
#   TEST_JOBS     test programs run at once in each test stage (default 4:
#                 they mostly wait, and where unshare works the end-to-end
#                 programs no longer take turns on the fixed ports, see
#                 docs/testing.md; with the ports shared they still do)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${BUILD_DIR:-build}"
jobs="${TEST_JOBS:-4}"
stages="${STAGES:-checks build tests asan fuzz tsan}"
if [ -n "${CTEST_ARGS:-}" ] || [ "${SKIP_EXTRA:-0}" = 1 ]; then
  stages="checks build tests"
fi

report_dir="$(mktemp -d "${TMPDIR:-/tmp}/tarnfold-test-report-XXXXXX")"
export TARNFOLD_SKIP_LOG="$report_dir/skipped-tests.txt"
: >"$TARNFOLD_SKIP_LOG"
: >"$report_dir/skipped-programs.txt"
: >"$report_dir/times.txt"

# The closing report: stage times and skipped tests, whatever the outcome.
summary() {
  local status=$?
  stop_background
  echo
  echo "== stage times"
  cat "$report_dir/times.txt"
  local skipped
  skipped=$(cat "$report_dir/skipped-programs.txt" "$TARNFOLD_SKIP_LOG")
  if [ -n "$skipped" ]; then
    echo "== skipped"
    echo "$skipped"
    if [ "${CI:-}" = true ] && [ $status -eq 0 ]; then
      echo "CI=true: skipped tests fail the run" >&2
      status=1
    fi
  else
    echo "== skipped: none"
  fi
  rm -rf "$report_dir"
  exit $status
}
trap summary EXIT

# CPU seconds (user + system) of the finished child processes, from the
# output of the shell's "times" (which must run in this shell, not in a
# subshell).
cpu_seconds() {
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$1"
}

# Runs one step of a stage ("step STAGE LABEL command...") when the stage
# is selected; notes its wall-clock and CPU time (the CPU time tells a slow
# step from a busy machine).
step() {
  local name="$1" label="$2"
  shift 2
  case " $stages " in *" $name "*) ;; *) return 0 ;; esac
  echo "== $label"
  local start=$SECONDS
  local cpu="$report_dir/cpu-$BASHPID"
  times >"$cpu-before"
  "$@"
  times >"$cpu-after"
  printf '%-12s %4d s  (cpu %d s)%s\n' "$label" $((SECONDS - start)) \
    $(($(cpu_seconds "$cpu-after") - $(cpu_seconds "$cpu-before"))) "${step_note:-}" \
    >>"$report_dir/times.txt"
}

# One X server for a whole ctest run (xvfb-run -a picks a free display).
with_display() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
  else
    "$@"
  fi
}

# A ctest run that must find tests; programs ctest reports as skipped are
# noted for the closing report. run_ctest_headless needs no X server.
run_ctest() {
  ctest_in with_display "$@"
}
run_ctest_headless() {
  ctest_in env "$@"
}
ctest_in() {
  local wrapper="$1" dir="$2" log
  shift 2
  log="$report_dir/ctest-$BASHPID.log"
  local status=0
  "$wrapper" ctest --test-dir "$dir" --output-on-failure --no-tests=error "$@" 2>&1 |
    tee "$log" || status=$?
  sed -n -E 's/^[[:space:]]+[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log" |
    while read -r name; do echo "$dir: $name (ctest)"; done >>"$report_dir/skipped-programs.txt"
  return $status
}

# Configures a clang side build (once) and builds it.
side_build() {
  local dir="$1"
  shift
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
      -DTARNFOLD_BENCH=OFF -DTARNFOLD_WERROR=ON "$@" >/dev/null
  fi
  cmake --build "$dir" --parallel 2
}

# Background steps ("bg_step STAGE LABEL command..." and "bg_wait LABEL"):
# each runs niced in its own process group (so that an early end of the
# command can stop it whole) with its output in a file.
declare -A bg_pids=()
bg_step() {
  local name="$1" label="$2"
  case " $stages " in *" $name "*) ;; *) return 0 ;; esac
  set -m
  (
    renice -n 10 "$BASHPID" >/dev/null
    step_note="  beside the run before it"
    step "$@"
  ) >"$report_dir/bg-$name.log" 2>&1 &
  bg_pids[$name]=$!
  set +m
}
bg_wait() {
  local name="$1" status=0
  [ -n "${bg_pids[$name]:-}" ] || return 0
  wait "${bg_pids[$name]}" || status=$?
  unset "bg_pids[$name]"
  cat "$report_dir/bg-$name.log"
  return $status
}
stop_background() {
  local pid
  for pid in "${bg_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}

checks() {
  bash scripts/check-layering.sh
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

bash scripts/install-deps.sh

step checks checks checks
step build build bash scripts/build.sh "$build" -DTARNFOLD_WERROR=ON
asan_build=(side_build "$build-asan" -DTARNFOLD_SANITIZE=address -DTARNFOLD_FUZZERS=ON)
tsan_build=(side_build "$build-tsan" -DTARNFOLD_SANITIZE=thread)
# The try-it test's second build of the updater and its files stay between
# the runs of the three builds (only the first run builds it).
TARNFOLD_TRY_IT_DIR="$build-try-it"
[[ $TARNFOLD_TRY_IT_DIR == /* ]] || TARNFOLD_TRY_IT_DIR="$PWD/$TARNFOLD_TRY_IT_DIR"
export TARNFOLD_TRY_IT_DIR
bg_step asan "asan build" "${asan_build[@]}"
# shellcheck disable=SC2086
step tests tests run_ctest "$build" --parallel "$jobs" ${CTEST_ARGS:-}
bg_wait asan
bg_step tsan "tsan build" "${tsan_build[@]}"
step asan "asan tests" run_ctest "$build-asan" --parallel "$jobs" -LE 'fuzz|main_only'
bg_wait tsan
case " $stages " in
  *" asan "*) ;;
  *) step fuzz "fuzz build" "${asan_build[@]}" ;;
esac
bg_step fuzz fuzz run_ctest_headless "$build-asan" --parallel 1 -L fuzz
step tsan "tsan tests" run_ctest "$build-tsan" --parallel "$jobs" -LE main_only
bg_wait fuzz
