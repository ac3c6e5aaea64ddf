#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Many calls at once: kiv beside bare libcurl peers (tests/bench/many_calls), each run a fresh
# process, the variants alternating, against many_server (answers after 100 ms):
#   cold         bursts of 1, 16, 64 and 256 first calls, with the test CA alone and with a
#                bundle of 145 authorities in SSL_CERT_FILE (SSL_CERT_DIR an empty folder)
#   concurrency  100, 1,000 and 10,000 concurrent calls over HTTP/1.1, each followed at once by
#                the next, for SECONDS once all connections are open
#   h2           the same over HTTP/2 (the peers with CURLPIPE_MULTIPLEX and CURLOPT_PIPEWAIT)
# Prints, per shape and variant, the median and the spread (min-max) over ROUNDS of wall time,
# CPU, peak resident memory, calls/s and CPU per call, the most threads and descriptors, the
# connections the server accepted and the failures (all rounds), then the ratios of kiv to its
# peers with their goals. With KIV_BENCH_SERVER_CPUS (say "10-14") the server runs on those
# cores, with KIV_BENCH_CLIENT_CPUS on the others (taskset). KIV_BENCH_SHAPES picks shapes
# ("cold concurrency h2" by default), KIV_BENCH_VARIANTS variants, KIV_BENCH_COLD_SIZES and
# KIV_BENCH_CONCURRENCY the sizes (say "1 4" and "8" for a quick check that all of it runs).
#
#   tests/bench/compare_many.sh BUILD_DIR [ROUNDS [SECONDS]]   (default: 5 rounds, 3 seconds)
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck disable=SC2016
set -euo pipefail
# shellcheck source=tests/bench/peers_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers_lib.sh"

build=$(cd "${1:?build directory with many_calls and many_server}" && pwd)
rounds=${2:-5}
seconds=${3:-3}
shapes=${KIV_BENCH_SHAPES:-cold concurrency h2}
# shellcheck disable=SC2206 # a list of words
variants=(${KIV_BENCH_VARIANTS:-bare-threads-one-store bare-one-multi bare-multis kiv-sync kiv-async})
calls="$build/tests/bench/many_calls"
server="$build/tests/bench/many_server"
work=$(mktemp -d)
pids=()
trap 'exec 3>&- 4>&- 2>/dev/null || true; for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir "$work/results" "$work/empty"

server_cpus=(); client_cpus=()
[ -z "${KIV_BENCH_SERVER_CPUS:-}" ] || server_cpus=(taskset -c "$KIV_BENCH_SERVER_CPUS")
[ -z "${KIV_BENCH_CLIENT_CPUS:-}" ] || client_cpus=(taskset -c "$KIV_BENCH_CLIENT_CPUS")

start_with_settings "$work" h1 4 3 "${server_cpus[@]}" "$server"
pids+=("$server_pid")
start_with_settings "$work" h2 4 4 "${server_cpus[@]}" "$server" --h2
pids+=("$server_pid")
setting() { sed -n "s/^$2=//p" "$work/$1"; }
# Each server has a test CA of its own; the bundle holds the first's.
make_bundle "$work/bundle.crt" "$(setting h1 CA)"
echo "Bundle: $(grep -c 'BEGIN CERTIFICATE' "$work/bundle.crt") certificates;" \
  "descriptors: soft $(ulimit -Sn), hard $(ulimit -Hn) (both programs raise theirs to the hard one);" \
  "$(nproc) cores${KIV_BENCH_SERVER_CPUS:+, server on $KIV_BENCH_SERVER_CPUS}${KIV_BENCH_CLIENT_CPUS:+, calls on $KIV_BENCH_CLIENT_CPUS}"

declare -A not_built=() lost=()
# run KEY VARIANT TRUST SERVER CONCURRENCY SECONDS [--h2]: one run; appends its line of JSON to
# $work/results/KEY.VARIANT.
run() {
  local key=$1 variant=$2 trust=$3 which=$4 concurrency=$5 secs=$6 file url out
  shift 6
  [ -z "${not_built[$variant]:-}" ] || return 0
  case $trust in
    single) file=$(setting "$which" CA) ;;
    bundle) file=$work/bundle.crt ;;
  esac
  url=$(setting "$which" URL)
  local env=(env -i PATH=/usr/bin:/bin HOME="$work/empty" SSL_CERT_FILE="$file"
             SSL_CERT_DIR="$work/empty")
  "${env[@]}" "$calls" stats "$url" >/dev/null  # restarts the server's counts
  out=$(cd "$work/empty" && "${env[@]}" "${client_cpus[@]}" "$calls" "$variant" "$url" \
        "$concurrency" "$secs" "$@" 2>>"$work/errors") || true
  case $out in
    *'"error":"not built"'*) not_built[$variant]=1 ;;
    '{"variant"'*'"wall_s"'*) echo "$out" >>"$work/results/$key.$variant" ;;
    *)  # a crash or a hang-up: said, counted, and the comparison goes on
      echo "$variant ($key) did not report: $out" >&2
      tail -n 3 "$work/errors" >&2
      lost[$key.$variant]=$((${lost[$key.$variant]:-0} + 1)) ;;
  esac
}

