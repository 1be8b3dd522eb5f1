#!/usr/bin/env bash
# The scale benchmark: releases of N files of 4 KiB (default 1000 10000
# 100000), and for each:
#   build     tarnfold-manifest build of the release (digests, read-back)
#   read      the updater's manifest reader alone (scale_read_bench: time,
#             peak RSS)
#   curl      curl --parallel --parallel-max 6 of every file from nginx on
#             loopback (the reference for the download phase)
#   cp        cp -r of the release, then sync (the reference for the install)
#   updater   the whole run of the real updater (nginx on 127.0.0.1:8080, the
#             reference client answering yes and now), with its download
#             phase ("Action: Download" to "Request: Install" as the client
#             sees them), its install phase (from there to its exit) and its
#             peak RSS
# Prints one line per stage with the time per file. Uses ports 8080 and
# 10102 and the machine-wide updater lock: it holds
# /tmp/tarnfold-tests.lock for the updater runs (tests use the same).
#   bench/scale/run.sh [N ...]      BUILD_DIR (default build), STAGES (default
#                                   "build read curl cp updater")
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/${BUILD_DIR:-build}"
stages="${STAGES:-build read curl cp updater}"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000 10000 100000)
work="$(mktemp -d "${TMPDIR:-/tmp}/tarnfold-scale-XXXXXX")"
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
has() { [[ " $stages " == *" $1 "* ]]; }
now() { date +%s.%N; }
report() { # stage count seconds [extra]
  awk -v s="$1" -v n="$2" -v t="$3" -v x="${4:-}" \
    'BEGIN { printf "%-8s %7d files  %8.2f s  %8.1f us/file  %s\n", s, n, t, t * 1e6 / n, x }'
}

start_nginx() { # www-folder port
  mkdir -p "$work/nginx"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<EOF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$2; root $1; }
}
EOF
  } >"$work/nginx/nginx.conf"
  "$(command -v nginx || echo /usr/sbin/nginx)" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    2>"$work/nginx/stderr.log" &
  nginx_pid=$!
  for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null && return; sleep 0.1; done
  echo "nginx did not start on $2" >&2
  exit 1
}
stop_nginx() {
  kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}

for n in "${counts[@]}"; do
  release="$work/www/r$n"
  mkdir -p "$work/www/Tarnfold2.0/configupdate/Mac"
  python3 "$root/bench/scale/make_release.py" "$release/app" "$n"
  manifest="$work/www/Tarnfold2.0/configupdate/Mac/updatefile.xml"
  t=$(now)
  "$build/tools/manifest-builder/tarnfold-manifest" build --new "$release/app" --version 2.0.0.0 \
    --base-url "http://127.0.0.1:8080/r$n/app" --sub-folder app --output "$manifest" >/dev/null
  has build && report build "$n" "$(echo "$(now) - $t" | bc)" \
    "manifest $(($(stat -c %s "$manifest") / 1024)) KiB"

  if has read; then
    line=$("$build/bench/scale/scale_read_bench" "$manifest")
    secs=$(sed 's/.*read_s \([0-9.]*\).*/\1/' <<<"$line")
    report read "$n" "$secs" "peak RSS $(sed 's/.*peak_rss_mib \([0-9.]*\).*/\1/' <<<"$line") MiB"
  fi

  if has curl; then
    start_nginx "$work/www" 18080
    (cd "$release/app" && find . -type f | sed 's#^\./##') |
      awk -v base="http://127.0.0.1:18080/r$n/app/" -v out="$work/curl/" \
        '{ printf "url = \"%s%s\"\noutput = \"%s%s\"\n", base, $0, out, $0 }' >"$work/curl.cfg"
    rm -rf "$work/curl"
    t=$(now)
    curl --silent --show-error --fail --create-dirs --parallel --parallel-max 6 -K "$work/curl.cfg"
    report curl "$n" "$(echo "$(now) - $t" | bc)"
    stop_nginx
    rm -rf "$work/curl"
  fi

  if has cp; then
    sync
    t=$(now)
    cp -r "$release/app" "$work/cp" && sync
    report cp "$n" "$(echo "$(now) - $t" | bc)"
    rm -rf "$work/cp"
  fi

  if has updater; then
    run="$work/run"
    macos="$run/Tarnfold.app/Contents/MacOS"
    home="$run/home"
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
      start_nginx "$work/www" 8080
      "$build/tools/refclient/refclient" --update-answer yes --install-answer now \
        --log "$run/texts.txt" --ready-file "$run/ready" --mmap-dir "$run/mmap" \
        --accept-timeout 60 >"$run/refclient.txt" 2>&1 &
      client=$!
      for _ in $(seq 100); do [ -e "$run/ready" ] && break; sleep 0.1; done
      t=$(now)
      xvfb-run -a /usr/bin/time -f "%M" -o "$run/rss" env "HOME=$home" "$macos/updater" \
        >"$run/updater.txt" 2>&1 &
      updater=$!
      download="" install=""
      while kill -0 "$updater" 2>/dev/null; do
        [ -z "$download" ] && grep -q "^Action: Download" "$run/texts.txt" 2>/dev/null &&
          download=$(now)
        [ -z "$install" ] && grep -q "^Request: Install" "$run/texts.txt" 2>/dev/null &&
          install=$(now)
        sleep 0.05
      done
      wait "$updater" || true
      end=$(now)
      wait "$client" || true
      stop_nginx
      installed=$(find "$macos/app" -type f 2>/dev/null | wc -l)
      report download "$n" "$(echo "${install:-$end} - ${download:-$t}" | bc)"
      report install "$n" "$(echo "$end - ${install:-$end}" | bc)" "(with the fixed 1.5 s pause)"
      report updater "$n" "$(echo "$end - $t" | bc)" \
        "peak RSS $(($(tail -1 "$run/rss") / 1024)) MiB, $installed files installed"
    ) 9>/tmp/tarnfold-tests.lock
    rm -rf "$run"
  fi
  rm -rf "$work/www"
done
