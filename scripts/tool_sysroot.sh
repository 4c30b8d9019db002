#!/usr/bin/env bash
# Makes the tree of a target's libraries that the cross-built vexlo tool links against
# (cmake -DVEXLO_TOOL_SYSROOT=DIR/sysroot): downloads the Debian 12 -dev packages of
# libsndfile, FFTW, cairo and libsoxr with everything they depend on, for that architecture, with
# a private package list and state in DIR (nothing is installed into the system), and
# unpacks them into DIR/sysroot. The C library's headers and start files stay the cross
# compiler's own. Each library package is also unpacked with its control files into
# DIR/shlibs/NAME, where dpkg-shlibdeps -S finds their symbols and shlibs files.
#   tool_sysroot.sh ARCH DIR        ARCH: armhf or arm64
# Exits with 77 when the package registry cannot be reached.
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: tool_sysroot.sh ARCH DIR   (ARCH: armhf or arm64)" >&2
    exit 2
fi
arch=$1
root=$(mkdir -p "$2" && cd "$2" && pwd)
suite=bookworm
case "$arch" in
    armhf | arm64) ;;
    *) echo "tool_sysroot.sh: no cross target for the Debian architecture '$arch'" >&2; exit 2 ;;
esac
packages=(libsndfile1-dev libfftw3-dev libcairo2-dev libsoxr-dev libc6 libstdc++6 libgcc-s1)
# These would shadow the cross compiler's C library headers and start files.
left_out=" libc6-dev linux-libc-dev libc-dev-bin libcrypt-dev libnsl-dev libtirpc-dev "

# A tree made from the same package list is kept.
stamp="$arch ${packages[*]} without$left_out"
if [ -f "$root/sysroot/.complete" ] && [ "$(cat "$root/sysroot/.complete")" = "$stamp" ]; then
    exit 0
fi

source "$(dirname "$0")/packages.sh"
source "$(dirname "$0")/debian_mirror.sh"
# The private package list trusts the archive's own keyring.
ensure_packages debian-archive-keyring
rm -rf "$root/sysroot" "$root/shlibs" "$root/apt"
apt_root=$root/apt
mkdir -p "$apt_root"/{lists/partial,archives/partial,parts} "$root/sysroot" "$root/shlibs"
: >"$apt_root/status"
debian_sources "$suite" >"$apt_root/sources.list"
if [ ! -s "$apt_root/sources.list" ]; then
    echo "tool_sysroot.sh: this machine's apt sources name no Debian $suite archive" \
        "(/etc/apt/sources.list, /etc/apt/sources.list.d)" >&2
    exit 1
fi
apt=(apt-get -q -o Dir::Etc::SourceList="$apt_root/sources.list"
    -o Dir::Etc::SourceParts="$apt_root/parts" -o Dir::Etc::PreferencesParts="$apt_root/parts"
    -o Dir::State::Lists="$apt_root/lists" -o Dir::State::Status="$apt_root/status"
    -o Dir::Cache="$apt_root" -o Dir::Cache::Archives="$apt_root/archives"
    -o APT::Architecture="$arch" -o APT::Architectures="$arch"
    -o APT::Sandbox::User=root -o Debug::NoLocking=true)
unreachable() {
    echo "tool_sysroot.sh: the package registry cannot be reached for Debian $suite ($arch)" >&2
    tail -n 5 "$1" >&2
    exit 77
}
echo "Downloading ${packages[*]} and their dependencies for Debian $suite ($arch)" >&2
"${apt[@]}" update --error-on=any >"$apt_root/update.log" 2>&1 || unreachable "$apt_root/update.log"
# With an empty package state, apt resolves the whole dependency tree of the packages.
if ! "${apt[@]}" install -y --download-only --no-install-recommends "${packages[@]}" \
    >"$apt_root/download.log" 2>&1; then
    grep -qE "Failed to fetch|Could not (resolve|connect)|Temporary failure" \
        "$apt_root/download.log" && unreachable "$apt_root/download.log"
    echo "tool_sysroot.sh: apt could not resolve ${packages[*]} for $arch:" >&2
    tail -n 20 "$apt_root/download.log" >&2
    exit 1
fi
for deb in "$apt_root"/archives/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    case "$left_out" in *" $name "*) continue ;; esac
    dpkg-deb -x "$deb" "$root/sysroot"
    controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
    if grep -qE '^(\./)?(shlibs|symbols)$' <<<"$controls"; then
        dpkg-deb -R "$deb" "$root/shlibs/$name"
    fi
done
# Absolute links (the .so development links among them) point into the tree.
find "$root/sysroot" -type l -lname '/*' | while read -r link; do
    ln -sfn "$root/sysroot$(readlink "$link")" "$link"
done
rm -f "$apt_root"/archives/*.deb
echo "$stamp" >"$root/sysroot/.complete"
