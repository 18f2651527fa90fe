#!/usr/bin/env bash
# Installs what is missing, then builds and tests a normal, an
# address+undefined-sanitizer and a thread-sanitizer tree, builds the
# benchmarks and runs every fuzz target for a short bounded time.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh

JOBS="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}"

echo "== normal tree"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 180

# Every sanitizer report of a stage, from a test or from any process a test
# starts (the daemon, a child case), is written under <dir> and printed
# after the stage: a stage with a report fails even when the process that
# made it exited 0.
reports_dir() {
  rm -rf "$1" && mkdir -p "$1"
}
check_reports() {
  local found
  found=$(grep -l "SUMMARY: " "$1"/* 2>/dev/null || true)
  if [ -n "$found" ]; then
    echo "sanitizer reports in $1:"
    for f in $found; do echo "--- $f"; cat "$f"; done
    return 1
  fi
}

echo "== sanitizer tree"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDHUB_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$JOBS"
reports=$PWD/build-asan/sanitizer-reports
reports_dir "$reports"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$reports/asan \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan \
  ctest --test-dir build-asan -j "$JOBS" --output-on-failure --timeout 300 || status=$?
check_reports "$reports" || status=1
[ "$status" -eq 0 ] || exit 1

echo "== thread sanitizer tree"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVIDHUB_TSAN=ON >/dev/null
cmake --build build-tsan -j "$JOBS"
reports=$PWD/build-tsan/sanitizer-reports
reports_dir "$reports"
status=0
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan \
  ctest --test-dir build-tsan -j "$JOBS" --output-on-failure --timeout 300 || status=$?
check_reports "$reports" || status=1
[ "$status" -eq 0 ] || exit 1

echo "== fuzz targets"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVIDHUB_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$JOBS"
shopt -s nullglob
# Every target starts from the seeds of its own folder, fuzz/corpus/<target>/.
for f in fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  seedfiles=(fuzz/corpus/"$name"/*)
  if [ "${#seedfiles[@]}" -eq 0 ]; then
    echo "fuzz target $name has no seeds in fuzz/corpus/$name/"; exit 1
  fi
done
# Undefined behaviour ends a fuzz run as a memory fault does (the targets
# are also built not to recover from it), so a finding fails the stage.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for f in fuzz/*_fuzz.cpp; do
  name=$(basename "$f" .cpp)
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  echo "fuzzing $name for ${FUZZ_SECONDS}s"
  ./build-fuzz/fuzz/"$name" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=1024 -print_final_stats=0 \
    -artifact_prefix="build-fuzz/$name-" "$corpus" "fuzz/corpus/$name" >"build-fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
fail=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}; name=${entry#*:}
  if ! wait "$pid" || grep -q "SUMMARY: " "build-fuzz/$name.log"; then
    echo "fuzz target $name failed:"; tail -n 60 "build-fuzz/$name.log"; fail=1
  fi
done
[ "$fail" -eq 0 ] || exit 1
echo "all stages passed"
