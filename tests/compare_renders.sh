#!/usr/bin/env bash
# Compares the render digests that the builds of several targets wrote (render_digest_test in
# each suite): every target's file must be there, and every mode at every setting must have
# rendered bit for bit alike on all of them. Names the first render that differs.
#   compare_renders.sh FOLDER TARGET...      (reads FOLDER/TARGET.txt)
set -euo pipefail
folder=$1
shift
first=$1
status=0
for target in "$@"; do
    if [ ! -s "$folder/$target.txt" ]; then
        echo "no renders from $target: $folder/$target.txt is missing or empty (did its suite run render_digest_test?)" >&2
        status=1
    fi
done
[ $status -eq 0 ] || exit 1
for target in "${@:2}"; do
    # Lines are "setting<TAB>what<TAB>digest"; the first differing line names the render.
    if ! awk -F'\t' -v a="$first" -v b="$target" '
        NR == FNR { want[FNR] = $0; n = FNR; next }
        { got[FNR] = $0; m = FNR }
        END {
            differing = 0
            for (i = 1; i <= (n > m ? n : m); ++i) {
                if (want[i] == got[i]) continue
                if (!differing++) {
                    split(want[i], x, "\t"); split(got[i], y, "\t")
                    if (x[1] != y[1] || x[2] != y[2])
                        printf("%s and %s rendered different cases at line %d: \"%s\" against \"%s\"\n", a, b, i, want[i], got[i])
                    else
                        printf("%s and %s first differ at %s, %s (%s against %s)\n", a, b, x[2], x[1], x[3], y[3])
                }
            }
            if (differing) { printf("%d of %d renders differ between %s and %s\n", differing, n, a, b); exit 1 }
        }' "$folder/$first.txt" "$folder/$target.txt" >&2; then
        status=1
    fi
done
[ $status -eq 0 ] || exit 1
echo "all $(wc -l <"$folder/$first.txt") renders bit for bit alike on $*"
