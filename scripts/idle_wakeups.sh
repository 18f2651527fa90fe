#!/usr/bin/env bash
# Idle cost of the daemon beside Debian's transmission-daemon, in the same run.
#
# Each run starts build/vidhubd (every subsystem) and transmission-daemon side
# by side, each in a private network namespace with only the loopback
# interface (so every server is unreachable), lets them settle, then counts
# over a window:
#  - wake-ups: context switches of every thread, those that come and go
#    included (perf stat follows every thread the process starts);
#  - CPU time: the run time of the threads alive at both ends of the window
#    (/proc/PID/task/*/schedstat), perf's task-clock of all threads beside it;
#  - per thread of vidhubd: the context switches from /proc/PID/task/*/status
#    and the CPU time from /proc/PID/task/*/schedstat
#    (threads alive at both ends of the window), each thread named by the
#    kernel function it sleeps in and, when gdb is installed, by the daemon
#    function it runs.
# The local HTTP server's thread (the one in ls_run_server, or asleep in a
# 50 ms poll when gdb cannot tell) is also reported
# apart: "without the local server" is the daemon's total less that thread.
# After the runs it prints each figure and ratio as min..max over the runs.
#
#   scripts/idle_wakeups.sh [seconds=60] [settle=20] [runs=3]
# Needs root (unshare -n), perf (linux-perf) and transmission-daemon
# (scripts/deps.sh installs both). Run from the checkout after building.
set -euo pipefail
cd "$(dirname "$0")/.."
WINDOW="${1:-60}"
SETTLE="${2:-20}"
RUNS="${3:-3}"
BIN="$PWD/build/vidhubd"
[ -x "$BIN" ] || { echo "build/vidhubd not built" >&2; exit 1; }
command -v perf >/dev/null || { echo "perf not installed (scripts/deps.sh)" >&2; exit 1; }
TRANSMISSION=$(command -v transmission-daemon || true)
[ -n "$TRANSMISSION" ] || { echo "transmission-daemon not installed (scripts/deps.sh)" >&2; exit 1; }
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

snapshot() {  # pid -> lines "tid name switches cpu_ns"
  local pid=$1 t
  for t in /proc/"$pid"/task/*; do
    local tid=${t##*/} name sw ns
    name=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    sw=$(awk '/^(non)?voluntary_ctxt_switches/ {s += $2} END {print s + 0}' "$t/status" 2>/dev/null) || continue
    ns=$(awk '{print $1}' "$t/schedstat" 2>/dev/null) || continue
    echo "$tid $name $sw $ns"
  done
}

# Starts "$@" under perf stat in a private network namespace, from directory
# $3; sets STARTED to the target's pid (perf's child, which execs the
# program) once it runs.
STARTED=""
start_measured() {
  local name=$1 out=$2 dir=$3; shift 3
  (cd "$dir" && exec perf stat -I 1000 -x, -e context-switches,task-clock -o "$out" -- \
    unshare -n bash -c 'ip link set lo up 2>/dev/null || true; exec "$@"' _ "$@") \
    >"$out.log" 2>&1 &
  local perfpid=$! pid=""
  PIDS+=("$perfpid")
  for _ in $(seq 100); do
    pid=$(pgrep -P "$perfpid" -x "$name" || true)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  [ -n "$pid" ] || { echo "$name did not start (see $out.log)" >&2; exit 1; }
  STARTED=$pid
}

# Sums a perf interval file over (from, to] seconds: "switches cpu_ms".
window_sum() {
  awk -F, -v from="$2" -v to="$3" '
    $1 ~ /^ *[0-9.]+$/ && $1 + 0 > from && $1 + 0 <= to {
      if ($4 == "context-switches") sw += $2
      else if ($4 == "task-clock") cpu += $2
    }
    END { printf "%d %.1f\n", sw, cpu }' "$1"
}

