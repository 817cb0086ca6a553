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
  libsqlite3-dev sqlite3 nettle-dev
  # Signature checks of configuration archives (libsodium); minisign makes the keys and
  # signatures the tests check, as an archive's author does.
  libsodium-dev minisign
  qt6-base-dev libgl-dev fonts-liberation
  libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip srecord python3 xvfb xauth
  # Real peers of the capture files the station writes: python-can's readers, can-utils' converters.
  python3-can can-utils
  locales ccache
  # The terminal's processor: the cross compiler, the emulator that runs its programs here, and
  # the armhf (multiarch) packages of every library, which install beside the native ones.
  g++-arm-linux-gnueabihf qemu-user
  liblua5.2-dev:armhf libre2-dev:armhf zlib1g-dev:armhf libminizip-dev:armhf libinih-dev:armhf
  qt6-base-dev:armhf libgl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
  libsqlite3-dev:armhf nettle-dev:armhf libsodium-dev:armhf
  # Linux CAN lines (SocketCAN): the bit rate and bus state through netlink.
  libsocketcan-dev libsocketcan-dev:armhf
  # Virtual machines on Debian's own kernels for the SocketCAN tests (the kernel and busybox
  # packages themselves are fetched and unpacked under build/, never installed).
  qemu-system-x86 qemu-system-arm kmod cpio
  # The central production record: the server the tests start in a temporary directory, and libpq.
  # libpq-dev cannot be installed for both processors at once; the armhf one's headers serve both
  # builds (the native one links libpq5's library, the ARM one the armhf package's).
  postgresql libpq5 libpq-dev:armhf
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
# The :armhf packages need the architecture known to dpkg before the package lists are read.
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $SUDO dpkg --add-architecture armhf
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
