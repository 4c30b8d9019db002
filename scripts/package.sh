#!/usr/bin/env bash
# Builds Vexlo's packages for x86_64 (amd64), 32-bit ARM (armhf) and 64-bit ARM (arm64):
# a Debian package vexlo_VERSION_ARCH.deb and a tarball vexlo-VERSION-ARCH.tar.gz for
# other systems each, in OUTDIR (default dist/), and prints the path of each file made.
#   bash scripts/package.sh [OUTDIR]
# VERSION is the one of project() in CMakeLists.txt. The ARM builds make the vexlo tool
# against the target's libraries, downloaded by scripts/tool_sysroot.sh; without access
# to the package registry their packages hold the plug-ins only.
# Environment: VEXLO_PACKAGE_ARCHES (default "amd64 armhf arm64"), VEXLO_PACKAGE_BUILD
# (the build trees, default build/package), VEXLO_PACKAGE_AMD64_TREE (an amd64 tree
# already built, packaged as it is), VEXLO_LINTIAN=0 (no lintian run), VEXLO_JOBS,
# VEXLO_MAINTAINER (the packages' Maintainer field).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=${VEXLO_PACKAGE_BUILD:-$root/build/package}
mkdir -p "$work"
work=$(cd "$work" && pwd)
arches=${VEXLO_PACKAGE_ARCHES:-amd64 armhf arm64}
for arch in $arches; do
    case "$arch" in
        amd64 | armhf | arm64) ;;
        *) echo "package.sh: unknown target '$arch' in VEXLO_PACKAGE_ARCHES (amd64, armhf or arm64)" >&2; exit 2 ;;
    esac
done
jobs=${VEXLO_JOBS:-$(nproc)}
# The packages' maintainer is the project's own committer identity unless given.
maintainer=${VEXLO_MAINTAINER:-$(git -C "$root" log -1 --format='%an <%ae>' 2>/dev/null || true)}
if [ -z "$maintainer" ]; then
    echo "package.sh: no maintainer: set VEXLO_MAINTAINER to 'Name <address>'" >&2
    exit 1
fi

source "$root/scripts/packages.sh"
needed=(cmake make g++ pkg-config lv2-dev libsndfile1-dev libfftw3-dev libcairo2-dev
    libsoxr-dev dpkg-dev binutils file gzip tar debian-archive-keyring)
case " $arches " in *" armhf "* | *" arm64 "*) needed+=(qemu-user) ;; esac
case " $arches " in *" armhf "*) needed+=(g++-arm-linux-gnueabihf) ;; esac
case " $arches " in *" arm64 "*) needed+=(g++-aarch64-linux-gnu) ;; esac
[ "${VEXLO_LINTIAN:-1}" = 0 ] || needed+=(lintian)
ensure_packages "${needed[@]}"

version=$(sed -n 's/^project(Vexlo VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
    echo "package.sh: no version in the project(Vexlo VERSION ...) line of CMakeLists.txt" >&2
    exit 1
fi
# Dates and file times of the packages follow the last commit, so a rebuild is the same.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH=$epoch

made=()
amd64_man=""

# Builds one target and installs it into $stage/usr.
build_and_install() {
    local arch=$1 build=$2 stage=$3
    local options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_BUILD_TESTS=OFF
        -DVEXLO_BUILD_BENCHMARKS=OFF)
    case "$arch" in
        armhf) options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm-linux-gnueabihf.cmake") ;;
        arm64) options+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake") ;;
    esac
    if [ "$arch" = amd64 ] && [ -n "${VEXLO_PACKAGE_AMD64_TREE:-}" ]; then
        build=$VEXLO_PACKAGE_AMD64_TREE
    else
        if [ "$arch" != amd64 ]; then
            if [ -n "$sysroot" ]; then
                options+=(-DVEXLO_BUILD_TOOLS=ON -DVEXLO_TOOL_SYSROOT="$sysroot")
            else
                options+=(-DVEXLO_BUILD_TOOLS=OFF -DVEXLO_TOOL_SYSROOT=)
            fi
        fi
        echo "Building $arch in $build" >&2
        cmake -S "$root" -B "$build" "${options[@]}" >"$work/configure-$arch.log" 2>&1 ||
            { cat "$work/configure-$arch.log" >&2; echo "package.sh: configuring $arch failed" >&2; exit 1; }
        cmake --build "$build" -j"$jobs" >"$work/build-$arch.log" 2>&1 ||
            { tail -n 40 "$work/build-$arch.log" >&2; echo "package.sh: building $arch failed" >&2; exit 1; }
    fi
    rm -rf "$stage"
    DESTDIR=$stage cmake --install "$build" --prefix /usr >"$work/install-$arch.log" 2>&1 ||
        { cat "$work/install-$arch.log" >&2; echo "package.sh: installing $arch failed" >&2; exit 1; }
}

