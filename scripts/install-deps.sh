#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# skipping those already present.
set -euo pipefail
packages=(
  cmake make g++ pkg-config python3
  libssl-dev libcrypt-dev libpam0g-dev libpam-runtime
  libgtest-dev libgmock-dev libbenchmark-dev
  genisoimage sox libsox-fmt-mp3 mpg123 vorbis-tools lame opus-tools flac dvd+rw-tools wodim cdrdao logrotate systemd
  netcat-openbsd socat
  chromium
  firefox-esr
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
