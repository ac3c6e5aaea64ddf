#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What Debian's shared libcurl, with its 32 libraries, costs kiv.get: builds a static libcurl with
# HTTP and HTTPS only from Debian's source package (tests/bench/minimal_libcurl.sh), links a
# kiv.get against it, and runs four peers on the signed listing (3 names) through the CONNECT
# proxy to the loopback provider, in rotating order, as tests/bench/compare_peers.sh does:
#   floor          tests/bench/floor_client, the work alone with OpenSSL, statically linked
#   curl           the curl tool (Debian's), both URLs in one process
#   kiv.get        BUILD_DIR's kiv.get, with Debian's shared libcurl
#   kiv.get-min    the same sources, with the minimal static libcurl
# Medians with quartiles of the kernel's figures per process (tests/bench/measure), under each
# peer's default kind of store and under the same single CA file; then, where valgrind is
# installed, the instructions of one run of each (callgrind, the dynamic loader included), which
# the machine's load does not move. Not part of CI: it needs a deb-src entry in apt's sources.
#
#   tests/bench/compare_minimal_curl.sh BUILD_DIR [RUNS]   (default 40)
# BUILD_DIR is a release build with -DKIV_BENCH=ON (./build.sh bench makes build-bench).
# MINIMAL_CURL=PREFIX takes a libcurl that minimal_libcurl.sh installed there before.
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=tests/bench/peers_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers_lib.sh"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:?release build directory with -DKIV_BENCH=ON}" && pwd)
runs=${2:-40}
measure="$build/tests/bench/measure"
work=$(mktemp -d)
server_pid=
trap 'exec 3>&- 2>/dev/null || true; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/home" "$work/results" "$work/empty"
jobs=$(nproc 2>/dev/null || echo 2)

echo "== the minimal libcurl and a kiv.get linked with it"
prefix=${MINIMAL_CURL:-$work/curl}
[ -f "$prefix/lib/cmake/CURL/CURLConfig.cmake" ] || "$here/minimal_libcurl.sh" "$prefix" "$jobs"
start=$(date +%s.%N)
cmake -S "$root" -B "$work/kiv" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF \
  -DKIV_EMULATOR=OFF -DCURL_DIR="$prefix/lib/cmake/CURL" >/dev/null
cmake --build "$work/kiv" -j "$jobs" --target kiv_get >/dev/null
printf 'kiv.get-min configured and built in %.1f s (%s jobs)\n' \
  "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')" "$jobs"
declare -A program=([floor]="$build/tests/bench/floor_client" [curl]=$(command -v curl)
                    [kiv.get]="$build/deployment/scripts/kiv.get"
                    [kiv.get-min]="$work/kiv/deployment/scripts/kiv.get")
peers=(floor curl kiv.get kiv.get-min)
for peer in "${peers[@]}"; do
  printf '  %-12s loads %2d shared libraries\n' "$peer" "$(ldd "${program[$peer]}" | grep -c '=>')"
done

start_loopback_provider "$build/tests/bench/loopback_provider" "$work" --names 3
proxy=$(provider_setting "$work" PROXY)
ca=$(provider_setting "$work" CA)
make_trust_stores "$work" "$ca"