# Copies what the packages hold from the install tree into $tree, in the same places.
pick_files() {
    local stage=$1 tree=$2 arch=$3
    local file
    rm -rf "$tree"
    mkdir -p "$tree"
    local machine
    case "$arch" in
        amd64) machine=x86_64-linux ;;
        armhf) machine=armv7l-linux ;;
        arm64) machine=aarch64-linux ;;
    esac
    for file in usr/lib/vst/Vexlo.so usr/lib/lv2/Vexlo.lv2/Vexlo.so usr/lib/lv2/Vexlo.lv2/manifest.ttl \
        usr/lib/lv2/Vexlo.lv2/Vexlo.ttl usr/lib/lv2/Vexlo.lv2/presets.ttl \
        "usr/lib/vst3/Vexlo.vst3/Contents/$machine/Vexlo.so"; do
        if [ ! -f "$stage/$file" ]; then
            echo "package.sh: the $arch install tree has no /$file" >&2
            exit 1
        fi
        install -D -m 644 "$stage/$file" "$tree/$file"
    done
    # The starter presets, beside the plug-in where it looks for its library.
    local presets=0
    while IFS= read -r -d '' file; do
        install -D -m 644 "$stage/$file" "$tree/$file"
        presets=$((presets + 1))
    done < <(cd "$stage" && find usr/lib/vst/Content usr/lib/vst3/Vexlo.vst3/Contents/Resources/Content \
        -type f -name '*.patch' -print0 2>/dev/null | LC_ALL=C sort -z)
    if [ "$presets" = 0 ]; then
        echo "package.sh: the $arch install tree has no presets in /usr/lib/vst/Content" >&2
        exit 1
    fi
    if [ -f "$stage/usr/bin/vexlo" ]; then
        install -D -m 755 "$stage/usr/bin/vexlo" "$tree/usr/bin/vexlo"
        local completion=usr/share/bash-completion/completions/vexlo
        if [ ! -f "$stage/$completion" ]; then
            echo "package.sh: the $arch install tree has the tool but no /$completion" >&2
            exit 1
        fi
        install -D -m 644 "$stage/$completion" "$tree/$completion"
        # The man page is the same text for every target: a cross build that could not
        # write its own takes the amd64 one.
        local man=$stage/usr/share/man/man1/vexlo.1
        [ -f "$man" ] || man=$amd64_man
        if [ -n "$man" ] && [ -f "$man" ]; then
            install -D -m 644 "$man" "$tree/usr/share/man/man1/vexlo.1"
            [ "$arch" != amd64 ] || amd64_man=$tree/usr/share/man/man1/vexlo.1
        else
            echo "Note: no man page vexlo.1 in the $arch install tree; the packages go without" >&2
        fi
    fi
    local rest
    rest=$(cd "$stage" && find . -type f | sed 's|^\./|/|' | grep -vxF -f <(cd "$tree" && find . -type f | sed 's|^\./|/|') || true)
    [ -z "$rest" ] || echo "Left out of the $arch packages (installed for development):" \
        "$(paste -sd ' ' <<<"$rest")" >&2
}