declare -a R_WAKE R_WAKE_NOLS R_CPU R_CPU_NOLS T_WAKE T_CPU
for run in $(seq "$RUNS"); do
  CACHE="$WORK/cache$run"; TCFG="$WORK/transmission$run"
  mkdir -p "$CACHE" "$TCFG"
  VPERF="$WORK/vidhubd$run.perf"; TPERF="$WORK/transmission$run.perf"
  VT0=$(date +%s.%N)
  start_measured vidhubd "$VPERF" "$(dirname "$BIN")" \
    "$BIN" --mac==00:11:22:33:44:55 --cache_size=1 "--cache_path=$CACHE"
  VPID=$STARTED
  TT0=$(date +%s.%N)
  start_measured transmission-da "$TPERF" "$TCFG" "$TRANSMISSION" -f -g "$TCFG" -e "$TCFG/log"
  TPID=$STARTED
  sleep "$SETTLE"
  BEFORE=$(snapshot "$VPID"); TBEFORE=$(snapshot "$TPID")
  T1=$(date +%s.%N)
  sleep "$WINDOW"
  AFTER=$(snapshot "$VPID"); TAFTER=$(snapshot "$TPID")
  T2=$(date +%s.%N)
  ROLES=""
  for t in /proc/"$VPID"/task/*; do
    # A thread asleep in poll(2) with a 50 ms time-out is the local server's
    # loop, also when gdb cannot name it.
    poll50=$(awk '$1 == 7 && $4 == "0x32" { print " poll_50ms" }' "$t/syscall" 2>/dev/null || true)
    ROLES+="${t##*/} $(cat "$t/wchan" 2>/dev/null || echo -)$poll50"$'\n'
  done
  if command -v gdb >/dev/null; then
    FUNCS=$(timeout 60 gdb -batch -p "$VPID" -ex "thread apply all bt 30" 2>/dev/null | awk '
      /^Thread [0-9]+ .*LWP [0-9]+/ { match($0, /LWP [0-9]+/); tid = substr($0, RSTART + 4, RLENGTH - 4); got = 0; next }
      /^#[0-9]+ / && !got && / at [^ ]*\/src\// {
        gsub(/\(anonymous namespace\)::/, "")
        fn = $2; for (i = 1; i < NF; i++) if ($i == "in") { fn = $(i + 1); break }
        if (fn ~ /Thread::Wait|wait_event|wait_thread|ThreadT<|Thread::run|piSleep|Mutex/) next
        print tid, fn; got = 1
      }')
    ROLES=$(join -a 1 <(echo "$ROLES" | sort -k1,1) <(echo "$FUNCS" | sort -k1,1))
  fi
  kill "$VPID" "$TPID" 2>/dev/null || true
  wait 2>/dev/null || true
  PIDS=()

  # The window in each perf's own seconds (each started at its T0).
  read -r VSW VPERFCPU < <(window_sum "$VPERF" "$(echo "$T1 - $VT0" | bc)" "$(echo "$T2 - $VT0" | bc)")
  read -r TSW TPERFCPU < <(window_sum "$TPERF" "$(echo "$T1 - $TT0" | bc)" "$(echo "$T2 - $TT0" | bc)")
  # CPU of the threads alive at both ends, from their exact run times.
  cpu_ms() { join <(echo "$1" | sort -k1,1) <(echo "$2" | sort -k1,1) |
    awk '{ s += ($7 - $4) / 1e6 } END { printf "%.2f\n", s }'; }
  VCPU=$(cpu_ms "$BEFORE" "$AFTER"); TCPU=$(cpu_ms "$TBEFORE" "$TAFTER")
  echo "== run $run: vidhubd per thread (context switches and CPU in ${WINDOW}s)"
  # Fields: tid name sw0 ticks0 name sw1 ticks1 role...
  THREADS=$(join <(echo "$BEFORE" | sort -k1,1) <(echo "$AFTER" | sort -k1,1) |
    join -a 1 - <(echo "$ROLES" | sort -k1,1))
  echo "$THREADS" | awk -v w="$WINDOW" '
    { d = $6 - $3; c = ($7 - $4) / 1e6; role = ""; for (i = 8; i <= NF; i++) role = role " " $i
      printf "  %-8s %-10s %7d  %7.2f/s %8.2f ms %s\n", $1, $2, d, d / w, c, role }'
  LS=$(echo "$THREADS" | awk '/ls_run_server|mg_poll_server|poll_50ms/ { s += $6 - $3 } END { print s + 0 }')
  LSCPU=$(echo "$THREADS" | awk '/ls_run_server|mg_poll_server|poll_50ms/ { s += ($7 - $4) / 1e6 } END { print s + 0 }')
  LIVE=$(echo "$THREADS" | awk '{ s += $6 - $3 } END { print s + 0 }')
  R_WAKE[$run]=$(echo "scale=3; $VSW / $WINDOW" | bc)
  R_WAKE_NOLS[$run]=$(echo "scale=3; ($VSW - $LS) / $WINDOW" | bc)
  R_CPU[$run]=$(echo "scale=1; $VCPU * 60 / $WINDOW" | bc)
  R_CPU_NOLS[$run]=$(echo "scale=1; ($VCPU - $LSCPU) * 60 / $WINDOW" | bc)
  T_WAKE[$run]=$(echo "scale=3; $TSW / $WINDOW" | bc)
  T_CPU[$run]=$(echo "scale=1; $TCPU * 60 / $WINDOW" | bc)
  printf '  all threads (perf, threads that came and went included): %d switches, %.1f ms CPU;\n  live threads: %d switches, local server thread: %d switches, %.2f ms CPU\n' \
    "$VSW" "$VPERFCPU" "$LIVE" "$LS" "$LSCPU"
  printf '  vidhubd:             %7.2f wake-ups/s (%7.2f/s without the local server), %7.1f ms CPU/min (%7.1f without it)\n' \
    "${R_WAKE[$run]}" "${R_WAKE_NOLS[$run]}" "${R_CPU[$run]}" "${R_CPU_NOLS[$run]}"
  printf '  transmission-daemon: %7.2f wake-ups/s, %7.1f ms CPU/min\n' "${T_WAKE[$run]}" "${T_CPU[$run]}"
