#!/usr/bin/env bash
# Builds the whole product (the VST 2.4 plug-in, the LV2 bundle and the vexlo tool with its
# man page), then renders the demo: a short loop through every factory program, with a
# picture. Usage: bash scripts/demo.sh [OUTDIR]   (default ./out/demo)
set -euo pipefail

out="${1:-out/demo}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/demo"

source "$root/scripts/packages.sh"
ensure_packages "${VEXLO_DEMO_PACKAGES[@]}"

echo "Building the plug-ins and the vexlo tool in $build ..."
# The compiler's messages go to a log, shown if the build fails.
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXLO_BUILD_TESTS=OFF \
    -DVEXLO_BUILD_BENCHMARKS=OFF && cmake --build "$build" -j "$(nproc)"; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2
    echo "The build failed; the whole log is in $build/build.log" >&2
    exit 1
fi

"$build/tools/vexlo" demo "$out" --plugin "$build/Vexlo.so"
echo "Listen to the WAV files in $out/ and open $out/demo.png to see them."
echo "Built: $build/Vexlo.so (VST 2.4, its starter presets in $build/Content/Quav/), $build/lv2/Vexlo.lv2/ (LV2), $build/tools/vexlo."
echo "Install them where hosts look with: bash scripts/install.sh"
