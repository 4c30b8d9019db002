#!/usr/bin/env bash
# The VST 3 bundle in a real host, Debian's Ardour 7, headless: its own scanner finds the
# plug-in; a session made by Ardour's Lua tool runs noise through Vexlo with some settings;
# Ardour's export renders the session to a file; and a reload brings the same settings back.
# Installs Ardour when it is missing (as root, from the package registry); exit 77 (skipped)
# when that is not possible.
#   ardour_vst3_test.sh BUNDLE WORK
set -euo pipefail
bundle=$1
work=$2

if ! command -v ardour7-lua >/dev/null || [ ! -x /usr/lib/ardour7/ardour-vst3-scanner ]; then
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "skipped: Ardour 7 is not installed, and installing it needs root" >&2
        exit 77
    fi
    echo "Installing Ardour 7 for the real-host test" >&2
    export DEBIAN_FRONTEND=noninteractive
    # Other tests may be installing at the same time: wait for the package lock.
    install=(apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends ardour)
    if ! { "${install[@]}" || { apt-get -o DPkg::Lock::Timeout=900 update -qq && "${install[@]}"; }; } \
        >"$work.install.log" 2>&1; then
        echo "skipped: Ardour 7 could not be installed (see $work.install.log)" >&2
        exit 77
    fi
fi

rm -rf "$work"
mkdir -p "$work/home" "$work/plugins"
# Ardour keeps its settings and its plug-in cache in this private home.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
cp -a "$bundle" "$work/plugins/"
export VST3_PATH=$work/plugins
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# 1. Ardour's own scanner indexes the bundle.
scan=$(LD_LIBRARY_PATH=/usr/lib/ardour7 /usr/lib/ardour7/ardour-vst3-scanner -v -f \
    "$work/plugins/Vexlo.vst3" 2>&1) || fail "the scanner failed: $scan"
grep -q 'Found Plugin: Vexlo' <<<"$scan" || fail "the scanner did not find Vexlo: $scan"
grep -q 'VST3Info uid="[0-9A-F]*" name="Vexlo" vendor="KELDRAVON" category="Fx"' <<<"$scan" ||
    fail "the scanner's entry is not Vexlo's: $scan"

# 2. A session: a stereo track whose noise goes through Vexlo, with settings of its own
#    (Engine TESSIL, its fourth mode, Effect 80 %, Macro 2 70 %, Flip on).
session=$work/session
cat >"$work/make.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = create_session ("$session", "vexlo", 48000)
assert (s, "no session")
local track = s:new_audio_track (2, 2, nil, 1, "FX", ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true, false):front ()
local noise = ARDOUR.LuaAPI.new_luaproc (s, "ACE Noise")
assert (track:add_processor_by_index (noise, 0, nil, true) == 0, "no noise")
local vexlo = ARDOUR.LuaAPI.new_plugin (s, "Vexlo", ARDOUR.PluginType.VST3, "")
assert (not vexlo:isnil (), "Ardour cannot make Vexlo")
assert (track:add_processor_by_index (vexlo, 1, nil, true) == 0, "Vexlo not added")
for index, value in pairs ({ [1] = 2, [2] = 3, [3] = 80, [5] = 70, [10] = 1 }) do
  assert (ARDOUR.LuaAPI.set_processor_param (vexlo, index, value))
end
-- The processor hears of the settings in its next cycles, before the state is saved.
ARDOUR.LuaAPI.usleep (300000)
s:locations ():add_range (Temporal.timepos_t (0), Temporal.timepos_t (96000))
s:save_state ("", false, false, false, false, false)
close_session ()
LUA
cat >"$work/read.lua" <<LUA
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = load_session ("$session", "vexlo")
assert (s, "the session does not load")
for track in s:get_tracks ():iter () do
  local vexlo = track:nth_plugin (1)
  assert (not vexlo:isnil (), "the reloaded track has no Vexlo")
  for index = 0, 10 do
    print (string.format ("value %d %g", index, ARDOUR.LuaAPI.get_processor_param (vexlo, index, true)))
  end
end
close_session ()
LUA
timeout 300 ardour7-lua "$work/make.lua" >"$work/make.log" 2>&1 ||
    fail "making the session failed: $(tail -n 5 "$work/make.log")"
# The range becomes the session's range, which the export renders (2 s).
sed -i 's/name="range1" \(.*\) flags="IsRangeMarker"/name="session" \1 flags="IsSessionRange"/' \
    "$session/vexlo.ardour"
grep -q 'flags="IsSessionRange"' "$session/vexlo.ardour" || fail "the session has no range"
grep -q 'type="vst3" unique-id="[0-9A-F]*"' "$session/vexlo.ardour" ||
    fail "the saved session holds no VST 3 plug-in"

# 3. Ardour renders the session through the plug-in.
timeout 300 ardour7-export -b 16 -o "$work/render.wav" "$session" vexlo >"$work/export.log" 2>&1 ||
    fail "the export failed: $(tail -n 5 "$work/export.log")"
size=$(stat -c %s "$work/render.wav")
[ "$size" = $((44 + 96000 * 4)) ] || fail "the render holds $size bytes, not 2 s of 16-bit stereo"
# The largest sample, from the 16-bit data after the 44-byte header.
peak=$(od -An -v -t d2 -j 44 "$work/render.wav" |
    awk '{ for (i = 1; i <= NF; ++i) { v = $i < 0 ? -$i : $i; if (v > m) m = v } } END { print m + 0 }')
[ "$peak" -gt 300 ] || fail "the render is (nearly) silent: peak $peak of 32767"

# 4. A reload restores the settings.
timeout 300 ardour7-lua "$work/read.lua" >"$work/read.log" 2>&1 ||
    fail "reloading the session failed: $(tail -n 5 "$work/read.log")"
for expected in "value 1 2" "value 2 3" "value 3 80" "value 4 50" "value 5 70" "value 10 1"; do
    grep -qxF "$expected" "$work/read.log" ||
        fail "after the reload '$expected' is missing: $(grep '^value' "$work/read.log" | paste -sd ' ')"
done
echo "Ardour 7 scanned Vexlo.vst3, rendered 2 s through it (peak $peak) and restored its settings"