done

# min..max of a list of numbers, and of the ratios a[i] / b[i].
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f..%.2f", lo, hi }'; }
ratios() {
  local -n a=$1 b=$2; local out=() i
  for i in "${!a[@]}"; do
    if [ "$(echo "${b[$i]} > 0" | bc)" -eq 1 ]; then out+=("$(echo "scale=3; ${a[$i]} / ${b[$i]}" | bc)"); fi
  done
  [ ${#out[@]} -gt 0 ] && spread "${out[@]}" || printf 'n/a'
}
echo "== over $RUNS runs of ${WINDOW}s (min..max)"
echo "vidhubd wake-ups/s:                      $(spread "${R_WAKE[@]}")"
echo "vidhubd wake-ups/s without local server: $(spread "${R_WAKE_NOLS[@]}")"
echo "transmission-daemon wake-ups/s:          $(spread "${T_WAKE[@]}")"
echo "vidhubd CPU ms/min:                      $(spread "${R_CPU[@]}")"
echo "vidhubd CPU ms/min without local server: $(spread "${R_CPU_NOLS[@]}")"
echo "transmission-daemon CPU ms/min:          $(spread "${T_CPU[@]}")"
echo "wake-up ratio vidhubd / transmission:    $(ratios R_WAKE T_WAKE)"
echo "  without the local server:              $(ratios R_WAKE_NOLS T_WAKE)"
echo "CPU ratio vidhubd / transmission:        $(ratios R_CPU T_CPU)"
echo "  without the local server:              $(ratios R_CPU_NOLS T_CPU)"
