#!/usr/bin/env bash
# Fetches the six model files into the per-user models folder, the last place the program
# looks (~/.local/share/Velmora Video Analyzer/models). The three face networks come from
# the model hub by name (publisher "opencv"), the others from their projects' addresses;
# a file the hub refuses or cannot give is fetched from its other address. Each download
# goes to NAME.part, resumes from there, and is moved under its name only after
# velmora-model-check accepts it; files already there that check out are kept. Prints and
# writes SHA256SUMS, and FETCH-STATUS (NAME, ok|refused|failed, detail; one line a file).
#
#   scripts/get-models.sh [--dir DIR] [NAME...]   fetch what is missing or broken (all six,
#                                                 or the NAMEs given) into DIR
#   scripts/get-models.sh --names                 list the six file names
#
# The hub's standard variables are honoured: HF_ENDPOINT (another hub or a mirror of it),
# HF_TOKEN or the token file (HF_TOKEN_PATH, else $HF_HOME/token), sent to the hub only,
# HF_HUB_OFFLINE (the hub is not asked), HF_HUB_DOWNLOAD_TIMEOUT (seconds without progress).
# VELMORA_MODELS_BASE_URL=URL fetches every file as URL/NAME instead (a mirror of all six);
# VELMORA_MODELS_FALLBACK_URL=URL takes URL/NAME in place of the other addresses.
# VELMORA_MODEL_CHECK=PATH names the checker when it is not in the build or beside the program.
set -uo pipefail

# name | hub repository | other address | exact size in bytes, when known (checked for the
# table's addresses only) | the most bytes a download may bring before it is stopped
models=(
  "face_detection_yunet_2023mar.onnx|opencv/face_detection_yunet|https://github.com/opencv/opencv_zoo/raw/main/models/face_detection_yunet/face_detection_yunet_2023mar.onnx||4194304"
  "face_recognition_sface_2021dec.onnx|opencv/face_recognition_sface|https://github.com/opencv/opencv_zoo/raw/main/models/face_recognition_sface/face_recognition_sface_2021dec.onnx||67108864"
  "facial_expression_recognition_mobilefacenet_2022july.onnx|opencv/facial_expression_recognition|https://github.com/opencv/opencv_zoo/raw/main/models/facial_expression_recognition/facial_expression_recognition_mobilefacenet_2022july.onnx||16777216"
  "yolov4.cfg||https://raw.githubusercontent.com/AlexeyAB/darknet/master/cfg/yolov4.cfg||1048576"
  "yolov4.weights||https://github.com/AlexeyAB/darknet/releases/download/darknet_yolo_v3_optimal/yolov4.weights|257717640|257717640"
  "coco.names||https://raw.githubusercontent.com/AlexeyAB/darknet/master/data/coco.names||65536"
)
# The weights are checked against the cfg, so the cfg comes first in the table.

usage() {
  echo "usage: get-models.sh [--dir DIR] [NAME...] | --names" >&2
  exit 2
}

known_name() {
  local entry
  for entry in "${models[@]}"; do [ "${entry%%|*}" = "$1" ] && return 0; done
  return 1
}

