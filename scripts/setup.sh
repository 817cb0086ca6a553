#!/usr/bin/env bash
# Installs the Debian packages the station's build, tests, benchmarks and demo need.
# Only what is missing is installed, so a warm machine returns at once.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  liblua5.2-dev lua5.2
  libre2-dev
  zlib1g-dev libminizip-dev
  libinih-dev
  libutfcpp-dev
  qt6-base-dev libgl-dev fonts-liberation
  libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip srecord python3 xvfb xauth
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
