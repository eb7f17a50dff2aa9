#!/usr/bin/env bash
# Runs the README's two commands the way a new user meets them: on a minimal Debian 12 root file
# system made from this machine's own apt sources, with the project's committed HEAD cloned into it,
# inside a chroot whose environment holds only PATH, HOME and LANG. A machine that has more
# installed than a fresh one hides a package missing from the lists; this does not.
#
#   scripts/fresh-machine.sh [arguments for the test command, e.g. -R Runner]
#
# In the root, in this order: the start command on its own packages (it must build the program and
# keep its window open on an X server of this machine's), the test command, and the start command
# once more, which must start the program the tests ran without building anything.
#
# Needs root (mmdebstrap, mount, chroot). The base root file system is cached as a tarball, and the
# packages the commands fetch as .deb files, under ~/.cache/velto-fresh-machine/: a second run
# downloads neither again. Logs go to build/fresh-machine/. Exits with the test run's status, or 1
# when the start command failed.
[ "$(id -u)" -eq 0 ] || exec sudo -- bash "$0" "$@"

VELTO_BUILD=${VELTO_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

started=$SECONDS
logs="$VELTO_BUILD/fresh-machine"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/velto-fresh-machine"
mkdir -p "$logs" "$cache/apt-archives/partial"
rm -f "$logs"/*.log

# The machine's own sources file, never a host named here. Only Debian's own list: a third-party
# source would need its keyring inside the new root.
sources=${VELTO_FRESH_SOURCES:-}
if [ -z "$sources" ]; then
  for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
    if [ -f "$f" ] && grep -qE '^[[:space:]]*(deb|Types:)' "$f"; then sources=$f; break; fi
  done
fi
[ -n "$sources" ] || { echo "no apt sources file found (set VELTO_FRESH_SOURCES)"; exit 1; }

# --- the base root file system, cached per sources file ----------------------------------------
base="$cache/debian12-minbase-$(sha256sum "$sources" | cut -c1-12).tar"
if [ -f "$base" ]; then
  stage "using the cached minimal Debian 12 root: $base"
else
  VELTO_BUILD=$logs/host install_missing mmdebstrap
  stage "making a minimal Debian 12 root (mmdebstrap --variant=minbase, sources: $sources; log: $logs/mmdebstrap.log)"
  partial="$cache/partial-$$.tar"
  if ! mmdebstrap --variant=minbase bookworm "$partial" "$sources" >"$logs/mmdebstrap.log" 2>&1; then
    rm -f "$partial"
    show_failure "mmdebstrap" "$logs/mmdebstrap.log"
    exit 1
  fi
  mv "$partial" "$base"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/velto-fresh-XXXXXX")
work=$(realpath "$work")
root="$work/root"
mounted=()

# Every exit path comes here: end what still runs inside, unmount, and remove the root only when
# nothing is mounted in it any more (a removal through a live bind mount would reach the host's /dev).
teardown() {
  local p i
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R "${mounted[i]}" 2>/dev/null || umount -R -l "${mounted[i]}" ||
      echo "could not unmount ${mounted[i]}"
  done
  mounted=()
  if grep -qF -e " $root/" -e " $root " /proc/self/mountinfo; then
    echo "still mounted below $root; left it in place"
  elif [ -d "$work" ]; then
    rm -rf --one-file-system "$work"
  fi
}
trap 'rc=$?; teardown; exit $rc' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

stage "unpacking it into $root"
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$base"
# What an installed machine has and a bare root lacks: name resolution, and no init to start
# daemons (a daemon started by a package's install script would outlive the run and hold the mounts).
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

head=$(git -C "$VELTO_ROOT" rev-parse HEAD)
stage "cloning the committed HEAD ($(git -C "$VELTO_ROOT" log -1 --format='%h %s' HEAD)) into /root/velto"
[ -z "$(git -C "$VELTO_ROOT" status --porcelain --untracked-files=no)" ] ||
  echo "    uncommitted changes in $VELTO_ROOT are not part of this check"
git clone -q --no-hardlinks "$VELTO_ROOT" "$root/root/velto"
if [ "$(git -C "$root/root/velto" rev-parse HEAD)" != "$head" ]; then
  git -C "$root/root/velto" fetch -q "$VELTO_ROOT" HEAD
  git -C "$root/root/velto" -c advice.detachedHead=false checkout -q --detach FETCH_HEAD
fi

stage "mounting proc, sys and dev"
# On a machine "/" is a mount point; a bare folder as the chroot's root is not, and a test that makes
# its mount namespace private ("/" recursively) would be refused. Bound onto itself, it is one.
mount --bind "$root" "$root"
mounted+=("$root")
mount -t proc proc "$root/proc"
mounted+=("$root/proc")
for m in sys dev; do
  mount --rbind "/$m" "$root/$m"
  mounted+=("$root/$m")
  mount --make-rslave "$root/$m"
done
mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
mounted+=("$root/var/cache/apt/archives")

# The start command's window goes to an X server of this machine's: the root has none before the
# test command installs one. A chroot shares the network namespace, so its X clients reach the
# server's abstract socket. The server is stopped while the tests run, so that their own servers
# may take any display number.
host_x=
host_x_pid=
start_host_x() {
  local n
  for n in $(shuf -i 200-899 -n 40); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >"$logs/host-xvfb.log" 2>&1 &
    host_x_pid=$!
    for _ in $(seq 100); do
      [ -S "/tmp/.X11-unix/X$n" ] && { host_x=":$n"; return 0; }
      kill -0 "$host_x_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$host_x_pid" 2>/dev/null; wait "$host_x_pid" 2>/dev/null
    host_x_pid=
  done
  echo "no X server for the start command could be started (log: $logs/host-xvfb.log)"
  return 1
}
stop_host_x() {
  [ -n "$host_x_pid" ] || return 0
  kill "$host_x_pid" 2>/dev/null
  wait "$host_x_pid" 2>/dev/null || true
  host_x_pid=
}
trap 'rc=$?; stop_host_x; teardown; exit $rc' EXIT
VELTO_BUILD=$logs/host install_missing xvfb

# Inside: the start command in the background; once its process has become the program (the build
# is done) the window must still be open after a while, then it is ended. A start command that
# builds anything when the build folder is already up to date fails too.
inner_start='
  bash scripts/start.sh & pid=$!
  while kill -0 $pid 2>/dev/null && [ "$(readlink /proc/$pid/exe)" != "$PWD/build/velto" ]; do sleep 0.5; done
  kill -0 $pid 2>/dev/null || { wait $pid; echo "the start command ended with status $?"; exit 1; }
  sleep 15
  kill -0 $pid 2>/dev/null || { wait $pid; echo "the program ended with status $? within 15 s"; exit 1; }
  echo "==> the program runs; its window stayed open for 15 s"
  kill $pid; wait $pid 2>/dev/null
  if [ "$1" = again ] && ! grep -q "^ninja: no work to do" build/build.log; then
    echo "the start command after the test command built again:"; grep "^\[" build/build.log | head -n 5; exit 1
  fi
  exit 0'
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 "$@" </dev/null 2>&1
}
# In the background, so a signal to this script ends the wait at once and the teardown ends the run.
run_start() {
  local what=$1 log=$2 rc=0
  start_host_x || return 1
  stage "running the README's start command inside ($what; the window on $host_x; log: $log)"
  in_root DISPLAY="$host_x" /bin/bash -c "cd ~/velto || exit 1; $inner_start" velto-start "$what" |
    tee "$log" | sed -u 's/^/  | /' &
  wait $! || rc=$?
  stop_host_x
  return $rc
}

status=0
start_status=0
run_started=$SECONDS
run_start first "$logs/start.log" || start_status=1

command="bash scripts/test.sh${*:+ $(printf '%q ' "$@")}"
stage "running the README's test command inside: $command (log: $logs/run.log)"
in_root /bin/bash -c "cd ~/velto && exec $command" | tee "$logs/run.log" | sed -u 's/^/  | /' &
wait $! || status=$?

[ $start_status -ne 0 ] || run_start again "$logs/start-again.log" || start_status=1
run_took=$((SECONDS - run_started))

inner="$root/root/velto/build"
for f in install.log build.log ctest.log Testing/Temporary/LastTest.log; do
  [ -f "$inner/$f" ] && cp "$inner/$f" "$logs/"
done

stage "unmounting and removing $work"
stop_host_x
teardown

minutes() { echo "$(($1 / 60))m$(($1 % 60))s"; }
echo "==> the two commands took $(minutes $run_took), the whole check $(minutes $((SECONDS - started)))"

# The closing line counts what CTest counted; a run that never reached CTest counts as one failure,
# and so does a start command that failed.
[ $start_status -eq 0 ] || echo "the start command failed (logs: $logs/start.log, $logs/start-again.log)"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest.log" 2>/dev/null || true)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  skipped=$(grep -c '(Skipped)$' "$logs/ctest.log" || true)
  [ "$status" -eq 0 ] || echo "the whole run's logs: $logs"
  echo "fresh-machine: $skipped tests skipped"
  [ "$status" -ne 0 ] || status=$start_status
  echo "$((total - failed - skipped + (start_status == 0))) passed, $((failed + start_status)) failed"
else
  [ "$status" -ne 0 ] || status=1
  echo "the whole run's logs: $logs"
  echo "0 passed, $((1 + start_status)) failed"
fi
exit $status
