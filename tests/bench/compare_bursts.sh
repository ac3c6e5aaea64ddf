#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Cold bursts of 1, 16, 64 and 256 first calls at once, each call a thread of its own in a fresh
# process, against the loopback provider's HTTPS server answering after 100 ms
# (tests/bench/burst_client):
#   kiv         one built-in kiv::HttpClient, as built in BUILD_DIR
#   before      the same from BASELINE_DIR, another build of the library (optional)
#   one-store   bare libcurl with one certificate store read once and handed to every connection
# Two trust settings: the test CA alone in SSL_CERT_FILE, and a bundle of 145 authorities (the
# system's, or 144 generated with openssl where it has none, plus the test CA); SSL_CERT_DIR is an
# empty folder in both. Runs alternate between the peers; figures are medians with the quartiles
# of the burst's wall time, the process's CPU during it and its peak resident memory, and the heap
# that the burst left in use per idle connection (the one store included, shared by all).
#
#   tests/bench/compare_bursts.sh BUILD_DIR [RUNS [BASELINE_DIR]]   (default: 7 runs)
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=tests/bench/peers_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers_lib.sh"

build=${1:?build directory with burst_client and loopback_provider}
runs=${2:-7}
baseline=${3:-}
server="$build/tests/bench/loopback_provider"
work=$(mktemp -d)
server_pid=
trap 'exec 3>&- 2>/dev/null || true; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/results" "$work/empty"

declare -A client=([kiv]="$build/tests/bench/burst_client kiv"
                   [one-store]="$build/tests/bench/burst_client one-store")
peers=(kiv one-store)
if [ -n "$baseline" ]; then
  client[before]="$baseline/tests/bench/burst_client kiv"
  peers=(before kiv one-store)
fi

start_loopback_provider "$server" "$work" --delay 100
ca=$(provider_setting "$work" CA)
url="$(provider_setting "$work" SERVER)/1.0/vps/"

make_bundle "$work/bundle.crt" "$ca"
echo "Bundle: $(grep -c 'BEGIN CERTIFICATE' "$work/bundle.crt") certificates"

# run PEER TRUST CALLS: one burst; appends "wall_us cpu_us rss_kib idle_bytes failures" to
# $work/results/TRUST.CALLS.PEER.
run() {
  local peer=$1 trust=$2 calls=$3 file
  case $trust in
    single) file=$ca ;;
    bundle) file=$work/bundle.crt ;;
  esac
  # shellcheck disable=SC2086 # the client's command is a program and its mode
  env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$file" SSL_CERT_DIR="$work/empty" \
    ${client[$peer]} "$calls" "$url" >>"$work/results/$trust.$calls.$peer" 2>>"$work/errors" || {
    echo "$peer failed ($trust, $calls calls):" >&2
    tail -n 3 "$work/errors" >&2
    exit 1
  }
}

for ((i = 0; i < runs; i++)); do
  for trust in single bundle; do
    for calls in 1 16 64 256; do
      for peer in "${peers[@]}"; do run "$peer" "$trust" "$calls"; done
    done
  done
done

for trust in single bundle; do
  case $trust in
    single) echo "Trust: the test CA alone (SSL_CERT_FILE)" ;;
    bundle) echo "Trust: a bundle of 145 authorities (SSL_CERT_FILE)" ;;
  esac
  printf "  %-5s %-10s %-24s %-24s %-24s %s\n" calls peer "wall ms" "CPU ms" "peak RSS MiB" \
    "idle KiB/conn"
  for calls in 1 16 64 256; do
    for peer in "${peers[@]}"; do
      f="$work/results/$trust.$calls.$peer"
      read -r wm w1 w3 < <(quartiles "$f" '$1 / 1000')
      read -r cm c1 c3 < <(quartiles "$f" '$2 / 1000')
      read -r rm r1 r3 < <(quartiles "$f" '$3 / 1024')
      printf "  %-5s %-10s %7.1f [%6.1f-%6.1f]   %7.1f [%6.1f-%6.1f]   %6.1f [%5.1f-%5.1f]   %6.0f\n" \
        "$calls" "$peer" "$wm" "$w1" "$w3" "$cm" "$c1" "$c3" "$rm" "$r1" "$r3" \
        "$(median "$f" '$4 / 1024')"
    done
  done
done
