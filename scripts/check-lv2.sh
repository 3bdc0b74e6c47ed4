#!/usr/bin/env bash
# Checks the built LV2 bundle with LV2's own tools, as a host would find it:
#  - sord_validate finds no error in its Turtle files, read together with every Turtle file that
#    lv2-dev installs (the LV2 vocabularies and the schemas they build on);
#  - lv2ls finds the plug-in when the bundle is on LV2_PATH;
#  - lv2info lists its seven control inputs and its MIDI output;
#  - the module exports only lv2_descriptor and needs no outside C++ runtime.
# Usage: scripts/check-lv2.sh BUNDLE_DIR   (e.g. build/quillmont.lv2)
# Needs sordi, lilv-utils and lv2-dev (scripts/deps.sh installs them).
set -euo pipefail
export LC_ALL=C

[ $# -eq 1 ] || { echo "usage: $0 BUNDLE_DIR" >&2; exit 2; }
bundle=$(cd "$1" && pwd)
uri="urn:kova:quillmont"
status=0

fail() {
    echo "FAIL $*" >&2
    status=1
}

for tool in sord_validate lv2ls lv2info dpkg-query nm readelf; do
    command -v "$tool" >/dev/null || { echo "check-lv2.sh: $tool is missing" >&2; exit 2; }
done

# 1. Turtle: the bundle's files against the vocabularies lv2-dev installs.
mapfile -t schemas < <(dpkg-query -L lv2-dev 2>/dev/null | grep -E '^/usr/lib/lv2/[^/]+\.lv2/[^/]+\.ttl$')
if [ ${#schemas[@]} -eq 0 ]; then
    echo "check-lv2.sh: lv2-dev's Turtle files not found (apt-get install lv2-dev)" >&2
    exit 2
fi
report=$(sord_validate "${schemas[@]}" "$bundle"/*.ttl 2>&1) || true
if grep -q '^Found 0 errors' <<<"$report"; then
    echo "ok   sord_validate: $(grep '^Found' <<<"$report")"
else
    fail "sord_validate:"
    echo "$report" >&2
fi

# 2. Discovery: a directory that holds only the bundle, as LV2_PATH.
path_dir=$(mktemp -d)
spec_dir=$(mktemp -d)
trap 'rm -rf "$path_dir" "$spec_dir"' EXIT
ln -s "$bundle" "$path_dir/quillmont.lv2"
listed=$(LV2_PATH="$path_dir" lv2ls 2>&1)
if [ "$listed" = "$uri" ]; then
    echo "ok   lv2ls: $listed"
else
    fail "lv2ls on LV2_PATH=$path_dir listed: '$listed'"
fi

# 3. The ports, as lv2info shows them: port number, type and symbol of each. The vocabularies
# come from lv2-dev's bundles only, so that an installed copy of Quillmont is not read instead.
for schema_bundle in $(printf '%s\n' "${schemas[@]}" | xargs -n1 dirname | sort -u); do
    ln -s "$schema_bundle" "$spec_dir/"
done
info=$(LV2_PATH="$path_dir:$spec_dir" lv2info "$uri" 2>&1) || fail "lv2info failed"
ports=$(awk '
    /^\tPort [0-9]+:/ { if (n != "") print n, kind, dir, sym; n = $2; kind = ""; dir = ""; sym = "" }
    /#ControlPort$/ { kind = "control" }
    /#AtomPort$/ { kind = "atom" }
    /#InputPort$/ { dir = "in" }
    /#OutputPort$/ { dir = "out" }
    /^\t\tSymbol:/ { sym = $2 }
    END { if (n != "") print n, kind, dir, sym }' <<<"$info")
expected_ports="0: control in max_time
1: control in min_time
2: control in time_distrib
3: control in max_amplitude
4: control in min_amplitude
5: control in amp_distrib
6: control in note
7: atom out midi_out"
if [ "$ports" = "$expected_ports" ]; then
    echo "ok   lv2info: 7 control inputs and the MIDI output"
else
    fail "lv2info ports differ:"
    diff <(echo "$expected_ports") <(echo "$ports") >&2 || true
fi
grep -q 'Class: *MIDI Plugin' <<<"$info" || fail "lv2info: class is not MIDI Plugin"

# 4. The module: exactly one exported name, no outside C++ runtime.
module=$(sed -n 's/.*lv2:binary <\([^>]*\)>.*/\1/p' "$bundle/manifest.ttl")
if [ -z "$module" ] || [ ! -f "$bundle/$module" ]; then
    fail "manifest.ttl names no module in the bundle ('$module')"
else
    exported=$(nm -D --defined-only "$bundle/$module" | awk '{print $3}' | sort)
    [ "$exported" = "lv2_descriptor" ] && echo "ok   $module exports only lv2_descriptor" ||
        fail "$module exports: $(echo $exported)"
    needed=$(readelf -d "$bundle/$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    if grep -Eq 'libstdc\+\+|libgcc_s' <<<"$needed"; then
        fail "$module needs the outside C++ runtime: $(echo $needed)"
    else
        echo "ok   $module needs only: $(echo $needed)"
    fi
fi

exit $status
