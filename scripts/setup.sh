#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the program,
# then configures and builds it. Safe to run again: installed packages are skipped, and
# so are `npm ci` while package-lock.json is unchanged and the configure step once the
# build folder has one (cmake --build configures again by itself when a CMakeLists.txt
# changed).
#
#   scripts/setup.sh             build everything: the program, tools, tests, benchmarks
#   scripts/setup.sh --program   build only the program and the model checker run.sh needs
#
# VELMORA_BUILD_JOBS=N builds with N jobs (default: the number of processors).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}
targets=()
case "${1:-}" in
  "") ;;
  --program) targets=(velmora-video-analyzer velmora-model-check) ;;
  *) echo "usage: setup.sh [--program]" >&2; exit 2 ;;
esac
jobs=${VELMORA_BUILD_JOBS:-$(nproc)}

packages=(
  build-essential cmake pkg-config git ca-certificates
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6sql6-sqlite
  qt6-charts-dev qt6-multimedia-dev qt6-svg-dev libqt6opengl6-dev
  libgl-dev libgl1-mesa-dri libglx-mesa0
  libopencv-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstrtspserver-1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
  xvfb xauth trayer x11-utils xdotool libx11-dev libxcb1-dev
  python3-onnx python3-numpy curl
  fonts-dejavu-core fonts-wqy-zenhei sqlite3 libsqlite3-dev
  clang-format
  # Qt's PostgreSQL driver for a shared face store, libpq's headers for its notices; the server itself only for its tests.
  libqt6sql6-psql postgresql libpq-dev
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

# One dpkg-query for the whole list; a package it does not know is missing too.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
              | awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Feather icons come from npm at the version pinned in the lock file. A fresh install
# touches every icon, which rebuilds the resources: only when the lock file changed.
mkdir -p "$build_dir"
npm_stamp="$build_dir/npm-ci.stamp"
lock_hash=$(sha256sum "$here/resources/package-lock.json" | cut -d' ' -f1)
if [ ! -f "$here/resources/node_modules/feather-icons/dist/icons/play.svg" ] \
   || [ "$(cat "$npm_stamp" 2>/dev/null)" != "$lock_hash" ]; then
  (cd "$here/resources" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_hash" >"$npm_stamp"
fi

[ -f "$build_dir/CMakeCache.txt" ] || cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j"$jobs"
fi
