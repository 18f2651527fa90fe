#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
PACKAGES=(cmake ninja-build g++ libtsan2 clang libclang-rt-14-dev pkg-config python3
          libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libjsoncpp-dev libcjson-dev libtinyxml2-dev libhttp-parser-dev libssl-dev
          iproute2 util-linux curl stun-server stun-client nginx nginx-light
          linux-perf transmission-daemon bc gdb vde2 nftables python3-matplotlib)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  # Servers the benchmarks start on their own (nginx, transmission-daemon)
  # must not start as services while they are installed: a policy that
  # refuses every start, for the install only (an existing policy is kept).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    trap '$SUDO rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
