#!/usr/bin/env bash
# A complete update, end to end, on this machine: installs what is missing,
# builds, lays out a sample client application bundle and a per-user folder
# under a temporary home, publishes a sample update on a local nginx
# (127.0.0.1:8080, the update server compiled into the updater), starts the
# reference client application and runs the updater. Then it shows what
# happened. A second update follows: a release built with
# `tarnfold-manifest build --delta-from` (patches from the installed
# release, compressed files), which the updater installs by patches; the
# demo shows what was fetched and the bytes saved. Then it cleans up.
#
#   scripts/demo.sh [--ask]
#     --ask   answer the two questions (update? install now?) at the terminal
#             instead of the reference client answering "yes" and "now"
#   BUILD_DIR   build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$(pwd)

ASK=0
for arg in "$@"; do
  case "$arg" in
    --ask) ASK=1 ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build}
VERSION_OLD=1.0.0.0
VERSION_NEW=2.0.0.0
PORT=8080

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing and building ($BUILD_DIR)"
bash scripts/install-deps.sh
if ! bash scripts/build.sh "$BUILD_DIR" >"${TMPDIR:-/tmp}/tarnfold-demo-build.log" 2>&1; then
  tail -30 "${TMPDIR:-/tmp}/tarnfold-demo-build.log" >&2
  echo "the build failed (full output: ${TMPDIR:-/tmp}/tarnfold-demo-build.log)" >&2
  exit 1
fi
UPDATER="$ROOT_DIR/$BUILD_DIR/src/app/updater"
REFCLIENT="$ROOT_DIR/$BUILD_DIR/tools/refclient/refclient"
MANIFEST_TOOL="$ROOT_DIR/$BUILD_DIR/tools/manifest-builder/tarnfold-manifest"
VERSION_DELTA=3.0.0.0

if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "something already listens on 127.0.0.1:$PORT; the demo needs that port for its update server" >&2
  exit 1
fi

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/tarnfold-demo-XXXXXX")
NGINX_PID=
UPDATER_PID=
cleanup() {
  [ -n "$UPDATER_PID" ] && kill "$UPDATER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$DEMO"
}
trap cleanup EXIT

# ---------------------------------------------------------------------------
step "Laying out the client application and a home folder under $DEMO"
HOME_DIR="$DEMO/home"
APP="$DEMO/Applications/Tarnfold.app"
MACOS="$APP/Contents/MacOS"
RES="$APP/Contents/Resources"
UPDATE_DIR="$HOME_DIR/Library/Application Support/Tarnfold2/update"
WWW="$DEMO/www"
MARKER="$DEMO/client-started.txt"
mkdir -p "$MACOS" "$RES/update" "$HOME_DIR/Library/Application Support/Tarnfold2" \
  "$WWW/Tarnfold2.0/configupdate/Mac" "$WWW/files"
cp "$UPDATER" "$MACOS/updater"

# The stand-in client application: notes that it was started, and which version.
client_script() {
  printf '#!/bin/sh\necho "Tarnfold %s started at $(date +%%T)" >> "%s"\n' "$1" "$MARKER"
}
client_script "$VERSION_OLD" > "$MACOS/Tarnfold"
chmod 755 "$MACOS/Tarnfold"
echo "Tarnfold $VERSION_OLD help" > "$RES/help.txt"
echo "cache of version $VERSION_OLD" > "$MACOS/legacy-cache.dat"

cat > "$RES/update/settings.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<update-settings>
  <updater>
    <runmode>full</runmode>
    <logo>%updaterres%logo.bmp</logo>
    <header>%updaterres%header.bmp</header>
  </updater>
  <updateinfo>
    <servertimeout>5000</servertimeout>
  </updateinfo>
  <application>
    <name>Tarnfold</name>
    <version>$VERSION_OLD</version>
  </application>
</update-settings>
EOF

