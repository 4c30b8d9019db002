#!/usr/bin/env bash
# Builds the plug-in natively, for 32-bit and for 64-bit ARM, and runs every test
# on all three (ARM under user-mode emulation), then the sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
# The host-side test renders through a third-party VST 2.4 reverb.
ensure_packages "${VEXLO_BUILD_PACKAGES[@]}" dragonfly-reverb-vst locales

# The preset reader must ignore the host's locale; the tests prove it under a
# decimal-comma and a dotted-I locale, compiled here rather than system-wide.
mkdir -p build/locales
for locale in de_DE tr_TR; do
    [ -d "build/locales/$locale.UTF-8" ] || localedef -i "$locale" -f UTF-8 "build/locales/$locale.UTF-8"
done
export LOCPATH="$PWD/build/locales"

# Sources stay in the project's format.
unformatted=""
for file in $(git ls-files '*.cpp' '*.h'); do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted="$unformatted $file"
done
if [ -n "$unformatted" ]; then
    echo "These files are not formatted (run clang-format -i on them):$unformatted" >&2
    exit 1
fi

jobs=${VEXLO_JOBS:-$(nproc)}
run_suite() {
    local name=$1
    shift
    echo "=== $name build ===" >&2
    cmake -S . -B "build/$name" -DVEXLO_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "build/$name" -j"$jobs" >/dev/null
    echo "=== $name tests ===" >&2
    ctest --test-dir "build/$name" --output-on-failure -j"$jobs"
}

# Each target's suite writes the digests of its renders here; afterwards all three must agree.
renders=$PWD/build/renders
rm -rf "$renders"
run_suite native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLO_RENDER_DIGESTS="$renders"
run_suite arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXLO_RENDER_DIGESTS="$renders"
run_suite aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXLO_RENDER_DIGESTS="$renders"
echo "=== renders across the targets ===" >&2
# Each target's VST 3 build renders as its VST 2.4 build does.
bash tests/compare_renders.sh "$renders" x86_64 armhf aarch64 x86_64-vst3 armhf-vst3 aarch64-vst3
if [ "${VEXLO_SKIP_SANITIZERS:-0}" != 1 ]; then
    # No float is converted to a type its value does not fit (far song positions among them).
    run_suite asan -DVEXLO_SANITIZE=address,float-cast-overflow -DVEXLO_BUILD_TOOLS=OFF -DVEXLO_BUILD_BENCHMARKS=OFF
    run_suite tsan -DVEXLO_SANITIZE=thread -DVEXLO_BUILD_TOOLS=OFF -DVEXLO_BUILD_BENCHMARKS=OFF
fi
echo "All test suites passed." >&2
