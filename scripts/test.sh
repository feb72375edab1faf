#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. GUI tests start an
# Xvfb display of their own; the rest run on Qt's offscreen platform.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "$@"