api=https://eu.api.kivcloud.com/1.0
# command_of PEER TRUST: one run's clean environment in cmd_env, its command line in cmd.
command_of() {
  local peer=$1 trust=$2
  local -a trust_env curl_trust
  case $trust in
    store) trust_env=(SSL_CERT_DIR="$work/certs"); curl_trust=(--cacert "$work/bundle.crt") ;;
    file) trust_env=(SSL_CERT_FILE="$ca" SSL_CERT_DIR="$work/empty")
          curl_trust=(--cacert "$ca" --capath "$work/empty") ;;
  esac
  cmd_env=(PATH=/usr/bin:/bin HOME="$work/home")
  if [ "$peer" = curl ]; then
    cmd=("${program[curl]}" -s --proxy "$proxy" "${curl_trust[@]}" -H "Accept: application/json"
          -H "X-Kiv-Application: bench-key" "$api/auth/time" -o /dev/null "$api/vps/")
  else
    cmd_env+=(HTTPS_PROXY="$proxy" KIV_APPLICATION_KEY=bench-key KIV_APPLICATION_SECRET=bench-secret
              KIV_CONSUMER_KEY=bench-consumer "${trust_env[@]}")
    cmd=("${program[$peer]}")
  fi
}
# run PEER TRUST: one measured run, appended to $work/results/TRUST.PEER; fails on a wrong output.
run() {
  local out="$work/out.$1" ok
  command_of "$1" "$2"
  env -i "${cmd_env[@]}" "$measure" "$out" "${cmd[@]}" >>"$work/results/$2.$1"
  if [ "$1" = curl ]; then
    grep -q '"vps-3.kiv.example"\]$' "$out" && ok=1
  else
    [ "$(tail -n 1 "$out")" = "#3 : vps-3.kiv.example" ] && ok=1
  fi
  [ -n "${ok:-}" ] || { echo "$1: unexpected output: $(head -c 300 "$out")" >&2; exit 1; }
}
# Every run must have ended with status 0.
status_ok() {
  awk '$5 != 0 {print "a run ended with status " $5 > "/dev/stderr"; bad = 1} END {exit bad}' "$1"
}

load_before=$(cut -d' ' -f1 /proc/loadavg)
for trust in store file; do
  for peer in "${peers[@]}"; do run "$peer" "$trust"; done  # warm the page cache
done
rm -f "$work"/results/*
for ((i = 0; i < runs; i++)); do
  for trust in store file; do
    for ((j = 0; j < ${#peers[@]}; j++)); do run "${peers[(i + j) % ${#peers[@]}]}" "$trust"; done
  done
done

echo "== $runs runs per peer and trust setting, alternating; median [quartiles]"
echo "Machine: $(nproc) cores, load average $load_before before the runs and" \
  "$(cut -d' ' -f1 /proc/loadavg) after; wall times stretch with the load, CPU times much less."
for trust in store file; do
  peer_table "$work/results" "$trust" status_ok 12 "${peers[@]}"
  for peer in kiv.get kiv.get-min; do
    for other in floor curl; do
      printf '  %-11s / %-6s %s\n' "$peer" "$other" \
        "$(ratios "$work/results/$trust.$peer" "$work/results/$trust.$other")"
    done
  done
  k="$work/results/$trust.kiv.get"
  m="$work/results/$trust.kiv.get-min"
  printf '  kiv.get-min - kiv.get:  wall %+.2f ms   CPU %+.2f ms   peak RSS %+.2f MiB\n' \
    "$(awk -v a="$(median "$m" '$1')" -v b="$(median "$k" '$1')" 'BEGIN {print (a - b) / 1000}')" \
    "$(awk -v a="$(median "$m" '$2 + $3')" -v b="$(median "$k" '$2 + $3')" 'BEGIN {print (a - b) / 1000}')" \
    "$(awk -v a="$(median "$m" '$4')" -v b="$(median "$k" '$4')" 'BEGIN {print (a - b) / 1024}')"
done

if command -v valgrind >/dev/null; then
  echo "== instructions of one run each (callgrind, the dynamic loader included)"
  for trust in store file; do
    printf '  %-6s' "$trust:"
    for peer in "${peers[@]}"; do
      command_of "$peer" "$trust"
      env -i "${cmd_env[@]}" "$(command -v valgrind)" --tool=callgrind \
        --callgrind-out-file="$work/callgrind.out" "${cmd[@]}" >"$work/out.$peer" 2>/dev/null
      printf '  %s %.1f M' "$peer" \
        "$(awk '/^summary:/ {print $2 / 1e6}' "$work/callgrind.out")"
    done
    echo
  done
fi