cold_variants=(bare-threads-one-store bare-one-multi kiv-sync kiv-async)
h2_variants=(bare-one-multi bare-multis kiv-sync kiv-async)
chosen() { [[ " ${variants[*]} " == *" $1 "* ]]; }

# shellcheck disable=SC2206 # lists of words
cold_sizes=(${KIV_BENCH_COLD_SIZES:-1 16 64 256})
# shellcheck disable=SC2206
concurrency=(${KIV_BENCH_CONCURRENCY:-100 1000 10000})

for ((r = 0; r < rounds; r++)); do
  if [[ " $shapes " == *" cold "* ]]; then
    for trust in single bundle; do
      for n in "${cold_sizes[@]}"; do
        for v in "${cold_variants[@]}"; do
          chosen "$v" && run "cold.$trust.$n" "$v" "$trust" h1 "$n" 0
        done
      done
    done
  fi
  if [[ " $shapes " == *" concurrency "* ]]; then
    for n in "${concurrency[@]}"; do
      for v in "${variants[@]}"; do run "h1.$n" "$v" single h1 "$n" "$seconds"; done
    done
  fi
  if [[ " $shapes " == *" h2 "* ]]; then
    for n in "${concurrency[@]}"; do
      for v in "${h2_variants[@]}"; do
        chosen "$v" && run "h2.$n" "$v" single h2 "$n" "$seconds" --h2
      done
    done
  fi
done

# A result file's lines as columns: wall_s cpu_s peak_rss_mib calls_per_s cpu_us_per_call
# threads descriptors connections failures calls.
columns() {
  awk 'function f(k) {
         if (!match($0, "\"" k "\":[-0-9.e+]+")) return -1
         return substr($0, RSTART + length(k) + 3, RLENGTH - length(k) - 3) }
       { print f("wall_s"), f("cpu_s"), f("peak_rss_mib"), f("calls_per_s"), f("cpu_us_per_call"),
               f("threads"), f("descriptors"), f("connections"), f("failures"), f("calls") }' "$1"
}
# cell FILE EXPR FORMAT: "median [min-max]" of the expression.
cell() {
  local m lo hi
  read -r m lo hi < <(spread "$1" "$2")
  # shellcheck disable=SC2059 # the format is the caller's
  printf "$3 [$3-$3]" "$m" "$lo" "$hi"
}
# table KEY TITLE VARIANT...: one shape's table.
table() {
  local key=$1 title=$2 v f first
  shift 2
  echo "== $title"
  printf "  %-23s %-26s %-26s %-22s %-26s %-23s %7s %6s %6s %s\n" variant "wall s" "CPU s" \
    "peak MiB" "calls/s" "CPU us/call" threads fds conns failures
  for v in "$@"; do
    f="$work/results/$key.$v"
    if [ ! -s "$f" ]; then
      if [ -n "${not_built[$v]:-}" ]; then
        printf "  %-23s not built\n" "$v"
      elif [ -n "${lost[$key.$v]:-}" ]; then
        printf "  %-23s no run reported (%s did not)\n" "$v" "${lost[$key.$v]}"
      fi
      continue
    fi
    [ -z "${lost[$key.$v]:-}" ] || printf "  %-23s %s runs did not report\n" "$v" "${lost[$key.$v]}"
    columns "$f" >"$f.cols"
    printf "  %-23s %s  %s  %s  %s  %s %7.0f %6.0f %6.0f %s\n" "$v" \
      "$(cell "$f.cols" '$1' '%6.3f')" "$(cell "$f.cols" '$2' '%6.3f')" \
      "$(cell "$f.cols" '$3' '%5.0f')" "$(cell "$f.cols" '$4' '%6.0f')" \
      "$(cell "$f.cols" '$5' '%6.0f')" "$(median "$f.cols" '$6')" "$(median "$f.cols" '$7')" \
      "$(median "$f.cols" '$8')" "$(awk '{s += $9; c += $10} END {printf "%d of %d", s, c}' "$f.cols")"
    first=$(sed -n 's/.*"first_error":"\(\([^"\\]\|\\.\)\+\)".*/\1/p' "$f" | head -n 1 |
            sed 's/\\\(.\)/\1/g')
    [ -z "$first" ] || printf "  %-23s first error: %s\n" "" "$first"
  done
}

