#!/usr/bin/env bash
# Installs what is missing, builds the daemon and the module it loads (not
# the tests), and runs the daemon from the build tree with a default MAC and a
# cache directory inside the checkout, starting it again whenever it ends
# with status 255 (see scripts/supervise.sh).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vidhubd meshcore
MAC="${VIDHUB_MAC:-00:11:22:33:44:55}"
CACHE="${VIDHUB_CACHE:-$PWD/cache}"
mkdir -p "$CACHE"
# The daemon's watchdog ends it when no statistics report gets through;
# the supervisor starts it again, as a router's would.
# The daemon loads the external module meshcore.so from its working
# directory, which the build puts beside it.
cd build
exec ../scripts/supervise.sh ./vidhubd "--mac==$MAC" "--cache_size=${VIDHUB_CACHE_GB:-10}" \
  "--cache_path=$CACHE"
