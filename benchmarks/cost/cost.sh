#!/usr/bin/env bash
# What one Vexlo instance costs, mode by mode, against a one-reverb peer (Dragonfly Plate Reverb,
# Debian's build) measured in the same run. Not a test: it never fails on a figure.
#
#   benchmarks/cost/cost.sh [arm] [aarch64] [x86] [transport] [--blocks LIST] [--steady] [--jobs N]
#
# arm: ARM instructions per stereo frame of the 32-bit ARM build (build/arm), counted under qemu
#      for the audio thread alone, over 2 s after a 1 s warm-up, at 48 kHz in blocks of 512, with
#      Effect 80 % and the macros at their defaults. Instructions are not cycles, but they are the
#      same on every machine and every run. The peer is Debian's armhf build, downloaded with
#      private package lists and unpacked (never installed); its editor libraries are stand-ins.
# aarch64: the same count for the 64-bit ARM build (build/aarch64) under qemu-aarch64, against
#      Debian's arm64 build of the peer; with arm as well, a table of both side by side follows.
# x86: nanoseconds per frame of the native build (build/native) on this machine, the peer timed in
#      the same run before and after the modes, in three rounds of which the quickest counts, with
#      the median and the 99th percentile of the block times (a p99 far above the median means
#      spikes). Each case renders five times from the same start and each block counts with its
#      least time, so the p99 shows the plug-in's own uneven blocks, not the preemptions of a
#      shared machine; the peer's ratio, measured alike, shows what is left of those.
# transport: the modes with time effects on the 32-bit ARM build while the host says it plays
#      but its song position moves on (as above), stands still (on a plain step and on a
#      stuttering one), runs backwards or jumps back every other block: a column each.
# --blocks 32,64,128,512: the ARM counts at each of these block sizes (512 alone by default), a
#      table each, then one line per size with its cheapest, median and heaviest; 1 and 8 show
#      what a process call costs before any sample (live devices run blocks of 32 to 128).
# --steady: the ARM counts once more on steady loud noise instead of bursts, and for each mode
#      the ratio of the two (a compressor works on every sample of steady noise).
# The ARM tables also give each mode's heaviest block against its median block (a marker after
# every block counts each on its own, a few instructions per block), and the largest of those.
# Each prints a line per mode and a summary: cheapest, median, heaviest, and their ratios to the
# peer. Without arguments arm, aarch64 and x86 run. Builds what is missing; needs qemu-user, gcc and the
# cross compilers of the ARM targets.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${VEXLO_COST_CACHE:-$root/build/cost}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
targets=()
blocks=(512)
steady=0
while [ $# -gt 0 ]; do
    case $1 in
    arm | aarch64 | x86 | transport) targets+=("$1") ;;
    --jobs) jobs=$2; shift ;;
    --blocks) IFS=, read -r -a blocks <<<"$2"; shift ;;
    --steady) steady=1 ;;
    -h | --help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "cost.sh: unknown argument '$1' (valid: arm, aarch64, x86, transport, --blocks LIST, --steady, --jobs N, --help)" >&2; exit 2 ;;
    esac
    shift
