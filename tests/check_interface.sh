#!/usr/bin/env bash
# Checks that the libraries show the world only the public interface, the calls
# tolvane.h declares (S3_*):
#   check_interface.sh exports CC HEADER SHARED STATIC
#     the shared library exports exactly those calls and its soname carries the
#     header's major version; every external name the static library defines is
#     one of those calls or lives in namespace tolvane_internal.
#   check_interface.sh doc CC HEADER DOC
#     doc/api.md has an entry ("### S3_name") for every call and names no call
#     the header does not declare.
# CC preprocesses the header, so that comments cannot pass for declarations.
set -euo pipefail
mode=$1 cc=$2 header=$3
shift 3

fail=0
problem() { printf '%s\n' "$*" >&2; fail=1; }

public=$("$cc" -E -P -x c "$header" | tr '\n' ' ' | grep -oE '\bS3_[a-z0-9_]+ *\(' |
         sed 's/ *($//' | sort -u)
[ -n "$public" ] || { echo "no S3_ call found in $header" >&2; exit 1; }

case "$mode" in
exports)
  shared=$1 static=$2
  exported=$(nm -D --defined-only "$shared" | awk '{print $NF}' | sort -u)
  while read -r name; do
    problem "$shared exports $name, which $header does not declare"
  done < <(comm -13 <(printf '%s\n' "$public") <(printf '%s\n' "$exported"))
  while read -r name; do
    problem "$shared does not export $name (TOLVANE_API missing?)"
  done < <(comm -23 <(printf '%s\n' "$public") <(printf '%s\n' "$exported"))

  major=$(sed -n 's/^#define TOLVANE_VERSION_MAJOR \([0-9]*\)$/\1/p' "$header")
  soname=$(objdump -p "$shared" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "libtolvane.so.$major" ] ||
    problem "$shared has soname '$soname', not libtolvane.so.$major"

  # Internal names: tolvane_internal's functions, variables, their guard
  # variables and the like (_ZN16tolvane_internal..., _ZGVZN16tolvane_internal...).
  # Weak ones of the standard library are the same in every program, as is the
  # toolchain's DW.ref.__gxx_personality_v0.
  while read -r name type; do
    case "$type" in [A-Z]) ;; *) continue ;; esac
    # AddressSanitizer's indicator of a global goes by the global's name.
    name=${name#__odr_asan.}
    grep -qxF "$name" <<<"$public" && continue
    [[ $name =~ ^_Z(GV|T[VISHW])?Z?NK?16tolvane_internal ]] && continue
    [[ $type =~ [WV] && $name =~ ^(_ZN?K?(St|Sa|9__gnu_cxx)|DW\.ref\.__gxx_personality_v0$) ]] && continue
    problem "$static defines $name ($type), neither public nor in namespace tolvane_internal"
  done < <(nm -P -g --defined-only "$static" | awk 'NF >= 2 {print $1, $2}')
  [ $fail -ne 0 ] || echo "$(wc -l <<<"$public") public calls, exported and nothing else; soname $soname"
  ;;
doc)
  doc=$1
  documented=$(sed -n 's/^### \(S3_[a-z0-9_]*\)\b.*/\1/p' "$doc" | sort -u)
  while read -r name; do
    problem "$doc has no entry (### $name) for $name"
  done < <(comm -23 <(printf '%s\n' "$public") <(printf '%s\n' "$documented"))
  # Any S3_ call named anywhere in the text or its examples must exist.
  while read -r name; do
    problem "$doc names $name, which $header does not declare"
  done < <(comm -13 <(printf '%s\n' "$public") <(grep -oE '\bS3_[a-z0-9_]+' "$doc" | sort -u))
  [ $fail -ne 0 ] || echo "$(wc -l <<<"$public") public calls, each with its entry in $doc"
  ;;
*)
  echo "usage: check_interface.sh exports|doc CC HEADER FILES..." >&2
  exit 2
  ;;
esac
exit $fail
