#!/usr/bin/env bash
# Installs what is needed, builds, and runs the application.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/install-deps.sh
scripts/build.sh
exec "${BUILD_DIR:-build}/lumivane-desktop" "$@"
