#!/bin/sh
# Cross-builds the libraries the Windows program links (OpenSSL, nghttp2,
# libidn2, libcurl, GoogleTest) from Debian's source packages into a prefix
# kept outside the clone, reused while the versions stay the same. Prints
# that prefix as its last line.
#
# The cache lives in $VLQ_WINDOWS_DEPS_CACHE, else /var/cache/vlq/windows-deps
# for root, else ${XDG_CACHE_HOME:-$HOME/.cache}/vlq/windows-deps; one folder
# per set of versions. VLQ_JOBS caps the parallel compile jobs (default: the
# number of processors). Needs the packages scripts/build-windows.sh installs.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
jobs=${VLQ_JOBS:-$(nproc)}
triplet=x86_64-w64-mingw32

if [ -n "${VLQ_WINDOWS_DEPS_CACHE:-}" ]; then
  cache=$VLQ_WINDOWS_DEPS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/vlq/windows-deps
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/vlq/windows-deps
fi

# apt-get source needs deb-src entries for the same archives.
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case $f in */vlq-src-*) continue ;; esac
    sed 's/^Types: deb$/Types: deb-src/' "$f" |
      $SUDO tee "/etc/apt/sources.list.d/vlq-src-$(basename "$f")" >/dev/null
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
      $SUDO tee /etc/apt/sources.list.d/vlq-src.list >/dev/null
  fi
  $SUDO apt-get update -q >&2
fi

# Every version of a source package that the archives list, newest first.
# The cache is keyed by the newest; when its files cannot be fetched, the
# next one is built instead (VERSIONS in the prefix says which).
source_versions() {
  versions=""
  for v in $(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p'); do
    sorted=""
    placed=no
    for w in $versions; do
      if [ $placed = no ] && dpkg --compare-versions "$v" gt "$w"; then
        sorted="$sorted $v"
        placed=yes
      fi
      sorted="$sorted $w"
    done
    [ $placed = yes ] || sorted="$sorted $v"
    versions=$sorted
  done
  echo $versions
}
newest() {
  set -- $(source_versions "$1")
  if [ $# -eq 0 ]; then
    echo "apt-get source cannot find a dependency's source package" >&2
    exit 1
  fi
  echo "$1"
}
openssl_version=$(newest openssl)
nghttp2_version=$(newest nghttp2)
idn2_version=$(newest libidn2)
curl_version=$(newest curl)
# GoogleTest is built from the sources the Linux package installs.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
# Raise when the way the libraries are built changes.
recipe=1

key="openssl-$openssl_version.nghttp2-$nghttp2_version.idn2-$idn2_version"
key="$key.curl-$curl_version.gtest-$gtest_version.gcc-$compiler_version.r$recipe"
key=$(printf %s "$key" | tr '~:+' '___')
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One builder at a time per cache; a second one waits and then reuses.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# Installed in place (the libraries' own files name their prefix). Each
# library leaves a stamp, so that an interrupted build goes on with the
# first library that has none.
stage=$prefix
mkdir -p "$stage"
built() {
  [ -f "$stage/.built-$1" ]
}

# Unpacks the newest source of $1 that can be fetched (Debian's patches
# applied) and records its version.
fetch() {
  for v in $(source_versions "$1"); do
    rm -rf "${work:?}/$1"
    mkdir "$work/$1"
    if (cd "$work/$1" && apt-get source -q "$1=$v" >&2); then
      echo "$1 $v" >"$stage/.built-$1.version"
      return 0
    fi
  done
  echo "cannot fetch the source of $1" >&2
  exit 1
}

toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVLQ_WINDOWS_DEPS="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@" >&2
}

echo "Building the Windows dependencies into $prefix" >&2

# Boost is header-only for what the program uses: the Linux package's
# headers serve both targets.
mkdir -p "$stage/include"
ln -sfn /usr/include/boost "$stage/include/boost"

build_openssl() {
  cd "$work"/openssl/openssl-*/
  ./Configure mingw64 no-shared no-tests no-module --cross-compile-prefix=$triplet- \
    --prefix="$stage" --libdir=lib -D_WIN32_WINNT=0x0A00 >&2
  make -j"$jobs" build_libs >&2
  make install_dev >&2
}

build_nghttp2() {
  cd "$work"/nghttp2/nghttp2-*/
  # Its clock_gettime branch calls a helper that exists only without
  # GetTickCount64; MinGW has both, so the Windows clock is chosen.
  cmake_cross -S . -B build -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=OFF
  cmake --build build -j "$jobs" >&2
  cmake --install build >&2
}

build_libidn2() {
  cd "$work"/libidn2/libidn2-*/
  ./configure --host=$triplet --prefix="$stage" --disable-shared --enable-static \
    --with-included-unistring --disable-nls --disable-doc --without-libiconv-prefix >&2
  make -j"$jobs" -C gl >&2
  make -j"$jobs" -C unistring >&2
  make -j"$jobs" -C lib >&2
  make -C lib install >&2
  # The library and its header only; users of the static library must not
  # expect a DLL.
  mkdir -p "$stage/lib/pkgconfig"
  sed 's/^Cflags: \(.*\)$/Cflags: \1 -DIDN2_STATIC/' libidn2.pc >"$stage/lib/pkgconfig/libidn2.pc"
}

build_curl() {
  cd "$work"/curl/curl-*/
  # HTTP and HTTPS only, through OpenSSL with nghttp2; host names reach
  # libcurl already in their ASCII form.
  CFLAGS="-DNGHTTP2_STATICLIB" cmake_cross -S . -B build -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_OPENSSL=ON -DUSE_NGHTTP2=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$stage" \
    -DNGHTTP2_INCLUDE_DIR="$stage/include" -DNGHTTP2_LIBRARY="$stage/lib/libnghttp2.a"
  cmake --build build -j "$jobs" >&2
  cmake --install build >&2
}

for library in openssl nghttp2 libidn2 curl; do
  built "$library" && continue
  fetch "$library"
  (build_"$library")
  touch "$stage/.built-$library"
done

# GoogleTest from the Linux package's sources, so both builds test with the
# same version.
if ! built googletest; then
  cmake_cross -S /usr/src/googletest -B "$work/googletest" -Dgtest_disable_pthreads=OFF
  cmake --build "$work/googletest" -j "$jobs" >&2
  cmake --install "$work/googletest" >&2
  echo "googletest $gtest_version" >"$stage/.built-googletest.version"
  touch "$stage/.built-googletest"
fi

{
  cat "$stage"/.built-*.version
  echo "g++-mingw-w64-x86-64-posix $compiler_version"
} >"$stage/VERSIONS"
touch "$stage/.complete"
echo "$prefix"
