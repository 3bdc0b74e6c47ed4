#!/usr/bin/env bash
# Packages Quillmont for users.
#
# Debian package (default): builds the release preset (warnings as errors), assembles
# build-release/quillmont_<version>_<arch>.deb from `cmake --install` and packaging/deb/ with
# Debian's own tools (dpkg-shlibdeps computes the dependencies, dpkg-gencontrol writes the control
# file, dpkg-deb builds it) and checks it with lintian, which must report no error or warning.
#   --test        run the release build's test suites (ctest --preset release) before packaging
#   --round-trip  then install the package with apt-get, check it as a user and two real hosts
#                 would (quill info and quill check by name, Ardour's and Qtractor's scanners,
#                 the manual pages, the README's links), purge it, and check that nothing of it
#                 is left
# Windows zip (--windows): build-windows/quillmont-<version>-windows.zip with the two Windows
# DLLs that scripts/platforms.sh builds (build-mingw64, build-mingw32) without their debugging
# sections, the README, the LICENSE and where Windows hosts look for VST 2 plug-ins
# (packaging/windows/INSTALL.txt). It builds nothing itself.
#
# Usage: scripts/package.sh [--test] [--round-trip]
#        scripts/package.sh --windows
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
umask 022
export LC_ALL=C.UTF-8

run_tests=0 round_trip=0 windows=0
for arg in "$@"; do
    case "$arg" in
    --test) run_tests=1 ;;
    --round-trip) round_trip=1 ;;
    --windows) windows=1 ;;
    *)
        echo "usage: $0 [--test] [--round-trip] | --windows" >&2
        exit 2
        ;;
    esac
done

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

