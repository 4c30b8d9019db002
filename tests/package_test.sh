#!/usr/bin/env bash
# Makes the packages of all three targets with scripts/package.sh, packaging this build's
# amd64 tree as it is and building the two ARM trees in WORK (kept between runs), and
# checks them as a user of each would find them: each .deb's files, owners and modes,
# its fields (the version of project(), a dependency for every library its binaries
# need), lintian's verdict, the tarballs' files and install script, and that the
# packaged tool of every target loads the packaged plug-in (under qemu for ARM).
#   package_test.sh SOURCE_DIR WORK NATIVE_BUILD
# Exits with 77 (skipped) when the package registry cannot be reached.
set -euo pipefail
source_dir=$1 work=$2 native=$3
source "$source_dir/scripts/packages.sh"
ensure_packages lintian file qemu-user dpkg-dev
mkdir -p "$work"
build=$work/build dist=$work/dist
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The ARM tools link the target's libraries; without them the packages are not the ones
# to check.
for arch in armhf arm64; do
    status=0
    bash "$source_dir/scripts/tool_sysroot.sh" "$arch" "$build/sysroot-$arch" || status=$?
    if [ "$status" = 77 ]; then
        echo "SKIPPED: the package registry cannot be reached for the $arch libraries" >&2
        exit 77
    fi
    [ "$status" = 0 ] || exit "$status"
done

version=$(sed -n 's/^project(Vexlo VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
rm -rf "$dist"
VEXLO_PACKAGE_BUILD=$build VEXLO_PACKAGE_AMD64_TREE=$native VEXLO_LINTIAN=0 \
    bash "$source_dir/scripts/package.sh" "$dist" >"$work/made.txt" 2>"$work/package.log" ||
    { cat "$work/package.log" >&2; echo "FAIL: package.sh failed" >&2; exit 1; }

expected_made=""
for arch in amd64 armhf arm64; do
    expected_made+="$dist/vexlo_${version}_$arch.deb"$'\n'"$dist/vexlo-$version-$arch.tar.gz"$'\n'
done
[ "$(cat "$work/made.txt")"$'\n' = "$expected_made" ] ||
    fail "package.sh printed $(tr '\n' ' ' <"$work/made.txt"), not the six files of version $version"

# The starter presets as the source tree has them; each package holds all of them.
shipped=$(cd "$source_dir/presets" && find . -type f -name '*.patch' | sed 's|^\./||' | LC_ALL=C sort)
shipped_count=$(wc -l <<<"$shipped")

# The man page ships where the install tree has one.
man=0
[ -f "$build/install-amd64/usr/share/man/man1/vexlo.1" ] && man=1

# Which package each library the binaries may need comes from.
package_of_library() {
    case "$1" in
        libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | ld-linux*.so.*) echo libc6 ;;
        libstdc++.so.6) echo libstdc++6 ;;
        libgcc_s.so.1) echo libgcc-s1 ;;
        libsndfile.so.1) echo libsndfile1 ;;
        libfftw3.so.3) echo libfftw3-double3 ;;
        libfftw3f.so.3) echo libfftw3-single3 ;;
        libcairo.so.2) echo libcairo2 ;;
        libsoxr.so.0) echo libsoxr0 ;;
        *) echo "unexpected:$1" ;;
    esac
}

for arch in amd64 armhf arm64; do
    deb=$dist/vexlo_${version}_$arch.deb
    [ -f "$deb" ] || { fail "$deb was not made"; continue; }
    case "$arch" in
        amd64) run=() machine=x86_64-linux ;;
        armhf) run=(qemu-arm -L "$build/sysroot-armhf/sysroot") machine=armv7l-linux ;;
        arm64) run=(qemu-aarch64 -L "$build/sysroot-arm64/sysroot") machine=aarch64-linux ;;
    esac
    vst3=usr/lib/vst3/Vexlo.vst3/Contents/$machine/Vexlo.so

    # Fields.
    for field in "Package vexlo" "Version $version" "Architecture $arch" "Section sound"; do
        value=$(dpkg-deb -f "$deb" "${field%% *}")
        [ "$value" = "${field#* }" ] || fail "$arch: ${field%% *} is '$value', not '${field#* }'"
    done
    depends=$(dpkg-deb -f "$deb" Depends)
    [[ "$depends" != *:* ]] || fail "$arch: Depends has an architecture qualifier: $depends"

    # Files, owners and modes: exactly these, all root's.
    listing=$(dpkg-deb -c "$deb")
    expected="-rw-r--r-- ./usr/lib/vst/Vexlo.so
