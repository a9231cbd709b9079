#!/usr/bin/env bash
# Checks that programs were built with Debian's hardening flags, as readelf
# shows them: position-independent (PIE), read-only relocations (RELRO)
# bound at start (BIND_NOW), the stack protector and fortified calls.
#
#   check_hardening.sh READELF HARDENED PROGRAM...
#
# HARDENED is the build's DH_HARDENING; without it (sanitizer and Debug
# builds) the check is skipped (exit 77). Prints every property a program
# lacks and fails when one does.
set -euo pipefail

readelf=$1
hardened=$2
shift 2
case "$hardened" in
  1 | ON | on | TRUE | true | YES | yes) ;;
  *) echo "built without the hardening flags (DH_HARDENING off): skipped"; exit 77 ;;
esac

status=0
missing() {
  echo "$1: no $2"
  status=1
}
for program in "$@"; do
  header=$("$readelf" -hW "$program")
  segments=$("$readelf" -lW "$program")
  dynamic=$("$readelf" -dW "$program")
  symbols=$("$readelf" --dyn-syms -W "$program")
  grep -Eq '^ *Type: +DYN' <<<"$header" || missing "$program" "PIE"
  grep -q 'GNU_RELRO' <<<"$segments" || missing "$program" "RELRO"
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" ||
    missing "$program" "BIND_NOW"
  grep -q ' __stack_chk_fail\>' <<<"$symbols" || missing "$program" "stack protector"
  grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$(grep -v __stack_chk_ <<<"$symbols")" ||
    missing "$program" "fortified calls"
done
[ $status -eq 0 ] && echo "hardened: $*"
exit $status
