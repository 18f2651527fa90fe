#!/usr/bin/env bash
# A fleet on one machine (as root): N routers, each the vidhubd binary in a
# network namespace of its own with its own MAC, cache directory and module,
# on one bridge through a delayed and jittered link (vde_switch and
# wirefilter; packet loss with nftables when asked); one namespace of shared
# servers (nginx as the CDN serving K videos, the project's fakes of every
# other server); M players pulling pieces from the routers over UDP. Prints
# the figures of the run, writes them as a plot, and with --check fails on
# a wrong piece, a dead daemon, a router above its upload limit or one that
# never announced its files.
#
#   bench/fleet/run.sh [--routers 50] [--players 200] [--videos 3]
#       [--seconds 300] [--sizes 4M,24M,100M] [--delay 20] [--jitter 5]
#       [--loss PERCENT] [--ps-restart SECONDS] [--ps-down 5]
#       [--build DIR] [--sanitizer] [--out DIR] [--keep] [--check]
#       [--daemon-env 'NAME=VALUE ...'] [--config KEY=VALUE,...]
#       [--wrap-first 'COMMAND ...']
#
# --config: settings the configuration service hands the daemons (for
# example P2PMemoryCacheSize=2); none by default, so the defaults stand.
# --wrap-first: a command the first daemon runs under (heaptrack -o FILE).
#
# Names and addresses of the run stay inside the namespaces it makes
# (10.55.0.0/16, no route out); everything it starts and makes is ended and
# removed on exit, also on failure or interrupt. Exit 77: cannot run here.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
ROUTERS=50 PLAYERS=200 VIDEOS=3 RUN_SECONDS=300 SIZES="" DELAY=20 JITTER=5 LOSS=0
PS_RESTART="" PS_DOWN=5 BUILD="$ROOT/build" SANITIZER=0 OUT="" KEEP=0 CHECK=0 DAEMON_ENV="" CONFIG="" WRAP_FIRST=""
while [ $# -gt 0 ]; do
  case "$1" in
    --routers) ROUTERS=$2; shift 2 ;;
    --players) PLAYERS=$2; shift 2 ;;
    --videos) VIDEOS=$2; shift 2 ;;
    --seconds) RUN_SECONDS=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --ps-restart) PS_RESTART=$2; shift 2 ;;
    --ps-down) PS_DOWN=$2; shift 2 ;;
    --build) BUILD=$2; shift 2 ;;
    --sanitizer) SANITIZER=1; shift ;;
    --out) OUT=$2; shift 2 ;;
    --keep) KEEP=1; shift ;;
    --check) CHECK=1; shift ;;
    --daemon-env) DAEMON_ENV=$2; shift 2 ;;
    --config) CONFIG=$2; shift 2 ;;
    --wrap-first) WRAP_FIRST=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

skip() { echo "fleet: $*; skipped" >&2; exit 77; }
[ -d "$BUILD" ] || skip "no build directory $BUILD"
BUILD=$(cd "$BUILD" && pwd)
[ "$(id -u)" -eq 0 ] || skip "needs root"
for tool in ip vde_switch wirefilter nginx curl nft; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done
BIN="$BUILD/vidhubd" MODULE="$BUILD/meshcore.so"
SERVERS="$BUILD/fleet/fleet_servers" PLAYERS_BIN="$BUILD/fleet/fleet_players"
for f in "$BIN" "$MODULE" "$SERVERS" "$PLAYERS_BIN"; do
  [ -x "$f" ] || [ -f "$f" ] || skip "$f is not built"
done
[ "$ROUTERS" -ge 1 ] && [ "$ROUTERS" -le 250 ] || { echo "1 to 250 routers" >&2; exit 2; }
[ "$PLAYERS" -ge 1 ] && [ "$PLAYERS" -le 500 ] || { echo "1 to 500 players" >&2; exit 2; }
[ -n "$PS_RESTART" ] || PS_RESTART=$((RUN_SECONDS / 2))

# A short tag no other run on the machine uses: every name starts with it.
for _ in $(seq 50); do
  TAG=vf$(printf '%04d' $((RANDOM % 10000)))
  ip netns list | grep -q "^${TAG}" || break
