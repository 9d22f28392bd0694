#!/usr/bin/env bash
# Formats the C++ sources under core app testing bench fuzz with clang-format and the
# repository's .clang-format. With --check it changes nothing and fails, naming the places, when
# a file is not formatted.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
check=0
if [[ "${1:-}" == --check ]]; then check=1; fi
mapfile -t files < <(find core app testing bench fuzz -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
((${#files[@]} > 0)) || exit 0
if ((check == 0)); then
  clang-format --style=file -i "${files[@]}"
  exit 0
fi
if ! clang-format --style=file --dry-run --Werror "${files[@]}"; then
  echo "format: not formatted as .clang-format says; scripts/format.sh rewrites the files" >&2
  exit 1
fi
