#!/usr/bin/env bash
# Installs what is missing, builds the plug-ins and the renderer, and renders the bundled demo take.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MORVEK_BUILD_DIR:-$root/build}"
jobs="${MORVEK_JOBS:-$(nproc)}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$jobs"
