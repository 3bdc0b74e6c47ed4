#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
# Usage: scripts/deps.sh [group...]   groups: build (default), tools, package, platforms
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build)

packages=()
need_i386=0
for group in "${groups[@]}"; do
    case "$group" in
    build)
        # libclang-rt-19-dev: the RealtimeSanitizer runtime that quill check links when present.
        # lv2-dev: the LV2 headers and vocabularies the LV2 bundle is built and checked with;
        # liblilv-dev and pkg-config: the LV2 host library its tests load it with; lilv-utils
        # and sordi: lv2ls, lv2info and sord_validate, which check the bundle.
        packages+=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy
                   libcli11-dev libsndfile1-dev libclang-rt-19-dev python3
                   lv2-dev liblilv-dev lilv-utils sordi pkg-config)
        ;;
    tools)
        # Independent readers and players of what quill writes, third-party plug-ins and two
        # real hosts' scanners (Ardour's, Qtractor's) to test against, and man to read the
        # installed manual pages. valgrind and GNU time: the instruction counts and memory of
        # bench/*.sh. mda-lv2, lsp-plugins-lv2 and x42-plugins: Debian's LV2 plug-ins that
        # scripts/check-plugins.sh reports on (no test depends on them).
        packages+=(midicsv sox fluidsynth dpf-plugins-vst lsp-plugins-vst zam-plugins ardour
                   qtractor man-db valgrind time mda-lv2 lsp-plugins-lv2 x42-plugins)
        ;;
    package)
        # The Debian package and the Windows zip (scripts/package.sh): manual pages from the
        # --help texts, Debian's packaging tools and checker, strip, zip.
        packages+=(help2man dpkg-dev lintian binutils zip unzip)
        ;;
    platforms)
        # 32-bit Linux builds (qemu-user runs their tests where the kernel has no IA-32
        # emulation), the Windows cross compilers, and Wine to run what they build.
        packages+=(g++-multilib libsndfile1-dev:i386 qemu-user g++-mingw-w64-i686
                   g++-mingw-w64-x86-64 wine64 wine32:i386)
        need_i386=1
        ;;
    *)
        echo "deps.sh: unknown group '$group'" >&2
        exit 2
        ;;
    esac
done

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# wine32 is an i386 package: the architecture must be known before the package lists are read.
if [ "$need_i386" -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