done
HUB=${TAG}h SRV=${TAG}s PLY=${TAG}p
if [ -z "$OUT" ]; then OUT="$BUILD/fleet-runs/$(date +%Y%m%d-%H%M%S)-$TAG"; fi
mkdir -p "$OUT"
WORK=$(mktemp -d "$BUILD/fleet-work.XXXXXX")
CGROUP=""
STARTED=()  # process groups to end, each started with setsid

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${ROUTER_PIDS[@]:-}"; do [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true; done
  for pg in "${STARTED[@]:-}"; do [ -z "$pg" ] || kill -TERM -- "-$pg" 2>/dev/null || true; done
  # The links: each wirefilter's shell leads a process group; vde_switch.
  for f in "$WORK"/links/*.wf.pid; do
    [ -f "$f" ] && kill -TERM -- "-$(cat "$f")" 2>/dev/null || true
  done
  for f in "$WORK"/links/*.sw.pid; do
    [ -f "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null || true
  done
  sleep 0.5
  for pid in "${ROUTER_PIDS[@]:-}"; do [ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true; done
  for pg in "${STARTED[@]:-}"; do [ -z "$pg" ] || kill -KILL -- "-$pg" 2>/dev/null || true; done
  for ns in $(ip netns list | awk '{print $1}' | grep "^${TAG}" || true); do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  # The CPU set goes once its last process has ended.
  if [ -n "$CGROUP" ]; then
    for _ in $(seq 50); do
      rmdir "$CGROUP" 2>/dev/null && break
      sleep 0.1
    done
  fi
  if [ "$KEEP" -eq 1 ]; then echo "fleet: work directory kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
ROUTER_PIDS=()
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- addresses: servers 10.55.1.x, routers 10.55.2.x-3.x, players 10.55.4.x on
ip_of() {  # a number n -> 10.55.(n/256).(n%256)
  echo "10.55.$(($1 / 256)).$(($1 % 256))"
}
router_ip() { ip_of $((512 + $1)); }     # router 1 is 10.55.2.1
player_ip() { ip_of $((1024 + 1 + $1)); }  # player 0 is 10.55.4.1
SERVICES=(prepush prepush-report vv auth ads vinfo kiva tpt ps-login ps-heartbeat ps-report
          ps-seed cdn config)
SILENT=(auth-backup vjson probe tpt-bk redirect redirect-bk stun stun-bk punch punch-bk uptest
        profile)
HOSTS="$WORK/hosts"
{
  echo "127.0.0.1 localhost"
  n=1
  for s in "${SERVICES[@]}"; do echo "10.55.1.$n $s.vidhub.invalid"; n=$((n + 1)); done
  n=100
  for s in "${SILENT[@]}"; do echo "10.55.1.$n $s.vidhub.invalid"; n=$((n + 1)); done
} >"$HOSTS"
echo "nameserver 127.0.0.1" >"$WORK/resolv.conf"
CDN_IP=10.55.1.13 PS_SEED_IP=10.55.1.12

# ---- the videos: K files of random bytes, sizes from a few MiB to 100 MiB
if [ -z "$SIZES" ]; then
  case "$VIDEOS" in
    1) SIZES=24M ;; 2) SIZES=4M,100M ;; 3) SIZES=4M,24M,100M ;;
    *) SIZES=$(awk -v k="$VIDEOS" 'BEGIN { for (i = 0; i < k; i++) printf "%s%dK", (i ? "," : ""), 4096 * exp(i * log(25) / (k - 1)) }') ;;
  esac
fi
IFS=, read -r -a SIZE_LIST <<<"$SIZES"
VIDEOS=${#SIZE_LIST[@]}
mkdir -p "$WORK/cdn/v"
: >"$WORK/videos"
for k in $(seq 1 "$VIDEOS"); do
  size=$(numfmt --from=iec "${SIZE_LIST[$((k - 1))]}")
  name="fleetvid$k.p203.mp4"
  head -c "$size" /dev/urandom >"$WORK/cdn/v/$name"
  echo "fleetvid$k $name $size $((70000 + k)) $((900000 + k))" >>"$WORK/videos"
done
cp "$WORK/videos" "$OUT/videos"

# ---- the network: one hub namespace holds the bridge, each router's link
# runs tap -> vde_switch -> wirefilter -> tap into it.
ip netns add "$HUB"
ip -n "$HUB" link set lo up
# Each link's switch hands packets to its wirefilter over a unix datagram
# socket: a queue of the default 10 datagrams would drop the daemon's
# bursts (a second's upload budget leaves at once) inside the emulation.
ip netns exec "$HUB" sysctl -q -w net.unix.max_dgram_qlen=4096
ip -n "$HUB" link add br0 type bridge
ip -n "$HUB" link set br0 up
attach_plain() {  # namespace, its address list file: a veth straight onto br0
  local ns=$1
  ip netns add "$ns"
  ip link add "${ns}v" type veth peer name eth0 netns "$ns"
  ip link set "${ns}v" netns "$HUB"
  ip -n "$HUB" link set "${ns}v" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up
}
attach_plain "$SRV"
{
  n=1
  for _ in "${SERVICES[@]}"; do echo "addr add 10.55.1.$n/16 dev eth0"; n=$((n + 1)); done
  n=100
  for _ in "${SILENT[@]}"; do echo "addr add 10.55.1.$n/16 dev eth0"; n=$((n + 1)); done
} | ip -n "$SRV" -batch -
attach_plain "$PLY"
for j in $(seq 0 $((PLAYERS - 1))); do echo "addr add $(player_ip "$j")/16 dev eth0"; done |
  ip -n "$PLY" -batch -

mkdir -p "$WORK/links"
for i in $(seq 1 "$ROUTERS"); do
  ns=${TAG}r$i
  ip netns add "$ns"
  {
    echo "link add ${ns}v type veth peer name br-lan netns $ns"
  } | ip -batch -
  ip link set "${ns}v" netns "$HUB"
  {
    echo "link add ${ns}b type bridge"
    echo "tuntap add ${ns}a mode tap"
    echo "tuntap add ${ns}t mode tap"
    echo "link set ${ns}v master ${ns}b up"
    echo "link set ${ns}a master ${ns}b up"
    echo "link set ${ns}b up"
    echo "link set ${ns}t master br0 up"
  } | ip -n "$HUB" -batch -
  {
    echo "link set lo up"
    printf 'link set br-lan address 02:55:00:00:%02x:%02x\n' $((i / 256)) $((i % 256))
    echo "addr add $(router_ip "$i")/16 dev br-lan"
    echo "link set br-lan up"
  } | ip -n "$ns" -batch -
  sock="$WORK/links/r$i"
  ip netns exec "$HUB" vde_switch --daemon --hub --tap "${ns}a" --sock "$sock" \
    --pidfile "$WORK/links/r$i.sw.pid" </dev/null >"$WORK/links/r$i.sw.log" 2>&1
  # wirefilter reads commands on its standard input: an endless pipe keeps
  # it open. setsid makes the pair a process group of its own.
  ip netns exec "$HUB" setsid -f sh -c "echo \$\$ >'$WORK/links/r$i.wf.pid'; sleep infinity |
    exec wirefilter -v '$sock:tap://${ns}t' -d '$DELAY+$JITTER'" </dev/null \
    >"$WORK/links/r$i.wf.log" 2>&1
  # What the daemon hands its link: data responses (UDP from its port, a
  # piece and more), counted before any loss.
  ip netns exec "$ns" nft -f - <<EOF
table inet fleetcount {
  chain out { type filter hook output priority -10; udp sport 22345 udp length > 1000 counter; }
}
EOF
  if [ "$LOSS" != 0 ]; then
    # Loss on both directions of the router's link, for every packet.
    per_mille=$(awk -v p="$LOSS" 'BEGIN { printf "%d", p * 10 }')
    ip netns exec "$ns" nft -f - <<EOF
table inet fleetloss {
  chain in { type filter hook input priority 0; numgen random mod 1000 < $per_mille drop; }
  chain out { type filter hook output priority 0; numgen random mod 1000 < $per_mille drop; }
}
EOF
  fi
done

# ---- a CPU set without CPU 0 for the daemons when the machine has one: the
# daemon binds itself to CPU 0 (one core, as on a router); inside this set
# that binding fails and the fleet spreads over the other cores.
NCPU=$(nproc)
if [ -d /sys/fs/cgroup/cpuset ] && [ "$NCPU" -gt 2 ]; then
  CGROUP=/sys/fs/cgroup/cpuset/$TAG
  if mkdir "$CGROUP" 2>/dev/null; then
    echo "1-$((NCPU - 1))" >"$CGROUP/cpuset.cpus" 2>/dev/null &&
      cat /sys/fs/cgroup/cpuset/cpuset.mems >"$CGROUP/cpuset.mems" 2>/dev/null || {
        rmdir "$CGROUP"; CGROUP=""; }
  else
    CGROUP=""
  fi
fi
[ -n "$CGROUP" ] || echo "fleet: no CPU set; every daemon binds itself to CPU 0"

# ---- the servers and the CDN
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  log_format fleet '\$msec \$remote_addr "\$request_uri" \$status \$body_bytes_sent "\$http_range"';
  access_log $WORK/nginx/access.log fleet;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  types { video/mp4 mp4; }
  sendfile on;
  keepalive_requests 100000;
  server { listen $CDN_IP:80 backlog=1024; root $WORK/cdn; }
}
EOF
start_group() {  # log file, command...: a process group of its own
  local log=$1
  shift
  setsid "$@" </dev/null >"$log" 2>&1 &
  STARTED+=("$!")
}
start_group "$WORK/nginx/stdout.log" ip netns exec "$SRV" nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
start_group "$WORK/servers.log" ip netns exec "$SRV" "$SERVERS" --hosts "$HOSTS" \
  --videos "$WORK/videos" --events "$OUT/events.csv" --restart-at "$PS_RESTART" --down "$PS_DOWN" \
  --config "$CONFIG"
for _ in $(seq 100); do
  grep -q "fleet servers up" "$WORK/servers.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "fleet servers up" "$WORK/servers.log" || { cat "$WORK/servers.log"; exit 1; }

# ---- the routers
if [ "$SANITIZER" -eq 1 ]; then
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:log_path=$WORK/sanitizer"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$WORK/sanitizer"
fi
T0=$(date +%s%3N)
for i in $(seq 1 "$ROUTERS"); do
  ns=${TAG}r$i
  dir="$WORK/r$i"
  mkdir -p "$dir/cache"
  ln -s "$MODULE" "$dir/meshcore.so"
  mac=$(printf '02:55:00:00:%02x:%02x' $((i / 256)) $((i % 256)))
  wrap=""
  [ "$i" -ne 1 ] || wrap=$WRAP_FIRST
  # Into the CPU set first (ip netns exec hides /sys/fs/cgroup); ip netns
  # exec gives the command a mount namespace of its own: the hosts file and
  # the resolver file are bound there, for this daemon alone.
  (
    [ -z "$CGROUP" ] || echo "$BASHPID" >"$CGROUP/cgroup.procs"
    exec ip netns exec "$ns" sh -c "
      mount --bind '$HOSTS' /etc/hosts && mount --bind '$WORK/resolv.conf' /etc/resolv.conf || exit 1
      cd '$dir' && exec env $DAEMON_ENV $wrap '$BIN' '--mac==$mac' '--cache_path=$dir/cache'"
  ) </dev/null >"$dir/stdout.log" 2>"$dir/stderr.log" &
  ROUTER_PIDS[$i]=$!
done
echo "fleet: $ROUTERS routers, $PLAYERS players, $VIDEOS videos ($SIZES), ${RUN_SECONDS}s," \
  "links ${DELAY}+-${JITTER} ms, loss ${LOSS}%, peer server restarted at ${PS_RESTART}s"

start_group "$WORK/players.log" ip netns exec "$PLY" "$PLAYERS_BIN" --ps "$PS_SEED_IP" \
  --videos "$WORK/videos" --cdn-dir "$WORK/cdn" --players "$PLAYERS" --first-ip "$(player_ip 0)" \
  --seconds "$RUN_SECONDS" --out "$OUT"
PLAYERS_PID=${STARTED[-1]}

# ---- samples every 5 s: memory and threads of each daemon, its upload limit
# from its status page, whether it still runs.
echo "ms,router,pid,alive,rss_kb,threads,limit_kbps,block_mb,files,sent_packets,sent_bytes" \
  >"$OUT/samples.csv"
declare -A DIED
END=$((T0 + RUN_SECONDS * 1000))
while [ "$(date +%s%3N)" -lt "$END" ]; do
  now=$(date +%s%3N)
  for i in $(seq 1 "$ROUTERS"); do
    pid=${ROUTER_PIDS[$i]}
    now=${EPOCHREALTIME/./}
    now=${now:0:13}
    if [ -d "/proc/$pid" ] && [ -r "/proc/$pid/status" ]; then
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      thr=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      page=$(ip netns exec "${TAG}r$i" sh -c 'curl -s -m 1 http://127.0.0.1:11596/zm_stat
        nft list table inet fleetcount' 2>/dev/null | tr -d '\r' || true)
      sent=$(sed -n 's/.*counter packets \([0-9]*\) bytes \([0-9]*\).*/\1,\2/p' <<<"$page" | head -n 1)
      limit=$(sed -n 's/.*P2PUploadLimitSpeed:\([0-9]*\)KB.*/\1/p' <<<"$page" | head -n 1)
      vfs=$(sed -n 's/.*==> StatInfo \([0-9]*\) files \([0-9.]*\)MB memory.*/\2,\1/p' <<<"$page" |
        head -n 1)
      echo "$now,$(router_ip "$i"),$pid,1,${rss:-0},${thr:-0},${limit:-},${vfs:-,},${sent:-,}" \
        >>"$OUT/samples.csv"
    else
      [ -n "${DIED[$i]:-}" ] || DIED[$i]=$now
      echo "$now,$(router_ip "$i"),$pid,0,0,0,,,,," >>"$OUT/samples.csv"
    fi
  done
  sleep 5
