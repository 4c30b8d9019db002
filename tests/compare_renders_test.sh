#!/usr/bin/env bash
# The comparison of the targets' renders on small made-up digest files: alike passes, a
# differing mode fails naming it, a missing target fails naming that.
set -uo pipefail
script=$(dirname "$0")/compare_renders.sh
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
expect() { # description, expected status, pattern in the output, arguments...
    local what=$1 want=$2 pattern=$3
    shift 3
    local out status
    out=$(bash "$script" "$@" 2>&1)
    status=$?
    if [ "$status" -ne "$want" ] || ! grep -q -- "$pattern" <<<"$out"; then
        echo "FAIL: $what: status $status, output:" >&2
        echo "$out" >&2
        failed=1
    fi
}
printf 'rate A\tinput\t01\nrate A\tDrive Fuzz\t02\nrate A\tSpace Hall\t03\nrate B\tSpace Hall\t04\n' >"$dir/x.txt"
cp "$dir/x.txt" "$dir/y.txt"
sed 's/\t03$/\t13/; s/\t04$/\t14/' "$dir/x.txt" >"$dir/z.txt"
head -n 3 "$dir/x.txt" >"$dir/short.txt"
expect "alike" 0 "all 4 renders bit for bit alike" "$dir" x y
expect "one differs" 1 "first differ at Space Hall, rate A (03 against 13)" "$dir" x y z
expect "count of differing" 1 "2 of 4 renders differ between x and z" "$dir" x z
expect "missing target" 1 "no renders from w" "$dir" x w y
expect "fewer renders" 1 "rendered different cases at line 4" "$dir" x short
exit $failed
