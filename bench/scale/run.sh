#!/usr/bin/env bash
# The scale benchmark: releases of N files of 4 KiB (default 1000 10000
# 100000), and for each:
#   build     tarnfold-manifest build of the release (digests, read-back;
#             time and peak RSS)
#   publish   (not by default) tarnfold-manifest sign of a copy of that
#             manifest (an unencrypted key made for the run), then verify
#             of it with the public key against nginx on 127.0.0.1:8080
#             (fetches every file; loopback only): time and peak
#             RSS of each, and build + sign + verify together
#   read      the updater's manifest reader alone (scale_read_bench: time,
#             peak RSS)
#   curl      curl --parallel --parallel-max 6 of every file from nginx (the
#             reference for the download phase)
#   cp        cp -r of the release, then sync (the reference for the install)
#   updater   the whole run of the real updater (nginx serving the manifest
#             on 127.0.0.1:8080, the reference client answering yes and
#             now), split into phases as the client and the updater's
#             standard output show them:
#               before    start to "Action: Download" (start-up, version
#                         check, manifest read, the update question)
#               download  "Action: Download" to the end of the download
#                         task ("exit download thread")
#               pause     "Request: Install" to the install's start
#                         ("install starts: ..."): the wait for the client
#                         to quit (it quits after "Update: Now", as a client
#                         must; CInstall::START_DELAY_MS, 1.5 s, at most)
#               install   the install's start to the end of the install
#                         task ("exit Install thread")
#               updater   the whole run, start to exit; its peak RSS
#                         (/usr/bin/time) and the number of "Progress: "
#                         texts the client received
# The texts and the output lines are stamped as they arrive (read through
# a pipe), so the phases are exact to about a millisecond. Every figure is
# printed per round, then the median of the rounds.
#
# With RTT_MS set (e.g. 50) the files are served from the latency test bed
# (../shared/bench/latency from the project's root, or BED; run in place,
# never copied; needs root): nginx in its server namespace (10.231.2.2:80), RTT_MS/2 ms of delay
# each way, and the curl and updater stages run in its client namespace
# (the manifest, the connection test and the IPC link stay on that
# namespace's own loopback, so only the files cross the delayed path). The
# whole run holds /tmp/tarnfold-latency-bed.lock.
#
# The updater runs use ports 8080 and 10102 and the machine-wide updater
# lock: they hold /tmp/tarnfold-tests.lock (tests use the same).
#   bench/scale/run.sh [N ...]   BUILD_DIR (default build), STAGES (default
#                                "build read curl cp updater"), ROUNDS
#                                (default 1), RTT_MS (default: loopback),
#                                UPDATER_PREFIX (words before the updater's
#                                path, e.g. "perf record -g -o FILE --")
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/nginx-conf.sh
source "$root/scripts/nginx-conf.sh"
build="$root/${BUILD_DIR:-build}"
stages="${STAGES:-build read curl cp updater}"
rounds="${ROUNDS:-1}"
bed="$(realpath -m "${BED:-$root/../shared/bench/latency}")"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000)
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnfold-scale-XXXXXX")"
chmod 755 "$work" # nginx's workers in the bed read www/ as another user
nginx_pid=""
bed_up=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [ -n "$bed_up" ] && (cd "$bed" && BENCH_DIR="$work/bed" bash testbed-down.sh >/dev/null 2>&1)
  rm -rf "$work"
}
trap cleanup EXIT
has() { [[ " $stages " == *" $1 "* ]]; }
now() { date +%s.%N; }
results="$work/results"
: >"$results"
report() { # stage count seconds [extra]
  echo "$1 $2 $3" >>"$results"
  awk -v s="$1" -v n="$2" -v t="$3" -v x="${4:-}" \
    'BEGIN { printf "%-8s %7d files  %8.3f s  %8.1f us/file  %s\n", s, n, t, t * 1e6 / n, x }'
}
note() { echo "$1 $2 $3" >>"$results"; } # figure count value (medians only)
# Prefixes each line read with the time it arrived.
stamp() {
  python3 -u -c 'import sys, time
for line in sys.stdin:
    sys.stdout.write("%.6f %s" % (time.time(), line))
    sys.stdout.flush()'
}
# Runs a command where the client runs (a plain prefix, so that $! of a
# background command is the command's own process).
in_bed=()
# The time stamp of the first line of file that contains text.
stamp_of() { grep -m1 -F -- "$2" "$1" | cut -d' ' -f1; }