done
wait "$PLAYERS_PID" 2>/dev/null || true

# ---- the end: every daemon asked to stop, its exit status kept
echo "router,pid,exit,died_ms" >"$OUT/exits.csv"
for i in $(seq 1 "$ROUTERS"); do kill -TERM "${ROUTER_PIDS[$i]}" 2>/dev/null || true; done
# A daemon still running 30 s after it was asked to stop is killed: its exit
# then shows the signal, and the run ends in a bounded time.
running() {  # pid: not ended (an ended child not yet waited for is a zombie)
  local _pid _comm state
  { read -r _pid _comm state _ </proc/"$1"/stat; } 2>/dev/null && [ "$state" != Z ]
}
for _ in $(seq 300); do
  left=0
  for i in $(seq 1 "$ROUTERS"); do running "${ROUTER_PIDS[$i]}" && { left=1; break; }; done
  [ "$left" -eq 1 ] || break
  sleep 0.1
done
for i in $(seq 1 "$ROUTERS"); do
  running "${ROUTER_PIDS[$i]}" && kill -KILL "${ROUTER_PIDS[$i]}" 2>/dev/null || true
done
for i in $(seq 1 "$ROUTERS"); do
  pid=${ROUTER_PIDS[$i]}
  status=0
  wait "$pid" 2>/dev/null || status=$?
  ROUTER_PIDS[$i]=""
  echo "$(router_ip "$i"),$pid,$status,${DIED[$i]:-}" >>"$OUT/exits.csv"
