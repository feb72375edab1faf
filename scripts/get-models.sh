#!/usr/bin/env bash
# Fetches the six model files into the per-user models folder, the last place the program
# looks (~/.local/share/Velmora Video Analyzer/models). Each download goes to NAME.part,
# resumes from there, and is moved under its name only after velmora-model-check accepts
# it; files already there that check out are kept. Prints and writes SHA256SUMS.
#
#   scripts/get-models.sh           fetch what is missing or broken
#   scripts/get-models.sh --names   list the six file names
#
# VELMORA_MODELS_BASE_URL=URL fetches every file as URL/NAME instead (a mirror).
# VELMORA_MODEL_CHECK=PATH names the checker when it is not in the build or beside the program.
set -uo pipefail

# name | where it comes from | size in bytes, when known (checked for these addresses only)
models=(
  "face_detection_yunet_2023mar.onnx|https://github.com/opencv/opencv_zoo/raw/main/models/face_detection_yunet/face_detection_yunet_2023mar.onnx|"
  "face_recognition_sface_2021dec.onnx|https://github.com/opencv/opencv_zoo/raw/main/models/face_recognition_sface/face_recognition_sface_2021dec.onnx|"
  "facial_expression_recognition_mobilefacenet_2022july.onnx|https://github.com/opencv/opencv_zoo/raw/main/models/facial_expression_recognition/facial_expression_recognition_mobilefacenet_2022july.onnx|"
  "yolov4.cfg|https://raw.githubusercontent.com/AlexeyAB/darknet/master/cfg/yolov4.cfg|"
  "yolov4.weights|https://github.com/AlexeyAB/darknet/releases/download/darknet_yolo_v3_optimal/yolov4.weights|257717640"
  "coco.names|https://raw.githubusercontent.com/AlexeyAB/darknet/master/data/coco.names|"
)
# The weights are checked against the cfg, so the cfg comes first in the table.

if [ "${1:-}" = "--names" ]; then
  for entry in "${models[@]}"; do echo "${entry%%|*}"; done
  exit 0
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}
data_home=${XDG_DATA_HOME:-}
case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
models_dir="$data_home/Velmora Video Analyzer/models"
base_url=${VELMORA_MODELS_BASE_URL:-}
base_url=${base_url%/}

find_checker() {
  local candidate program
  candidates=()
  [ -n "${VELMORA_MODEL_CHECK:-}" ] && candidates+=("$VELMORA_MODEL_CHECK")
  candidates+=("$build_dir/tools/velmora-model-check")
  program=$(command -v velmora-video-analyzer 2>/dev/null || true)
  [ -n "$program" ] && candidates+=("$(dirname "$(readlink -f "$program")")/velmora-model-check")
  for candidate in "${candidates[@]}"; do
    if [ -x "$candidate" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if ! checker=$(find_checker); then
  echo "get-models: velmora-model-check is not built; build the project first (scripts/setup.sh)," \
       "or set VELMORA_MODEL_CHECK to it" >&2
  exit 2
fi
if ! command -v curl >/dev/null 2>&1; then
  echo "get-models: curl is missing (apt-get install curl)" >&2
  exit 2
fi
mkdir -p "$models_dir" || { echo "get-models: cannot create $models_dir" >&2; exit 2; }

# check NAME PATH: the checker's verdict, its reason in $check_reason.
check() {
  local args=("$1" "$2")
  [ "$1" = "yolov4.weights" ] && args+=(--cfg "$models_dir/yolov4.cfg")
  check_reason=$("$checker" "${args[@]}" 2>&1 >/dev/null)
}

human_rate() {
  awk -v b="$1" 'BEGIN { if (b >= 1048576) printf "%.1f MB/s", b / 1048576;
                        else if (b >= 1024) printf "%.0f KB/s", b / 1024; else printf "%d B/s", b }'
}

# The total the server announced in the last response: Content-Range's total, else the length.
announced_total() {
  local headers=$1 skipped=$2
  tr -d '\r' 2>/dev/null <"$headers" | awk -v skipped="$skipped" '
    /^HTTP\// { total = ""; range = "" }
    tolower($1) == "content-length:" { total = $2 + skipped }
    tolower($1) == "content-range:" { n = split($3, p, "/"); if (p[n] != "*") range = p[n] }
    END { if (range != "") print range; else print total }'
}

# progress NAME PART START_BYTES START_TIME TOTAL FINAL
progress() {
  local now size elapsed rate pct line
  size=$(stat -c %s "$2" 2>/dev/null || echo 0)
  now=$(date +%s.%N)
  elapsed=$(awk -v a="$4" -v b="$now" 'BEGIN { printf "%.3f", b - a }')
  rate=$(awk -v s="$size" -v s0="$3" -v e="$elapsed" 'BEGIN { r = 0; if (e > 0) r = (s - s0) / e; printf "%d", r }')
  if [ -n "$5" ] && [ "$5" -gt 0 ]; then
    pct=$(awk -v s="$size" -v t="$5" 'BEGIN { printf "%d", 100 * s / t }')
    line="$1: $size of $5 bytes ($pct %), $(human_rate "$rate")"
  else
    line="$1: $size bytes, $(human_rate "$rate")"
  fi
  if [ "$6" = final ]; then
    if [ -t 1 ]; then printf '\r%s\n' "$line"; else printf '%s\n' "$line"; fi
  elif [ -t 1 ]; then
    printf '\r%s\033[K' "$line"
  fi
}

# fetch NAME URL PART: one curl run into PART, resuming it; sets $fetch_error on failure.
fetch() {
  local name=$1 url=$2 part=$3 work start_bytes start_time total rc code pid
  work=$(mktemp -d)
  start_bytes=$(stat -c %s "$part" 2>/dev/null || echo 0)
  start_time=$(date +%s.%N)
  curl --location --fail --silent --show-error --connect-timeout 20 --speed-limit 1 --speed-time 60 \
       --continue-at - --output "$part" --dump-header "$work/headers" --write-out '%{http_code}' \
       "$url" >"$work/code" 2>"$work/error" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    progress "$name" "$part" "$start_bytes" "$start_time" "$(announced_total "$work/headers" "$start_bytes")" live
    sleep 0.5
  done
  rc=0
  wait "$pid" || rc=$?
  code=$(cat "$work/code" 2>/dev/null)
  total=$(announced_total "$work/headers" "$start_bytes")
  [ "$rc" -eq 0 ] && progress "$name" "$part" "$start_bytes" "$start_time" "$total" final
  [ "$rc" -ne 0 ] && [ -t 1 ] && printf '\n'
  fetch_rc=$rc
  fetch_code=$code
  case $rc in
    0) fetch_error="" ;;
    6) fetch_error="cannot resolve the server's name for $url (offline?)" ;;
    7) fetch_error="cannot connect to the server for $url (offline?)" ;;
    22) fetch_error="the server answered HTTP $code for $url" ;;
    28) fetch_error="timed out fetching $url" ;;
    18 | 56) fetch_error="the connection broke off after $(stat -c %s "$part" 2>/dev/null || echo 0) bytes of $url" ;;
    *) fetch_error="$(head -n 1 "$work/error" | sed 's/^curl: //') ($url)" ;;
  esac
  rm -rf "$work"
  return "$rc"
}

