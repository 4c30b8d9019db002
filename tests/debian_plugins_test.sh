#!/usr/bin/env bash
# The validator judged on other makers' plug-ins: a small table of Debian's VST 2.4 plug-ins,
# each with the verdict a correct validator gives on one check. FAILs that are real faults
# (found again with other tools: valgrind, a plain host, gdb), and PASSes or WARNs where a validator
# that did not keep to the host contract raised a false alarm. Installs the packages when
# missing (as root, from the package registry); exit 77 (skipped) when that is not possible.
#   debian_plugins_test.sh VEXLO WORK
set -euo pipefail
vexlo=$1
work=$2
packages=(dpf-plugins-vst dragonfly-reverb-vst lsp-plugins-vst iem-plugin-suite-vst zynaddsubfx-vst)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "skipped: ${missing[*]} not installed, and installing needs root" >&2
        exit 77
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Other tests may be installing at the same time: wait for the package lock.
    install=(apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}")
    if ! { "${install[@]}" || { apt-get -o DPkg::Lock::Timeout=900 update -qq && "${install[@]}"; }; } \
        >"$work.install.log" 2>&1; then
        echo "skipped: ${missing[*]} could not be installed (see $work.install.log)" >&2
        exit 77
    fi
fi
rm -rf "$work"
mkdir -p "$work"

# plug-in | check | verdict | words its detail must hold ("" for any)
table=$(
    cat <<'TABLE'
/usr/lib/lxvst/DragonflyRoomReverb-vst.so|bad-input.huge|PASS|decaying
/usr/lib/lxvst/DragonflyRoomReverb-vst.so|parameters.extremes|PASS|
/usr/lib/vst/Nekobi-vst.so|realtime.process|PASS|0 locks
/usr/lib/vst/MVerb-vst.so|parameters.rates|FAIL|22050 Hz
/usr/lib/vst/MVerb-vst.so|parameters.extremes|PASS|
/usr/lib/vst/ZynAddSubFX.so|lifecycle.threads|FAIL|ZynMiddleWare
/usr/lib/vst/ZynAddSubFX.so|instrument.silence|PASS|
/usr/lib/vst/lsp-plugins/comp-delay-mono.so|identity.fuzz|WARN|null
/usr/lib/vst/lsp-plugins/comp-delay-mono.so|state.truncation|FAIL|effSetChunk
/usr/lib/vst/ZynDistortion.so|processing.grid|FAIL|blocks of 1 frame
/usr/lib/vst/iem.at/libDualDelay.so|identity.record|WARN|a short label of 8 characters without its terminating zero
/usr/lib/vst/iem.at/libDualDelay.so|identity.fuzz|WARN|outside the host contract
/usr/lib/vst/iem.at/libDistanceCompensator.so|identity.texts|WARN|which fits in the 64 bytes most hosts give
/usr/lib/vst/lsp-plugins/oscilloscope-x1.so|identity.fuzz|FAIL|in effSetBypass (44) on request
/usr/lib/vst/iem.at/libAllRADecoder.so|state.round-trip|WARN|so the difference comes with any load
/usr/lib/vst/iem.at/libStereoEncoder.so|state.round-trip|FAIL|Quaternion W
/usr/lib/vst/iem.at/libBinauralDecoder.so|bad-input.nan|WARN|then finite again by itself
/usr/lib/vst/3BandEQ-vst.so|bad-input.nan|FAIL|still not finite when the render ended, 6.0 s
TABLE
)

failures=0
plugins=$(cut -d'|' -f1 <<<"$table" | sort -u)
for plugin in $plugins; do
    [ -f "$plugin" ] || { echo "FAIL: $plugin is missing from its package" >&2; failures=$((failures + 1)); continue; }
    checks=$(grep -F "$plugin|" <<<"$table" | cut -d'|' -f2 | paste -sd, -)
    report=$work/$(basename "$plugin" .so).json
    # Exit 1 means some check failed, which the table may expect.
    "$vexlo" validate "$plugin" --seed 42 --only "$checks" --json >"$report" 2>"$report.err" || true
    while IFS='|' read -r file check verdict words; do
        [ "$file" = "$plugin" ] || continue
        # The record of one check: {"check": "NAME", "group": ..., "status": "S", "detail": "..."}
        record=$(grep -o "{\"check\": \"$check\"[^}]*}" "$report" || true)
        status=$(sed -n 's/.*"status": "\([A-Z]*\)".*/\1/p' <<<"$record")
        if [ "$status" != "$verdict" ] || { [ -n "$words" ] && [[ "$record" != *"$words"* ]]; }; then
            echo "FAIL: $(basename "$plugin") $check: expected $verdict${words:+ with '$words'}, got: ${record:-no record ($(head -c 300 "$report.err"))}" >&2
            failures=$((failures + 1))
        else
            echo "ok   $(basename "$plugin") $check $verdict"
        fi
    done <<<"$table"
done
[ "$failures" = 0 ] || { echo "$failures verdicts differ from the table" >&2; exit 1; }
echo "all $(wc -l <<<"$table") verdicts as expected"
