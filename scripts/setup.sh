#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the program,
# then configures and builds it. Safe to run again: installed packages are skipped.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}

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
)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Feather icons come from npm at the version pinned in the lock file.
(cd "$here/resources" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)

cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j"$(nproc)"
