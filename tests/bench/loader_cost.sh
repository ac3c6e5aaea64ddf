#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What loading kiv.get's shared libraries costs before main: programs that do nothing but are
# linked like (1) nothing, (2) OpenSSL only, (3) the libraries of libcurl's chain whose features
# kiv.get uses (OpenSSL, nghttp2, zlib, zstd, brotli) with utf8proc, and (4) libcurl itself with
# utf8proc, as kiv.get is. Alternating runs; medians of wall time, CPU and peak memory.
#
#   tests/bench/loader_cost.sh BUILD_DIR [RUNS]   (default 200)
#
# With "shapes" and kiv programs after RUNS, it measures instead what loading a ./kiv.conf of
# 16 MiB costs `kiv config list` of each program, for the shapes of bench_inifile's BM_LoadShape
# (empty sections, empty keys, short keys, long values, names that collide under std::hash):
# the peak resident memory less that of a run without the file, and the wall time; medians of
# RUNS alternating runs.
#
#   tests/bench/loader_cost.sh BUILD_DIR RUNS shapes KIV...
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail

build=${1:?build directory with tests/bench/measure}
runs=${2:-200}
build=$(cd "$build" && pwd)
measure="$build/tests/bench/measure"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$(dirname "$(g++ -print-file-name=libc.so.6)")

median() { awk "{print $2}" "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

if [ "${3:-}" = shapes ]; then
  shift 3
  mkdir -p "$work/shapes" "$work/none"
  "$build/tests/bench/bench_inifile" --write-shapes "$work/shapes"
  shapes=(empty-sections empty-keys short-keys long-values colliding-names)
  for ((i = 0; i < runs; i++)); do
    for ((p = 1; p <= $#; p++)); do
      kiv=$(realpath "${!p}")
      (cd "$work/none" && HOME=$work/none "$measure" /dev/null "$kiv" config list >>"$work/r.$p.none")
      for shape in "${shapes[@]}"; do
        mkdir -p "$work/$shape"
        cp "$work/shapes/$shape.conf" "$work/$shape/kiv.conf"
        (cd "$work/$shape" && HOME=$work/none "$measure" /dev/null "$kiv" config list \
          >>"$work/r.$p.$shape")
      done
    done
  done
  echo "kiv config list with a ./kiv.conf of each shape, $runs alternating runs each; medians"
  printf '  %-16s %10s' shape "file KiB"
  for ((p = 1; p <= $#; p++)); do printf ' %14s %9s' "peak+ KiB [$p]" "ms [$p]"; done
  echo
  for shape in "${shapes[@]}"; do
    printf '  %-16s %10s' "$shape" "$(($(stat -c %s "$work/shapes/$shape.conf") / 1024))"
    for ((p = 1; p <= $#; p++)); do
      base=$(median "$work/r.$p.none" '$4')
      printf ' %14s %9s' "$(($(median "$work/r.$p.$shape" '$4') - base))" \
        "$(($(median "$work/r.$p.$shape" '$1') / 1000))"
    done
    echo
  done
  for ((p = 1; p <= $#; p++)); do echo "  [$p] ${!p}"; done
  exit 0
fi

cat >"$work/none.c" <<'C'
int main(void) { return 0; }
C
cat >"$work/ssl.c" <<'C'
#include <openssl/crypto.h>
int main(void) { return OpenSSL_version_num() == 0; }
C
cat >"$work/curl.c" <<'C'
#include <curl/curl.h>
int main(void) { return curl_version_info(CURLVERSION_NOW) == 0; }
C
used=()
for name in libnghttp2.so.14 libzstd.so.1 libbrotlidec.so.1 libutf8proc.so.2; do
  [ -e "$lib/$name" ] && used+=("$lib/$name")
done
gcc -O2 "$work/none.c" -o "$work/nothing"
gcc -O2 "$work/ssl.c" -o "$work/openssl" -lssl -lcrypto
gcc -O2 "$work/ssl.c" -o "$work/used_chain" -Wl,--no-as-needed -lssl -lcrypto -lz "${used[@]}"
gcc -O2 "$work/curl.c" -o "$work/libcurl" -Wl,--no-as-needed -lcurl -lutf8proc

programs=(nothing openssl used_chain libcurl)
for ((i = 0; i < runs; i++)); do
  for p in "${programs[@]}"; do "$measure" /dev/null "$work/$p" >>"$work/r.$p"; done
done
echo "Programs that only start and end, $runs alternating runs each; medians"
printf '  %-12s %9s %9s %9s %9s\n' linked libraries "wall us" "CPU us" "peak KiB"
for p in "${programs[@]}"; do
  printf '  %-12s %9s %9s %9s %9s\n' "$p" "$(ldd "$work/$p" | grep -c '=>\|ld-linux')" \
    "$(median "$work/r.$p" '$1')" "$(median "$work/r.$p" '$2 + $3')" "$(median "$work/r.$p" '$4')"
done
