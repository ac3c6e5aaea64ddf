# SPDX-License-Identifier: Apache-2.0
# Shared by the whole-process comparisons (compare_peers.sh, compare_minimal_curl.sh), sourced:
# the statistics of result files, the trust stores, and the table of one trust setting. A result
# line is "wall_us user_us sys_us rss_kib status ...".
# The figures are picked from result lines by awk expressions, which are single-quoted on purpose.
# shellcheck shell=bash disable=SC2016

# quartiles FILE AWK-EXPRESSION: "median p25 p75" of the expression over the file's lines.
quartiles() {
  awk "{print $2}" "$1" | sort -n | awk '{a[NR]=$1} END {
    m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2
    printf "%s %s %s\n", m, a[int((NR+3)/4)], a[int((3*NR+3)/4)] }'
}
median() { quartiles "$1" "$2" | cut -d' ' -f1; }
# spread FILE AWK-EXPRESSION: "median min max" of the expression over the file's lines.
spread() {
  local m
  m=$(median "$1" "$2")
  awk "{print $2}" "$1" | sort -n | awk -v m="$m" '{a[NR]=$1} END {printf "%s %s %s\n", m, a[1], a[NR]}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# ratios FILE OTHER: "wall R   CPU R   peak RSS R", the medians of FILE over those of OTHER.
ratios() {
  printf 'wall %s   CPU %s   peak RSS %s' \
    "$(ratio "$(median "$1" '$1')" "$(median "$2" '$1')")" \
    "$(ratio "$(median "$1" '$2 + $3')" "$(median "$2" '$2 + $3')")" \
    "$(ratio "$(median "$1" '$4')" "$(median "$2" '$4')")"
}

# start_with_settings WORK NAME COUNT FD COMMAND...: runs COMMAND in the background, its standard
# input a FIFO that this shell holds open as descriptor FD (closing it ends the command) and its
# standard output in WORK/NAME, and waits until it has printed COUNT settings (lines with "=").
# Sets server_pid.
start_with_settings() {
  local work=$1 name=$2 count=$3 fd=$4
  shift 4
  rm -f "$work/$name.control" "$work/$name"
  mkfifo "$work/$name.control"
  "$@" <"$work/$name.control" >"$work/$name" &
  server_pid=$!
  eval "exec $fd>\"\$work/\$name.control\""
  until [ "$(grep -c = "$work/$name" 2>/dev/null)" -ge "$count" ]; do
    kill -0 "$server_pid" 2>/dev/null || { echo "$1 ended before it was ready" >&2; return 1; }
    sleep 0.01
  done
}

# start_loopback_provider PROVIDER WORK [OPTION]...: starts the loopback provider with the options
# and waits for its settings (provider_setting); it runs until file descriptor 3 closes. Sets
# server_pid.
start_loopback_provider() {
  local provider=$1 work=$2
  shift 2
  start_with_settings "$work" settings 4 3 "$provider" "$@" "$work/stats"
}
# provider_setting WORK NAME: what the provider said of NAME (PROXY, CA, BODY or SERVER).
provider_setting() { sed -n "s/^$2=//p" "$1/settings"; }

# make_bundle FILE CA: a bundle of 145 authorities in FILE: the system's (or, where it has none,
# 144 generated with openssl) and the test CA.
make_bundle() {
  if [ -s /etc/ssl/certs/ca-certificates.crt ]; then
    cat /etc/ssl/certs/ca-certificates.crt "$2" >"$1"
  else
    for i in $(seq 144); do
      openssl req -x509 -newkey rsa:2048 -nodes -keyout /dev/null -subj "/CN=bench CA $i" \
        -days 30 2>/dev/null
    done >"$1"
    cat "$2" >>"$1"
  fi
}

# make_trust_stores WORK CA: each peer's default kind of store, holding the system's authorities
# and the test CA: WORK/bundle.crt for curl, the hashed folder WORK/certs for kiv.get and the floor.
make_trust_stores() {
  cat /etc/ssl/certs/ca-certificates.crt "$2" >"$1/bundle.crt"
  mkdir "$1/certs"
  for f in /etc/ssl/certs/*.pem "$2"; do cp -L "$f" "$1/certs/"; done
  openssl rehash "$1/certs" 2>/dev/null
}

# peer_table RESULTS TRUST CHECK WIDTH PEER...: the trust setting's line, then median
# [quartiles] of wall, CPU and peak RSS for each peer from RESULTS/TRUST.PEER, after `CHECK FILE`.
peer_table() {
  local results=$1 trust=$2 check=$3 width=$4 peer f wm w1 w3 cm c1 c3 rm r1 r3
  shift 4
  case $trust in
    store) echo "Trust: each peer's default kind of store (kiv.get and floor: hashed folder; curl: bundle file)" ;;
    file) echo "Trust: the same single CA file for all" ;;
  esac
  printf "  %-${width}s %-22s %-22s %-22s\n" peer "wall ms" "CPU ms (user+sys)" "peak RSS MiB"
  for peer in "$@"; do
    f="$results/$trust.$peer"
    "$check" "$f"
    read -r wm w1 w3 < <(quartiles "$f" '$1 / 1000')
    read -r cm c1 c3 < <(quartiles "$f" '($2 + $3) / 1000')
    read -r rm r1 r3 < <(quartiles "$f" '$4 / 1024')
    printf "  %-${width}s %6.2f [%5.2f-%5.2f]   %6.2f [%5.2f-%5.2f]   %6.2f [%5.2f-%5.2f]\n" \
      "$peer" "$wm" "$w1" "$w3" "$cm" "$c1" "$c3" "$rm" "$r1" "$r3"
  done
}