# ---------------------------------------------------------------------------
step "Publishing version $VERSION_NEW on http://127.0.0.1:$PORT"
client_script "$VERSION_NEW" > "$WWW/files/Tarnfold"
echo "Tarnfold $VERSION_NEW help: now with chapters" > "$WWW/files/help.txt"
# Assets that compress (text-like records), as game data or a help index would.
awk 'BEGIN { for (i = 1; n < 2097152; i++) {
  line = sprintf("asset %07d: tile %d, layer %d, name item-%x\n", i, i % 97, i % 7, (i * 7919) % 65536)
  printf "%s", line; n += length(line) } }' > "$WWW/files/assets.pak"
truncate -s 2097152 "$WWW/files/assets.pak"
md5() { md5sum "$1" | cut -c1-32; }

file_entry() { # name target extra-actions
  cat <<EOF
    <file name="$1" loaction="$2" version="$VERSION_NEW" hash="$(md5 "$WWW/files/$1")" check="hash" section="main">
      <action type="download">
        <location>%server%$1</location>
        <destination>%updatertemp%$1</destination>
      </action>
      <action type="copy">
        <oldlocation>%updatertemp%$1</oldlocation>
        <newlocation>$2</newlocation>
        <overwrite>true</overwrite>
      </action>$3
    </file>
EOF
}
CHMOD_ACTION='
      <action type="chmod">
        <location>%app%Tarnfold</location>
      </action>'
{
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<update-info>
  <constant>
    <constant name="%server%" value="http://127.0.0.1:$PORT/files/"/>
  </constant>
  <general>
    <version>$VERSION_NEW</version>
    <closeapplication>restart</closeapplication>
    <introduction>Tarnfold $VERSION_NEW: chapters in the help, new assets, faster start-up.</introduction>
  </general>
  <files>
EOF
  file_entry Tarnfold "%app%Tarnfold" "$CHMOD_ACTION"
  file_entry help.txt "%app%../Resources/help.txt" ""
  file_entry assets.pak "%app%../Resources/assets.pak" ""
  cat <<EOF
    <file name="legacy-cache.dat" loaction="%app%legacy-cache.dat" version="" hash="">
      <action type="delete">
        <location>%app%legacy-cache.dat</location>
      </action>
    </file>
  </files>
</update-info>
EOF
} > "$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml"
echo "manifest: http://127.0.0.1:$PORT/Tarnfold2.0/configupdate/Mac/updatefile.xml"
(cd "$WWW/files" && for f in *; do printf '  %-12s %8d bytes  md5 %s\n' "$f" "$(stat -c %s "$f")" "$(md5 "$f")"; done)

mkdir -p "$DEMO/nginx"
{
  [ "$(id -u)" -eq 0 ] && echo "user root;"
  cat <<EOF
worker_processes 1;
daemon off;
pid $DEMO/nginx/nginx.pid;
error_log $DEMO/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $DEMO/nginx/access.log;
  client_body_temp_path $DEMO/nginx/body;
  proxy_temp_path $DEMO/nginx/proxy;
  fastcgi_temp_path $DEMO/nginx/fastcgi;
  uwsgi_temp_path $DEMO/nginx/uwsgi;
  scgi_temp_path $DEMO/nginx/scgi;
  default_type application/octet-stream;
  server { listen 127.0.0.1:$PORT; root $WWW; }
}
EOF
} > "$DEMO/nginx/nginx.conf"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
"$NGINX" -p "$DEMO/nginx" -c "$DEMO/nginx/nginx.conf" 2>"$DEMO/nginx/stderr.log" &
NGINX_PID=$!
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.1; done

snapshot() {
  (cd "$APP/Contents" && find . -type f ! -name updater ! -path './Resources/update/*' | sort |
    while read -r f; do printf '  %s %8d  %s  %s\n' "$(stat -c %A "$f")" "$(stat -c %s "$f")" "$(md5 "$f")" "$f"; done)
}
SNAPSHOT_BEFORE=$(snapshot)

