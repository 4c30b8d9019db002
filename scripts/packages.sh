# Sourced by the set-up scripts: installs the Debian packages a script needs.
# As root it installs them with apt-get; otherwise it prints the exact line and stops.

ensure_packages() {
    local missing=()
    local package
    for package in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What the demo's build needs: the plug-in in both formats and the vexlo tool, with a font
# for the picture's labels. Nothing for the tests.
VEXLO_DEMO_PACKAGES=(cmake make g++ pkg-config lv2-dev libsndfile1-dev libfftw3-dev libcairo2-dev
    libsoxr-dev fonts-dejavu-core)

# Everything the plug-in, its tests on all three builds and the tools need.
VEXLO_BUILD_PACKAGES=("${VEXLO_DEMO_PACKAGES[@]}" googletest libgtest-dev libbenchmark-dev
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user clang-format git
    sordi liblilv-dev lv2file man-db bsdextrautils debootstrap
    dpkg-dev lintian file debian-archive-keyring)

source "$(dirname "${BASH_SOURCE[0]}")/debian_mirror.sh"
