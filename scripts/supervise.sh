#!/usr/bin/env bash
# Runs a daemon command line as its supervisor would on a router: when the
# daemon's watchdog ends it (exit status 255) one line on stderr says so and
# the daemon starts again; any other status ends this script with that
# status. SIGINT (Ctrl-C) or SIGTERM ends the daemon and the script.
#   scripts/supervise.sh ./vidhubd --mac==... --cache_path=...
set -uo pipefail
readonly WATCHDOG_STATUS=255
child=""

stop() {
  trap - INT TERM
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  exit 130
}
trap stop INT TERM

while :; do
  # In the background so that a signal reaches the trap at once.
  "$@" &
  child=$!
  wait "$child"
  status=$?
  child=""
  [ "$status" -eq "$WATCHDOG_STATUS" ] || exit "$status"
  echo "vidhubd exited with status $status: its watchdog saw no statistics report delivered; starting it again" >&2
  # A pause between two starts; interruptible like the daemon itself.
  sleep 1 &
  child=$!
  wait "$child"
  child=""
done
