#!/bin/sh
# Runs the README's two commands the way a new user would: in a clean
# Debian 12 root made with debootstrap (the minimal package set, so nothing
# this machine happens to have can stand in for a missing install step),
# as root, with this repository's committed HEAD cloned into it and the
# conformance data beside the clone. First ./scripts/run.sh, until the
# connector prints its private setup link, answers that link with the setup
# page and stops on Ctrl-C; then ./scripts/test.sh, timed. Prints a summary
# and exits 0 only when both passed.
#
# Must run as root on a Debian-based machine (it installs debootstrap when
# missing). It takes as long as a cold CI run, so CI does not run it; run it
# whenever an install step changes.
#
#   scripts/check-fresh-machine.sh [--keep]
#     --keep                keep the root instead of removing it at the end
#   VLQ_FRESH_CPUS=0,1      run both commands on these processors only
#                           (taskset), as a two-core machine would
#   VLQ_DEBIAN_MIRROR=url   the Debian archive (default http://deb.debian.org/debian)
#   VLQ_DEBIAN_SECURITY_MIRROR=url
#                           the archive of Debian's security updates (default
#                           http://deb.debian.org/debian-security)
#   VLQ_FRESH_DIR=dir       the folder in which a new folder for the root and
#                           the logs is made (default /var/tmp); the logs stay
#   VLQ_TESTDATA_DIR=dir    the conformance data (default ../shared/testdata)
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd -P)

keep=""
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    *) echo "check-fresh-machine.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-machine.sh must run as root (it makes a chroot and mounts into it)" >&2
  exit 2
fi

testdata=${VLQ_TESTDATA_DIR:-$repo/../shared/testdata}
if [ ! -d "$testdata" ]; then
  echo "no conformance data at $testdata (set VLQ_TESTDATA_DIR)" >&2
  exit 2
