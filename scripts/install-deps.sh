#!/usr/bin/env bash
# Installs the Debian packages the updater needs to build, test and run the demo.
# Safe to run again: it only asks apt for what is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config python3 clang clang-format
  libwxgtk3.2-dev libace-dev libcurl4-openssl-dev libexpat1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils
  nginx tinyproxy microsocks dante-server openssl curl
  libsodium-dev minisign libzstd-dev zstd
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The test suites start their own nginx, tinyproxy and danted on private
# ports; the packaged system services are not wanted.
for svc in nginx tinyproxy danted; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  $SUDO service "$svc" stop >/dev/null 2>&1 || true
done
