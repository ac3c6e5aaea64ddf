#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process comparison of three clients making the signed listing's two requests (time, then
# listing) on one connection through the same CONNECT proxy to the loopback provider:
#   floor    tests/bench/floor_client, the work alone with OpenSSL, statically linked
#   curl     the curl tool, both URLs in one process (it neither signs nor decodes)
#   kiv.get  the command as built in BUILD_DIR
# Runs alternate between the peers; figures are medians with the quartiles, measured by the
# kernel per process (tests/bench/measure). Two trust settings: each peer's default kind of
# store holding the system's authorities plus the test CA, and the same single CA file for all.
# Then the growth series: floor and kiv.get on listings of 10 to 1,000,000 names.
#
#   tests/bench/compare_peers.sh BUILD_DIR [RUNS [GROWTH_RUNS]]   (defaults: 40, 5)
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=tests/bench/peers_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers_lib.sh"

build=${1:?build directory with kiv.get, floor_client, measure and loopback_provider}
runs=${2:-40}
growth_runs=${3:-5}
kiv_get="$build/deployment/scripts/kiv.get"
floor="$build/tests/bench/floor_client"
measure="$build/tests/bench/measure"
server="$build/tests/bench/loopback_provider"
curl=$(command -v curl)
work=$(mktemp -d)
server_pid=
trap 'exec 3>&- 2>/dev/null || true; [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/home" "$work/results" "$work/empty"

# start_provider NAMES: the loopback provider with a listing of NAMES names; sets proxy, ca, body.
start_provider() {
  start_loopback_provider "$server" "$work" --names "$1"
  proxy=$(provider_setting "$work" PROXY)
  ca=$(provider_setting "$work" CA)
  body=$(provider_setting "$work" BODY)
}
stop_provider() {
  exec 3>&-
  wait "$server_pid" || true
  server_pid=
}
connections() { awk '/^connections/ {print $2}' "$work/stats" 2>/dev/null || echo 0; }

api=https://eu.api.kivcloud.com/1.0
# run PEER TRUST: one measured run; appends "wall_us user_us sys_us rss_kib status connections"
# to $work/results/TRUST.PEER and leaves the output in $work/out.PEER.
run() {
  local peer=$1 trust=$2 before result
  local -a trust_env curl_trust
  case $trust in
    store) trust_env=(SSL_CERT_DIR="$work/certs"); curl_trust=(--cacert "$work/bundle.crt") ;;
    file) trust_env=(SSL_CERT_FILE="$ca" SSL_CERT_DIR="$work/empty")
          curl_trust=(--cacert "$ca" --capath "$work/empty") ;;
  esac
  local -a base=(env -i PATH=/usr/bin:/bin HOME="$work/home")
  local -a signed=(HTTPS_PROXY="$proxy" KIV_APPLICATION_KEY=bench-key
                   KIV_APPLICATION_SECRET=bench-secret KIV_CONSUMER_KEY=bench-consumer)
  before=$(connections)
  case $peer in
    floor) result=$("${base[@]}" "${signed[@]}" "${trust_env[@]}" "$measure" "$work/out.$peer" "$floor") ;;
    kiv.get) result=$("${base[@]}" "${signed[@]}" "${trust_env[@]}" "$measure" "$work/out.$peer" "$kiv_get") ;;
    curl) result=$("${base[@]}" "$measure" "$work/out.$peer" "$curl" -s --proxy "$proxy" \
                     "${curl_trust[@]}" -H "Accept: application/json" -H "X-Kiv-Application: bench-key" \
                     "$api/auth/time" -o /dev/null "$api/vps/") ;;
  esac
  echo "$result $(($(connections) - before))" >> "$work/results/$trust.$peer"
}

# check PEER NAMES: fails unless the last run's output is the listing of NAMES names.
check() {
  local out="$work/out.$1" lines
  if [ "$1" = curl ]; then
    grep -q "\"vps-$2.kiv.example\"\]$" "$out" && return 0
  else
    lines=$(wc -l < "$out")
    [ "$lines" -eq "$2" ] && [ "$(tail -n 1 "$out")" = "#$2 : vps-$2.kiv.example" ] && return 0
  fi
  echo "$1: unexpected output: $(head -c 300 "$out")" >&2
  exit 1
}

# Every run must have made exactly one TLS connection and ended with status 0.
check_runs() {
  local f=$1
  awk -v f="$f" '$5 != 0 || $6 != 1 {print f ": a run ended with status " $5 " after " $6 \
    " connections" > "/dev/stderr"; bad = 1} END {exit bad}' "$f"
}

