#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What loading kiv.get's shared libraries costs before main: programs that do nothing but are
# linked like (1) nothing, (2) OpenSSL only, (3) the libraries of libcurl's chain whose features
# kiv.get uses (OpenSSL, nghttp2, zlib, zstd, brotli) with utf8proc, and (4) libcurl itself with
# utf8proc, as kiv.get is. Alternating runs; medians of wall time, CPU and peak memory.
#
#   tests/bench/loader_cost.sh BUILD_DIR [RUNS]   (default 200)
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail

build=${1:?build directory with tests/bench/measure}
runs=${2:-200}
measure="$build/tests/bench/measure"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=$(dirname "$(g++ -print-file-name=libc.so.6)")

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
median() { awk "{print $2}" "$1" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "Programs that only start and end, $runs alternating runs each; medians"
printf '  %-12s %9s %9s %9s %9s\n' linked libraries "wall us" "CPU us" "peak KiB"
for p in "${programs[@]}"; do
  printf '  %-12s %9s %9s %9s %9s\n' "$p" "$(ldd "$work/$p" | grep -c '=>\|ld-linux')" \
    "$(median "$work/r.$p" '$1')" "$(median "$work/r.$p" '$2 + $3')" "$(median "$work/r.$p" '$4')"
done
