#!/usr/bin/env bash
# quill render's own cost, as instruction counts (callgrind) and the dense hour's peak memory:
#   - quill's own work per block without events: a render of a plug-in that does nothing
#     (quill_bench_silent.so; on the LV2 path the bundle quill_bench_silent.lv2), all instructions
#     outside the plug-in, (I(2N) - I(N)) / N, so that loading and setup fall out;
#   - a dense minute (Max time 0, Min time 0, a note every sample or so) with Quillmont: all
#     instructions of quill and the plug-in, and quill's own outside the plug-in;
#   - the dense hour: peak resident memory (of quill and its render process together, as the
#     kernel reports it to the waiting shell) and CPU time, with /usr/bin/time.
# Instruction counts repeat exactly; the CPU time only means something as a ratio against a
# reference measured in the same run: give an older quill as REFERENCE to see both side by side.
#
# Usage: bench/render.sh [BUILD_DIR] [REFERENCE_QUILL]
#   BUILD_DIR        holds quill, quillmont.so and quill_bench_silent.so (default: build-bench)
#   REFERENCE_QUILL  another quill binary measured the same way (e.g. one built from an older
#                    commit); it is run with this build's plug-ins
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
reference=${2:-}
silent=$build/quill_bench_silent.so
silent_lv2=$build/quill_bench_silent.lv2
quillmont=$build/quillmont.so
for tool in valgrind python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || {
        echo "render.sh: $tool is missing (apt-get install valgrind python3 time)" >&2
        exit 1
    }
done
for file in "$build/quill" "$silent" "$quillmont"; do
    [ -e "$file" ] || {
        echo "render.sh: $file is missing; build the benchmarks first (scripts/bench.sh)" >&2
        exit 1
    }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
dense=(--set "Max time=0" --set "Min time=0")

# Prints "outside inside": instructions outside the plug-in module and inside it, over every
# process of one render (quill and its render process). PLUGIN is what quill is given; the
# module is PLUGIN itself, or for a bundle folder its .so files.
count() {
    local quill=$1 plugin=$2 name=$3 module
    shift 3
    module=$(realpath "$plugin")
    if [ -d "$plugin" ]; then
        module=$(realpath "$plugin"/*.so)
    fi
    rm -f "$scratch"/cg.*
    valgrind --tool=callgrind --callgrind-out-file="$scratch/cg.%p" \
        "$quill" render "$plugin" --out "$scratch/$name.mid" "$@" \
        >/dev/null 2>"$scratch/$name.log" || {
        cat "$scratch/$name.log" >&2
        exit 1
    }
    python3 bench/callgrind_objects.py "$scratch"/cg.* |
        awk -v plugin="$module" '
            { if ($2 == plugin) inside += $1; else outside += $1 }
            END { printf "%d %d\n", outside, inside }'
}

# quill's own instructions per block without events, rendering PLUGIN.
ownPerBlock() {
    local quill=$1 plugin=$2 n=2000 small large
    small=$(count "$quill" "$plugin" small --blocks $n)
    large=$(count "$quill" "$plugin" large --blocks $((2 * n)))
    awk -v s="$small" -v l="$large" -v n=$n 'BEGIN {
        split(s, a, " "); split(l, b, " "); printf "%.1f", (b[1] - a[1]) / n }'
}

measure() {
    local quill=$1 label=$2 own
    own=$(ownPerBlock "$quill" "$silent")
    read -r dense_out dense_in < <(count "$quill" "$quillmont" dense --seconds 60 "${dense[@]}")
    /usr/bin/time -f "%M %U %S" -o "$scratch/time" \
        "$quill" render "$quillmont" --seconds 3600 "${dense[@]}" --out "$scratch/hour.mid" \
        >/dev/null 2>&1
    read -r rss user sys <"$scratch/time"
    printf '%-10s %14s %16s %16s %12s %10s\n' "$label" "$own" "$((dense_out + dense_in))" \
        "$dense_out" "$((rss / 1024)) MiB" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') s"
}

echo "machine: $(uname -m), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %14s %16s %16s %12s %10s\n' "quill" "own/block" "dense min, all" \
    "dense min, quill" "hour peak" "hour CPU"
measure "$build/quill" "this"
if [ -n "$reference" ]; then
    measure "$reference" "reference"
fi
if [ -d "$silent_lv2" ]; then
    printf '%-10s %14s\n' "this, LV2" "$(ownPerBlock "$build/quill" "$silent_lv2")"
fi
echo "own/block: instructions outside the plug-in per 1024-sample block without events (goal <= 60)"
echo "  (\"this, LV2\": the same through the LV2 host, rendering quill_bench_silent.lv2)"
echo "dense min: instructions of a 60 s render at Max time 0, Min time 0, in all and outside the plug-in"
echo "hour: the same for 3600 s, peak resident memory (goal <= 64 MiB) and CPU time (user + system)"
