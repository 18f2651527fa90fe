#!/usr/bin/env bash
# The download benchmarks of bench/ as the disk-write goals are measured:
# 512 MiB from nginx into the disk cache against curl -o (three downloads
# each), first with plain syncs, then with every fsync/fdatasync 10 ms slower
# (the sync-delay shim preloaded, which models USB flash); then DataFile and
# the media cache against pwrite with one fsync (three iterations each).
# Each benchmark prints its ratios with their spread.
#
#   scripts/download_bench.sh [bench dir=/var/tmp]
# Needs root (a private network namespace), nginx and curl; run from the
# checkout after building (build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
export VIDHUB_BENCH_DIR="${1:-/var/tmp}"
BENCH="$PWD/build/bench/vidhub_bench"
SHIM="$PWD/build/bench/libvidhub_sync_delay.so"
[ -x "$BENCH" ] && [ -f "$SHIM" ] || { echo "build/bench not built" >&2; exit 1; }
cd "$VIDHUB_BENCH_DIR"
echo "== 512 MiB from nginx into the disk cache, plain syncs"
"$BENCH" --benchmark_filter='BM_NginxToDiskCacheVsCurl'
echo "== the same, every sync 10 ms slower"
LD_PRELOAD="$SHIM" VIDHUB_SYNC_DELAY_MS=10 "$BENCH" --benchmark_filter='BM_NginxToDiskCacheVsCurl'
echo "== DataFile and the media cache against pwrite + one fsync"
"$BENCH" --benchmark_filter='BM_DataFileVsPwrite64MB|BM_CacheWrite'