peers=(floor curl kiv.get)
load_before=$(cut -d' ' -f1 /proc/loadavg)
start_provider 3
make_trust_stores "$work" "$ca"
for trust in store file; do
  for peer in "${peers[@]}"; do run "$peer" "$trust"; check "$peer" 3; done  # warm the page cache
done
rm -f "$work"/results/*
for ((i = 0; i < runs; i++)); do
  for trust in store file; do
    # The order turns each round, so that no peer always runs first.
    for ((j = 0; j < 3; j++)); do run "${peers[(i + j) % 3]}" "$trust"; done
  done
done
stop_provider

load() { cut -d' ' -f1 /proc/loadavg; }
echo "Machine: $(nproc) cores, load average $load_before before the runs and $(load) after; wall"
echo "times stretch with the load (a client waits for the provider's threads), CPU times much less."
echo "Signed listing (3 names), $runs runs per peer and trust setting, alternating; median [quartiles]"
for trust in store file; do
  peer_table "$work/results" "$trust" check_runs 8 "${peers[@]}"
  k="$work/results/$trust.kiv.get"
  for other in floor curl; do
    goal=
    [ "$other" = floor ] && goal="   (goal: wall at most 1.40)"
    printf '  kiv.get / %-6s %s%s\n' "$other" "$(ratios "$k" "$work/results/$trust.$other")" "$goal"
  done
done

echo
echo "Growth series: floor and kiv.get, the same single CA file, $growth_runs runs per peer and size"
printf '  %-9s %-11s %-8s %9s %9s %10s %12s %12s\n' names "body bytes" peer "wall ms" "CPU ms" \
  "peak MiB" "CPU us/name" "peak/body"
rm -f "$work"/results/*
for names in 10 1000 100000 1000000; do
  start_provider "$names"
  for peer in floor kiv.get; do run "$peer" file; check "$peer" "$names"; done
  rm -f "$work"/results/*
  for ((i = 0; i < growth_runs; i++)); do
    run floor file
    run kiv.get file
  done
  check floor "$names"
  check kiv.get "$names"
  stop_provider
  for peer in floor kiv.get; do
    f="$work/results/file.$peer"
    check_runs "$f"
    cp "$f" "$work/growth.$names.$peer"
    # Below 100,000 names the constant part of the memory swamps the body.
    per_body=-
    [ "$names" -lt 100000 ] || per_body=$(ratio "$(median "$f" '$4 * 1024')" "$body")
    printf '  %-9s %-11s %-8s %9.2f %9.2f %10.2f %12.3f %12s\n' "$names" "$body" "$peer" \
      "$(median "$f" '$1 / 1000')" "$(median "$f" '($2 + $3) / 1000')" \
      "$(median "$f" '$4 / 1024')" "$(median "$f" "(\$2 + \$3) / $names")" "$per_body"
  done
  k="$work/growth.$names.kiv.get"
  o="$work/growth.$names.floor"
  printf '  %-9s %-11s kiv.get / floor: wall %s  CPU %s  peak %s\n' "" "" \
    "$(ratio "$(median "$k" '$1')" "$(median "$o" '$1')")" \
    "$(ratio "$(median "$k" '$2 + $3')" "$(median "$o" '$2 + $3')")" \
    "$(ratio "$(median "$k" '$4')" "$(median "$o" '$4')")"
done
# Growth beyond start-up: what 1,000,000 names add to 10 names, per name.
echo "  from 10 to 1,000,000 names, per added name (medians; goal for kiv.get at 1,000,000 names:"
echo "  CPU at most 2 x the floor's, memory growth at most 1.4 x the body):"
for peer in floor kiv.get; do
  small="$work/growth.10.$peer"
  large="$work/growth.1000000.$peer"
  printf '    %-8s CPU %.3f us, peak memory %.1f bytes (%.2f x the body growth)\n' "$peer" \
    "$(awk -v a="$(median "$large" '$2 + $3')" -v b="$(median "$small" '$2 + $3')" \
        'BEGIN {print (a - b) / 999990}')" \
    "$(awk -v a="$(median "$large" '$4')" -v b="$(median "$small" '$4')" \
        'BEGIN {print (a - b) * 1024 / 999990}')" \
    "$(awk -v a="$(median "$large" '$4')" -v b="$(median "$small" '$4')" -v big="$body" \
        'BEGIN {print (a - b) * 1024 / big}')"
done
