#!/usr/bin/env bash
# Installs Vexlo where hosts look without any setting, or removes what it installed: the demo
# build (bash scripts/install.sh), another build (--build DIR), or, run from an unpacked
# tarball, the files beside it.
#   install.sh [--system] [--uninstall] [--build DIR]
# Per user:    ~/.vst/Vexlo.so and its presets in ~/.vst/Content/Quav/, ~/.lv2/Vexlo.lv2/,
#              ~/.vst3/Vexlo.vst3/, ~/.local/bin/vexlo, ~/.local/share/man/man1, and the tool's bash completion
#              in ~/.local/share/bash-completion/completions/vexlo
# --system:    /usr/local/lib/vst/Vexlo.so and Content/Quav/ beside it, /usr/local/lib/lv2/Vexlo.lv2/,
#              /usr/local/lib/vst3/Vexlo.vst3/, /usr/local/bin/vexlo, /usr/local/share/man/man1/vexlo.1,
#              /usr/local/share/bash-completion/completions/vexlo (as root)
# Each install writes the list of its files beside them; --uninstall removes exactly those.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$here/.." && pwd)/build/demo"
# An unpacked tarball holds the install tree's layout beside this script.
[ -f "$here/lib/vst/Vexlo.so" ] && build=$here
system=0
uninstall=0
while [ $# -gt 0 ]; do
    case "$1" in
        --system) system=1 ;;
        --uninstall) uninstall=1 ;;
        --build)
            [ $# -ge 2 ] || { echo "install.sh: --build needs a folder" >&2; exit 2; }
            build=$2
            shift
            ;;
        -h | --help)
            sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        *)
            echo "install.sh: unknown option '$1'; options: --system, --uninstall, --build DIR" >&2
            exit 2
            ;;
    esac
    shift
done

if [ $system = 1 ]; then
    prefix=${VEXLO_PREFIX:-/usr/local}
    vst="$prefix/lib/vst"
    lv2="$prefix/lib/lv2"
    vst3="$prefix/lib/vst3"
    bin="$prefix/bin"
    man="$prefix/share/man/man1"
    completions="$prefix/share/bash-completion/completions"
    record="$prefix/share/vexlo/installed-files"
else
    [ -n "${HOME:-}" ] || { echo "install.sh: HOME is not set" >&2; exit 1; }
    vst="$HOME/.vst"
    lv2="$HOME/.lv2"
    vst3="$HOME/.vst3"
    bin="$HOME/.local/bin"
    man="$HOME/.local/share/man/man1"
    completions="$HOME/.local/share/bash-completion/completions"
    record="$HOME/.local/share/vexlo/installed-files"
fi

if [ $uninstall = 1 ]; then
    if [ ! -f "$record" ]; then
        echo "install.sh: nothing to remove: no install recorded in $record" >&2
        exit 1
    fi
    # Files first (the list itself among them), then the folders the install made, deepest
    # first, where they are empty.
    entries=$(cat "$record")
    while read -r kind path; do
        if [ "$kind" = file ]; then
            rm -f -- "$path"
            echo "removed $path"
        fi
    done <<<"$entries"$'\n'"file $record"
    sort -r -k2 <<<"$entries" | while read -r kind path; do
        if [ "$kind" = folder ]; then
            rmdir --ignore-fail-on-non-empty -- "$path" 2>/dev/null || true
        fi
    done
    exit 0
fi

if [ -f "$build/lib/vst/Vexlo.so" ]; then
    # An install tree (a tarball's): the tool and its man page only where the target has them.
    plugin="$build/lib/vst/Vexlo.so"
    presets="$build/lib/vst/Content/Quav"
    bundle="$build/lib/lv2/Vexlo.lv2"
    vst3_bundle="$build/lib/vst3/Vexlo.vst3"
    tool="$build/bin/vexlo"
    page="$build/share/man/man1/vexlo.1"
    completion="$build/share/bash-completion/completions/vexlo"
    needed=("$plugin" "$bundle/Vexlo.so" "$bundle/manifest.ttl")
else
    plugin="$build/Vexlo.so"
    presets="$build/Content/Quav"
    bundle="$build/lv2/Vexlo.lv2"
    vst3_bundle="$build/vst3/Vexlo.vst3"
    tool="$build/tools/vexlo"
    page="$build/vexlo.1"
    # The completion script is a source file, beside this script's tree.
    completion="$(cd "$here/.." && pwd)/tools/vexlo/completion/vexlo.bash"
    needed=("$plugin" "$bundle/Vexlo.so" "$bundle/manifest.ttl" "$tool" "$page" "$completion")
fi
for need in "${needed[@]}" "$presets" "$vst3_bundle/Contents"; do
    if [ ! -e "$need" ]; then
        echo "install.sh: $need is missing; build first with: bash scripts/demo.sh" >&2
        exit 1
    fi
done

# Makes a folder and its missing parents, and prints the ones it made.
make_folder() {
    local folder=$1
    while [ ! -d "$folder" ]; do
        echo "folder $folder"
        folder=$(dirname "$folder")
    done
    mkdir -p "$1"
}
# The list is written as the files go in, so a failed install can still be removed.
made=$(make_folder "$(dirname "$record")")
if [ -f "$record" ]; then
    echo "install.sh: an earlier install is recorded in $record; it is replaced" >&2
fi
[ -z "$made" ] || echo "$made" >"$record.partial"
touch "$record.partial"
put() {
    local source=$1 folder=$2 mode=$3 name=${4:-$(basename "$1")}
    make_folder "$folder" >>"$record.partial"
    local target="$folder/$name"
    # Beside the target first, then renamed: a host that has the plug-in loaded keeps its copy.
    install -m "$mode" "$source" "$target.partial"
    mv -f "$target.partial" "$target"
    echo "file $target" >>"$record.partial"
    echo "installed $target"
}
# Folders an earlier install made stay on the list.
if [ -f "$record" ]; then
    grep '^folder ' "$record" >>"$record.partial" || true
fi
put "$plugin" "$vst" 755
# The starter presets go beside the plug-in, where it looks for its library.
while IFS= read -r -d '' file; do
    relative=${file#"$presets"/}
    put "$file" "$vst/Content/Quav/$(dirname "$relative")" 644
done < <(find "$presets" -type f -name '*.patch' -print0 | LC_ALL=C sort -z)
for file in "$bundle"/*; do
    put "$file" "$lv2/Vexlo.lv2" "$([ "${file##*.}" = so ] && echo 755 || echo 644)"
done
# The VST 3 bundle as it is: this machine's folder and the presets in its Resources.
while IFS= read -r -d '' file; do
    relative=${file#"$vst3_bundle"/}
    put "$file" "$vst3/Vexlo.vst3/$(dirname "$relative")" "$([ "${file##*.}" = so ] && echo 755 || echo 644)"
done < <(find "$vst3_bundle" -type f \( -name '*.so' -o -name '*.patch' \) -print0 | LC_ALL=C sort -z)
[ ! -f "$tool" ] || put "$tool" "$bin" 755
[ ! -f "$page" ] || put "$page" "$man" 644
# bash-completion finds it there by the command's name.
[ ! -f "$tool" ] || [ ! -f "$completion" ] || put "$completion" "$completions" 644 vexlo
sort -u "$record.partial" >"$record"
rm -f "$record.partial"
case ":$PATH:" in
    *":$bin:"*) ;;
    *) echo "note: $bin is not on your PATH; add it to run vexlo by name" ;;
esac
