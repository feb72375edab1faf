#!/usr/bin/env bash
# Installs what is missing, builds the program (only the program: scripts/test.sh builds
# the tests), fetches the models on first use and starts it. A second start with nothing
# changed goes straight to the program.
# VELMORA_NO_MODEL_DOWNLOAD=1 skips the model download.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}
"$here/scripts/setup.sh" --program

# The program's search order: working directory, beside the program, the per-user folder.
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
user_models="$data_home/Velmora Video Analyzer/models"
missing=0
while read -r name; do
  [ -f "$PWD/$name" ] || [ -f "$build_dir/app/$name" ] || [ -f "$user_models/$name" ] || missing=1
done < <("$here/scripts/get-models.sh" --names)
if [ "$missing" -eq 1 ]; then
  if [ "${VELMORA_NO_MODEL_DOWNLOAD:-0}" = 1 ]; then
    echo "run.sh: model files are missing and VELMORA_NO_MODEL_DOWNLOAD=1; face analysis and object detection stay off"
  elif ! "$here/scripts/get-models.sh"; then
    echo "run.sh: the models could not all be fetched (see above); starting without them." \
         "Run scripts/get-models.sh again later."
  fi
fi
exec "$build_dir/app/velmora-video-analyzer" "$@"