if [ -n "${RTT_MS:-}" ]; then
  exec 8>/tmp/tarnfold-latency-bed.lock
  flock 8
  mkdir -p "$work/bed"/{bin,testbed} \
    "$work/bed/nginx"/{logs,tmp_body,tmp_proxy,tmp_fcgi,tmp_uwsgi,tmp_scgi}
  ln -s "$work/www" "$work/bed/www"
  gcc -O2 -o "$work/bed/bin/nfq_delay" "$bed/nfq_delay.c" -lnetfilter_queue -lnfnetlink
  sed "s#BENCH_DIR#$work/bed#g" "$bed/nginx-netns.conf" >"$work/bed/nginx/nginx-netns.conf"
  mkdir -p "$work/www"
  bed_up=1
  (cd "$bed" && BENCH_DIR="$work/bed" bash testbed-up.sh "$((RTT_MS / 2))" cubic \
    >"$work/bed/testbed/up.log" 2>&1)
  echo "test bed: $(grep rtt "$work/bed/testbed/up.log" || echo "no ping summary")"
  in_bed=(ip netns exec perf_cli)
  files_at() { echo "http://10.231.2.2/r$1/app"; } # count
  curl_files_at() { files_at "$1"; }
else
  in_bed=()
  files_at() { echo "http://127.0.0.1:8080/r$1/app"; }
  curl_files_at() { echo "http://127.0.0.1:18080/r$1/app"; }
fi

