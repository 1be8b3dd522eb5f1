#!/usr/bin/env bash
# Latency figures: the download task (latency_bench, CDownload over a run's
# connection cache) beside curl's floors on the same files, over real round
# trips on the network-namespace test bed of ../shared/bench/latency (run
# from there, never copied: three namespaces and an NFQUEUE delayer). Needs
# root. Prints the lines bench/README.md ("latency") quotes.
#   bench/latency/run.sh
#   BED        the test bed's folder (default: ../shared/bench/latency from
#              the project's root)
#   DELAY_MS   one-way delay (default 25: RTT 50 ms)
#   ROUNDS     rounds per figure, the median is printed (default 3)
#   BUILD_DIR  the build with latency_bench (default: build)
#   SETS       the file counts to measure (default: "100 1000")
#   RESUME=0   skips the 256 MiB resume case
#   ONLY_CHECK=1  only the version check case (default channel against
#              two more channels, without and with keys)
# The bed is machine-wide: the whole run holds /tmp/tarnfold-latency-bed.lock.
set -euo pipefail
cd "$(dirname "$0")/../.."
bed="$(realpath -m "${BED:-../shared/bench/latency}")"
delay="${DELAY_MS:-25}"
rounds="${ROUNDS:-3}"
bench="$(realpath "${BUILD_DIR:-build}/bench/latency/latency_bench")"
[ -x "$bench" ] || { echo "build latency_bench first" >&2; exit 1; }

exec 9>/tmp/tarnfold-latency-bed.lock
flock 9
export BENCH_DIR="$(mktemp -d /tmp/tarnfold-latency-XXXXXX)"
chmod 755 "$BENCH_DIR" # nginx's workers read www/ as another user
mkdir -p "$BENCH_DIR"/{bin,testbed,www,tls} \
  "$BENCH_DIR"/nginx/{logs,tmp_body,tmp_proxy,tmp_fcgi,tmp_uwsgi,tmp_scgi}
down() {
  (cd "$bed" && bash testbed-down.sh >/dev/null 2>&1) || true
  rm -rf "$BENCH_DIR"
}
trap down EXIT
gcc -O2 -o "$BENCH_DIR/bin/nfq_delay" "$bed/nfq_delay.c" -lnetfilter_queue -lnfnetlink

# A private CA and a certificate for the server's address; nginx serves the
# same folder over http and over https with HTTP/2.
tls="$BENCH_DIR/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=10.231.2.2 \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:10.231.2.2\n' > "$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null
sed "s#BENCH_DIR#$BENCH_DIR#g" "$bed/nginx-netns.conf" |
  sed "s#^  server {#  server {\n    listen 10.231.2.2:443 ssl http2;\n    ssl_certificate $tls/server.pem;\n    ssl_certificate_key $tls/server.key;\n    http2_max_concurrent_streams 128;#" \
  > "$BENCH_DIR/nginx/nginx-netns.conf"

www="$BENCH_DIR/www"
mkdir -p "$www/check"
"$bench" check-files "$www/check"
only_check="${ONLY_CHECK:-0}"
[ "$only_check" = 1 ] || for n in 100 1000; do
  mkdir -p "$www/s$n"
  for i in $(seq 1 $n); do head -c 10240 /dev/urandom > "$www/s$n/f$i.bin"; done
done
mkdir -p "$www/big"
[ "$only_check" = 1 ] || head -c 256M /dev/urandom > "$www/big/big.bin"

(cd "$bed" && bash testbed-up.sh "$delay" cubic > "$BENCH_DIR/testbed/up.log" 2>&1)
grep rtt "$BENCH_DIR/testbed/up.log" || true
cli() { ip netns exec perf_cli "$@"; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

curl_floor() { # set http|https
  local set=$1 scheme=$2 out="$BENCH_DIR/curl-out" args=()
  rm -rf "$out"; mkdir -p "$out"
  for f in "$www/s$set"/*; do
    args+=(-o "$out/$(basename "$f")" "$scheme://10.231.2.2/s$set/$(basename "$f")")
  done
  local start end
  if [ "$scheme" = http ]; then
    start=$(now); cli curl -sf --parallel --parallel-max 6 "${args[@]}" 2>/dev/null; end=$(now)
  else
    start=$(now)
    cli curl -sf --http2 --cacert "$tls/ca.pem" --parallel --parallel-max 100 "${args[@]}" \
      2>/dev/null
    end=$(now)
  fi
  [ "$(ls "$out" | wc -l)" = "$set" ] || { echo "curl fetched too few files" >&2; exit 1; }
  echo "$end - $start" | bc
}
ours() { # set http|https [probe]
  local ca=""
  [ "$2" = https ] && ca="$tls/ca.pem"
  cli "$bench" download "$www/s$1" "$2://10.231.2.2/s$1" "$ca" ${3:-} 2>/dev/null |
    awk '/^download/ {print $2}'
}

echo "RTT $((2 * delay)) ms, median of $rounds rounds (seconds)"
# The version check: the default channel alone, then with two more
# channels (their manifests fetched in one batch), without and with keys.
for keys in plain keyed; do
  for channels in - beta,nightly; do
    t=$(for r in $(seq "$rounds"); do
      cli "$bench" check "http://10.231.2.2/check/updatefile.xml" "$channels" "$keys" 2>/dev/null |
        awk '/^check/ {print $2}'
    done | median)
    printf 'version check, %s, channels %s: %.3f s = %.1f round trips\n' \
      "$keys" "$channels" "$t" "$(echo "$t * 1000 / (2 * $delay)" | bc -l)"
  done
done
[ "$only_check" = 1 ] && exit 0
for set in ${SETS:-100 1000}; do
  for scheme in http https; do
    c=$(for r in $(seq "$rounds"); do curl_floor $set $scheme; done | median)
    o=$(for r in $(seq "$rounds"); do ours $set $scheme; done | median)
    p=$(for r in $(seq "$rounds"); do ours $set $scheme probe; done | median)
    if [ $scheme = http ]; then floor="curl --parallel --parallel-max 6"; goal=1.3
    else floor="curl HTTP/2, 100 streams"; goal=1.5; fi
    printf '%s x 10 KiB over %s: %s %.2f | CDownload, sizes from the manifest %.2f (ratio %.2f, goal <= %s) | CDownload, sizes probed %.2f (ratio %.2f)\n' \
      $set $scheme "$floor" "$c" "$o" "$(echo "$o / $c" | bc -l)" $goal "$p" "$(echo "$p / $c" | bc -l)"
  done
done
if [ "${RESUME:-1}" = 1 ]; then
  cli "$bench" resume "$www/big/big.bin" "http://10.231.2.2/big/big.bin" pv_c | grep '^resume'
fi
