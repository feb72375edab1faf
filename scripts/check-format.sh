#!/usr/bin/env bash
# Checks that every C++ source (*.cpp, *.h) is laid out as .clang-format says, without
# changing anything. Usage: scripts/check-format.sh [FOLDER] (default: this repository).
# In a git work tree the tracked files are checked, elsewhere every file under FOLDER.
# Build folders and installed npm packages are never checked.
# Exit status: 0 all laid out, 1 some files differ (listed, one a line), 2 the check
# could not run. CLANG_FORMAT names another clang-format binary.
set -euo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
root=$(cd "$root" && pwd)
clang_format=${CLANG_FORMAT:-clang-format}

if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
if [ ! -f "$root/.clang-format" ]; then
  echo "check-format: no .clang-format in $root" >&2
  exit 2
fi
# Without this a broken style file would make every file "differ".
if ! "$clang_format" --dump-config --assume-filename="$root/check.cpp" >/dev/null; then
  echo "check-format: $root/.clang-format cannot be read by $clang_format" >&2
  exit 2
fi
# Other major versions lay out some constructs differently; the check is made for 14.
version=$("$clang_format" --version | sed -n 's/.*version \([0-9][0-9]*\).*/\1/p')
if [ "$version" != 14 ]; then
  echo "check-format: note: $clang_format is version ${version:-unknown}; the layout is tuned for 14" >&2
fi

files=()
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  while IFS= read -r -d '' f; do
    files+=("$f")
  done < <(git -C "$root" ls-files -z -- '*.cpp' '*.h')
else
  while IFS= read -r -d '' f; do
    files+=("${f#./}")
  done < <(cd "$root" && find . \( -name 'build*' -o -name node_modules -o -name '.git' \) -prune \
    -o -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
fi

differ=()
for f in "${files[@]}"; do
  case "$f" in
    build*/* | */node_modules/* | node_modules/*) continue ;;
  esac
  [ -f "$root/$f" ] || continue # deleted but not yet committed
  if ! (cd "$root" && "$clang_format" --dry-run --Werror --style=file "$f" >/dev/null 2>&1); then
    differ+=("$f")
  fi
done

if [ ${#differ[@]} -gt 0 ]; then
  echo "Not laid out as .clang-format says (${#differ[@]} of ${#files[@]} files):"
  printf '%s\n' "${differ[@]}"
  echo "Fix with: clang-format -i <file>  (or git clang-format for the lines you changed)"
  exit 1
fi
echo "All ${#files[@]} C++ files are laid out as .clang-format says."
