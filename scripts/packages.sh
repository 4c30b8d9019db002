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
    fonts-dejavu-core)

# Everything the plug-in, its tests on all three builds and the tools need.
VEXLO_BUILD_PACKAGES=("${VEXLO_DEMO_PACKAGES[@]}" googletest libgtest-dev libbenchmark-dev
    g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user clang-format git
    sordi liblilv-dev lv2file man-db bsdextrautils debootstrap)

# The Debian archive this machine's own apt sources name (the first one that is not the
# security archive), so no registry's address is written into the project.
debian_mirror() {
    local file line word in_options
    local -a words
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        while read -r line; do
            # deb [options] URI suite components
            read -ra words <<<"${line%%#*}"
            [ "${words[0]:-}" = deb ] || continue
            in_options=0
            for word in "${words[@]:1}"; do
                if [ $in_options = 1 ] || [[ "$word" == \[* ]]; then
                    [[ "$word" == *\] ]] && in_options=0 || in_options=1
                    continue
                fi
                case "$word" in *-security*) break ;; esac
                echo "${word%/}"
                return 0
            done
        done <"$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        while read -r line; do
            read -ra words <<<"${line%%#*}"
            [ "${words[0]:-}" = URIs: ] || continue
            for word in "${words[@]:1}"; do
                case "$word" in *-security*) continue ;; esac
                echo "${word%/}"
                return 0
            done
        done <"$file"
    done
    echo "no Debian archive found in this machine's apt sources" >&2
    return 1
}
