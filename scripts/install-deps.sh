#!/bin/sh
# Installs the Debian 12 packages the connector needs to build, run and test,
# and only those that are missing. Must run as root (or through sudo).
#   install-deps.sh           the Linux build
#   install-deps.sh --tests   and what only the tests need: Chromium, node and
#                             the npm packages pinned for the browser tests
#                             (tests/browser/), when not already in place
#   install-deps.sh windows   and the Windows cross build with wine
# The two arguments may be given together.
set -eu
cd "$(dirname "$0")/.."

tests=""
windows=""
for arg in "$@"; do
  case "$arg" in
    --tests) tests=1 ;;
    windows) windows=1 ;;
    *) echo "install-deps.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

# ca-certificates: the build embeds its Mozilla roots, the only roots the
# program trusts.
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
if [ -n "$windows" ]; then
  # The -posix compilers: the -win32 ones have no std::thread. dpkg-dev
  # unpacks the dependencies' source packages; googletest brings its sources;
  # make and perl build OpenSSL and libidn2.
  PACKAGES="$PACKAGES
    g++-mingw-w64-x86-64-posix
    dpkg-dev
    googletest
    make
    perl
    wine64
  "
fi
if [ -n "$tests" ]; then
  PACKAGES="$PACKAGES chromium nodejs"
fi

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

# Debian's nodejs comes without npm; a node from elsewhere may bring its own.
if [ -n "$tests" ] && ! command -v npm >/dev/null 2>&1; then
  missing="$missing npm"
fi

if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The browser tests' packages, exactly as locked; the copy of the lock file
# left beside them says they are current. No package runs an install script
# (the browser is Debian's, never a download).
browser=tests/browser
if [ -n "$tests" ] && ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"; then
  echo "Installing the browser tests' npm packages"
  (cd "$browser" && npm ci --ignore-scripts --no-audit --no-fund)
  cp "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json"
fi