# ---------------------------------------------------------------------------
# --quit-after-now: after "Update: Now" the client quits at once, as a
# client application whose files the update replaces must; the updater
# waits 1.5 s, installs and (restart mode) starts the new client.
if [ "$ASK" -eq 1 ]; then
  ANSWERS=(--update-answer ask --install-answer ask --quit-after-now)
  step "Starting the reference client (you answer) and the updater"
else
  ANSWERS=(--update-answer yes --install-answer now --quit-after-now)
  step "Starting the reference client (answers: yes, now, then it quits) and the updater"
fi
run_update() { # tag: the run's files are $DEMO/<tag>-*
  TEXTS="$DEMO/$1-texts.txt"
  READY="$DEMO/$1-refclient.ready"
  UPDATER_OUT="$DEMO/$1-updater-output.txt"
  : >"$MARKER"
  RUN_UPDATER=(env "HOME=$HOME_DIR" "$MACOS/updater")
  if [ -z "${DISPLAY:-}" ]; then
    echo "(no display: the updater runs under Xvfb)"
    RUN_UPDATER=(xvfb-run -a -s "-screen 0 640x480x24 -nolisten tcp" "${RUN_UPDATER[@]}")
  fi
  # The updater starts once the client listens; the client runs in the
  # foreground so that it can print what it hears and ask at this terminal.
  (
    for _ in $(seq 100); do [ -e "$READY" ] && break; sleep 0.1; done
    "${RUN_UPDATER[@]}" >"$UPDATER_OUT" 2>&1
    echo $? >"$DEMO/$1-updater-exit"
  ) &
  UPDATER_PID=$!
  "$REFCLIENT" "${ANSWERS[@]}" --log "$TEXTS" --ready-file "$READY" \
    --mmap-dir "$DEMO/$1-mmap" --accept-timeout 30 || true
  wait "$UPDATER_PID" || true
  UPDATER_PID=
  # The restarted client application runs on its own; give it a moment.
  for _ in $(seq 30); do [ -s "$MARKER" ] && break; sleep 0.1; done
}
run_update full

# ---------------------------------------------------------------------------
step "What the client application received"
sed 's/^/  /' "$TEXTS"

step "The updater's log ($UPDATE_DIR/temp/update.txt)"
tr -d '\r' <"$UPDATE_DIR/temp/update.txt" | sed '1d; s/^/  /'
echo
echo "  exit code: $(cat "$DEMO/updater-exit" 2>/dev/null || echo '?')"

step "The client application's files before"
echo "$SNAPSHOT_BEFORE"
step "... and after"
snapshot

step "Installed version (settings.xml in the update folder)"
echo "  before: $VERSION_OLD"
echo "  after:  $(sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$UPDATE_DIR/settings.xml")"
if [ -e "$UPDATE_DIR/reinstall.xml" ]; then
  echo "  the install was put off: reinstall.xml is stored; run the updater with the parameter Reinstall to install it"
fi

step "The client application restarted"
if [ -s "$MARKER" ]; then sed 's/^/  /' "$MARKER"; else echo "  (not restarted)"; fi

# ---------------------------------------------------------------------------
# The next release, built with patches from the installed one.
if [ "$(sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$UPDATE_DIR/settings.xml")" != "$VERSION_NEW" ]; then
  echo
  echo "(version $VERSION_NEW is not installed: the delta update that follows it is left out)"
  exit 0
