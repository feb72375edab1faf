#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite. GUI tests start an
# Xvfb display of their own; the rest run on Qt's offscreen platform.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}

# The layout check (scripts/check-format.sh), before the build so a slip fails in
# seconds. VELMORA_SKIP_FORMAT_CHECK=1 skips it on a developer's machine; under CI
# (CI set, as CI services do) it always runs. A fresh machine gets clang-format from
# setup.sh, so there the check comes right after it.
format_check=on
format_checked=0
check_format() {
  [ "$format_check" = on ] || return 0
  if [ -z "${CI:-}" ] && [ "${VELMORA_SKIP_FORMAT_CHECK:-}" = 1 ]; then
    echo "Layout check skipped (VELMORA_SKIP_FORMAT_CHECK=1)."
    format_checked=1
    return 0
  fi
  "$here/scripts/check-format.sh" "$here"
  format_checked=1
}
command -v clang-format >/dev/null 2>&1 && check_format

"$here/scripts/setup.sh"
[ "$format_checked" = 1 ] || check_format
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" "$@"
