#!/usr/bin/env bash
# Installs what a fresh machine lacks, saying so in one line before each install; prints and
# does nothing when everything is there. With --example it leaves out what only the tests need
# (the other Node.js releases), for `npm start`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/js-suites.sh

need=()
# clang and libc++ are for the second build that CI makes with Apple's compiler family and
# standard library (scripts/libcxx.sh).
for pkg in cmake ninja-build g++ libobjc-12-dev libblocksruntime-dev libyuv-dev libgtest-dev \
  libbenchmark-dev clang-19 libc++-19-dev libc++abi-19-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
[ -f /usr/include/node/node_api.h ] || dpkg -s nodejs >/dev/null 2>&1 || need+=(nodejs)
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${need[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -d node_modules/node-addon-api ] || [ package.json -nt node_modules/.package-lock.json ]; then
  echo "setup: installing npm packages into node_modules"
  npm install --no-audit --no-fund --silent
fi

[ "${1:-}" = --example ] && exit 0

# The other Node.js releases the JavaScript suites run under, from the npm registry's packages
# of official binaries, each unpacked into its own folder of the cache (bin/node).
platform=$(node -p 'process.platform + "-" + process.arch')
for major in "${node_majors[@]}"; do
  dir=$node_cache/node-$major
  [ -x "$dir/bin/node" ] && continue
  echo "setup: fetching Node.js $major (npm package node-$platform@$major) into $dir"
  mkdir -p "$node_cache"
  # Unpacked beside its place and moved there whole, so that an interrupted fetch is never
  # taken for a complete one.
  staging=$(mktemp -d "$node_cache/.node-$major.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  (cd "$staging" && npm pack --silent "node-$platform@$major" >/dev/null)
  mkdir "$staging/package"
  tar -xzf "$staging"/node-"$platform"-*.tgz -C "$staging/package" --strip-components=1
  rm -rf "$dir"
  mv "$staging/package" "$dir"
  rm -rf "$staging"
  trap - EXIT
done
