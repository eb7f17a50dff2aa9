#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. Tests that need a display get a
# private X server; nothing of the developer's own session is used.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_missing "${VELTO_PACKAGES[@]}" "${VELTO_TEST_PACKAGES[@]}"
ensure_locale
build_velto -DVELTO_TESTS=ON -DVELTO_BENCH=ON

log="$VELTO_BUILD/ctest.log"
status=0
cd "$VELTO_BUILD"
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@" >"$log" 2>&1 || status=$?

# Keep the output short: what failed in full, then CTest's summary.
if [ $status -ne 0 ]; then
  sed -n '/The following tests FAILED/,$p' "$log" | head -n 40
  grep -B2 -A40 -E '^\s*[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | head -n 300 || true
fi
summary=$(grep -E '^[0-9]+% tests passed' "$log" || true)
grep -E '^Total Test time' "$log" || true
if [ -z "$summary" ]; then
  tail -n 40 "$log"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "$summary"
exit $status
