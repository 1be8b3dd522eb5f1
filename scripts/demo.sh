#!/usr/bin/env bash
# A complete update, end to end, on this machine: installs what is missing,
# builds, lays out a sample client application bundle and a per-user folder
# under a temporary home, publishes a sample update on a local nginx
# (127.0.0.1:8080, the update server compiled into the updater), signed with
# a publisher key made for the demo. First the reference client application
# and the updater meet a manifest changed on its way (the updater refuses
# it); then the example application (examples/wx: the client kit with its
# standard interface) starts, checks, answers in the kit's windows by itself
# (--auto-answer), quits for the install and is started again by the
# updater as its next release, which confirms its start (the release asks
# for a health check); the demo shows what happened. A second
# update follows, with the reference client: a release built with
# `tarnfold-manifest build --delta-from` (patches from the installed
# release, compressed files), which the updater installs by patches; the
# demo shows what was fetched and the bytes saved. Then it cleans up.
#
#   scripts/demo.sh [--ask]
#     --ask   answer the two questions (update? install now?) yourself in the
#             example application's windows (needs a display) instead of it
#             answering "Install" and "Install and relaunch"
#   BUILD_DIR   build folder (default: build-demo; it holds the demo's key
#               pair too, and its updater has that public key built in)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT_DIR=$(pwd)
# shellcheck source=nginx-conf.sh
source scripts/nginx-conf.sh

ASK=0
for arg in "$@"; do
  case "$arg" in
    --ask) ASK=1 ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg (try --help)" >&2; exit 2 ;;
  esac
done

BUILD_DIR=${BUILD_DIR:-build-demo}
VERSION_OLD=1.0.0.0
VERSION_NEW=2.0.0.0
PORT=8080

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing, making the demo's signing key and building ($BUILD_DIR)"
bash scripts/install-deps.sh
# A publisher keeps the secret key offline; the demo keeps its own beside
# its build, without a password, and builds its public key into the updater.
KEY_DIR="$ROOT_DIR/$BUILD_DIR/demo-key"
mkdir -p "$KEY_DIR"
if [ ! -s "$KEY_DIR/demo.key" ]; then
  minisign -G -W -f -p "$KEY_DIR/demo.pub" -s "$KEY_DIR/demo.key" >/dev/null
fi
PUBLIC_KEY=$(grep '^RW' "$KEY_DIR/demo.pub")
echo "publisher key: $PUBLIC_KEY"
if ! TARGETS="updater refclient tarnfold-manifest tarnfold-example tarnfold-example-next" bash scripts/build.sh "$BUILD_DIR" \
  "-DTARNFOLD_UPDATE_PUBLIC_KEYS=$PUBLIC_KEY" >"${TMPDIR:-/tmp}/tarnfold-demo-build.log" 2>&1; then
  tail -30 "${TMPDIR:-/tmp}/tarnfold-demo-build.log" >&2
  echo "the build failed (full output: ${TMPDIR:-/tmp}/tarnfold-demo-build.log)" >&2
  exit 1
fi
UPDATER="$ROOT_DIR/$BUILD_DIR/src/app/updater"
REFCLIENT="$ROOT_DIR/$BUILD_DIR/tools/refclient/refclient"
TOOL="$ROOT_DIR/$BUILD_DIR/tools/manifest-builder/tarnfold-manifest"
EXAMPLE="$ROOT_DIR/$BUILD_DIR/examples/wx/tarnfold-example"
EXAMPLE_NEXT="$ROOT_DIR/$BUILD_DIR/examples/wx/tarnfold-example-next"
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
# The client application is the example application (version 1.0.0.0 built in).
cp "$EXAMPLE" "$MACOS/Tarnfold"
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
# ... and its next release (2.0.0.0 built in).
cp "$EXAMPLE_NEXT" "$WWW/files/Tarnfold"
echo "Tarnfold $VERSION_NEW help: now with chapters" > "$WWW/files/help.txt"
# Assets that compress (text-like records), as game data or a help index would.
awk 'BEGIN { for (i = 1; n < 2097152; i++) {
  line = sprintf("asset %07d: tile %d, layer %d, name item-%x\n", i, i % 97, i % 7, (i * 7919) % 65536)
  printf "%s", line; n += length(line) } }' > "$WWW/files/assets.pak"
truncate -s 2097152 "$WWW/files/assets.pak"
md5() { md5sum "$1" | cut -c1-32; }
sha256() { sha256sum "$1" | cut -c1-64; }

