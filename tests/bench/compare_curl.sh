#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process comparison of kiv.get (signed: time request + listing) with the curl tool making
# the same two requests in one process over one connection, both against the loopback provider
# through the same CONNECT proxy, alternating, each with its default kind of trust store holding
# the system's certificates plus the test CA.
#
#   tests/bench/compare_curl.sh BUILD_DIR [RUNS]
set -euo pipefail

build=${1:?build directory with kiv.get and loopback_provider}
runs=${2:-40}
kiv_get="$build/deployment/scripts/kiv.get"
server="$build/tests/bench/loopback_provider"
work=$(mktemp -d)
trap 'exec 3>&- 2>/dev/null || true; kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

coproc SERVER { exec "$server" "$work/stats"; }
server_pid=$SERVER_PID
exec 3>&"${SERVER[1]}"
read -r proxy_line <&"${SERVER[0]}"
read -r ca_line <&"${SERVER[0]}"
proxy=${proxy_line#PROXY=}
ca=${ca_line#CA=}

# curl's default trust is the bundle file; kiv.get's is the hashed certificate folder.
cat /etc/ssl/certs/ca-certificates.crt "$ca" > "$work/bundle.crt"
mkdir "$work/certs"
for f in /etc/ssl/certs/*.pem "$ca"; do cp -L "$f" "$work/certs/"; done
openssl rehash "$work/certs" 2>/dev/null

api=https://eu.api.kivcloud.com/1.0
run_kiv() {
  env -i PATH=/usr/bin:/bin HOME="$work" HTTPS_PROXY="$proxy" SSL_CERT_DIR="$work/certs" \
    KIV_APPLICATION_KEY=bench-key KIV_APPLICATION_SECRET=bench-secret KIV_CONSUMER_KEY=bench-consumer \
    /usr/bin/time -f "%M" -o "$work/rss" "$kiv_get" > "$work/out"
}
run_curl() {
  env -i PATH=/usr/bin:/bin HOME="$work" \
    /usr/bin/time -f "%M" -o "$work/rss" curl -s --proxy "$proxy" --cacert "$work/bundle.crt" \
    -H "Accept: application/json" -H "X-Kiv-Application: bench-key" \
    "$api/auth/time" -o /dev/null "$api/vps/" -o "$work/out"
}
connections() { awk '/^connections/ {print $2}' "$work/stats" 2>/dev/null || echo 0; }

measure() {  # NAME FUNCTION -> appends "seconds rss connections" to $work/NAME
  local before after start end
  before=$(connections)
  start=$EPOCHREALTIME
  "$2"
  end=$EPOCHREALTIME
  sleep 0.05  # let the server note the connection
  after=$(connections)
  echo "$(echo "$end - $start" | bc -l) $(cat "$work/rss") $((after - before))" >> "$work/$1"
}

run_kiv && run_curl  # warm the page cache
grep -q "vps-3" "$work/out" || { echo "unexpected output: $(cat "$work/out")" >&2; exit 1; }
for ((i = 0; i < runs; i++)); do
  measure kiv run_kiv
  measure curl run_curl
done

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
report() {
  local t m c
  t=$(awk '{print $1}' "$work/$1" | median)
  m=$(awk '{print $2}' "$work/$1" | median)
  c=$(awk '{print $3}' "$work/$1" | sort -u | tr '\n' ' ')
  printf '%-8s median wall %6.1f ms   median peak RSS %6d KiB   TLS connections per run: %s\n' \
    "$1" "$(echo "$t * 1000" | bc -l)" "$m" "$c"
  echo "$t" > "$work/$1.median"
}
echo "runs: $runs each, alternating"
report kiv
report curl
printf 'ratio kiv.get / curl (wall time): %.2f\n' "$(echo "$(cat "$work/kiv.median") / $(cat "$work/curl.median")" | bc -l)"
