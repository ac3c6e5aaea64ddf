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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# ratios FILE OTHER: "wall R   CPU R   peak RSS R", the medians of FILE over those of OTHER.
ratios() {
  printf 'wall %s   CPU %s   peak RSS %s' \
    "$(ratio "$(median "$1" '$1')" "$(median "$2" '$1')")" \
    "$(ratio "$(median "$1" '$2 + $3')" "$(median "$2" '$2 + $3')")" \
    "$(ratio "$(median "$1" '$4')" "$(median "$2" '$4')")"
}

# start_loopback_provider PROVIDER WORK [OPTION]...: starts the loopback provider with the options
# and waits for its settings (provider_setting); it runs until file descriptor 3 closes. Sets
# server_pid.
start_loopback_provider() {
  local provider=$1 work=$2
  shift 2
  rm -f "$work/control" "$work/settings"
  mkfifo "$work/control"
  "$provider" "$@" "$work/stats" <"$work/control" >"$work/settings" &
  # shellcheck disable=SC2034 # the sourcing script stops it
  server_pid=$!
  exec 3>"$work/control"
  until [ "$(grep -c = "$work/settings" 2>/dev/null)" -ge 4 ]; do sleep 0.01; done
}
# provider_setting WORK NAME: what the provider said of NAME (PROXY, CA, BODY or SERVER).
provider_setting() { sed -n "s/^$2=//p" "$1/settings"; }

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
