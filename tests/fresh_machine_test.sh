#!/usr/bin/env bash
# The README's first command on a fresh Debian 12 system: builds a minimal tree with
# debootstrap from the package registry into the build folder (nothing on this machine
# changes), holding only what a developer's machine starts with (compiler, CMake, git,
# GoogleTest, Google Benchmark, python3), copies a clean clone of the project into it and
# runs `bash scripts/demo.sh` there as root in a chroot; the demo's files must all be made.
# Then the amd64 package, made from BUILD, installs there with apt, works, and goes again
# without leaving a file.
#   fresh_machine_test.sh CACHE SOURCE BUILD
# Exits with 77 (skipped) without root or when the package registry cannot be reached.
set -euo pipefail
cache=$1 source=$2 build=$3
suite=bookworm
starts_with=(g++ make cmake git googletest libgtest-dev libbenchmark-dev python3 ca-certificates)

skip() {
    echo "SKIPPED: $1" >&2
    [ -z "${2:-}" ] || tail -n 5 "$2" >&2
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
source "$source/scripts/packages.sh"
ensure_packages debootstrap
mirror=$(debian_mirror) || skip "no Debian archive in this machine's apt sources"

# The fresh tree is made once per build folder and kept as an archive; every run unpacks
# a new copy, so what one run installs never reaches the next.
mkdir -p "$cache"
base="$cache/base.tar"
if [ ! -f "$base" ]; then
    rm -rf "$cache/base"
    echo "Building a fresh Debian $suite tree from $mirror" >&2
    list=$(IFS=,; echo "${starts_with[*]}")
    debootstrap --variant=minbase --include="$list" "$suite" "$cache/base" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || {
        grep -qiE "Failed getting release file|Couldn't download|resolve|connect" \
            "$cache/debootstrap.log" && skip "the package registry cannot be reached" \
            "$cache/debootstrap.log"
        tail -n 20 "$cache/debootstrap.log" >&2
        exit 1
    }
    tar -C "$cache/base" -cf "$base.partial" .
    mv "$base.partial" "$base"
    rm -rf "$cache/base"
fi

tree="$cache/run"
cleanup() {
    for mounted in proc dev/pts dev; do
        mountpoint -q "$tree/$mounted" && umount -l "$tree/$mounted"
    done
    return 0
}
trap cleanup EXIT
cleanup
rm -rf "$tree"
mkdir -p "$tree"
tar -C "$tree" -xf "$base"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
mount --bind /dev "$tree/dev"
mount --bind /dev/pts "$tree/dev/pts"
mount -t proc proc "$tree/proc"

# The committed project only, as a user's clone has it.
git clone --quiet --no-local "$source" "$tree/root/vexlo"
echo "Running bash scripts/demo.sh in the fresh tree" >&2
if ! chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    bash -c 'cd /root/vexlo && bash scripts/demo.sh' >"$cache/demo.log" 2>&1; then
    tail -n 30 "$cache/demo.log" >&2
    echo "FAILED: the demo command did not work on a fresh system" >&2
    exit 1
fi
cat "$cache/demo.log"

# The dry loop, one file per factory program, and the picture.
out="$tree/root/vexlo/out/demo"
wavs=$(find "$out" -name '*.wav' -size +100k | wc -l)
if [ "$wavs" -ne 7 ] || [ ! -s "$out/demo.png" ]; then
    ls -l "$out" >&2 || true
    echo "FAILED: the demo made $wavs of its 7 WAV files, picture: $(ls "$out/demo.png" 2>&1)" >&2
    exit 1
fi
for made in build/demo/Vexlo.so build/demo/lv2/Vexlo.lv2/Vexlo.so build/demo/lv2/Vexlo.lv2/manifest.ttl \
    build/demo/vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so build/demo/tools/vexlo build/demo/vexlo.1; do
    [ -s "$tree/root/vexlo/$made" ] || { echo "FAILED: the demo build has no $made" >&2; exit 1; }
done
echo "The demo works on a fresh Debian $suite system: 7 WAV files and the picture." >&2

# Both install paths put the plug-ins where hosts and lilv look without any setting, and
# their uninstall leaves the home folder and /usr/local as they were.
cat >"$tree/root/install-check.sh" <<'CHECK'
set -euxo pipefail
cd /root/vexlo
presets=$(find presets -type f -name '*.patch' | wc -l)
apt-get install -y -qq --no-install-recommends lilv-utils >/dev/null
listing() { find /root /usr/local -path /root/vexlo -prune -o -path /root/install-check.sh -prune -o -print | sort; }
listing >/tmp/before
for how in "" --system; do
    bash scripts/install.sh $how
    tool=$([ -z "$how" ] && echo /root/.local/bin/vexlo || echo /usr/local/bin/vexlo)
    plugin=$([ -z "$how" ] && echo /root/.vst/Vexlo.so || echo /usr/local/lib/vst/Vexlo.so)
    inspected=$(cd / && "$tool" inspect)
    grep -q "Effect name: *Vexlo" <<<"$inspected"
    grep -q "File: *$plugin" <<<"$inspected"
    # The starter presets beside the plug-in, found with no setting.
    listed=$(cd / && "$tool" presets -q)
    grep -qx "Library: *${plugin%/Vexlo.so}/Content/Quav ($presets presets)" <<<"$listed"
    # The VST 3 bundle where VST 3 hosts look, its presets in its Resources.
    vst3=$([ -z "$how" ] && echo /root/.vst3 || echo /usr/local/lib/vst3)/Vexlo.vst3/Contents
    [ -x "$vst3/x86_64-linux/Vexlo.so" ]
    [ "$(find "$vst3/Resources/Content/Quav" -name '*.patch' | wc -l)" = "$presets" ]
    # The bash completion where bash-completion looks, asking the installed tool.
    completion=$([ -z "$how" ] && echo /root/.local/share/bash-completion/completions/vexlo ||
        echo /usr/local/share/bash-completion/completions/vexlo)
    offered=$(cd / && bash -c 'source "$1"; COMP_LINE="vexlo render --engine TES"
        COMP_POINT=${#COMP_LINE}; _vexlo "$2"; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$tool")
    [ "$offered" = TESSIL ]
    found=$(env -u LV2_PATH lv2ls)
    grep -qx "urn:keldravon:vexlo" <<<"$found"
    bash scripts/install.sh $how --uninstall
    found=$(env -u LV2_PATH lv2ls)
    if grep -q "urn:keldravon:vexlo" <<<"$found"; then exit 1; fi
    listing >/tmp/after
    diff /tmp/before /tmp/after
done
echo "both installs found by the tool and lv2ls, both removed without a trace"
CHECK
if ! chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 bash /root/install-check.sh >"$cache/install.log" 2>&1; then
    tail -n 30 "$cache/install.log" >&2
    echo "FAILED: installing or removing the demo build" >&2
    exit 1
fi
tail -n 1 "$cache/install.log" >&2

# The package, made from this build, as a user installs it: with apt, its dependencies
# from the registry; then the tool and an LV2 host find the plug-ins with no setting, and
# removing the package takes every one of its files away.
VEXLO_PACKAGE_ARCHES=amd64 VEXLO_PACKAGE_AMD64_TREE="$build" VEXLO_LINTIAN=0 \
    VEXLO_PACKAGE_BUILD="$cache/package" bash "$source/scripts/package.sh" "$cache/dist" \
    >"$cache/package.log" 2>&1 || { tail -n 20 "$cache/package.log" >&2; echo "FAILED: package.sh" >&2; exit 1; }
deb=$(ls "$cache"/dist/vexlo_*_amd64.deb)
cp "$deb" "$tree/root/vexlo.deb"
# Names may hold blanks: the file names, one a line, as tar lists them.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./|/|p' | grep -v '/$' >"$tree/root/package-files"
find "$source/presets" -type f -name '*.patch' | wc -l >"$tree/root/package-presets"
cat >"$tree/root/package-check.sh" <<'CHECK'
set -euxo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends /root/vexlo.deb >/dev/null
inspected=$(cd / && vexlo inspect)
grep -q "File: */usr/lib/vst/Vexlo.so" <<<"$inspected"
listed=$(cd / && vexlo presets -q)
grep -qx "Library: */usr/lib/vst/Content/Quav ($(cat /root/package-presets) presets)" <<<"$listed"
[ -f /usr/lib/vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so ]
found=$(env -u LV2_PATH lv2ls)
grep -qx "urn:keldravon:vexlo" <<<"$found"
[ -f /usr/share/man/man1/vexlo.1.gz ]
offered=$(cd / && bash -c 'source /usr/share/bash-completion/completions/vexlo
    COMP_LINE="vexlo render --engine TES"; COMP_POINT=${#COMP_LINE}; _vexlo vexlo
    printf "%s\n" "${COMPREPLY[@]}"')
[ "$offered" = TESSIL ]
apt-get remove -y -qq vexlo >/dev/null
while read -r file; do
    if [ -e "$file" ]; then echo "left behind: $file"; exit 1; fi
done </root/package-files
echo "the package installs, works and goes without a trace"
CHECK
if ! chroot "$tree" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    bash /root/package-check.sh >"$cache/package-check.log" 2>&1; then
    tail -n 30 "$cache/package-check.log" >&2
    echo "FAILED: the amd64 package on a fresh system" >&2
    exit 1
fi
tail -n 1 "$cache/package-check.log" >&2
