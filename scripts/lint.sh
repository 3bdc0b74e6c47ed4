#!/usr/bin/env bash
# Keeps the code style and a chosen set of static checks by machine:
#   - clang-format (the repository's .clang-format) over the C and C++ files of the project's own
#     code: vst2/, host/, plug/, lv2/, tool/, tests/, bench/ and fuzz/;
#   - clang-tidy (the repository's .clang-tidy) over the sources of host/, plug/, tool/ and lv2/,
#     with the compile commands of a configured build tree.
# Usage: scripts/lint.sh [BUILD_DIR]   (default: build; it must hold compile_commands.json)
#        scripts/lint.sh --format-only
# Exit status: 0 when both are clean, 1 when either finds something (each finding is printed).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
format_only=0
case "${1:-}" in
--format-only) format_only=1 ;;
"") ;;
*) build=$1 ;;
esac

status=0
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' | grep -E '^(vst2|host|plug|lv2|tool|tests|bench|fuzz)/')
echo "clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "lint: clang-format disagrees with the files above (run: clang-format -i FILE)" >&2
    status=1
fi
[ "$format_only" -eq 1 ] && exit "$status"

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json not found; configure a build first" >&2
    exit 2
fi
mapfile -t checked < <(git ls-files 'host/*.cpp' 'plug/*.cpp' 'tool/*.cpp' 'lv2/*.cpp')
echo "clang-tidy: ${#checked[@]} files"
jobs=$(nproc 2>/dev/null || echo 2)
# GCC-only warning flags in the compile commands are unknown to clang: not a finding.
if ! printf '%s\n' "${checked[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet \
        --extra-arg=-Wno-unknown-warning-option 2>/dev/null; then
    echo "lint: clang-tidy reported the findings above" >&2
    status=1
fi
exit "$status"