start_nginx() { # www-folder port
  mkdir -p "$work/nginx"
  nginx_conf "$work/nginx" "$1" "$2" off >"$work/nginx/nginx.conf"
  "${in_bed[@]}" "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    2>"$work/nginx/stderr.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    "${in_bed[@]}" bash -c "exec 3<>/dev/tcp/127.0.0.1/$2" 2>/dev/null && return
    sleep 0.1
  done
  echo "nginx did not start on $2" >&2
  exit 1
}
stop_nginx() {
  kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

run_curl() { # count release
  local n=$1 release=$2 t
  # Only the files cross the delayed path in the bed: no server on loopback.
  [ -n "${RTT_MS:-}" ] || start_nginx "$work/www" 18080
  (cd "$release/app" && find . -type f | sed 's#^\./##') |
    awk -v base="$(curl_files_at "$n")/" -v out="$work/curl/" \
      '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' >"$work/curl.cfg"
  rm -rf "$work/curl"
  t=$(now)
  "${in_bed[@]}" curl --silent --show-error --fail --create-dirs --parallel --parallel-max 6 \
    -K "$work/curl.cfg" 2>"$work/curl.err" || { cat "$work/curl.err" >&2; exit 1; }
  local secs
  secs=$(echo "$(now) - $t" | bc)
  local got
  got=$(find "$work/curl" -type f | wc -l)
  [ "$got" -eq "$n" ] || { echo "curl fetched $got of $n files" >&2; exit 1; }
  report curl "$n" "$secs"
  [ -n "${RTT_MS:-}" ] || stop_nginx
  rm -rf "$work/curl"
}

run_cp() { # count release
  local t
  sync
  t=$(now)
  cp -r "$2/app" "$work/cp" && sync
  report cp "$1" "$(echo "$(now) - $t" | bc)"
  rm -rf "$work/cp"
}

run_publish() { # count manifest
  local n=$1 signed="$work/publish/updatefile.xml" tool="$build/tools/manifest-builder/tarnfold-manifest"
  local t secs signs verifies
  mkdir -p "$work/publish"
  cp "$2" "$signed"
  "$tool" keygen -P "$work/publish/key.pub" -s "$work/publish/key.sec" -W -f >/dev/null
  t=$(now)
  /usr/bin/time -f "%M" -o "$work/publish/sign-rss" "$tool" sign -s "$work/publish/key.sec" \
    "$signed" >/dev/null
  signs=$(echo "$(now) - $t" | bc)
  report sign "$n" "$signs" "peak RSS $(($(tail -1 "$work/publish/sign-rss") / 1024)) MiB"
  (
    flock 9
    trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null' EXIT
    start_nginx "$work/www" 8080
    t=$(now)
    /usr/bin/time -f "%M" -o "$work/publish/verify-rss" "$tool" verify -P "$work/publish/key.pub" \
      "$signed" >"$work/publish/verify.txt" 2>&1 || { tail -3 "$work/publish/verify.txt" >&2; exit 1; }
    echo "$(now) - $t" | bc >"$work/publish/verify-s"
    stop_nginx
  ) 9>/tmp/tarnfold-tests.lock
  verifies=$(cat "$work/publish/verify-s")
  report verify "$n" "$verifies" "peak RSS $(($(tail -1 "$work/publish/verify-rss") / 1024)) MiB"
  report publish "$n" "$(echo "$build_s + $signs + $verifies" | bc)" "build + sign + verify"
  rm -rf "$work/publish"
}

run_updater() { # count
  local n=$1 run="$work/run"
  local macos="$run/Tarnfold.app/Contents/MacOS" home="$run/home"
  mkdir -p "$macos" "$run/Tarnfold.app/Contents/Resources/update" \
    "$home/Library/Application Support/Tarnfold2"
  cp "$build/src/app/updater" "$macos/updater"
  printf '#!/bin/sh\nexit 0\n' >"$macos/Tarnfold" && chmod 755 "$macos/Tarnfold"
  cat >"$run/Tarnfold.app/Contents/Resources/update/settings.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<update-settings><updater><runmode>full</runmode></updater>
<updateinfo><servertimeout>5000</servertimeout></updateinfo>
<application><name>Tarnfold</name><version>1.0.0.0</version></application></update-settings>
EOF
  (
    flock 9
    trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null' EXIT
    start_nginx "$work/www" 8080
    mkfifo "$run/texts.fifo"
    stamp <"$run/texts.fifo" >"$run/texts.txt" &
    local stamper=$!
    "${in_bed[@]}" "$build/tools/refclient/refclient" --update-answer yes --install-answer now \
      --quit-after-now --log "$run/texts.fifo" --ready-file "$run/ready" --mmap-dir "$run/mmap" \
      --accept-timeout 60 >"$run/refclient.txt" 2>&1 &
    local client=$!
    for _ in $(seq 100); do [ -e "$run/ready" ] && break; sleep 0.1; done
    local t end
    t=$(now)
    "${in_bed[@]}" xvfb-run -a /usr/bin/time -f "%M" -o "$run/rss" env "HOME=$home" \
      ${UPDATER_PREFIX:-} "$macos/updater" \
      > >(stamp >"$run/updater.txt") 2>"$run/updater-stderr.txt" || true
    end=$(now)
    wait $! || true # the stamper of the output (bash sets $! to it)
    wait "$client" || true
    wait "$stamper" || true
    stop_nginx
    local installed download downloaded request starts installed_at texts rss
    installed=$(find "$macos/app" -type f 2>/dev/null | wc -l)
    download=$(stamp_of "$run/texts.txt" "Action: Download")
    downloaded=$(stamp_of "$run/updater.txt" "exit download thread")
    request=$(stamp_of "$run/texts.txt" "Request: Install")
    starts=$(stamp_of "$run/updater.txt" "install starts: ")
    installed_at=$(stamp_of "$run/updater.txt" "exit Install thread")
    texts=$(grep -c "Progress: " "$run/texts.txt" || true)
    rss=$(($(tail -1 "$run/rss") / 1024))
    if [ -z "$download" ] || [ -z "$downloaded" ] || [ -z "$request" ] ||
      [ -z "$starts" ] || [ -z "$installed_at" ] || [ "$installed" -ne "$n" ]; then
      echo "the updater run did not complete ($installed of $n files installed):" >&2
      tail -5 "$run/texts.txt" "$run/updater.txt" >&2
      exit 1
    fi
    report before "$n" "$(echo "$download - $t" | bc)"
    report download "$n" "$(echo "$downloaded - $download" | bc)"
    report pause "$n" "$(echo "$starts - $request" | bc)" \
      "($(grep -o "install starts: .*" "$run/updater.txt" | head -1))"
    report install "$n" "$(echo "$installed_at - $starts" | bc)"
    report updater "$n" "$(echo "$end - $t" | bc)" \
      "peak RSS $rss MiB, $texts progress texts, $installed files installed"
    note rss_mib "$n" "$rss"
    note progress_texts "$n" "$texts"
  ) 9>/tmp/tarnfold-tests.lock
  rm -rf "$run"
}

for n in "${counts[@]}"; do
  release="$work/www/r$n"
  mkdir -p "$work/www/Tarnfold2.0/configupdate/Mac"
  python3 "$root/bench/scale/make_release.py" "$release/app" "$n"
  manifest="$work/www/Tarnfold2.0/configupdate/Mac/updatefile.xml"
  t=$(now)
  /usr/bin/time -f "%M" -o "$work/build-rss" \
    "$build/tools/manifest-builder/tarnfold-manifest" build --new "$release/app" --version 2.0.0.0 \
    --base-url "$(files_at "$n")" --sub-folder app --output "$manifest" >/dev/null
  build_s=$(echo "$(now) - $t" | bc)
  has build && report build "$n" "$build_s" \
    "manifest $(($(stat -c %s "$manifest") / 1024)) KiB, peak RSS $(($(tail -1 "$work/build-rss") / 1024)) MiB"

  has publish && run_publish "$n" "$manifest"

  if has read; then
    line=$("$build/bench/scale/scale_read_bench" "$manifest")
    secs=$(sed 's/.*read_s \([0-9.]*\).*/\1/' <<<"$line")
    report read "$n" "$secs" "peak RSS $(sed 's/.*peak_rss_mib \([0-9.]*\).*/\1/' <<<"$line") MiB"
  fi
  for _ in $(seq "$rounds"); do
    has curl && run_curl "$n" "$release"
    has cp && run_cp "$n" "$release"
    has updater && run_updater "$n"
  done
  rm -rf "${work:?}/www/"*
done

echo "medians of $rounds round(s)${RTT_MS:+, files at $RTT_MS ms RTT}:"
awk '{ key = $1 " " $2; if (!(key in seen)) { seen[key] = 1; order[++k] = key } v[key] = v[key] " " $3 }
  END { for (i = 1; i <= k; ++i) print order[i] v[order[i]] }' "$results" |
  while read -r stage n values; do
    median=$(tr ' ' '\n' <<<"$values" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
    echo "$stage $n $median" >>"$work/medians.txt"
    case $stage in
    rss_mib | progress_texts) printf 'median %-14s %7d files  %8s\n' "$stage" "$n" "$median" ;;
    *) awk -v s="$stage" -v n="$n" -v t="$median" \
      'BEGIN { printf "median %-14s %7d files  %8.3f s  %8.1f us/file\n", s, n, t, t * 1e6 / n }' ;;
    esac
  done
# Each stage against its peer of the same run: the download against curl's
# parallel fetch, the install against cp -r + sync.
echo "ratios (medians of this run):"
awk '{ m[$1 " " $2] = $3; n[$2] = 1 }
  END { for (c in n) {
      if (m["download " c] != "" && m["curl " c] > 0)
        printf "ratio download/curl %7d files  %6.2f\n", c, m["download " c] / m["curl " c]
      if (m["install " c] != "" && m["cp " c] > 0)
        printf "ratio install/cp    %7d files  %6.2f\n", c, m["install " c] / m["cp " c] } }' \
  "$work/medians.txt" | sort -k4 -n