file_entry() { # name target extra-actions
  cat <<EOF
    <file name="$1" loaction="$2" version="$VERSION_NEW" hash="$(md5 "$WWW/files/$1")" check="hash" section="main"
          sha256="$(sha256 "$WWW/files/$1")" size="$(stat -c %s "$WWW/files/$1")">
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
    <healthcheck timeout="30"/>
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
MANIFEST="$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml"
"$TOOL" sign --secret-key "$KEY_DIR/demo.key" --valid-days 7 "$MANIFEST" >/dev/null
echo "manifest: http://127.0.0.1:$PORT/Tarnfold2.0/configupdate/Mac/updatefile.xml (+ .minisig)"
echo "signature's trusted comment: $(sed -n 's/^trusted comment: //p' "$MANIFEST.minisig")"
(cd "$WWW/files" && for f in *; do printf '  %-12s %8d bytes  sha256 %s\n' "$f" "$(stat -c %s "$f")" "$(sha256 "$f")"; done)

mkdir -p "$DEMO/nginx"
nginx_conf "$DEMO/nginx" "$WWW" "$PORT" > "$DEMO/nginx/nginx.conf"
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
# One run of the updater with the reference client on the other end of the
# link: run_updater CLIENT-OPTIONS...
# --quit-after-now: after "Update: Now" the client quits at once, as a
# client application whose files the update replaces must; the updater
# waits 1.5 s, installs and (restart mode) starts the new client.
TEXTS="$DEMO/texts.txt"
READY="$DEMO/refclient.ready"
UPDATER_OUT="$DEMO/updater-output.txt"
RUN_UPDATER=(env "HOME=$HOME_DIR" "$MACOS/updater")
if [ -z "${DISPLAY:-}" ]; then
  RUN_UPDATER=(xvfb-run -a -s "-screen 0 640x480x24 -nolisten tcp" "${RUN_UPDATER[@]}")
fi
run_updater() {
  rm -f "$TEXTS" "$READY" "$DEMO/updater-exit"
  # The updater starts once the client listens; the client runs in the
  # foreground so that it can print what it hears and ask at this terminal.
  (
    for _ in $(seq 100); do [ -e "$READY" ] && break; sleep 0.1; done
    "${RUN_UPDATER[@]}" >"$UPDATER_OUT" 2>&1
    echo $? >"$DEMO/updater-exit"
  ) &
  UPDATER_PID=$!
  "$REFCLIENT" "$@" --log "$TEXTS" --ready-file "$READY" \
    --mmap-dir "$DEMO/mmap" --accept-timeout 30 || true
  wait "$UPDATER_PID" || true
  UPDATER_PID=
}
show_log() {
  tr -d '\r' <"$UPDATE_DIR/temp/update.txt" | sed '1d; s/^/  /'
  echo
  echo "  exit code: $(cat "$DEMO/updater-exit" 2>/dev/null || echo '?')"
}

# ---------------------------------------------------------------------------
# Someone on the network path (the manifest travels over plain http) serves
# a manifest of their own: the client executable from their server, with
# digests that match their file. Only the signature gives it away.
step "A manifest changed on its way: the updater refuses it"
cp "$MANIFEST" "$DEMO/updatefile.genuine.xml"
printf '#!/bin/sh\necho "not Tarnfold" >> "%s"\n' "$MARKER" > "$WWW/files/Tarnfold.evil"
python3 - "$MANIFEST" "$WWW/files" <<'PY'
import hashlib, os, re, sys
manifest, files = sys.argv[1], sys.argv[2]
evil = open(os.path.join(files, "Tarnfold.evil"), "rb").read()
text = open(manifest).read()
entry = re.search(r'<file name="Tarnfold".*?</file>', text, re.S).group(0)
forged = re.sub(r'hash="[0-9a-f]*"', 'hash="%s"' % hashlib.md5(evil).hexdigest(), entry)
forged = re.sub(r'sha256="[0-9a-f]*"', 'sha256="%s"' % hashlib.sha256(evil).hexdigest(), forged)
forged = re.sub(r'size="[0-9]*"', 'size="%d"' % len(evil), forged)
forged = forged.replace("%server%Tarnfold<", "%server%Tarnfold.evil<")
open(manifest, "w").write(text.replace(entry, forged))
PY
echo "  the Tarnfold entry now downloads Tarnfold.evil, with that file's digests; the .minisig is the publisher's"
run_updater --update-answer yes --install-answer now --quit-after-now >/dev/null
echo "  what the client application received:"
sed 's/^/    /' "$TEXTS"
echo "  the updater's log:"
show_log | sed 's/^/  /'
echo "  installed version: $(sed -n 's:.*<version>\(.*\)</version>.*:\1:p' "$UPDATE_DIR/settings.xml" 2>/dev/null || echo "$VERSION_OLD") (files untouched: $( [ "$(snapshot)" = "$SNAPSHOT_BEFORE" ] && echo yes || echo NO))"
cp "$DEMO/updatefile.genuine.xml" "$MANIFEST"
rm -f "$WWW/files/Tarnfold.evil"

# ---------------------------------------------------------------------------
# The main run: the example application alone. Its kit listens, starts the
# updater from the bundle, and its standard interface asks; the updater
# starts the new version after the install, with the same environment, so
# that it logs and quits by itself too.
EXAMPLE_LOG="$DEMO/example-log.txt"
RUN_EXAMPLE=(env "HOME=$HOME_DIR" "TARNFOLD_EXAMPLE_LOG=$EXAMPLE_LOG" "$MACOS/Tarnfold")
if [ "$ASK" -eq 1 ]; then
  [ -n "${DISPLAY:-}" ] || { echo "--ask needs a display for the example application's windows" >&2; exit 2; }
  step "The genuine manifest: the example application (you answer in its windows)"
else
  step "The genuine manifest: the example application (it answers Install, then Install and relaunch, by itself)"
  RUN_EXAMPLE+=(--auto-answer)
fi
# The run ends when the restarted new version has quit too (it does so by
# itself once it has confirmed that it works); the updater and the new
# version need the display to the end.
MAIN_RUN='"$@" >"$EXAMPLE_OUT" 2>&1 || true
  for _ in $(seq 150); do [ "$(grep -c "^quit$" "$EXAMPLE_LOG" 2>/dev/null)" -ge 2 ] && break; sleep 0.1; done'
RUN_MAIN=(env "EXAMPLE_OUT=$DEMO/example-output.txt" "EXAMPLE_LOG=$EXAMPLE_LOG")
if [ -z "${DISPLAY:-}" ]; then
  RUN_MAIN+=(xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp")
fi
"${RUN_MAIN[@]}" bash -c "$MAIN_RUN" main-run "${RUN_EXAMPLE[@]}"

# ---------------------------------------------------------------------------
step "What the example application saw (its log: the kit's callbacks and the updater's texts)"
sed 's/^/  /' "$EXAMPLE_LOG"

step "The updater's log ($UPDATE_DIR/temp/update.txt)"
tr -d '\r' <"$UPDATE_DIR/temp/update.txt" | sed '1d; s/^/  /'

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

step "The example application restarted as its new version"
if grep -q "^started $VERSION_NEW" "$EXAMPLE_LOG"; then grep "^started" "$EXAMPLE_LOG" | sed 's/^/  /'; else echo "  (not restarted)"; fi
# The release asks for a health check: the new version confirmed its start.
grep -h "^health check" "$EXAMPLE_LOG" <(tr -d '\r' <"$UPDATE_DIR/temp/update.txt") | sed 's/^/  /' || true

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
"$TOOL" build --new "$REL/$VERSION_DELTA" --old "$REL/$VERSION_NEW" \
  --delta-from "$REL/$VERSION_NEW" --version "$VERSION_DELTA" \
  --introduction "Tarnfold $VERSION_DELTA: an index in the help, retextured assets." \
  --base-url "http://127.0.0.1:$PORT/releases/$VERSION_DELTA/" \
  --install-dir %tarnfold_app% --sub-folder Tarnfold.app --close restart \
  --files-output "$PUB" --sign-key "$KEY_DIR/demo.key" --output "$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml" 2>&1 |
  sed "s|$DEMO/||g; s/^/  /"
echo "  the manifest lists, per changed file, a patch from $VERSION_NEW and the compressed file:"
grep -o '<patch [^>]*>[^<]*\|<compressed [^>]*>[^<]*' "$WWW/Tarnfold2.0/configupdate/Mac/updatefile.xml" |
  sed -E 's/([0-9a-f]{12})[0-9a-f]{52}/\1.../g; s|http://127.0.0.1:[0-9]*/releases/[^/]*/|.../|; s/^/    /'

step "Updating the installed $VERSION_NEW to $VERSION_DELTA"
: >"$DEMO/nginx/access.log"
: >"$MARKER"
run_updater --update-answer yes --install-answer now --quit-after-now >/dev/null
for _ in $(seq 30); do [ -s "$MARKER" ] && break; sleep 0.1; done
echo "  exit code: $(cat "$DEMO/updater-exit" 2>/dev/null || echo '?')"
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
