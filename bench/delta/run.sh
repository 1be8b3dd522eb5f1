#!/usr/bin/env bash
# Delta update figures: patches and compressed files against the full files
# for (a) the updater's own executable built at two commits of this
# repository and (b) a generated release folder of a few dozen files with
# a few changed. Prints the tables of bench/README.md ("delta").
#   bench/delta/run.sh [OLD_COMMIT [NEW_COMMIT]]   (default: c21042f main)
#   BUILD_DIR   the build with delta_bench (default: build)
#   LEVEL       zstd level of the patches and compressed files (default: the
#               builder's)
#   KEEP=1      keeps the scratch folder (its path is printed)
# Each commit's `updater` target is built in a temporary git worktree under
# /tmp as a release is built (docs/publishing.md: Release; tests, benchmarks
# and fuzzers off), with the system's g++. BUILD_TYPE=RelWithDebInfo
# measures the executable with its debug information instead.
set -euo pipefail
cd "$(dirname "$0")/../.."
old="${1:-c21042f}"
new="${2:-main}"
bench="${BUILD_DIR:-build}/bench/delta/delta_bench"
[ -x "$bench" ] || { echo "build delta_bench first: cmake --build ${BUILD_DIR:-build} --target delta_bench" >&2; exit 1; }
bench="$(realpath "$bench")"
work="$(mktemp -d /tmp/tarnfold-delta-bench-XXXXXX)"
cleanup() {
  for side in old new; do
    [ -d "$work/src-$side" ] && git worktree remove --force "$work/src-$side" >/dev/null 2>&1 || true
  done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work/a/old" "$work/a/new"
for side in old new; do
  commit="$old"
  [ "$side" = new ] && commit="$new"
  git worktree add --detach "$work/src-$side" "$commit" >/dev/null 2>&1
  echo "building updater at $(git -C "$work/src-$side" log --oneline -1)"
  cmake -S "$work/src-$side" -B "$work/build-$side" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
    -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DTARNFOLD_TESTS=OFF -DTARNFOLD_BENCH=OFF \
    -DTARNFOLD_FUZZERS=OFF >"$work/configure-$side.log" 2>&1 ||
    { cat "$work/configure-$side.log" >&2; exit 1; }
  cmake --build "$work/build-$side" --parallel 2 --target updater >"$work/build-$side.log" 2>&1 ||
    { tail -30 "$work/build-$side.log" >&2; exit 1; }
  cp "$work/build-$side/src/app/updater" "$work/a/$side/updater"
done

level=()
[ -n "${LEVEL:-}" ] && level=(--level "$LEVEL")
echo
echo "(a) the updater executable, $old -> $new"
"$bench" compare "$work/a/old" "$work/a/new" "${level[@]}"
echo
echo "(b) a generated release folder"
"$bench" generate "$work/b"
"$bench" compare "$work/b/old" "$work/b/new" "${level[@]}"