-rw-r--r-- ./usr/lib/lv2/Vexlo.lv2/Vexlo.so
-rw-r--r-- ./usr/lib/lv2/Vexlo.lv2/manifest.ttl
-rw-r--r-- ./usr/lib/lv2/Vexlo.lv2/Vexlo.ttl
-rw-r--r-- ./usr/lib/lv2/Vexlo.lv2/presets.ttl
-rw-r--r-- ./$vst3
-rwxr-xr-x ./usr/bin/vexlo
-rw-r--r-- ./usr/share/bash-completion/completions/vexlo
-rw-r--r-- ./usr/share/doc/vexlo/copyright
-rw-r--r-- ./usr/share/doc/vexlo/changelog.gz"
    [ "$man" = 0 ] || expected+=$'\n'"-rw-r--r-- ./usr/share/man/man1/vexlo.1.gz"
    expected+=$'\n'"$(sed 's|^|-rw-r--r-- ./usr/lib/vst/Content/Quav/|' <<<"$shipped")"
    expected+=$'\n'"$(sed 's|^|-rw-r--r-- ./usr/lib/vst3/Vexlo.vst3/Contents/Resources/Content/Quav/|' <<<"$shipped")"
    # Mode and name; names may hold blanks.
    files=$(grep -v '^d' <<<"$listing" | sed -E 's/^([^ ]+) +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +/\1 /' | sort)
    [ "$files" = "$(sort <<<"$expected")" ] ||
        fail "$arch: the package's files differ from the expected ones:"$'\n'"$(diff <(sort <<<"$expected") <(echo "$files") || true)"
    owners=$(awk '$2 != "root/root"' <<<"$listing")
    [ -z "$owners" ] || fail "$arch: files not owned by root: $owners"

    # Every library the binaries need has its package in Depends, with a least version;
    # the plug-ins need nothing but the C library.
    tree=$work/unpacked-$arch
    rm -rf "$tree"
    dpkg-deb -x "$deb" "$tree"
    for binary in usr/lib/vst/Vexlo.so usr/lib/lv2/Vexlo.lv2/Vexlo.so "$vst3" usr/bin/vexlo; do
        [ -f "$tree/$binary" ] || continue
        machine=$(file -b "$tree/$binary")
        case "$arch:$machine" in
            amd64:*x86-64* | armhf:*ARM,\ EABI5* | arm64:*ARM\ aarch64*) ;;
            *) fail "$arch: /$binary is not built for $arch: $machine" ;;
        esac
        [[ "$machine" == *", stripped"* ]] || fail "$arch: /$binary is not stripped: $machine"
        for library in $(readelf -d "$tree/$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            package=$(package_of_library "$library")
            if [ "$binary" != usr/bin/vexlo ] && [ "$package" != libc6 ]; then
                fail "$arch: the plug-in /$binary needs $library"
            elif ! grep -qE "(^|, )${package//+/\\+} \(>= [^)]+\)" <<<"$depends"; then
                fail "$arch: /$binary needs $library, but Depends has no versioned $package: $depends"
            fi
        done
    done

    # The packaged tool finds the packaged plug-in beside itself and loads it.
    if ! output=$(QEL_PLUGIN_FOLDER=$work/no-presets "${run[@]}" "$tree/usr/bin/vexlo" inspect 2>&1); then
        fail "$arch: the packaged vexlo inspect failed: $output"
    elif ! grep -q "^File: *$tree/usr/lib/vst/Vexlo.so$" <<<"$output" ||
        ! grep -q "^Effect name: *Vexlo$" <<<"$output"; then
        fail "$arch: vexlo inspect did not load the packaged plug-in: $(head -n 3 <<<"$output")"
    fi
    # The packaged completion asks the packaged tool (on amd64: the script runs the tool
    # itself, without the emulator).
    if [ "$arch" = amd64 ]; then
        offered=$(bash -c 'source "$1"; COMP_LINE="vexlo render --engine TES"; COMP_POINT=${#COMP_LINE}
            _vexlo "$2"; printf "%s\n" "${COMPREPLY[@]}"' _ \
            "$tree/usr/share/bash-completion/completions/vexlo" "$tree/usr/bin/vexlo" 2>&1) || true
        [ "$offered" = TESSIL ] || fail "$arch: the packaged completion offers '$offered' for --engine TES"
    fi
    # ... and the packaged presets beside it, with no setting.
    library="Library:        $tree/usr/lib/vst/Content/Quav ($shipped_count presets)"
    if ! output=$("${run[@]}" "$tree/usr/bin/vexlo" presets -q 2>&1); then
        fail "$arch: the packaged vexlo presets failed: $output"
    elif ! grep -qxF "$library" <<<"$output"; then
        fail "$arch: vexlo presets did not find the packaged library: $(head -n 3 <<<"$output")"
    fi

    # lintian: no error, and no warning but a missing man page while the project has none.
    report=$(lintian "$deb" 2>&1 | grep -E '^[EW]: ' || true)
    [ "$man" = 1 ] || report=$(grep -v '^W: vexlo: no-manual-page \[usr/bin/vexlo\]$' <<<"$report" || true)
    [ -z "$report" ] || fail "$arch: lintian reports:"$'\n'"$report"

    # The tarball: the install tree's layout with the readme, the copyright and the script.
    name=vexlo-$version-$arch
    entries=$(tar -tzf "$dist/$name.tar.gz" | grep -v '/$' | sort)
    expected_entries=$(printf "$name/%s\n" README.md COPYRIGHT install.sh bin/vexlo lib/vst/Vexlo.so \
        lib/lv2/Vexlo.lv2/Vexlo.so lib/lv2/Vexlo.lv2/manifest.ttl lib/lv2/Vexlo.lv2/Vexlo.ttl \
        lib/lv2/Vexlo.lv2/presets.ttl share/bash-completion/completions/vexlo "${vst3#usr/}" \
        $([ "$man" = 0 ] || echo share/man/man1/vexlo.1)
        sed "s|^|$name/lib/vst/Content/Quav/|" <<<"$shipped"
        sed "s|^|$name/lib/vst3/Vexlo.vst3/Contents/Resources/Content/Quav/|" <<<"$shipped")
    expected_entries=$(sort <<<"$expected_entries")
    [ "$entries" = "$expected_entries" ] ||
        fail "$arch: the tarball's files differ:"$'\n'"$(diff <(echo "$expected_entries") <(echo "$entries") || true)"
done

# The tarball's install script for one user, into a scratch home: the tool it installs
# finds the plug-in it installs, and --uninstall takes all of it back.
unpacked=$work/tarball
rm -rf "$unpacked"
mkdir -p "$unpacked/home"
tar -C "$unpacked" -xzf "$dist/vexlo-$version-amd64.tar.gz"
script=$unpacked/vexlo-$version-amd64/install.sh
home=$unpacked/home
HOME=$home bash "$script" >"$work/install.log" 2>&1 || fail "install.sh failed: $(cat "$work/install.log")"
for file in .vst/Vexlo.so .lv2/Vexlo.lv2/manifest.ttl .lv2/Vexlo.lv2/Vexlo.so .local/bin/vexlo \
    .vst3/Vexlo.vst3/Contents/x86_64-linux/Vexlo.so \
    .local/share/bash-completion/completions/vexlo; do
    [ -f "$home/$file" ] || fail "install.sh did not install ~/$file"
done
if [ -x "$home/.local/bin/vexlo" ]; then
    output=$(HOME=$home QEL_PLUGIN_FOLDER=$work/no-presets "$home/.local/bin/vexlo" inspect 2>&1) || true
    grep -q "^File: *$home/.vst/Vexlo.so$" <<<"$output" &&
        grep -q "^Effect name: *Vexlo$" <<<"$output" ||
        fail "the installed tool does not load the installed plug-in: $(head -n 3 <<<"$output")"
    output=$(HOME=$home "$home/.local/bin/vexlo" presets -q 2>&1) || true
    grep -qxF "Library:        $home/.vst/Content/Quav ($shipped_count presets)" <<<"$output" ||
        fail "the installed tool does not find the installed presets: $(head -n 3 <<<"$output")"
fi
HOME=$home bash "$script" --uninstall >>"$work/install.log" 2>&1 || fail "install.sh --uninstall failed"
left=$(cd "$home" && find . -type f -o -type l)
[ -z "$left" ] || fail "install.sh --uninstall left $left"

if [ "$failures" -gt 0 ]; then
    echo "$failures packaging checks failed (package.sh's log: $work/package.log)" >&2
    exit 1
fi
echo "Packages of version $version for amd64, armhf and arm64 checked"
