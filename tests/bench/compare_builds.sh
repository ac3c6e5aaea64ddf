#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Before/after measurements of a change to kiv.get: runs each given build of the command (or any
# client reading the same environment, such as the floor) alternately against the loopback
# provider, signed, with one CA file, and prints medians with quartiles of wall time, CPU and
# peak memory.
#
#   tests/bench/compare_builds.sh BUILD_DIR NAMES RUNS PROGRAM...
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail

build=${1:?build directory with measure and loopback_provider}
names=${2:?number of names in the listing}
runs=${3:?runs per program}
shift 3
[ $# -gt 0 ] || { echo "no program given" >&2; exit 2; }
work=$(mktemp -d)
server_pid=
trap 'exec 3>&- 2>/dev/null || true; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/home" "$work/empty"
mkfifo "$work/control"
"$build/tests/bench/loopback_provider" --names "$names" "$work/stats" <"$work/control" >"$work/settings" &
server_pid=$!
exec 3>"$work/control"
until [ "$(grep -c = "$work/settings" 2>/dev/null)" -ge 3 ]; do sleep 0.01; done
proxy=$(sed -n 's/^PROXY=//p' "$work/settings")
ca=$(sed -n 's/^CA=//p' "$work/settings")

run() {  # INDEX PROGRAM
  env -i PATH=/usr/bin:/bin HOME="$work/home" HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" \
    SSL_CERT_DIR="$work/empty" KIV_APPLICATION_KEY=bench-key KIV_APPLICATION_SECRET=bench-secret \
    KIV_CONSUMER_KEY=bench-consumer "$build/tests/bench/measure" "$work/out" "$2" >> "$work/r.$1"
  [ "$(tail -n 1 "$work/out")" = "#$names : vps-$names.kiv.example" ] ||
    { echo "$2: unexpected output: $(head -c 200 "$work/out")" >&2; exit 1; }
}
programs=("$@")
for i in "${!programs[@]}"; do run "$i" "${programs[$i]}"; rm "$work/r.$i"; done  # warm up
for ((r = 0; r < runs; r++)); do
  for i in "${!programs[@]}"; do run "$i" "${programs[$i]}"; done
done
quartiles() {  # FILE EXPRESSION -> median [p25-p75]
  awk "{print $2}" "$1" | sort -n | awk '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    printf "%8.2f [%.2f-%.2f]", m, a[int((NR+3)/4)], a[int((3*NR+3)/4)] }'
}
echo "$names names, $runs alternating runs each, one CA file; median [quartiles]"
printf '%-36s %-26s %-26s %s\n' program "wall ms" "CPU ms" "peak MiB"
for i in "${!programs[@]}"; do
  printf '%-36s %-26s %-26s %s\n' "${programs[$i]}" "$(quartiles "$work/r.$i" '$1 / 1000')" \
    "$(quartiles "$work/r.$i" '($2 + $3) / 1000')" "$(quartiles "$work/r.$i" '$4 / 1024')"
done