if [[ " $shapes " == *" cold "* ]]; then
  for trust in single bundle; do
    case $trust in
      single) what="the test CA alone" ;;
      bundle) what="a bundle of 145 authorities" ;;
    esac
    for n in "${cold_sizes[@]}"; do
      table "cold.$trust.$n" "cold burst of $n first calls, SSL_CERT_FILE $what" "${cold_variants[@]}"
    done
  done
fi
for proto in h1 h2; do
  [[ " $shapes " == *" $([ $proto = h1 ] && echo concurrency || echo h2) "* ]] || continue
  for n in "${concurrency[@]}"; do
    if [ $proto = h1 ]; then
      table "h1.$n" "$n concurrent calls over HTTP/1.1, ${seconds} s once connected" "${variants[@]}"
    else
      table "h2.$n" "$n concurrent calls over HTTP/2, ${seconds} s once connected" "${h2_variants[@]}"
    fi
  done
done

# goal KIV PEER WHAT OP LIMIT NAME EXPR [NAME EXPR]...: the ratios of the medians of each
# expression, kiv's results over the peer's, and whether all meet the goal.
goal() {
  local kiv="$work/results/$1" peer="$work/results/$2" what=$3 op=$4 limit=$5 line="" a b met=1
  local missing=${1##*.}
  [ ! -s "$kiv.cols" ] || missing=${2##*.}
  shift 5
  if [ ! -s "$kiv.cols" ] || [ ! -s "$peer.cols" ]; then
    printf "    %-24s n/a (no runs of %s)\n" "$what" "$missing"
    return
  fi
  while [ $# -gt 0 ]; do
    a=$(median "$kiv.cols" "$2")
    b=$(median "$peer.cols" "$2")
    read -r r ok < <(awk -v a="$a" -v b="$b" -v op="$op" -v lim="$limit" 'BEGIN {
      r = b > 0 ? a / b : 0; ok = (op == "<=") ? (r <= lim) : (r >= lim); printf "%.2f %d\n", r, ok }')
    line+=$(printf "%s %s   " "$1" "$r")
    [ "$ok" = 1 ] || met=0
    shift 2
  done
  printf "    %-24s %s(goal %s %s: %s)\n" "$what" "$line" "$op" "$limit" \
    "$([ $met = 1 ] && echo met || echo "NOT met")"
}
echo "== ratios, kiv over its peer (medians)"
if [[ " $shapes " == *" cold "* ]]; then
  for pair in "kiv-sync bare-threads-one-store" "kiv-async bare-one-multi"; do
    read -r k p <<<"$pair"
    echo "  $k cold bursts over $p"
    for trust in single bundle; do
      for n in "${cold_sizes[@]}"; do
        goal "cold.$trust.$n.$k" "cold.$trust.$n.$p" "$trust CA, $n calls:" '<=' 1.2 \
          wall '$1' CPU '$2' peak '$3'
      done
    done
  done
fi
if [[ " $shapes " == *" concurrency "* ]]; then
  echo "  kiv-async over bare-one-multi, 1,000 concurrent calls"
  goal h1.1000.kiv-async h1.1000.bare-one-multi "HTTP/1.1:" '<=' 1.1 \
    "CPU per call" '$5' "peak memory" '$3'
  echo "  kiv-async over bare-multis, 10,000 concurrent calls"
  goal h1.10000.kiv-async h1.10000.bare-multis "HTTP/1.1:" '>=' 0.9 calls/s '$4'
fi
if [[ " $shapes " == *" h2 "* ]]; then
  echo "  kiv-async over bare-one-multi over HTTP/2 (no goal of their own)"
  for n in "${concurrency[@]}"; do
    goal "h2.$n.kiv-async" "h2.$n.bare-one-multi" "$n calls:" '<=' 1000 \
      connections '$8' calls/s '$4' "CPU per call" '$5'
  done
fi
