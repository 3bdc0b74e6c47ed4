#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test suite: the default Linux x86_64
# build (unit, end-to-end, tool and `quill check` suites) and the README's demo, then
# clang-format and clang-tidy (scripts/lint.sh), then the release build as packaged (its suites,
# the Debian package, lintian, install, use and purge), then the 32-bit Linux and Windows builds
# (and the Windows zip), then the sanitizer runs and a bounded fuzzing run.
# Usage: scripts/test.sh [--quick]   (--quick: the default build's suites only)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/deps.sh build tools

jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=ON -DQUILL_BUILD_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
echo "default build and tests: $((SECONDS - started)) s"
[ "$quick" -eq 1 ] && exit 0

# The README's first Quick start command, as a newcomer runs it: it reuses the build above.
rm -f notes.mid
bash scripts/demo.sh
if [ "$(head -c 4 notes.mid)" != "MThd" ]; then
    echo "test: scripts/demo.sh did not leave a MIDI file in notes.mid" >&2
    exit 1
fi

# The code style and the static checks, over the default build's compile commands.
started=$SECONDS
bash scripts/lint.sh build
echo "clang-format and clang-tidy: $((SECONDS - started)) s"

# A report, not a gate: what quill check finds in a few of Debian's third-party plug-ins.
started=$SECONDS
bash scripts/check-plugins.sh --quill build/quill /usr/lib/vst/Kars-vst.so \
    /usr/lib/vst/MVerb-vst.so /usr/lib/vst/Nekobi-vst.so /usr/lib/vst/ZaMaximX2-vst.so || true
echo "third-party check report: $((SECONDS - started)) s"

# The README's Installing steps: the release preset, the Debian package, lintian, and the
# package installed, used and purged.
started=$SECONDS
bash scripts/package.sh --test --round-trip
echo "release build, tests and Debian package: $((SECONDS - started)) s"

started=$SECONDS
bash scripts/platforms.sh
echo "platform builds and tests: $((SECONDS - started)) s"

started=$SECONDS
bash scripts/sanitize.sh 120
echo "sanitizer runs and fuzzing: $((SECONDS - started)) s"
