#!/bin/bash
# Test stand-in for git. The first argument is the behaviour:
#   flood OUT ERR          write OUT bytes to stdout and ERR bytes to stderr at the same time
#   exit CODE [OUT [ERR]]  print OUT and ERR (printf %b escapes), exit with CODE
#   sleep SECS             sleep, then exit 0
#   env                    print the environment, one NAME=VALUE per line
#   hold SECS              start a child that keeps both pipes open for SECS, then sleep SECS too
#   escape SECS            start a child in a new session holding the pipes, and exit 0 at once
#   signal                 kill itself with SIGKILL
#   stubborn SECS          ignore SIGTERM (the sleep it starts too) and sleep SECS
#   late SECS OUT ERR      sleep SECS, then flood as above
#   signals                print its own signal masks (the Sig… lines of /proc/PID/status)
#   cat FILE               print FILE byte for byte
mode=$1; shift
case "$mode" in
  flood)
    head -c "$2" /dev/zero | tr '\0' 'e' >&2 &
    head -c "$1" /dev/zero | tr '\0' 'o'
    wait ;;
  exit)
    printf '%b' "${2-}"; printf '%b' "${3-}" >&2; exit "$1" ;;
  sleep)
    sleep "$1" ;;
  env)
    env ;;
  hold)
    sleep "$1" &
    sleep "$1" ;;
  escape)
    setsid sleep "$1" &
    exit 0 ;;
  signal)
    kill -9 $$ ;;
  stubborn)
    trap '' TERM
    sleep "$1" ;;
  late)
    sleep "$1"
    head -c "$3" /dev/zero | tr '\0' 'e' >&2 &
    head -c "$2" /dev/zero | tr '\0' 'o'
    wait ;;
  signals)
    # Read by the shell itself: a command it forks could read the shell's status while the shell
    # has its stop signals blocked around the fork, a moment a loaded machine stretches.
    while IFS= read -r line; do
      case $line in Sig*) printf '%s\n' "$line" ;; esac
    done <"/proc/$$/status" ;;
  cat)
    cat "$1" ;;
  *)
    echo "stub-git: unknown mode $mode" >&2; exit 99 ;;
esac
