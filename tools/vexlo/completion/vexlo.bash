# Bash completion for vexlo. The tool itself answers (vexlo __complete LINE), so commands,
# options and the names of modes, engines, programs and parameters follow the tool and the
# plug-in in use.

_vexlo() {
    local IFS=$'\n' reply
    local -a lines
    reply=$("$1" __complete "${COMP_LINE:0:COMP_POINT}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$reply"
    COMPREPLY=()
    # Readline quotes what is inserted (names with blanks) as it does file names.
    compopt -o filenames 2>/dev/null
    case "${lines[0]}" in
        files) COMPREPLY=($(compgen -f -- "${lines[1]}")) ;;
        dirs) COMPREPLY=($(compgen -d -- "${lines[1]}")) ;;
        words*)
            [ "${lines[0]}" != "words nospace" ] || compopt -o nospace 2>/dev/null
            COMPREPLY=("${lines[@]:1}")
            ;;
    esac
    return 0
}
complete -F _vexlo vexlo
