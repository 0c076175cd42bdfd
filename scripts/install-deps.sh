#!/bin/sh
# Installs the Debian 12 packages the connector needs to build, run and test,
# and only those that are missing. Must run as root (or through sudo).
#   install-deps.sh           the Linux build
#   install-deps.sh windows   and the Windows cross build with wine
set -eu

PACKAGES="
  ca-certificates
  cmake
  ninja-build
  g++
  pkg-config
  clang
  clang-format
  libclang-rt-14-dev
  libboost1.81-dev
  libssl-dev
  libcurl4-openssl-dev
  libsecret-1-dev
  libidn2-dev
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  dbus
  gnome-keyring
  libsecret-tools
  python3
  python3-yaml
  xdg-utils
"
if [ "${1:-}" = windows ]; then
  # The -posix compilers: the -win32 ones have no std::thread. dpkg-dev
  # unpacks the dependencies' source packages; googletest brings its sources.
  PACKAGES="$PACKAGES
    g++-mingw-w64-x86-64-posix
    dpkg-dev
    googletest
    wine64
  "
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
