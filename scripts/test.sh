#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Tests that need a display get a
# private X server; nothing of the developer's own session is used.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing "${VELTO_PACKAGES[@]}" "${VELTO_TEST_PACKAGES[@]}"
ensure_locale
build_velto

log="$VELTO_BUILD/ctest.log"
status=0
cd "$VELTO_BUILD"

# The keyring tests get a D-Bus session and a gnome-keyring daemon of their own, with a fresh home
# and runtime folder. The session starts without DISPLAY: a daemon that can reach a display would
# open unlock prompts there and hang the calls. The X server for the GUI tests starts inside it.
keyring_root=$(mktemp -d "${TMPDIR:-/tmp}/velto-keyring-XXXXXX")
trap 'rm -rf "$keyring_root"' EXIT
mkdir -p "$keyring_root/home" "$keyring_root/run"
chmod 700 "$keyring_root" "$keyring_root/run"
stage "running the tests (CTest in a private D-Bus session with its own keyring and Xvfb; log: $log)"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  XDG_RUNTIME_DIR="$keyring_root/run" KEYRING_HOME="$keyring_root/home" \
  dbus-run-session -- bash -c '
    printf "%s" velto-test-password |
      HOME="$KEYRING_HOME" XDG_DATA_HOME="$KEYRING_HOME/.local/share" \
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 ||
      { echo "the private gnome-keyring daemon did not start" >&2; exit 97; }
    export VELTO_TEST_PRIVATE_KEYRING=1
    exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
  ' velto-test-session \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@" 2>&1 | tee "$log" | progress_lines ||
  status=$?

# Keep the output short: what failed in full, then CTest's summary.
if [ $status -ne 0 ]; then
  sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
  grep -B2 -A40 -E '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | head -n 300 || true
fi

# A skipped test says why in its output; CTest keeps every test's output in LastTest.log.
skipped=$(grep -c '(Skipped)$' "$log" || true)
if [ "$skipped" -gt 0 ]; then
  echo "skipped: $skipped"
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 }
       /: Skipped$/ { getline why; print "    " name ": " why }' Testing/Temporary/LastTest.log | sort -u
fi

summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
grep -E '^Total Test time' "$log" || true
if [ -z "$summary" ]; then
  show_failure "the test run" "$log"
  echo "0 passed, 1 failed"
  exit 1
fi
[ $status -eq 0 ] || echo "the whole log: $log"
echo "$summary"
exit $status
