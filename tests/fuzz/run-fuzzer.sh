#!/usr/bin/env bash
# Runs one libFuzzer target for ctest (see tarnfold_fuzzer in tests/CMakeLists.txt).
#   run-fuzzer.sh replay|fuzz|merge FUZZER CORPUS WORKDIR DICT MAX_LEN
#   replay  runs every input of CORPUS (the committed one) once, whole
#   fuzz    fuzzes for $FUZZ_SECONDS seconds (default 45), starting from
#           CORPUS and WORKDIR/corpus; new inputs land in WORKDIR/corpus, a
#           failing input in WORKDIR/ (crash-..., leak-..., timeout-...)
#   merge   adds to CORPUS the inputs of WORKDIR/corpus that reach code
#           (edges) the committed ones do not: libFuzzer's -merge=1, counting
#           edges only, which keeps the committed corpus small
# DICT may be empty.
#
# The targets feed their inputs to the real readers, and a fuzzed manifest
# asks for download folders anywhere (<destination>/some/where/</destination>).
# Run as root, the target is therefore confined: a private mount namespace
# in which the file system is read-only, the world-writable folders (/tmp,
# ...) are empty private ones, and the target runs as nobody. nobody may not
# pass through the folders that hold the build (a clone below a folder of
# mode 0700, such as one mktemp -d made, or /root), so it runs from STAGE, a
# folder of root's in one of the private world-writable folders: copies of
# FUZZER, CORPUS, DICT and the sanitizers' suppression files that it may read
# but not change, and WORKDIR bound writable as STAGE/work. Without root
# the target runs as the calling user, from WORKDIR/scratch, on the real
# paths.
set -euo pipefail

mode="$1" max_len="${6:-4096}"
seconds="${FUZZ_SECONDS:-45}"
mkdir -p "$4/corpus" "$4/scratch" "$4/tmp"
# Absolute paths: the target runs from WORKDIR/scratch.
fuzzer="$(realpath "$2")" corpus="$(realpath "$3")" work="$(realpath "$4")" dict=""
if [ -n "${5:-}" ]; then
  dict="$(realpath "$5")"
fi

# The world-writable folders that get an empty private file system when
# confined: all but one that holds WORKDIR. The first of them holds STAGE.
confined=false private=() stage=""
if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  confined=true
  for d in /tmp /var/tmp /dev/shm /run/lock; do
    case "$work/" in "$d"/*) continue ;; esac
    if [ -d "$d" ]; then private+=("$d"); fi
  done
  if [ ${#private[@]} -eq 0 ]; then
    echo "run-fuzzer.sh: no world-writable folder to hold the confined target's files" >&2
    exit 1
  fi
  stage="${private[0]}/fuzz-stage"
fi
# The paths as the target sees them, and what to copy into STAGE (source,
# name in STAGE).
copies=()
t_fuzzer="$fuzzer" t_corpus="$corpus" t_work="$work" t_dict="$dict"
if $confined; then
  t_fuzzer="$stage/fuzzer" t_corpus="$stage/corpus" t_work="$stage/work"
  copies+=("$fuzzer" fuzzer "$corpus" corpus)
  if [ -n "$dict" ]; then
    t_dict="$stage/dict"
    copies+=("$dict" dict)
  fi
fi

# A finding exits 1: libFuzzer's own default, 77, is the tests' skip code.
args=(-error_exitcode=1 -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$t_work/")
if [ -n "$t_dict" ]; then
  args+=(-dict="$t_dict")
fi
case "$mode" in
  replay)
    mapfile -t inputs < <(find "$corpus" -type f | sort)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "run-fuzzer.sh: no inputs in $corpus" >&2
      exit 1
    fi
    for input in "${inputs[@]}"; do
      args+=("$t_corpus${input:${#corpus}}")
    done
    ;;
  fuzz) args+=(-max_len="$max_len" -max_total_time="$seconds" -print_final_stats=1
    "$t_work/corpus" "$t_corpus") ;;
  merge)
    # Into a copy: the source tree is read-only to a confined target.
    rm -rf "$work/merged"
    cp -r "$corpus" "$work/merged"
    args+=(-max_len="$max_len" -merge=1 -use_counters=0 "$t_work/merged" "$t_work/corpus")
    ;;
  *)
    echo "run-fuzzer.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac

# The sanitizer settings ctest gives the test, passed through setpriv's
# clean environment, and a temporary folder of its own (a read-only /tmp
# when WORKDIR lies below it).
sanitizer_env=("TMPDIR=$t_work/tmp")
for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  if [ -n "${!name:-}" ]; then
    # A suppression file is read from its copy in STAGE when confined.
    options=()
    IFS=: read -ra parts <<<"${!name}"
    for part in "${parts[@]}"; do
      if $confined && [ "${part%%=*}" = suppressions ]; then
        copies+=("${part#*=}" "$name.supp")
        part="suppressions=$stage/$name.supp"
      fi
      options+=("$part")
    done
    sanitizer_env+=("$name=$(IFS=:; echo "${options[*]}")")
  fi
done

before=$(find "$work/corpus" -type f | wc -l)
status=0
if $confined; then
  chown -R nobody:nogroup "$work"
  # STAGE and its copies are root's, readable by all and writable by none
  # else (nobody cannot rename or replace STAGE in the sticky folder either);
  # WORKDIR, bound into it, is a mount of its own that stays writable when /
  # turns read-only. A world-writable folder that holds WORKDIR is left as
  # it is (read-only with the rest).
  confine='set -e
work="$1" stage="$2" private="$3" count="$4"
shift 4
for d in $private; do mount -t tmpfs -o mode=1777,size=1g tmpfs "$d"; done
mkdir -m 0755 "$stage" "$stage/work"
for ((n = 0; n < count; n += 2)); do
  cp -R "$1" "$stage/$2"
  shift 2
done
chmod -R u=rwX,go=rX "$stage"
mount --bind "$work" "$stage/work"
mount -o remount,bind,ro /
cd "$stage/work/scratch"
exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env env "$@"'
  echo "run-fuzzer.sh: confined as nobody, where $t_work is $work"
  unshare --mount --propagation private bash -c "$confine" confine "$work" "$stage" \
    "${private[*]}" ${#copies[@]} "${copies[@]}" "${sanitizer_env[@]}" "$t_fuzzer" \
    "${args[@]}" || status=$?
else
  echo "run-fuzzer.sh: not confined (that needs root): running as $(id -un)" >&2
  (cd "$work/scratch" && env "${sanitizer_env[@]}" "$fuzzer" "${args[@]}") || status=$?
fi

if [ "$mode" = fuzz ]; then
  after=$(find "$work/corpus" -type f | wc -l)
  echo "run-fuzzer.sh: $((after - before)) new inputs in $work/corpus ($after in all)."
  echo "To add the ones that reach new code to the committed corpus:"
  echo "  bash $0 merge $fuzzer $corpus $work '$dict' $max_len"
fi
if [ "$mode" = merge ] && [ $status -eq 0 ]; then
  added=0
  for input in "$work/merged"/*; do
    if [ ! -e "$corpus/${input##*/}" ]; then
      cp "$input" "$corpus/"
      added=$((added + 1))
    fi
  done
  echo "run-fuzzer.sh: $added inputs added to $corpus"
fi
exit $status