# The Depends field from the binaries' needed libraries: dpkg-shlibdeps reads the
# symbols and shlibs files of the packages that hold them, on this machine for amd64,
# in the target's downloaded packages for ARM.
compute_depends() {
    local arch=$1 tree=$2
    local scratch=$work/shlibdeps-$arch
    rm -rf "$scratch"
    mkdir -p "$scratch/debian"
    printf 'Source: vexlo\n\nPackage: vexlo\nArchitecture: any\n' >"$scratch/debian/control"
    local binaries=() file
    while read -r file; do
        binaries+=(-e"$file")
    done < <(find "$tree" -type f \( -name '*.so' -o -path '*/usr/bin/*' \) | sort)
    local search=()
    if [ "$arch" != amd64 ]; then
        if [ -n "$sysroot" ]; then
            for file in "$(dirname "$sysroot")"/shlibs/*; do search+=(-S"$file"); done
        else
            # Without the target's packages: the cross toolchain's C library, whose shlibs
            # name the same package, with the version of this toolchain as the least one.
            search+=(-l"/usr/$(triplet_of "$arch")/lib")
        fi
    fi
    local result
    if ! result=$(cd "$scratch" && DEB_HOST_ARCH=$arch dpkg-shlibdeps -O "${search[@]}" \
        "${binaries[@]}" 2>"$scratch/warnings.log"); then
        cat "$scratch/warnings.log" >&2
        echo "package.sh: dpkg-shlibdeps found no dependencies for the $arch binaries" >&2
        exit 1
    fi
    # The :ARCH qualifiers of cross toolchain shlibs do not belong in a package's own field.
    sed -n 's/^shlibs:Depends=//p' <<<"$result" | sed "s/:$arch\b//g"
}

triplet_of() {
    case "$1" in
        amd64) echo x86_64-linux-gnu ;;
        armhf) echo arm-linux-gnueabihf ;;
        arm64) echo aarch64-linux-gnu ;;
    esac
}

strip_binaries() {
    local arch=$1 tree=$2
    local strip=strip file
    [ "$arch" = amd64 ] || strip=$(triplet_of "$arch")-strip
    # As dh_strip does: no debugging data, no compiler notes; the plug-ins and the tool
    # keep their dynamic symbols.
    find "$tree" -type f -name '*.so' -exec "$strip" --remove-section=.comment \
        --remove-section=.note --strip-unneeded {} +
    if [ -d "$tree/usr/bin" ]; then
        find "$tree/usr/bin" -type f -exec "$strip" --remove-section=.comment --remove-section=.note {} +
    fi
}

make_deb() {
    local arch=$1 tree=$2
    local deb=$work/deb-$arch
    rm -rf "$deb"
    cp -a "$tree" "$deb"
    local doc=$deb/usr/share/doc/vexlo
    install -D -m 644 "$root/packaging/copyright" "$doc/copyright"
    {
        echo "vexlo ($version) unstable; urgency=medium"
        echo
        echo "  * Vexlo $version, built from the project's sources."
        echo
        echo " -- $maintainer  $(date -u -R -d "@$epoch")"
    } | gzip -9n >"$doc/changelog.gz"
    if [ -f "$deb/usr/share/man/man1/vexlo.1" ]; then
        gzip -9n "$deb/usr/share/man/man1/vexlo.1"
    fi
    find "$deb" -type d -exec chmod 755 {} +
    find "$deb" -exec touch -h -d "@$epoch" {} +

    local depends tool_text=""
    depends=$(compute_depends "$arch" "$deb")
    if [ -f "$deb/usr/bin/vexlo" ]; then
        tool_text=$'\n .\n The command-line host vexlo renders audio files through the plug-in, lists\n its modes, parameters and presets, and validates VST 2.4 plug-ins.'
    fi
    mkdir -p "$deb/DEBIAN"
    (cd "$deb" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$deb/DEBIAN/md5sums"
    cat >"$deb/DEBIAN/control" <<CONTROL
Package: vexlo
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$deb" | cut -f1)
Depends: $depends
Section: sound
Priority: optional
Description: stereo macro multi-effect audio plug-in (VST 2.4, VST 3 and LV2)
 Vexlo is a stereo audio effect with 72 named modes in six engines. Four macros,
 an Effect amount and a Flip switch drive one engine of about twenty units: time
 effects, ring modulator, bit reduction, drive, filters, equaliser, compressor,
 pitch shifter, modulation, tape, gate, pump, auto-pan, delay, reverb and noise.
 Tempo-synced units follow the host's transport.
 .
 This package holds the VST 2.4 plug-in in /usr/lib/vst with a starter library
 of presets beside it, the VST 3 bundle Vexlo.vst3 in /usr/lib/vst3 and the LV2
 bundle Vexlo.lv2 in /usr/lib/lv2.$tool_text
CONTROL
    chmod 644 "$deb/DEBIAN/control" "$deb/DEBIAN/md5sums"
    local file=$out/vexlo_${version}_$arch.deb
    dpkg-deb --root-owner-group -Zxz --build "$deb" "$file" >/dev/null
    made+=("$file")
}

make_tarball() {
    local arch=$1 tree=$2
    local name=vexlo-$version-$arch
    local folder=$work/tar-$arch/$name
    rm -rf "$work/tar-$arch"
    mkdir -p "$folder"
    # The install tree's layout, so the tool finds the plug-in from the unpacked folder too.
    cp -a "$tree/usr/." "$folder/"
    install -m 644 "$root/README.md" "$folder/README.md"
    install -m 644 "$root/packaging/copyright" "$folder/COPYRIGHT"
    install -m 755 "$root/scripts/install.sh" "$folder/install.sh"
    local file=$out/$name.tar.gz
    tar -C "$work/tar-$arch" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
        -cf - "$name" | gzip -9n >"$file"
    made+=("$file")
}

for arch in $arches; do
    sysroot=""
    if [ "$arch" != amd64 ]; then
        status=0
        bash "$root/scripts/tool_sysroot.sh" "$arch" "$work/sysroot-$arch" || status=$?
        case "$status" in
            0) sysroot=$work/sysroot-$arch/sysroot ;;
            77) echo "Warning: the $arch packages hold the plug-ins without the vexlo tool:" \
                "the target's libraries could not be downloaded" >&2 ;;
            *) exit "$status" ;;
        esac
    fi
    build_and_install "$arch" "$work/$arch" "$work/install-$arch"
    pick_files "$work/install-$arch" "$work/files-$arch" "$arch"
    strip_binaries "$arch" "$work/files-$arch"
    make_deb "$arch" "$work/files-$arch"
    make_tarball "$arch" "$work/files-$arch"
done

status=0
if [ "${VEXLO_LINTIAN:-1}" != 0 ]; then
    for file in "${made[@]}"; do
        [[ "$file" == *.deb ]] || continue
        echo "lintian $(basename "$file"):" >&2
        lintian --fail-on error "$file" >&2 || status=1
    done
fi
printf '%s\n' "${made[@]}"
exit $status
