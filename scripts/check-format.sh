#!/usr/bin/env bash
# Lists the C++ files clang-format would change under the project's
# .clang-format and exits 1 if there are any (2 when it cannot check).
#   scripts/check-format.sh            every .cpp and .h file git knows
#   scripts/check-format.sh FILE...    just these files
# Fix one with: clang-format -i --style=file FILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
style="$root/.clang-format"

if ! command -v clang-format >/dev/null; then
    echo "check-format: clang-format is not installed (scripts/setup.sh installs it)" >&2
    exit 2
fi

files=()
if [ $# -gt 0 ]; then
    for f in "$@"; do
        if [ ! -f "$f" ]; then
            echo "check-format: no file $f" >&2
            exit 2
        fi
        files+=("$f")
    done
else
    cd "$root"
    while IFS= read -r -d '' f; do files+=("$f"); done < <(git ls-files -z -- '*.cpp' '*.h')
fi

# One clang-format per file, in parallel; a file is listed when its formatted
# text differs from what is on disk by a single byte.
check_one='
    formatted=$(mktemp) || exit 255
    trap "rm -f \"$formatted\"" EXIT
    clang-format --style="file:$0" -- "$1" >"$formatted" || { echo "check-format: clang-format failed on $1" >&2; exit 255; }
    cmp -s -- "$formatted" "$1" || printf "%s\n" "$1"
'
changed=$(printf '%s\0' "${files[@]}" | xargs -0 -r -n 1 -P "$(nproc)" sh -c "$check_one" "$style" | sort) \
    || { echo "check-format: could not check every file" >&2; exit 2; }

if [ -n "$changed" ]; then
    printf '%s\n' "$changed"
    exit 1
fi
exit 0