fi
step "Building version $VERSION_DELTA with tarnfold-manifest build --delta-from"
REL="$DEMO/releases"
mkdir -p "$REL/$VERSION_NEW/Contents/MacOS" "$REL/$VERSION_NEW/Contents/Resources"
# The installed release, as its publisher kept it.
cp "$WWW/files/Tarnfold" "$REL/$VERSION_NEW/Contents/MacOS/Tarnfold"
chmod 755 "$REL/$VERSION_NEW/Contents/MacOS/Tarnfold"
cp "$WWW/files/help.txt" "$WWW/files/assets.pak" "$REL/$VERSION_NEW/Contents/Resources/"
cp -a "$REL/$VERSION_NEW" "$REL/$VERSION_DELTA"
client_script "$VERSION_DELTA" > "$REL/$VERSION_DELTA/Contents/MacOS/Tarnfold"
echo "Tarnfold $VERSION_DELTA help: now with chapters and an index" > "$REL/$VERSION_DELTA/Contents/Resources/help.txt"
# A small edit in the middle of the large asset.
printf 'asset 0200000: retextured in %s\n' "$VERSION_DELTA" |
  dd of="$REL/$VERSION_DELTA/Contents/Resources/assets.pak" bs=1 seek=1048576 conv=notrunc status=none
PUB="$WWW/releases/$VERSION_DELTA"
mkdir -p "$PUB"
cp -a "$REL/$VERSION_DELTA/." "$PUB/"
"$MANIFEST_TOOL" build --new "$REL/$VERSION_DELTA" --old "$REL/$VERSION_NEW" \
  --delta-from "$REL/$VERSION_NEW" --version "$VERSION_DELTA" \
  --introduction "Tarnfold $VERSION_DELTA: an index in the help, retextured assets." \
  --base-url "http://127.0.0.1:$PORT/releases/$VERSION_DELTA/" \
  --install-dir %tarnfold_app% --sub-folder Tarnfold.app --close restart \
  --files-output "$PUB" --output "$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml" 2>&1 |
  sed "s|$DEMO/||g; s/^/  /"
echo "  the manifest lists, per changed file, a patch from $VERSION_NEW and the compressed file:"
grep -o '<patch [^>]*>[^<]*\|<compressed [^>]*>[^<]*' "$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml" |
  sed -E 's/([0-9a-f]{12})[0-9a-f]{52}/\1.../g; s|http://127.0.0.1:[0-9]*/releases/[^/]*/|.../|; s/^/    /'

step "Updating the installed $VERSION_NEW to $VERSION_DELTA"
: >"$DEMO/nginx/access.log"
run_update delta
echo "  exit code: $(cat "$DEMO/delta-updater-exit" 2>/dev/null || echo '?')"
echo "  installed version: $(sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$UPDATE_DIR/settings.xml")"
echo "  the updater's log on the download:"
tr -d '\r' <"$UPDATE_DIR/temp/update.txt" |
  grep -E 'patch|compressed file|^download: ' |
  sed -E "s|http://127.0.0.1:$PORT/releases/$VERSION_DELTA/||; s/([0-9a-f]{12})[0-9a-f]{52}/\1.../g; s/^/    /"
echo "  what the update server sent (nginx's access log):"
awk '$9 == 200 && $7 !~ /updatefile/ { printf "    %8d bytes  %s\n", $10, $7 }' "$DEMO/nginx/access.log" |
  sed -E "s|/releases/$VERSION_DELTA/||; s/([0-9a-f]{12})[0-9a-f]{52}/\1.../g"
SUMMARY=$(tr -d '\r' <"$UPDATE_DIR/temp/update.txt" | sed -n 's/^download: \([0-9]*\) bytes transferred for \([0-9]*\) bytes of files.*/\1 \2/p')
if [ -n "$SUMMARY" ]; then
  read -r SENT FULL <<<"$SUMMARY"
  echo "  bytes saved: $((FULL - SENT)) of $FULL ($SENT bytes transferred: $(awk -v s="$SENT" -v f="$FULL" 'BEGIN { printf "%.3f", 100 * s / f }')% of the full files)"
fi
for f in Contents/MacOS/Tarnfold Contents/Resources/help.txt Contents/Resources/assets.pak; do
  if cmp -s "$APP/$f" "$REL/$VERSION_DELTA/$f"; then echo "  $f: as released"; else echo "  $f: DIFFERS"; fi
done
step "The client application restarted"
if [ -s "$MARKER" ]; then sed 's/^/  /' "$MARKER"; else echo "  (not restarted)"; fi
echo
