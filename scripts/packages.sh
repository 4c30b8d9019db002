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

# Everything the plug-in, its tests on all three builds and the tools need.
VEXLO_BUILD_PACKAGES=(cmake make g++ googletest libgtest-dev libbenchmark-dev
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user pkg-config libsndfile1-dev libfftw3-dev libcairo2-dev
    fonts-dejavu-core clang-format git
    lv2-dev sordi liblilv-dev lv2file
    dpkg-dev lintian file debian-archive-keyring)
