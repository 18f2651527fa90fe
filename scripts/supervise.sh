#!/usr/bin/env bash
# Runs a daemon command line as its supervisor would on a router.
#   scripts/supervise.sh ./vidhubd --mac==... --cache_path=...
# - Exit status 255 after a good start means the daemon's watchdog ended it
#   (no statistics report delivered for ten minutes), an exit was asked on the
#   option page, or it crashed (crashinfo.log in the cache directory): one line
#   on stderr says so and the daemon starts again after a second.
# - After 5 restarts within 60 s it gives up with one line and status 255: a
#   daemon that ends at once (no cache path, say) is not restarted for ever.
# - Any other status ends this script with that status.
# - SIGINT (Ctrl-C) or SIGTERM ends the daemon and the script (130).
# - VIDHUB_LOG_LEVEL=N (0..6) sets that log level through the option page
#   after each start, once the local server answers, so that the level
#   survives the restarts (the daemon keeps it in memory only).
set -uo pipefail
readonly RESTART_STATUS=255
readonly MAX_RESTARTS=5
readonly WINDOW_S=60
readonly PORT_FIRST=11596 PORT_LAST=11695
child=""
leveller=""
restarts=()

LOG_LEVEL="${VIDHUB_LOG_LEVEL:-}"
if [ -n "$LOG_LEVEL" ] && ! [[ "$LOG_LEVEL" =~ ^[0-6]$ ]]; then
  echo "VIDHUB_LOG_LEVEL must be one digit 0..6, not '$LOG_LEVEL'; the log level is left alone" >&2
  LOG_LEVEL=""
fi

stop() {
  trap - INT TERM
  [ -n "$leveller" ] && kill "$leveller" 2>/dev/null
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  exit 130
}
trap stop INT TERM

# The local server's port of process $1: the listening TCP port in its range
# that the process holds, or nothing.
server_port() {
  ss -H -ltnp 2>/dev/null | while read -r _ _ _ local _ users; do
    case "$users" in *"pid=$1,"*) ;; *) continue ;; esac
    port=${local##*:}
    if [ "$port" -ge "$PORT_FIRST" ] 2>/dev/null && [ "$port" -le "$PORT_LAST" ]; then
      echo "$port"
      return
    fi
  done
}

# Sets the log level of process $1 once its local server answers (it starts
# within seconds; gives up after 60 s or when the process is gone).
set_log_level() {
  local pid=$1 tries=0 port answer
  while [ "$tries" -lt 120 ] && kill -0 "$pid" 2>/dev/null; do
    port=$(server_port "$pid")
    if [ -n "$port" ] && { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET /zm_opt?opt=log_level&val=%s HTTP/1.0\r\n\r\n' "$LOG_LEVEL" >&3
      answer=$(timeout 5 cat <&3)
      exec 3<&-
      if [[ "$answer" == *"set log level $LOG_LEVEL"* ]]; then
        echo "vidhubd: log level set to $LOG_LEVEL through port $port" >&2
        return
      fi
    fi
    tries=$((tries + 1))
    sleep 0.5
  done
  kill -0 "$pid" 2>/dev/null && echo "vidhubd: could not set the log level: its local server did not answer" >&2
}

while :; do
  # In the background so that a signal reaches the trap at once.
  "$@" &
  child=$!
  if [ -n "$LOG_LEVEL" ]; then
    set_log_level "$child" &
    leveller=$!
  fi
  wait "$child"
  status=$?
  child=""
  if [ -n "$leveller" ]; then
    kill "$leveller" 2>/dev/null
    wait "$leveller" 2>/dev/null
    leveller=""
  fi
  [ "$status" -eq "$RESTART_STATUS" ] || exit "$status"
  recent=()
  for at in "${restarts[@]}"; do
    [ $((SECONDS - at)) -lt "$WINDOW_S" ] && recent+=("$at")
  done
  restarts=("${recent[@]}")
  if [ "${#restarts[@]}" -ge "$MAX_RESTARTS" ]; then
    echo "vidhubd exited with status 255 again after $MAX_RESTARTS restarts within ${WINDOW_S} s; giving up: it ends soon after it starts (check its command line, its cache path and its output above)" >&2
    exit "$status"
  fi
  restarts+=("$SECONDS")
  echo "vidhubd exited with status 255: its watchdog saw no statistics report delivered, an exit was asked on the option page, or it crashed (see crashinfo.log in its cache directory); starting it again" >&2
  # A pause between two starts; interruptible like the daemon itself.
  sleep 1 &
  child=$!
  wait "$child"
  child=""
done
