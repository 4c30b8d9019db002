# shellcheck shell=bash
# Sourced by the scripts that fetch Debian packages with a private package list: prints
# this machine's own apt sources for one Debian suite and its -updates and -security
# suites, one "deb [signed-by=KEYRING] URI SUITE main" line each, read from
# /etc/apt/sources.list and /etc/apt/sources.list.d (one-line *.list and deb822 *.sources).
debian_sources() {
    local suite=$1
    local files=()
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] && files+=("$file")
    done
    [ ${#files[@]} -gt 0 ] || return 0
    awk -v suite="$suite" -v keyring=/usr/share/keyrings/debian-archive-keyring.gpg '
        function wanted(s) { return s == suite || index(s, suite "-") == 1 }
        function emit(uri, s, key) {
            if (!wanted(s)) return
            if (key !~ /^\//) key = ""   # an inline key block: the archive keyring instead
            line = "deb [signed-by=" (key == "" ? keyring : key) "] " uri " " s " main"
            if (!(line in seen)) { seen[line] = 1; print line }
        }
        function flush(   n, m, i, j, u, s) {
            if (types ~ /(^| )deb( |$)/ && enabled != "no") {
                n = split(uris, u, " "); m = split(suites, s, " ")
                for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) emit(u[i], s[j], signed)
            }
            types = uris = suites = signed = enabled = ""
        }
        FNR == 1 { flush(); deb822 = FILENAME ~ /\.sources$/ }
        /^[ \t]*#/ { next }
        !deb822 && $1 == "deb" {
            key = ""; i = 2
            if ($2 ~ /^\[/) {
                for (; i <= NF; i++) {
                    if ($i ~ /^\[?signed-by=/) { key = $i; sub(/^\[?signed-by=/, "", key); sub(/\]$/, "", key) }
                    if ($i ~ /\]$/) { i++; break }
                }
            }
            emit($i, $(i + 1), key)
            next
        }
        deb822 && /^[ \t]*$/ { flush(); next }
        deb822 && /^[A-Za-z-]+:/ {
            key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^[ \t]+/, "")
            if (key == "types") types = $0
            else if (key == "uris") uris = $0
            else if (key == "suites") suites = $0
            else if (key == "signed-by") signed = $0
            else if (key == "enabled") enabled = tolower($0)
        }
        END { flush() }
    ' "${files[@]}"
}

# The Debian archive itself (not its security archive) that this machine's apt sources name
# for its own release, for a private package list of another suite of the same archive.
debian_mirror() {
    local release mirror
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    mirror=$(debian_sources "$release" | awk '$3 !~ /security/ && $4 !~ /security/ { print $3; exit }')
    if [ -z "$mirror" ]; then
        echo "no Debian archive found in this machine's apt sources" >&2
        return 1
    fi
    echo "${mirror%/}"
}
