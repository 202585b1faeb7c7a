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
run_ctest() {
  if [[ $(id -u) -eq 0 ]] && unshare --net true 2>/dev/null; then
    unshare --net -- bash -c 'ip link set lo up && exec "$@"' _ ctest "$@"
  else
    ctest "$@"
  fi
}

run_ctest --test-dir "$build_dir" --output-on-failure -j"$jobs" --timeout 900

# A second pass of the unit suite under AddressSanitizer (leak detection on)
# and UndefinedBehaviorSanitizer, in a build directory of its own.
if [[ ${LUMIVANE_SANITIZE_PASS:-1} == 1 ]]; then
  asan_dir=${ASAN_BUILD_DIR:-build-asan}
  cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_SANITIZE=ON
  cmake --build "$asan_dir" -j"$jobs" --target unit_tests
  (
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
    run_ctest --test-dir "$asan_dir" -L unit --output-on-failure -j"$jobs" --timeout 900
  )
fi
