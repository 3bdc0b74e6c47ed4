#!/usr/bin/env bash
# Checks the manual pages the build made (cmake/packaging.cmake): each has the sections a user
# looks for (NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES,
# SEE ALSO), none of the help generator's leftovers ("Excludes:", a default glued to an option
# as in "[FILE.csv]=-"), and what each page must say: quill(1) names every command, the PLUGIN
# argument takes names, quill-check(1) lists the checks --only takes, and only the pages of quill
# and quill render say that rendering is deterministic. Where man is installed, each page must
# also render without a warning.
# Usage: scripts/check-man.sh PAGE.1...
# Exit status: 0 when every page passes, 1 when one does not (each finding is printed).
set -uo pipefail

if [ $# -eq 0 ]; then
    echo "usage: $0 PAGE.1..." >&2
    exit 2
fi

status=0
fail() {
    echo "check-man: $page: $*" >&2
    status=1
}

for file in "$@"; do
    page=$(basename "$file" .1)
    if [ ! -f "$file" ]; then
        fail "no such page ($file)"
        continue
    fi
    headings=$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$file")
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES \
        "SEE ALSO"; do
        grep -qx "$section" <<<"$headings" || fail "no $section section"
    done
    # The text without roff's escapes and line breaks, as a reader sees it.
    text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$file" | tr '\n' ' ')
    grep -q 'Excludes' <<<"$text" && fail "the help generator's 'Excludes:' is left in"
    grep -qE '\]=|[A-Z]=[0-9-]' <<<"$text" && fail "a default glued to an option is left in"
    for variable in LXVST_PATH VST_PATH LV2_PATH; do
        grep -qx "\.B $variable" "$file" || fail "ENVIRONMENT does not list $variable"
    done
    grep -q 'A name without a slash' <<<"$text" || fail "FILES does not say where names are looked for"
    deterministic=0
    grep -q 'Rendering is deterministic' <<<"$text" && deterministic=1
    case "$page" in
    quill)
        for command in info render check; do
            grep -qx "$command" "$file" || fail "does not list the command $command"
        done
        ;;
    *)
        grep -q 'PLUGIN.*or a name looked for' <<<"$text" || fail "PLUGIN is not said to take names"
        ;;
    esac
    if [ "$page" = quill-check ]; then
        for check in open-cold parameter-texts realtime locale; do
            grep -q -- "$check" <<<"$text" || fail "does not list the check $check for --only"
        done
    fi
    case "$page" in
    quill | quill-render)
        [ "$deterministic" -eq 1 ] || fail "does not say renders are deterministic"
        ;;
    *)
        [ "$deterministic" -eq 0 ] || fail "repeats the render's 'deterministic' paragraph"
        ;;
    esac
    if command -v man >/dev/null 2>&1; then
        warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man warns: $warnings"
    fi
done
[ "$status" -eq 0 ] && echo "check-man: $# pages, every section in each"
exit "$status"
