#!/usr/bin/env bash
# Three busy processes per core, to run the tests beside as a loaded machine would:
#   bash scripts/busy-load.sh start [SECONDS]   start them; each ends by itself after SECONDS (3600)
#   bash scripts/busy-load.sh stop              end the ones started here, by their process ids
# Other people's processes on the machine are never touched: only the ids written at the start
# are ended, and only while each is still the busy loop it was.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VELTO_BUILD:-$root/build}
pids="$build/busy-load.pids"

case "${1:-}" in
  start)
    seconds=${2:-3600}
    mkdir -p "$build"
    if [ -s "$pids" ]; then
      echo "busy loops already started (see $pids); stop them first" >&2
      exit 1
    fi
    count=$((3 * $(nproc)))
    for _ in $(seq "$count"); do
      timeout "$seconds" sh -c 'while :; do :; done' &
      echo $! >>"$pids"
    done
    echo "started $count busy loops for at most $seconds s (ids in $pids)"
    ;;
  stop)
    [ -s "$pids" ] || { echo "no busy loops to stop"; exit 0; }
    while read -r pid; do
      # `timeout` passes the signal on to its loop and ends with it.
      if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = timeout ]; then kill "$pid" 2>/dev/null || true; fi
    done <"$pids"
    rm -f "$pids"
    echo "stopped"
    ;;
  *)
    echo "usage: $0 start [SECONDS] | stop" >&2
    exit 2
    ;;
esac