done
for pg in "${STARTED[@]}"; do kill -TERM -- "-$pg" 2>/dev/null || true; done
sleep 1
STARTED=()

# ---- what each router holds against the CDN's bytes, what the CDN sent
echo "router,video,bytes,identical" >"$OUT/files.csv"
for i in $(seq 1 "$ROUTERS"); do
  while read -r vid name size tpt fileid; do
    f="$WORK/r$i/cache/files/$name.mp4"
    if [ -f "$f" ]; then
      same=0
      cmp -s "$f" "$WORK/cdn/v/$name" && same=1
      echo "$(router_ip "$i"),$vid,$(stat -c %s "$f"),$same" >>"$OUT/files.csv"
    else
      echo "$(router_ip "$i"),$vid,0,0" >>"$OUT/files.csv"
    fi
  done <"$WORK/videos"
done
cp "$WORK/nginx/access.log" "$OUT/cdn-access.log" 2>/dev/null || : >"$OUT/cdn-access.log"
SAN=0
if [ "$SANITIZER" -eq 1 ]; then
  for f in "$WORK"/sanitizer*; do
    [ -f "$f" ] || continue
    SAN=1
    cat "$f" >>"$OUT/sanitizer.log"
  done
fi
for i in $(seq 1 "$ROUTERS"); do
  tail -c 20000 "$WORK/r$i/stderr.log" >"$OUT/r$i.stderr.log" 2>/dev/null || true
done

PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3
args=(--out "$OUT" --t0 "$T0" --seconds "$RUN_SECONDS" --routers "$ROUTERS" --chunk 16
      --ps-restart "$PS_RESTART" --ps-down "$PS_DOWN" --sanitizer-report "$SAN")
[ "$SANITIZER" -eq 1 ] && args+=(--no-rss-goal)
[ "$CHECK" -eq 1 ] && args+=(--check)
"$PY" "$HERE/report.py" "${args[@]}"
