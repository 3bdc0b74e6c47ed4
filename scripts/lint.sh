#!/usr/bin/env bash
# Keeps the code style and a chosen set of static checks by machine:
#   - clang-format (the repository's .clang-format) over every C and C++ file of the repository
#     (vst2/, host/, plug/, lv2/, tool/, tests/, bench/, fuzz/, scripts/);
#   - three spellings clang-format cannot keep, over the same files: every if/for/while body in
#     braces, the fixed-width integer types spelt with std:: in C++ (std::int32_t, std::size_t),
#     and the project's includes written from the root ("host/numeric.h");
#   - with a build tree: test names short enough that ctest's lines fit 100 columns, and
#     clang-tidy (the repository's .clang-tidy) over every C and C++ source the build tree
#     compiles (product, tests, benchmarks), with its compile commands.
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
mapfile -t sources < <(git ls-files -- '*.c' '*.cpp' '*.h' '*.hpp' '*.cc')
echo "clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}"; then
    echo "lint: clang-format disagrees with the files above (run: clang-format -i FILE)" >&2
    status=1
fi
# A control statement whose line ends at its closing parenthesis has a body without braces
# (clang-format puts an opening brace on the same line).
if grep -nE '^\s*(if|for|while) \(.*\)\s*$' "${sources[@]}"; then
    echo "lint: the statements above need braces around their bodies" >&2
    status=1
fi
mapfile -t cxx < <(printf '%s\n' "${sources[@]}" | grep -vE '\.c$')
if grep -nE '(^|[^:_a-zA-Z0-9"])(size_t|ptrdiff_t|u?int(8|16|32|64|ptr|max)_t)\b' "${cxx[@]}"; then
    echo "lint: spell the integer types above with std:: (std::int32_t, std::size_t)" >&2
    status=1
fi
if grep -nE '^#include "' "${sources[@]}" | grep -vE ':#include "(vst2|host|plug|lv2|tool|tests|bench|fuzz)/'; then
    echo "lint: write the project's includes above from the repository's root" >&2
    status=1
fi
[ "$format_only" -eq 1 ] && exit "$status"

if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json not found; configure a build first" >&2
    exit 2
fi
# ctest prints a test as "NNN/NNN Test #NNN: NAME ...   Passed    0.01 sec", its name padded to
# the longest one: 44 columns besides the name (up to 999 tests), so a name of at most 56
# characters keeps every line within 100.
long_names=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | awk 'length($0) > 56')
if [ -n "$long_names" ]; then
    echo "$long_names"
    echo "lint: the test names above are longer than 56 characters: ctest's lines would pass" \
        "100 columns" >&2
    status=1
fi

# Every C and C++ source the build tree compiles (the fuzzer and the wine32-qemu shim have their
# own builds, clang's libFuzzer and gcc -m32, and no compile commands here).
mapfile -t checked < <(git ls-files '*.cpp' '*.c' | grep -vE '^(fuzz|scripts)/' |
    while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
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