failed=0
for entry in "${models[@]}"; do
  IFS='|' read -r name url size <<<"$entry"
  target="$models_dir/$name"
  part="$target.part"
  if [ -n "$base_url" ]; then
    url="$base_url/$name"
    size=""  # a mirror may carry other builds; the content check still applies
  fi
  if [ -f "$target" ]; then
    if check "$name" "$target"; then
      echo "$name: present and checked"
      continue
    fi
    echo "$name: present but refused ($check_reason); fetching it again"
  fi

  accepted=0
  for attempt in 1 2 3; do
    if fetch "$name" "$url" "$part"; then
      :
    elif [ "$fetch_rc" -eq 22 ] && [ "$fetch_code" = 416 ] && [ -s "$part" ]; then
      # 416: the part may already be whole; the check below decides.
      :
    elif [ "$fetch_rc" -eq 33 ]; then
      rm -f "$part"  # the server cannot resume: start again from the beginning
      continue
    elif [ "$fetch_rc" -eq 18 ] || [ "$fetch_rc" -eq 56 ] || [ "$fetch_rc" -eq 28 ]; then
      [ "$attempt" -lt 3 ] && echo "$name: $fetch_error; resuming"
      continue
    else
      break
    fi
    fetch_error=""
    actual=$(stat -c %s "$part" 2>/dev/null || echo 0)
    if [ -n "$size" ] && [ "$actual" != "$size" ]; then
      check_reason="is $actual bytes, expected $size"
    elif check "$name" "$part"; then
      mv -f "$part" "$target" && accepted=1
      break
    fi
    rm -f "$part"
    fetch_error="refused: $name $check_reason"
    break
  done
  if [ "$accepted" -ne 1 ]; then
    echo "get-models: $name: ${fetch_error:-failed}" >&2
    failed=$((failed + 1))
  fi
done

# Checksums of everything in place that checks out, for comparing with another copy.
sums="$models_dir/SHA256SUMS"
: >"$sums.tmp"
for entry in "${models[@]}"; do
  name=${entry%%|*}
  if [ -f "$models_dir/$name" ] && check "$name" "$models_dir/$name"; then
    (cd "$models_dir" && sha256sum -- "$name") | tee -a "$sums.tmp"
  fi
done
mv -f "$sums.tmp" "$sums"

if [ "$failed" -gt 0 ]; then
  echo "get-models: $failed of ${#models[@]} model files missing from $models_dir; run this again to resume" >&2
  exit 1
fi
echo "All model files are in $models_dir"