done
[ ${#targets[@]} -gt 0 ] || targets=(arm aarch64 x86)
mkdir -p "$cache"

build() { # folder, extra cmake options...
    local folder=$root/build/$1
    shift
    if [ ! -x "$folder/benchmarks/cost_host" ] || [ ! -f "$folder/Vexlo.so" ]; then
        echo "building $folder ..." >&2
        cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    fi
    cmake --build "$folder" -j"$jobs" --target Vexlo cost_host >/dev/null
}

# Reads the host's "case" and "time" lines and the counter's "mark" lines; prints the table.
summarise() { # unit (instructions or ns), [what is counted, for the summary line]
    awk -v unit="$1" -v counted="${2:-ARM instructions}" '
        function shellsort(a, n,   gap, i, j, t) { # in place, a[1..n]; no recursion for mawk
            for (gap = int(n / 2); gap > 0; gap = int(gap / 2))
                for (i = gap + 1; i <= n; ++i) {
                    t = a[i]
                    for (j = i; j > gap && a[j - gap] > t; j -= gap) a[j] = a[j - gap]
                    a[j] = t
                }
        }
        # Phase 2 marks follow every measured block: the differences are the blocks own counts.
        $1 == "mark" && $3 == 2 { blocks[$2, ++blockCount[$2]] = $4 - lastMark[$2]; lastMark[$2] = $4; next }
        $1 == "mark" { count[$2, $3] = $4; if ($3 == 0) lastMark[$2] = $4 }
        $1 == "case" { frames[$2] = $4; label[$2] = $5; for (i = 6; i <= NF; ++i) label[$2] = label[$2] " " $i }
        # Of several runs on a shared machine the quietest tells the cost: the least time per
        # frame, and the run with the smallest p99 to median ratio for the spikes.
        $1 == "time" { if (!($2 in ns) || $4 < ns[$2]) ns[$2] = $4
                       if (!($2 in spikeRatio) || $8 / $6 < spikeRatio[$2]) { spikeRatio[$2] = $8 / $6; median[$2] = $6; p99[$2] = $8 } }
        END {
            peer = 72
            for (k in frames) {
                if (unit == "instructions") value[k] = (count[k, 1] - count[k, 0]) / frames[k]
                else value[k] = ns[k]
            }
            if (!(peer in value)) { print "no figure for the peer" > "/dev/stderr"; exit 1 }
            n = 0
            for (k = 0; k < peer; ++k) if (k in value) sorted[++n] = value[k]
            if (n == 0) { print "no figures for the modes" > "/dev/stderr"; exit 1 }
            for (i = 2; i <= n; ++i) { v = sorted[i]; for (j = i - 1; j >= 1 && sorted[j] > v; --j) sorted[j + 1] = sorted[j]; sorted[j + 1] = v }
            med = n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
            fmt = unit == "instructions" ? "%8.0f" : "%8.1f"
            # Each mode'"'"'s heaviest block against its median block (ARM counts only).
            for (k = 0; k < peer; ++k) {
                if (!(k in value) || !(k in blockCount)) continue
                m = blockCount[k]; delete costs
                for (b = 1; b <= m; ++b) costs[b] = blocks[k, b]
                shellsort(costs, m)
                middle = m % 2 ? costs[(m + 1) / 2] : (costs[m / 2] + costs[m / 2 + 1]) / 2
                spread[k] = middle > 0 ? costs[m] / middle : 0
                if (spread[k] > widest) { widest = spread[k]; widestMode = label[k] }
                if (spread[k] > 1.15) ++overLimit
            }
            for (k = 0; k < peer; ++k) {
                if (!(k in value)) continue
                line = sprintf("%-28s " fmt "  %5.2fx peer", label[k], value[k], value[k] / value[peer])
                if (k in spread) line = line sprintf("   heaviest block %5.2fx the median", spread[k])
                if (unit != "instructions") line = line sprintf("   block median %7.1f us, p99 %7.1f us (%.2fx)", median[k], p99[k], spikeRatio[k])
                print line
                if (unit != "instructions" && spikeRatio[k] > spike) { spike = spikeRatio[k]; spiky = label[k] }
            }
            if (unit != "instructions") printf("%-28s " fmt "               block median %7.1f us, p99 %7.1f us (%.2fx)\n", "peer: Dragonfly Plate", value[peer], median[peer], p99[peer], spikeRatio[peer])
            else printf("%-28s " fmt "\n", "peer: Dragonfly Plate", value[peer])
            printf("summary (%s per frame): cheapest " fmt " (%.2fx), median " fmt " (%.2fx), heaviest " fmt " (%.2fx) against the plate'"'"'s " fmt "\n",
                   unit == "instructions" ? counted : "ns", sorted[1], sorted[1] / value[peer], med, med / value[peer],
                   sorted[n], sorted[n] / value[peer], value[peer])
            if (widest > 0) printf("heaviest block against its mode'"'"'s median block: at most %.2fx (%s); %d modes above 1.15x\n", widest, widestMode, overLimit)
            # The peer is timed the same way: its ratio tells what the machine itself adds.
            if (unit != "instructions") printf("largest p99 block time: %.2fx the median (%s); the peer'"'"'s in the same run %.2fx\n", spike, spiky, spikeRatio[peer])
        }'
}

# The ARM targets: build folder, toolchain file, emulator with its library root and processor,
# Debian architecture, cross tool prefix and a description.
arm_target() { # target
    case $1 in
    arm) echo "arm arm-linux-gnueabihf.cmake qemu-arm /usr/arm-linux-gnueabihf cortex-a15 armhf arm-linux-gnueabihf-" ;;
    aarch64) echo "aarch64 aarch64-linux-gnu.cmake qemu-aarch64 /usr/aarch64-linux-gnu cortex-a72 arm64 aarch64-linux-gnu-" ;;
    esac
}

arm_peer() { # Debian architecture, cross prefix, library root; prints the path of the plate's
             # build for that architecture with its stand-in libraries beside it
    local arch=$1 cross=$2 sysroot=$3/lib
    local p=$cache/peer-$arch
    if [ ! -f "$p/plate.so" ]; then
        echo "downloading Dragonfly's $arch build (private package lists; nothing is installed) ..." >&2
        rm -rf "$p"
        mkdir -p "$p/apt/lists/partial" "$p/apt/cache/archives/partial" "$p/stubs"
        local apt=(-o Dir::State::Lists="$p/apt/lists" -o Dir::Cache="$p/apt/cache"
                   -o Dir::State::status=/dev/null -o APT::Architectures::="$arch")
        apt-get "${apt[@]}" update >/dev/null 2>&1 || { echo "cost.sh: apt-get update failed for $arch lists" >&2; exit 1; }
        (cd "$p" && apt-get "${apt[@]}" download "dragonfly-reverb-vst:$arch" >/dev/null 2>&1) ||
            { echo "cost.sh: cannot download dragonfly-reverb-vst:$arch" >&2; exit 1; }
        dpkg -x "$p"/dragonfly-reverb-vst_*_"$arch".deb "$p/unpacked"
        local plate
        plate=$(find "$p/unpacked" -name 'DragonflyPlateReverb*.so' | head -n1)
        [ -n "$plate" ] || { echo "cost.sh: the package holds no plate reverb" >&2; exit 1; }
        # The editor's GL and X libraries are not in the cross toolchain: stand-ins that define
        # every symbol the plug-in takes from them (the audio path never calls one).
        local missing=() have=""
        for lib in $("${cross}readelf" -d "$plate" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
            [ -e "$sysroot/$lib" ] && have+=" $sysroot/$lib" || missing+=("$lib")
        done
        "${cross}nm" -D --undefined-only "$plate" | awk '$1 == "U" { sub(/@.*/, "", $2); print $2 }' | sort -u >"$p/stubs/needed"
        for lib in $have; do "${cross}nm" -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $NF); print $NF }'; done | sort -u >"$p/stubs/present"
        comm -23 "$p/stubs/needed" "$p/stubs/present" | sed 's/.*/void &(void) {}/' >"$p/stubs/stubs.c"
        for lib in "${missing[@]}"; do
            "${cross}gcc" -shared -fPIC -Wl,-soname,"$lib" -o "$p/stubs/$lib" "$p/stubs/stubs.c"
        done
        cp "$plate" "$p/plate.so"
    fi
    echo "$p"
}

count_arm() { # target (arm or aarch64), [block], [input]: counts every mode and the peer into
              # $cache/TARGET.txt (TARGET-BLOCK.txt for a block other than 512, -steady added
              # for steady noise)
    local target=$1 block=${2:-512} input=${3:-bursts} folder toolchain emulator libraries cpu arch cross
    read -r folder toolchain emulator libraries cpu arch cross <<<"$(arm_target "$target")"
    build "$folder" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain"
    local counter=$cache/instruction_marks.so
    if [ ! -f "$counter" ] || [ "$root/benchmarks/cost/instruction_marks.c" -nt "$counter" ]; then
        gcc -shared -fPIC -O2 -o "$counter" "$root/benchmarks/cost/instruction_marks.c"
    fi
    local peer
    peer=$(arm_peer "$arch" "$cross" "$libraries")
    local out=$cache/$target.txt
    [ "$block" = 512 ] || out=$cache/$target-$block.txt
    [ "$input" = bursts ] || out=${out%.txt}-$input.txt
    echo "counting 72 modes and the peer under $emulator in blocks of $block ($jobs at a time) ..." >&2
    # Nine modes per emulator run; the peer runs as case 72 in the last.
    for first in 0 9 18 27 36 45 54 63 72; do echo "$first"; done |
        xargs -P "$jobs" -I{} sh -c '
            first={}; last=$((first + 8)); [ $first -eq 72 ] && last=72
            "$5" -plugin "$1" -d plugin -E LD_LIBRARY_PATH="$2/stubs" -L "$6" -cpu "$7" \
                "$3/benchmarks/cost_host" --plugin "$3/Vexlo.so" --peer "$2/plate.so" --cases $first-$last \
                --block "$8" --input "$9" --per-block 2>&1 |
                grep -E "^(mark|case) " >"$4.$first" || { echo "cost.sh: emulator run from case $first failed" >&2; exit 1; }
            echo "  cases $first-$last done" >&2' _ "$counter" "$peer" "$root/build/$folder" "$out" \
            "$emulator" "$libraries" "$cpu" "$block" "$input"
    cat "$out".* >"$out"
    rm -f "$out".*
}

run_arm() {
    local block file summaries=()
    for block in "${blocks[@]}"; do
        count_arm arm "$block"
        file=$cache/arm.txt
        [ "$block" = 512 ] || file=$cache/arm-$block.txt
        echo "ARM instructions per stereo frame (32-bit ARM build, qemu, 48 kHz, blocks of $block, Effect 80 %)"
        summarise instructions <"$file" | tee "$file.summary"
        summaries+=("$(printf 'block %5s: %s' "$block" "$(grep '^summary' "$file.summary")")")
    done
    # Small blocks pay each call's fixed work over fewer frames: the sizes side by side.
    if [ ${#blocks[@]} -gt 1 ]; then
        echo "ARM instructions per stereo frame by block size"
        printf '%s\n' "${summaries[@]}"
    fi
    [ "$steady" = 1 ] || return 0
    count_arm arm 512 steady
    echo "ARM instructions per stereo frame on steady noise against bursts (blocks of 512)"
    awk '
        FNR == 1 { ++file }
        $1 == "mark" { count[file, $2, $3] = $4 }
        $1 == "case" { frames[$2] = $4; label[$2] = $5; for (i = 6; i <= NF; ++i) label[$2] = label[$2] " " $i }
        END {
            for (k = 0; k <= 72; ++k) {
                if (!(k in frames)) continue
                a = (count[1, k, 1] - count[1, k, 0]) / frames[k]
                b = (count[2, k, 1] - count[2, k, 0]) / frames[k]
                r = a > 0 ? b / a : 0
                printf("%-28s %8.0f %8.0f %7.2fx\n", k == 72 ? "peer: Dragonfly Plate" : label[k], a, b, r)
                if (k < 72 && r > worst) { worst = r; where = label[k] }
            }
            printf("summary: steady noise costs at most %.2fx the bursts (%s)\n", worst, where)
        }' "$cache/arm.txt" "$cache/arm-steady.txt"
    printf 'on steady noise, %s\n' "$(summarise instructions <"$cache/arm-steady.txt" | grep '^heaviest block')"
}

run_aarch64() {
    count_arm aarch64
    echo "aarch64 instructions per stereo frame (64-bit ARM build, qemu, 48 kHz, blocks of 512, Effect 80 %)"
    summarise instructions "aarch64 instructions" <"$cache/aarch64.txt"
}

# Both ARM counts of this run, a line per mode: 32-bit, 64-bit and their ratio.
side_by_side() {
    echo "ARM instructions per stereo frame, both ARM builds (same programme and settings)"
    awk '
        FNR == 1 { ++file }
        $1 == "mark" { count[file, $2, $3] = $4 }
        $1 == "case" { frames[$2] = $4; label[$2] = $5; for (i = 6; i <= NF; ++i) label[$2] = label[$2] " " $i }
        END {
            printf("%-28s %8s %8s %9s\n", "", "armhf", "aarch64", "ratio")
            for (k = 0; k <= 72; ++k) {
                if (!(k in frames)) continue
                a = (count[1, k, 1] - count[1, k, 0]) / frames[k]
                b = (count[2, k, 1] - count[2, k, 0]) / frames[k]
                printf("%-28s %8.0f %8.0f %8.2fx\n", k == 72 ? "peer: Dragonfly Plate" : label[k], a, b, a > 0 ? b / a : 0)
                if (k < 72 && a > 0) ratio[++n] = b / a
                else if (a > 0) peerRatio = b / a
            }
            for (i = 2; i <= n; ++i) { v = ratio[i]; for (j = i - 1; j >= 1 && ratio[j] > v; --j) ratio[j + 1] = ratio[j]; ratio[j + 1] = v }
            if (n) printf("summary (aarch64 against armhf): modes %.2fx to %.2fx, median %.2fx; the plate %.2fx\n",
                          ratio[1], ratio[n], n % 2 ? ratio[(n + 1) / 2] : (ratio[n / 2] + ratio[n / 2 + 1]) / 2, peerRatio)
        }' "$cache/arm.txt" "$cache/aarch64.txt"
}

run_x86() {
    build native
    local peer=/usr/lib/lxvst/DragonflyPlateReverb-vst.so
    [ -f "$peer" ] || { echo "cost.sh: $peer is missing (apt-get install dragonfly-reverb-vst)" >&2; exit 1; }
    local host=$root/build/native/benchmarks/cost_host out=$cache/x86.txt
    echo "timing the peer and the 72 modes on this machine, three rounds ..." >&2
    for round in 1 2 3; do
        "$host" --plugin "$root/build/native/Vexlo.so" --peer "$peer" --cases 72-72 --seconds 4 --timing --rounds 5 2>/dev/null
        "$host" --plugin "$root/build/native/Vexlo.so" --peer "$peer" --cases 0-72 --seconds 4 --timing --rounds 5 2>/dev/null
        echo "  round $round done" >&2
    done >"$out"
    echo "ns per stereo frame (native build, this machine, 48 kHz, blocks of 512, Effect 80 %; best of 3 rounds)"
    summarise ns <"$out"
}

run_transport() {
    local folder toolchain emulator libraries cpu arch cross
    read -r folder toolchain emulator libraries cpu arch cross <<<"$(arm_target arm)"
    build "$folder" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain"
    local counter=$cache/instruction_marks.so
    if [ ! -f "$counter" ] || [ "$root/benchmarks/cost/instruction_marks.c" -nt "$counter" ]; then
        gcc -shared -fPIC -O2 -o "$counter" "$root/benchmarks/cost/instruction_marks.c"
    fi
    local kinds=(moving stalled=8.5 stalled=9.25 backwards jumping)
    echo "counting the time-effect modes under ${#kinds[@]} transports ($jobs at a time) ..." >&2
    printf '%s\n' "${kinds[@]}" |
        xargs -P "$jobs" -I{} sh -c '
            "$1" -plugin "$2" -d plugin -L "$3" -cpu "$4" "$5/benchmarks/cost_host" \
                --plugin "$5/Vexlo.so" --cases 0-71 --time-effects-only --transport {} 2>&1 |
                grep -E "^(mark|case) " >"$6.{}" || { echo "cost.sh: the run with {} failed" >&2; exit 1; }
            echo "  {} done" >&2' _ "$emulator" "$counter" "$libraries" "$cpu" "$root/build/$folder" \
            "$cache/transport"
    echo "ARM instructions per stereo frame by transport (32-bit ARM build, 48 kHz, blocks of 512, Effect 80 %)"
    for kind in "${kinds[@]}"; do cat "$cache/transport.$kind"; echo "end $kind"; done | awk '
        $1 == "mark" { count[$2, $3] = $4 }
        $1 == "case" { frames[$2] = $4; label[$2] = $5; for (i = 6; i <= NF; ++i) label[$2] = label[$2] " " $i }
        $1 == "end" { kinds[++n] = $2; for (k in frames) value[n, k] = (count[k, 1] - count[k, 0]) / frames[k]; delete count }
        END {
            line = sprintf("%-24s", ""); for (j = 1; j <= n; ++j) line = line sprintf(" %14s", kinds[j]); print line
            for (k = 0; k < 72; ++k) {
                if (!(k in frames)) continue
                line = sprintf("%-24s %14.0f", label[k], value[1, k])
                for (j = 2; j <= n; ++j) {
                    r = value[j, k] / value[1, k]; if (r > worst) { worst = r; where = label[k] " " kinds[j] }
                    line = line sprintf(" %7.0f %5.2fx", value[j, k], r)
                }
                print line
            }
            printf("summary: the most any transport costs against a moving one: %.2fx (%s)\n", worst, where)
        }'
}

for target in "${targets[@]}"; do
    "run_$target"
done
if [[ " ${targets[*]} " == *" arm "* && " ${targets[*]} " == *" aarch64 "* ]]; then
    side_by_side
fi