fi
mirror=${VLQ_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${VLQ_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
cpus=${VLQ_FRESH_CPUS:-}
pin=""
if [ -n "$cpus" ]; then
  pin="taskset -c $cpus"
fi

# Whether apt has package lists to install from (a new container has none).
has_package_lists() {
  for list in /var/lib/apt/lists/*_Packages*; do
    [ -e "$list" ] && return 0
  done
  return 1
}
for tool in debootstrap git; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    if ! has_package_lists; then
      echo "Reading the package lists"
      apt-get update -q >/dev/null
    fi
    echo "Installing $tool"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$tool" >/dev/null
  fi
done

# The repository may belong to another user than root, whose git refuses it
# then ("dubious ownership"), the local clone's second git process included.
# These commands alone read a git settings file of their own that names the
# repository safe, in place of root's, which is neither read nor changed.
git_settings=$(mktemp)
printf '[safe]\n\tdirectory = %s\n\tdirectory = %s/.git\n' "$repo" "$repo" >"$git_settings"
repo_git() {
  GIT_CONFIG_GLOBAL="$git_settings" git "$@"
}
commit=$(repo_git -C "$repo" rev-parse --short HEAD)

parent=${VLQ_FRESH_DIR:-/var/tmp}
mkdir -p "$parent"
work=$(mktemp -d "$(cd "$parent" && pwd)/vlq-fresh.XXXXXX")
root="$work/root"
logs="$work/logs"
mkdir -p "$logs"

# The processes whose root is the new root, one pid a line.
processes_in_root() {
  for link in /proc/[0-9]*/root; do
    target=$(readlink "$link" 2>/dev/null) || continue
    case "$target" in
      "$root" | "$root"/*)
        pid=${link#/proc/}
        echo "${pid%/root}"
        ;;
    esac
  done
}

# Whether a child of this shell still runs (a child that ended but was not
# yet waited for counts as ended).
alive() {
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null || true)
  [ -n "$state" ] && [ "$state" != Z ]
}

mounted=""
# Ends every process still running inside the root (a keyring daemon, a wine
# server), then unmounts what was mounted, innermost first. The root is
# removed only when nothing at all is mounted in it any more; the logs stay.
cleanup() {
  status=$?
  trap - EXIT INT TERM
  rm -f "$git_settings"
  if [ -d "$root" ]; then
    for signal in TERM KILL; do
      pids=$(processes_in_root)
      [ -n "$pids" ] || break
      for pid in $pids; do
        kill -s "$signal" "$pid" 2>/dev/null || true
      done
      sleep 2
    done
  fi
  for m in $mounted; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || echo "could not unmount $m" >&2
  done
  busy=""
  if awk -v r="$root/" 'index($2 "/", r) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    busy=1
    echo "something is still mounted in $root: it is not removed" >&2
  fi
  if [ -n "$keep" ] || [ -n "$busy" ]; then
    echo "The root is kept in $root"
  else
    rm -rf "$root"
  fi
  echo "The logs are in $logs"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in() {
  # $1: the folder in the root; the rest: mount's arguments before it.
  target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted="$target $mounted"
}

now() { date +%s; }
minutes() { awk -v s="$1" 'BEGIN { printf "%d min %02d s", s / 60, s % 60 }'; }

echo "Making a Debian 12 root in $root (log: $logs/debootstrap.log)"
start=$(now)
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1; then
  tail -20 "$logs/debootstrap.log" >&2
  echo "debootstrap failed" >&2
  exit 1
fi
bootstrap_seconds=$(($(now) - start))

# The archives a Debian 12 installation lists, a name lookup and a hosts
# file as a machine has them.
rm -f "$root/etc/apt/sources.list"
cat >"$root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security_mirror
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

# A network that inspects TLS (this machine trusts its root through
# /usr/local/share/ca-certificates) is part of the machine, not of the
# installation: the root trusts the same added roots, through its own
# ca-certificates once the install step has put that package there, and
# node (npm) through NODE_EXTRA_CA_CERTS.
extra_roots=""
for crt in /usr/local/share/ca-certificates/*.crt; do
  [ -f "$crt" ] || continue
  mkdir -p "$root/usr/local/share/ca-certificates"
  cp "$crt" "$root/usr/local/share/ca-certificates/"
  extra_roots=1
done

echo "Cloning $commit into the root"
repo_git clone -q "$repo" "$root/root/connector"
rm -f "$git_settings"
mkdir -p "$root/root/shared"
cp -a "$testdata" "$root/root/shared/testdata"

mount_in /proc -t proc proc
mount_in /sys --bind /sys
mount_in /dev --bind /dev
mount_in /dev/pts --bind /dev/pts
mount_in /dev/shm -t tmpfs -o mode=1777,nosuid,nodev shm

# A root login's environment: nothing of this shell's (no desktop, no D-Bus
# session) reaches the commands.
root_env="/usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb"
root_env="$root_env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
if [ -n "$extra_roots" ]; then
  root_env="$root_env NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt"
fi
in_root() {
  # shellcheck disable=SC2086
  $pin chroot "$root" $root_env /bin/sh -c "cd /root/connector && $1"
}

# 1. The connector: started, reached through its setup link, stopped.
run_result="failed"
run_log="$logs/run.log"
echo "1/2 ./scripts/run.sh (log: $run_log)"
start=$(now)
# In a session of its own, as in a terminal: its process group is the one
# Ctrl-C signals, and SIGINT is not ignored as it is for a background job.
# shellcheck disable=SC2086
setsid env --default-signal=INT,QUIT $pin chroot "$root" $root_env /bin/sh -c \
  'cd /root/connector && exec ./scripts/run.sh' >"$run_log" 2>&1 &
runner=$!
link=""
while alive "$runner" && [ $(($(now) - start)) -lt 3600 ]; do
  link=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[^[:space:]]*' "$run_log" | head -n 1 || true)
  [ -z "$link" ] || break
  sleep 2
done
run_seconds=$(($(now) - start))
if [ -n "$link" ]; then
  # The page behind the link, fetched from inside the root with the python3
  # the install step put there.
  if in_root "python3 -c 'import sys, urllib.request
r = urllib.request.urlopen(sys.argv[1], timeout=10)
sys.exit(0 if r.status == 200 and b\"<html\" in r.read().lower() else 1)' '$link'" >>"$logs/page.log" 2>&1; then
    run_result="passed"
  else
    echo "the setup link did not answer with the setup page" >>"$run_log"
  fi
else
  echo "no setup link was printed" >>"$run_log"
fi
# Ctrl-C: SIGINT to the run's process group. Everything the run started
# (the connector, the keyring daemon, the D-Bus session) must be gone soon
# after; the scripts' own exit status after a Ctrl-C is not the point.
kill -s INT -- "-$runner" 2>/dev/null || true
i=0
while [ $i -lt 30 ] && { alive "$runner" || [ -n "$(processes_in_root)" ]; }; do
  sleep 1
  i=$((i + 1))
done
if alive "$runner" || [ -n "$(processes_in_root)" ]; then
  run_result="failed"
  {
    echo "still running 30 s after Ctrl-C:"
    for pid in $(processes_in_root); do
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || true
      echo
    done
  } >>"$run_log"
  kill -s KILL -- "-$runner" 2>/dev/null || true
fi
wait "$runner" 2>/dev/null || true
[ "$run_result" = passed ] || tail -30 "$run_log" >&2

# 2. The whole test suite.
test_log="$logs/test.log"
echo "2/2 ./scripts/test.sh (log: $test_log)"
start=$(now)
test_result="passed"
in_root './scripts/test.sh' >"$test_log" 2>&1 || test_result="failed"
test_seconds=$(($(now) - start))
[ "$test_result" = passed ] || tail -60 "$test_log" >&2

echo
echo "Fresh Debian 12 root, commit $commit${cpus:+, processors $cpus}"
echo "  debootstrap:       $(minutes "$bootstrap_seconds")"
echo "  ./scripts/run.sh:  $run_result ($(minutes "$run_seconds") to the setup link)"
echo "  ./scripts/test.sh: $test_result ($(minutes "$test_seconds"))"
[ "$run_result" = passed ] && [ "$test_result" = passed ]
