#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: unit, page, GTK and
# end-to-end. Tests that need a display start their own Xvfb; the end-to-end
# tests run as root, each in a private network namespace.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build_dir=${BUILD_DIR:-build}

scripts/install-deps.sh
scripts/build.sh

if [[ -f tests/pages/package.json ]]; then
  (cd tests/pages && npm ci --no-audit --no-fund)
fi

jobs=$(nproc)
# The tests talk to loopback only: as root they run in a network namespace of
# their own that has nothing else, so not even a stray name lookup leaves the
# machine.
if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' _ \
    ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 900
fi
exec ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 900
