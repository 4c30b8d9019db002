#!/usr/bin/env bash
# Loads the built plug-in with Debian 11's C library (glibc 2.31) and renders through it:
# downloads that release's C library packages for the plug-in's architecture with a
# private package list (nothing is installed into the system), unpacks them into a tree
# kept in the build folder, builds the C host against the tree and runs it with the
# tree's own loader, under the emulator when the plug-in is for another processor.
#   old_glibc_load_test.sh CACHE COMPILER HOST_SOURCE PLUGIN [EMULATOR [ARGUMENTS...]]
# Exits with 77 (skipped) when the package registry cannot be reached.
set -euo pipefail
cache=$1 compiler=$2 source=$3 plugin=$4
shift 4
suite=bullseye
libc_version=2.31
packages=(libc6 libc6-dev linux-libc-dev libgcc-s1)

triplet=$("$compiler" -dumpmachine)
# The Debian architecture of each target: one line per target.
case "$triplet" in
    x86_64-linux-gnu) arch=amd64 ;;
    arm-linux-gnueabihf) arch=armhf ;;
    aarch64-linux-gnu) arch=arm64 ;;
    *) echo "no Debian architecture known for $triplet" >&2; exit 1 ;;
esac

root="$cache/$suite-$arch"
tree="$root/tree"
skip() {
    echo "SKIPPED: the package registry cannot be reached for Debian $suite ($arch)" >&2
    tail -n 5 "$1" >&2
    exit 77
}
if [ ! -f "$tree/.complete" ]; then
    rm -rf "$root"
    mkdir -p "$root"/{lists/partial,archives/partial,parts,debs}
    : >"$root/status"
    source "$(dirname "$0")/../scripts/packages.sh"
    mirror=$(debian_mirror) || exit 77
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
        >"$root/sources.list"
    apt=(apt-get -q -o Dir::Etc::SourceList="$root/sources.list"
        -o Dir::Etc::SourceParts="$root/parts" -o Dir::Etc::PreferencesParts="$root/parts"
        -o Dir::State::Lists="$root/lists" -o Dir::State::Status="$root/status"
        -o Dir::Cache="$root" -o Dir::Cache::Archives="$root/archives"
        -o APT::Architecture="$arch" -o APT::Architectures="$arch"
        -o APT::Sandbox::User=root -o Debug::NoLocking=true)
    echo "Downloading ${packages[*]} for Debian $suite ($arch)" >&2
    "${apt[@]}" update --error-on=any >"$root/update.log" 2>&1 || skip "$root/update.log"
    if ! (cd "$root/debs" && "${apt[@]}" download "${packages[@]}") >"$root/download.log" 2>&1; then
        grep -qE "Failed to fetch|Could not (resolve|connect)|Temporary failure" \
            "$root/download.log" && skip "$root/download.log"
        cat "$root/download.log" >&2
        exit 1
    fi
    for deb in "$root"/debs/*.deb; do
        dpkg -x "$deb" "$tree"
    done
    # Absolute links (the x86_64 loader's among them) point into the tree, as in a system root.
    find "$tree" -type l -lname '/*' | while read -r link; do
        ln -sfn "$tree$(readlink "$link")" "$link"
    done
    touch "$tree/.complete"
fi

# The host sees only the tree's headers, start files and libraries.
host="$root/c_host"
"$compiler" -O2 --sysroot="$tree" -nostdinc -isystem "$("$compiler" -print-file-name=include)" \
    -isystem "$tree/usr/include/$triplet" -isystem "$tree/usr/include" \
    -B"$tree/usr/lib/$triplet/" -L"$tree/usr/lib/$triplet" -L"$tree/lib/$triplet" \
    -o "$host" "$source" -ldl -lm
loader="$tree$(readelf -l "$host" | sed -n 's/.*interpreter: \(.*\)\]$/\1/p')"

# An emulator runs with the tree as its root for absolute paths.
run=()
if [ $# -gt 0 ]; then
    run=("$1" -L "$tree")
    shift
    while [ $# -gt 0 ]; do
        if [ "$1" = -L ]; then shift 2; else run+=("$1"); shift; fi
    done
fi
QEL_PLUGIN_FOLDER="$root/no-presets" "${run[@]}" "$loader" \
    --library-path "$tree/lib/$triplet:$tree/usr/lib/$triplet" \
    "$host" "$plugin" "$libc_version" "$tree"
