#!/usr/bin/env bash
# Installs what a fresh machine lacks; does nothing when everything is there.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
# clang and libc++ are for the second build that CI makes with Apple's compiler family and
# standard library (scripts/libcxx.sh).
for pkg in cmake ninja-build g++ libobjc-12-dev libblocksruntime-dev libyuv-dev libgtest-dev \
  libbenchmark-dev clang-19 libc++-19-dev libc++abi-19-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ -f /usr/include/node/node_api.h ] || dpkg -s nodejs >/dev/null 2>&1 || need+=(nodejs)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -d node_modules/node-addon-api ] || [ package.json -nt node_modules/.package-lock.json ]; then
  npm install --no-audit --no-fund --silent
fi
