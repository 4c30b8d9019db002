#!/usr/bin/env bash
# Builds the vexlo tool and the plug-in, then renders the demo: a short loop through every
# factory program, with a picture. Usage: bash scripts/demo.sh [OUTDIR]   (default ./out/demo)
set -euo pipefail

out="${1:-out/demo}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/demo"

source "$root/scripts/packages.sh"
# What the build and the tool need; a font so the picture's labels are drawn.
ensure_packages cmake make g++ pkg-config googletest libsndfile1-dev libfftw3-dev \
    libcairo2-dev fonts-dejavu-core

echo "Building the plug-in and the vexlo tool in $build ..."
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXLO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target vexlo -j "$(nproc)" >/dev/null

"$build/tools/vexlo" demo "$out" --plugin "$build/Vexlo.so"
echo "Listen to the WAV files in $out/ and open $out/demo.png to see them."
