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
# and UndefinedBehaviorSanitizer, in a build directory of its own. Once in a
# while, LUMIVANE_E2E_SANITIZE=1 also runs the end-to-end tests against the
# whole program built there; the harness gives it its sanitizer options and
# fails a test on any report.
asan_dir=${ASAN_BUILD_DIR:-build-asan}
if [[ ${LUMIVANE_SANITIZE_PASS:-1} == 1 || ${LUMIVANE_E2E_SANITIZE:-0} == 1 ]]; then
  cmake -S . -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMIVANE_SANITIZE=ON
fi
if [[ ${LUMIVANE_SANITIZE_PASS:-1} == 1 ]]; then
  cmake --build "$asan_dir" -j"$jobs" --target unit_tests
  (
    export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
    run_ctest --test-dir "$asan_dir" -L unit --output-on-failure -j"$jobs" --timeout 900
  )
fi
if [[ ${LUMIVANE_E2E_SANITIZE:-0} == 1 ]]; then
  cmake --build "$asan_dir" -j"$jobs" --target lumivane-desktop
  run_ctest --test-dir "$asan_dir" -L e2e --output-on-failure -j"$jobs" --timeout 900
fi
