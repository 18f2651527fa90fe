#!/usr/bin/env bash
# Idle cost of the daemon: starts build/vidhubd in a private network namespace
# (only the loopback interface, so every server is unreachable), lets it settle,
# then counts the context switches (voluntary + involuntary: one per wake-up)
# of each of its threads from /proc/PID/task/*/status over a window, and the
# CPU time the process used in it. Each thread is named by the kernel function
# it sleeps in and, when gdb is installed, by the daemon function it runs.
#
#   scripts/idle_wakeups.sh [seconds=60] [settle=10]
# Needs root (unshare -n). Run from the checkout after building.
set -euo pipefail
cd "$(dirname "$0")/.."
WINDOW="${1:-60}"
SETTLE="${2:-10}"
BIN="$PWD/build/vidhubd"
[ -x "$BIN" ] || { echo "build/vidhubd not built" >&2; exit 1; }
CACHE="$(mktemp -d)"
trap 'rm -rf "$CACHE"' EXIT

snapshot() {  # pid -> lines "tid name switches"
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    local tid=${t##*/} name sw
    name=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null) || continue
    echo "$tid $name $sw"
  done
}
cputicks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

unshare -n bash -c '
  ip link set lo up 2>/dev/null || true
  cd "$(dirname "$1")" && exec "$1" --mac==00:11:22:33:44:55 --cache_size=1 "--cache_path=$2" >/dev/null 2>&1
' _ "$BIN" "$CACHE" &
LAUNCHER=$!
PID=""
for _ in $(seq 50); do
  PID=$(pgrep -P "$LAUNCHER" -x vidhubd || true)
  [ -z "$PID" ] && [ "$(cat /proc/$LAUNCHER/comm 2>/dev/null)" = vidhubd ] && PID=$LAUNCHER
  [ -n "$PID" ] && break
  sleep 0.1
done
[ -n "$PID" ] || { echo "daemon did not start" >&2; kill "$LAUNCHER" 2>/dev/null; exit 1; }
sleep "$SETTLE"
BEFORE=$(snapshot "$PID"); C0=$(cputicks "$PID")
sleep "$WINDOW"
AFTER=$(snapshot "$PID"); C1=$(cputicks "$PID")
# Role of each thread: the kernel function it sleeps in, and (with gdb) the
# first daemon function on its stack below the wait primitives.
ROLES=""
for t in /proc/"$PID"/task/*; do ROLES+="${t##*/} $(cat "$t/wchan" 2>/dev/null || echo -)"$'\n'; done
if command -v gdb >/dev/null; then
  FUNCS=$(timeout 60 gdb -batch -p "$PID" -ex "thread apply all bt 30" 2>/dev/null | awk '
    /^Thread [0-9]+ .*LWP [0-9]+/ { match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4); got = 0; next }
    /^#[0-9]+ / && !got && / at [^ ]*\/src\// {
      gsub(/\(anonymous namespace\)::/, "")
      fn = $2; for (i = 1; i < NF; i++) if ($i == "in") { fn = $(i + 1); break }
      if (fn ~ /Thread::Wait|wait_event|wait_thread|ThreadT<|Thread::run|piSleep|Mutex/) next
      print tid, fn; got = 1
    }')
  ROLES=$(join -a 1 <(echo "$ROLES" | sort -k1,1) <(echo "$FUNCS" | sort -k1,1))
fi
kill "$PID" 2>/dev/null || true
wait "$LAUNCHER" 2>/dev/null || true

HZ=$(getconf CLK_TCK)
join <(echo "$BEFORE" | sort -k1,1) <(echo "$AFTER" | sort -k1,1) |
  join -a 1 - <(echo "$ROLES" | sort -k1,1) | awk -v w="$WINDOW" \
  -v cpu=$(( (C1 - C0) * 1000 / HZ )) '
  { d = $5 - $3; total += d; role = ""; for (i = 6; i <= NF; i++) role = role " " $i
    printf "%-8s %-16s %8d  %7.2f/s %s\n", $1, $2, d, d / w, role }
  END { printf "total    %-16s %8d  %7.2f/s\ncpu      %d ms in %d s (%.1f ms/min)\n", "", total, total / w, cpu, w, cpu * 60 / w }'
