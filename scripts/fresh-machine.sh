#!/usr/bin/env bash
# Runs the README's test command the way a new user meets it: on a minimal Debian 12 root file
# system made from this machine's own apt sources, with the project's committed HEAD cloned into it,
# inside a chroot whose environment holds only PATH, HOME and LANG. A machine that has more
# installed than a fresh one hides a package missing from the lists; this does not.
#
#   scripts/fresh-machine.sh [arguments for the test command, e.g. -R Runner]
#
# Needs root (mmdebstrap, mount, chroot). The base root file system is cached as a tarball, and the
# packages the test command fetches as .deb files, under ~/.cache/velto-fresh-machine/: a second
# run downloads neither again. Logs go to build/fresh-machine/. Exits with the test run's status.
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

command="bash scripts/test.sh${*:+ $(printf '%q ' "$@")}"
stage "running the README's test command inside: $command (log: $logs/run.log)"
status=0
run_started=$SECONDS
# In the background, so a signal to this script ends the wait at once and the teardown ends the run.
chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 /bin/bash -c "cd ~/velto && exec $command" </dev/null 2>&1 |
  tee "$logs/run.log" | sed -u 's/^/  | /' &
wait $! || status=$?
run_took=$((SECONDS - run_started))

inner="$root/root/velto/build"
for f in install.log build.log ctest.log Testing/Temporary/LastTest.log; do
  [ -f "$inner/$f" ] && cp "$inner/$f" "$logs/"
done

stage "unmounting and removing $work"
teardown

minutes() { echo "$(($1 / 60))m$(($1 % 60))s"; }
echo "==> the test command took $(minutes $run_took), the whole check $(minutes $((SECONDS - started)))"

# The closing line counts what CTest counted; a run that never reached CTest counts as one failure.
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/ctest.log" 2>/dev/null || true)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$summary")
  skipped=$(grep -c '(Skipped)$' "$logs/ctest.log" || true)
  [ "$status" -eq 0 ] || echo "the whole run's logs: $logs"
  echo "fresh-machine: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
else
  [ "$status" -ne 0 ] || status=1
  echo "the whole run's logs: $logs"
  echo "fresh-machine: 0 passed, 1 failed"
fi
exit $status
