#!/usr/bin/env bash
# Installs Vexlo from this folder on a system without Debian packages.
#   ./install.sh             for this user: the VST 2.4 plug-in into ~/.vst, the LV2 bundle
#                            into ~/.lv2, the vexlo tool into ~/.local/bin
#   ./install.sh --system    for everyone, under /usr/local (lib/vst, lib/lv2, bin)
#   ./install.sh [--system] --uninstall    removes what the same call installed
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
system=0 uninstall=0
for argument in "$@"; do
    case "$argument" in
        --system) system=1 ;;
        --uninstall) uninstall=1 ;;
        -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
        *) echo "install.sh: unknown option '$argument' (see --help)" >&2; exit 2 ;;
    esac
done
if [ "$system" = 1 ]; then
    vst=/usr/local/lib/vst lv2=/usr/local/lib/lv2 bin=/usr/local/bin man=/usr/local/share/man/man1
    link=""
else
    vst=$HOME/.vst lv2=$HOME/.lv2 bin=$HOME/.local/bin man=$HOME/.local/share/man/man1
    # The tool looks for the plug-in in ../lib/vst beside itself: a link there to ~/.vst.
    link=$HOME/.local/lib/vst/Vexlo.so
fi

if [ "$uninstall" = 1 ]; then
    rm -rf "$lv2/Vexlo.lv2"
    rm -f "$vst/Vexlo.so" "$bin/vexlo" "$man/vexlo.1" ${link:+"$link"}
    echo "Removed Vexlo from $vst, $lv2 and $bin."
    exit 0
fi

if [ ! -f "$here/lib/vst/Vexlo.so" ] || [ ! -f "$here/lib/lv2/Vexlo.lv2/manifest.ttl" ]; then
    echo "install.sh: lib/vst/Vexlo.so or lib/lv2/Vexlo.lv2 is missing beside this script" >&2
    exit 1
fi
mkdir -p "$vst" "$lv2"
install -m 644 "$here/lib/vst/Vexlo.so" "$vst/Vexlo.so"
rm -rf "$lv2/Vexlo.lv2"
cp -R "$here/lib/lv2/Vexlo.lv2" "$lv2/"
echo "VST 2.4 plug-in: $vst/Vexlo.so"
echo "LV2 bundle:      $lv2/Vexlo.lv2"
if [ -f "$here/bin/vexlo" ]; then
    mkdir -p "$bin"
    install -m 755 "$here/bin/vexlo" "$bin/vexlo"
    if [ -n "$link" ]; then
        mkdir -p "$(dirname "$link")"
        ln -sfn "$vst/Vexlo.so" "$link"
    fi
    if [ -f "$here/share/man/man1/vexlo.1" ]; then
        mkdir -p "$man"
        install -m 644 "$here/share/man/man1/vexlo.1" "$man/vexlo.1"
    fi
    echo "Tool:            $bin/vexlo (it needs libsndfile, FFTW 3 and cairo)"
fi