changelog=packaging/deb/changelog
project_version=$(sed -n 's/^project(quillmont VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# --- Windows zip -----------------------------------------------------------------------------
if [ "$windows" -eq 1 ]; then
    bash scripts/deps.sh package
    name=quillmont-$project_version-windows
    out=$root/build-windows
    stage=$out/$name
    rm -rf "$stage" "$out/$name.zip"
    mkdir -p "$stage/64-bit" "$stage/32-bit"
    # The files and the DLLs' header stamps (strip writes them anew) dated at the last changelog
    # entry: the same DLLs give the same zip.
    export SOURCE_DATE_EPOCH
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
    for pair in build-mingw64:64-bit:x86_64 build-mingw32:32-bit:i686; do
        IFS=: read -r dir folder arch <<<"$pair"
        if [ ! -f "$dir/quillmont.dll" ]; then
            echo "package.sh: $dir/quillmont.dll is missing; scripts/platforms.sh builds it" >&2
            exit 1
        fi
        # Without the debugging sections (two thirds of the file); the symbol table stays, so
        # the check below sees the very files shipped, DllMain included.
        "$arch-w64-mingw32-strip" --strip-debug -o "$stage/$folder/quillmont.dll" \
            "$dir/quillmont.dll"
    done
    bash scripts/check-exports.sh "$stage/64-bit/quillmont.dll" "$stage/32-bit/quillmont.dll"
    # Windows line ends for the texts, so that every editor there shows them as meant.
    # The README comes with the pages and pictures it links, so that its links work in the
    # unpacked folder; its link to the LICENSE points at LICENSE.txt.
    sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
    sed -e 's/](LICENSE)/](LICENSE.txt)/g' -e 's/$/\r/' README.md >"$stage/README.md"
    sed 's/$/\r/' packaging/windows/INSTALL.txt >"$stage/INSTALL.txt"
    mkdir -p "$stage/docs"
    for f in docs/*; do
        case "$f" in
        *.md) sed 's/$/\r/' "$f" >"$stage/$f" ;;
        *) cp "$f" "$stage/$f" ;;
        esac
    done
    if ! python3 scripts/check-links.py "$stage/README.md" "$stage"/docs/*.md; then
        echo "package.sh: a link of the README or docs/ does not resolve in the zip" >&2
        exit 1
    fi
    find "$stage" -exec touch -d "@$SOURCE_DATE_EPOCH" {} +
    (cd "$out" && find "$name" | sort | TZ=UTC zip -X -q -9 "$name.zip" -@)
    unzip -l "$out/$name.zip"
    echo "Windows zip: build-windows/$name.zip"
    exit 0
fi

# --- Debian package --------------------------------------------------------------------------
groups=(build package)
[ "$round_trip" -eq 1 ] && groups+=(tools)
bash scripts/deps.sh "${groups[@]}"

version=$(dpkg-parsechangelog -l "$changelog" -S Version)
if [ "$version" != "$project_version" ]; then
    echo "package.sh: $changelog is at $version but CMakeLists.txt at $project_version:" \
        "add a changelog entry (dch -c $changelog -v $project_version)" >&2
    exit 1
fi

cmake --preset release
cmake --build --preset release
[ "$run_tests" -eq 1 ] && ctest --preset release

arch=$(dpkg --print-architecture)
deb=build-release/quillmont_${version}_${arch}.deb
# The package is assembled the way Debian's tools expect: debian/control and debian/changelog in
# the current folder, the package's tree in debian/quillmont.
work=build-release/deb
stage=$work/debian/quillmont
rm -rf "$work" "$deb"
mkdir -p "$work/debian"
cp packaging/deb/control "$changelog" "$work/debian/"
DESTDIR=$root/$stage cmake --install build-release --prefix /usr >/dev/null

plugin=$stage/usr/lib/vst/quillmont.so
program=$stage/usr/bin/quill
pages=(quill quill-info quill-render quill-check)
man1=$stage/usr/share/man/man1
doc=$stage/usr/share/doc/quillmont
for f in "$plugin" "$program" "$man1/quill.1" "$man1/quill-info.1" "$man1/quill-render.1" \
    "$man1/quill-check.1" "$doc/README.md" "$doc/LICENSE" "$doc/docs/quill.md"; do
    if [ ! -f "$f" ]; then
        echo "package.sh: cmake --install did not install ${f#"$stage"}" >&2
        exit 1
    fi
done

# Every ELF file stripped as Debian's dh_strip does it: the plug-in modules (VST 2 and LV2) as
# shared objects, not executable; the programs (quill and its real-time check helper) as programs.
elves=()
while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && elves+=("$f")
done < <(find "$stage" -type f -print0 | sort -z)
for f in "${elves[@]}"; do
    case "$f" in
    *.so)
        strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f"
        chmod 0644 "$f"
        ;;
    *) strip --remove-section=.comment --remove-section=.note "$f" ;;
    esac
done

# Documentation: copyright, changelog and manual pages as Debian expects them. The README and
# the pages and pictures it links (docs/, installed by cmake --install) stay as they are, so that
# its links work where it is installed; its link to the LICENSE points at the copyright file,
# which holds the same license, instead of a second copy.
install -m 0644 packaging/deb/copyright "$doc/copyright"
gzip -9n <"$changelog" >"$doc/changelog.gz"
rm "$doc/LICENSE"
sed -i 's/](LICENSE)/](copyright)/g' "$doc/README.md"
gzip -9n "$man1"/*.1
if ! python3 scripts/check-links.py "$doc/README.md" "$doc"/docs/*.md; then
    echo "package.sh: links of the installed README or docs/ do not resolve (above)" >&2
    exit 1
fi

# Every file dated at the last changelog entry, as dh_builddeb does: the same sources give the
# same package.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
find "$stage" -newermt "@$SOURCE_DATE_EPOCH" -exec touch --no-dereference -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$stage/DEBIAN"
(
    cd "$work"
    dpkg-shlibdeps -Tdebian/quillmont.substvars "${elves[@]#"$work/"}"
    dpkg-gencontrol -pquillmont -Pdebian/quillmont -Tdebian/quillmont.substvars \
        -fdebian/files
    cd debian/quillmont
    find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum >DEBIAN/md5sums
)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb" | awk '{ print $1, $6 }'

echo "== lintian"
# Every remaining tag is listed with its reason in docs/packaging.md.
lintian --info --display-info --fail-on error,warning "$deb"
echo "lintian: no error, no warning"

[ "$round_trip" -eq 0 ] && exit 0

# --- Install, use, purge ---------------------------------------------------------------------
echo "== apt-get install ./$deb"
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600 -y -qq)
$sudo "${apt[@]}" install "./$deb" >/dev/null
files=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$files" "$scratch"' EXIT
dpkg -L quillmont >"$files"

failed=0
check() { # check DESCRIPTION COMMAND...: runs the command, prints ok or FAIL
    local what=$1
    shift
    if "$@" >"$scratch/out" 2>&1; then
        echo "ok   $what"
    else
        echo "FAIL $what" >&2
        sed 's/^/     /' "$scratch/out" | tail -20 >&2
        failed=1
    fi
}

# quill looks plug-ins up by name in the standard directories (no VST_PATH or LXVST_PATH here).
finds_by_name() {
    local out
    out=$(env -u VST_PATH -u LXVST_PATH /usr/bin/quill info quillmont)
    grep -q '/usr/lib/vst/quillmont.so' <<<"$out" && grep -q 'Quillmont' <<<"$out"
}
checks_by_name() { env -u VST_PATH -u LXVST_PATH /usr/bin/quill check --quick quillmont; }
# The LV2 twin by its URI, over lilv's own folders (no LV2_PATH here).
lv2_by_uri() {
    local out
    out=$(env -u LV2_PATH /usr/bin/quill info urn:kova:quillmont)
    grep -q '^bundle: */usr/lib/lv2/quillmont.lv2$' <<<"$out" &&
        env -u LV2_PATH /usr/bin/quill check --quick urn:kova:quillmont
}
ardour_sees_it() {
    mkdir -p "$scratch/home"
    HOME=$scratch/home LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst-scanner \
        /usr/lib/vst/quillmont.so
    grep -rqs 'name="Quillmont"' "$scratch/home"
}
qtractor_sees_it() {
    local out
    out=$(echo "VST2:/usr/lib/vst/quillmont.so" |
        /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/qtractor/qtractor_plugin_scan)
    echo "$out"
    grep -q '^VST|Quillmont|' <<<"$out"
}
man_pages() {
    local page
    # Slim container images tell dpkg to leave out every manual page.
    if grep -qs '^path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
        echo "dpkg is told not to install manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d)"
        return 1
    fi
    for page in "${pages[@]}"; do
        [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || return 1
        man -P cat "$page" | grep -q "$page" || return 1
    done
}
check "quill info quillmont finds /usr/lib/vst/quillmont.so" finds_by_name
check "quill check --quick quillmont passes" checks_by_name
check "quill info and check --quick find urn:kova:quillmont in /usr/lib/lv2" lv2_by_uri
check "Ardour's scanner reads /usr/lib/vst/quillmont.so" ardour_sees_it
check "Qtractor's scanner reads /usr/lib/vst/quillmont.so" qtractor_sees_it
check "man -w finds ${pages[*]}" man_pages
check "the README's links resolve in /usr/share/doc/quillmont" \
    python3 scripts/check-links.py /usr/share/doc/quillmont/README.md /usr/share/doc/quillmont/docs/*.md

echo "== apt-get purge quillmont"
$sudo "${apt[@]}" purge quillmont >/dev/null
# Whatever the package listed is gone, but for folders that another package still owns.
left=()
while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    if [ -e "$path" ] || [ -L "$path" ]; then
        if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
        left+=("$path")
    fi
done <"$files"
if dpkg-query -W -f='${Status}' quillmont 2>/dev/null | grep -qv 'not-installed'; then
    left+=("quillmont in dpkg's database")
fi
for path in /var/lib/dpkg/info/quillmont.*; do
    [ -e "$path" ] && left+=("$path")
done
if [ ${#left[@]} -eq 0 ]; then
    echo "ok   purge leaves nothing of the $(wc -l <"$files") paths the package had"
else
    echo "FAIL purge left: ${left[*]}" >&2
    failed=1
fi
exit $failed