models_dir=""
wanted=()
while [ $# -gt 0 ]; do
  case $1 in
    --names)
      for entry in "${models[@]}"; do echo "${entry%%|*}"; done
      exit 0 ;;
    --dir)
      [ $# -ge 2 ] && [ -n "$2" ] || usage
      models_dir=$2
      shift 2 ;;
    -*) usage ;;
    *)
      if ! known_name "$1"; then
        echo "get-models: $1 is not one of the model files (see --names)" >&2
        exit 2
      fi
      wanted+=("$1")
      shift ;;
  esac
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${VELMORA_BUILD_DIR:-$here/build}
if [ -z "$models_dir" ]; then
  data_home=${XDG_DATA_HOME:-}
  case "$data_home" in /*) ;; *) data_home=$HOME/.local/share ;; esac
  models_dir="$data_home/Velmora Video Analyzer/models"
fi
base_url=${VELMORA_MODELS_BASE_URL:-}
base_url=${base_url%/}
fallback_url=${VELMORA_MODELS_FALLBACK_URL:-}
fallback_url=${fallback_url%/}
hub_endpoint=${HF_ENDPOINT:-https://huggingface.co}
hub_endpoint=${hub_endpoint%/}
case "${HF_HUB_OFFLINE:-}" in 1 | [Tt][Rr][Uu][Ee] | [Yy][Ee][Ss] | [Oo][Nn]) hub_offline=1 ;; *) hub_offline=0 ;; esac
stall_seconds=60
case "${HF_HUB_DOWNLOAD_TIMEOUT:-}" in '' | *[!0-9]*) ;; *) [ "$HF_HUB_DOWNLOAD_TIMEOUT" -gt 0 ] && stall_seconds=$HF_HUB_DOWNLOAD_TIMEOUT ;; esac
hub_token=${HF_TOKEN:-}
if [ -z "$hub_token" ]; then
  token_file=${HF_TOKEN_PATH:-${HF_HOME:-${XDG_CACHE_HOME:-$HOME/.cache}/huggingface}/token}
  [ -r "$token_file" ] && hub_token=$(head -n 1 "$token_file" | tr -d '[:space:]')
fi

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

# fetch NAME URL PART MAX HUB: one curl run into PART, resuming it, stopped once PART
# passes MAX bytes; HUB=1 sends the hub's token. Sets $fetch_error on failure.
fetch() {
  local name=$1 url=$2 part=$3 max=$4 hub=$5 work start_bytes start_time total rc code pid oversize=0
  work=$(mktemp -d)
  start_bytes=$(stat -c %s "$part" 2>/dev/null || echo 0)
  start_time=$(date +%s.%N)
  # The token goes through curl's config on stdin, never on its command line; curl drops
  # the header when a redirect leaves the hub's host.
  {
    if [ "$hub" = 1 ] && [ -n "$hub_token" ]; then printf 'header = "Authorization: Bearer %s"\n' "$hub_token"; fi
  } | curl --config - --location --fail --silent --show-error --connect-timeout 20 --speed-limit 1 \
       --speed-time "$stall_seconds" --max-filesize "$max" \
       --continue-at - --output "$part" --dump-header "$work/headers" --write-out '%{http_code}' \
       "$url" >"$work/code" 2>"$work/error" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    progress "$name" "$part" "$start_bytes" "$start_time" "$(announced_total "$work/headers" "$start_bytes")" live
    if [ "$(stat -c %s "$part" 2>/dev/null || echo 0)" -gt "$max" ]; then
      # A body that never ends, or a file far larger than this one can be.
      oversize=1
      kill "$pid" 2>/dev/null
      break
    fi
    sleep 0.5
  done
  rc=0
  wait "$pid" || rc=$?
  code=$(cat "$work/code" 2>/dev/null)
  total=$(announced_total "$work/headers" "$start_bytes")
  [ "$oversize" -eq 1 ] && rc=63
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
    63) fetch_error="more than $max bytes from $url, which is more than this file can be; stopped" ;;
    18 | 56) fetch_error="the connection broke off after $(stat -c %s "$part" 2>/dev/null || echo 0) bytes of $url" ;;
    *) fetch_error="$(head -n 1 "$work/error" | sed 's/^curl: //') ($url)" ;;
  esac
  rm -rf "$work"
  return "$rc"
}

# hub_answer URL: the hub's own words for a refusal, "HTTP CODE: first line of its body".
hub_answer() {
  local work code text
  work=$(mktemp -d)
  code=$({
    if [ -n "$hub_token" ]; then printf 'header = "Authorization: Bearer %s"\n' "$hub_token"; fi
  } | curl --config - --silent --max-time 20 --max-filesize 65536 --output "$work/body" \
          --write-out '%{http_code}' "$1" 2>/dev/null)
  text=$(head -c 300 "$work/body" 2>/dev/null | tr -d '\r' | head -n 1)
  rm -rf "$work"
  echo "HTTP ${code:-$fetch_code}${text:+: $text}"
}

# get NAME URL SIZE MAX HUB: up to three runs from one address, resuming a broken one;
# returns 0 with the file accepted, 1 when this address cannot give it.
get() {
  local name=$1 url=$2 size=$3 max=$4 hub=$5 attempt actual
  local target="$models_dir/$name" part="$models_dir/$name.part"
  for attempt in 1 2 3; do
    if fetch "$name" "$url" "$part" "$max" "$hub"; then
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
      # Nothing from here can be resumed: a refusal, a wrong address, a body too large.
      [ "$fetch_rc" -eq 63 ] || [ "$fetch_rc" -eq 22 ] && rm -f "$part"
      return 1
    fi
    fetch_error=""
    actual=$(stat -c %s "$part" 2>/dev/null || echo 0)
    if [ -n "$size" ] && [ "$actual" != "$size" ]; then
      check_reason="is $actual bytes, expected $size"
    elif check "$name" "$part"; then
      mv -f "$part" "$target" && return 0
      check_reason="cannot be moved into $models_dir"
    fi
    rm -f "$part"
    fetch_error="refused ($check_reason)"
    return 1
  done
  return 1
}

status_lines=()
failed=0
total_wanted=0
for entry in "${models[@]}"; do
  IFS='|' read -r name repo url size max <<<"$entry"
  if [ ${#wanted[@]} -gt 0 ]; then
    want=0
    for w in "${wanted[@]}"; do [ "$w" = "$name" ] && want=1; done
    [ "$want" -eq 1 ] || continue
  fi
  total_wanted=$((total_wanted + 1))
  target="$models_dir/$name"
  if [ -f "$target" ]; then
    if check "$name" "$target"; then
      echo "$name: present and checked"
      status_lines+=("$name	ok	present")
      continue
    fi
    echo "$name: present but refused ($check_reason); fetching it again"
  fi

  # Where to ask, in order: a full mirror alone, else the hub by name and then the other
  # address.
  sources=()
  if [ -n "$base_url" ]; then
    sources+=("0|$base_url/$name|")  # a mirror may carry other builds; the content check still applies
  else
    [ -n "$repo" ] && [ "$hub_offline" -eq 0 ] && sources+=("1|$hub_endpoint/$repo/resolve/main/$name|")
    if [ -n "$fallback_url" ]; then
      sources+=("0|$fallback_url/$name|")
    else
      sources+=("0|$url|$size")
    fi
  fi

  accepted=0
  hub_refusal=""
  errors=()
  for source in "${sources[@]}"; do
    IFS='|' read -r from_hub source_url source_size <<<"$source"
    if get "$name" "$source_url" "$source_size" "$max" "$from_hub"; then
      accepted=1
      break
    fi
    if [ "$from_hub" = 1 ] && [ "$fetch_rc" -eq 22 ] && { [ "$fetch_code" = 401 ] || [ "$fetch_code" = 403 ] || [ "$fetch_code" = 404 ]; }; then
      hub_refusal=$(hub_answer "$source_url")
      errors+=("the model hub refused $repo ($hub_refusal)")
      [ ${#sources[@]} -gt 1 ] && echo "$name: the model hub refused it ($hub_refusal); trying its other address"
    else
      errors+=("$fetch_error")
    fi
  done
  if [ "$accepted" -eq 1 ]; then
    status_lines+=("$name	ok	fetched")
  else
    why=$(IFS=';'; echo "${errors[*]}" | sed 's/;/; /g')
    echo "get-models: $name: ${why:-failed}" >&2
    failed=$((failed + 1))
    if [ -n "$hub_refusal" ]; then
      status_lines+=("$name	refused	$hub_refusal")
    else
      status_lines+=("$name	failed	${why:-failed}")
    fi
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
printf '%s\n' "${status_lines[@]}" >"$models_dir/FETCH-STATUS"

if [ "$failed" -gt 0 ]; then
  resume=""
  for entry in "${models[@]}"; do
    [ -s "$models_dir/${entry%%|*}.part" ] && resume="; run this again to resume"
  done
  echo "get-models: $failed of $total_wanted model files missing from $models_dir$resume" >&2
  exit 1
fi
echo "All model files are in $models_dir"
