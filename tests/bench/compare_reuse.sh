#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Calls spaced around a server's keep-alive time-out, the way a service's calls come: nginx on
# loopback (installed for this measurement only, never in CI) closes an idle kept connection
# after T = 200 ms with a TLS close_notify and a FIN, as it does in production. For each row:
# failed calls, how they failed, and whether nginx received the failed ones.
#
#   tests/bench/compare_reuse.sh BUILD_DIR [PORT_BASE] [ROWS]
#
# BUILD_DIR holds tests/bench/reuse_calls and burst_calls of a build with -DKIV_BENCH=ON. ROWS:
# "calls" (the spaced calls), "burst" (what a client keeps 70 s after 256 calls at once), or
# "all" (the default).
set -euo pipefail
build=$1
base=${2:-18440}
rows=${3:-all}
program=$build/tests/bench/reuse_calls
dir=$(mktemp -d)
trap 'kill "$(cat "$dir/nginx.pid" 2>/dev/null)" 2>/dev/null || true; rm -rf "$dir"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -days 1 -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
mkdir -p "$dir/tmp"
cat >"$dir/nginx.conf" <<CONF
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  log_format calls '\$request_method \$uri \$status';
  access_log $dir/access.log calls;
  keepalive_timeout 200ms;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  ssl_certificate $dir/cert.pem;
  ssl_certificate_key $dir/key.pem;
  default_type application/json;
  server { listen 127.0.0.1:$base ssl; location / { return 200 "[]"; } }
  server { listen 127.0.0.1:$((base + 1)) ssl http2; location / { return 200 "[]"; } }
  server { listen 127.0.0.1:$((base + 2)); location / { return 200 "[]"; } }
}
CONF
nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
sleep 0.5
export SSL_CERT_FILE=$dir/cert.pem
row=0
# run LABEL URL METHOD THREADS CALLS SPACING RETRY
run() {
  local label=$1 url=$2 method=$3 threads=$4 calls=$5 spacing=$6 retry=$7 out received unseen
  row=$((row + 1))
  out=$("$program" "$url/1.0" "$method" "$threads" "$calls" "$spacing" "$retry" "$row")
  sleep 0.3
  received=$(grep -c "^$method /1.0/r/$row/" "$dir/access.log" || true)
  unseen=0
  while IFS= read -r path; do
    grep -q "^$method $path " "$dir/access.log" || unseen=$((unseen + 1))
  done < <(echo "$out" | sed -n '/^failed:$/,$p' | tail -n +2)
  printf '%-28s %-4s %2d threads: %s; nginx received %s, failed calls it never saw %s\n' \
    "$label" "$method" "$threads" "$(echo "$out" | head -n 1)" "$received" "$unseen"
}
https=https://127.0.0.1:$base
h2=https://127.0.0.1:$((base + 1))
plain=http://127.0.0.1:$((base + 2))
if [ "$rows" = burst ] || [ "$rows" = all ]; then
  "$build/tests/bench/burst_calls" "$https/1.0" 256 70
fi
[ "$rows" = burst ] && exit 0
for method in GET POST; do
  for spacing in 100 200 300; do
    run "HTTP/1.1, spaced ${spacing} ms" "$https" $method 1 100 $spacing 0
    run "HTTP/1.1, spaced ${spacing} ms" "$https" $method 16 25 $spacing 0
  done
  run "HTTP/1.1, 300 ms, Retry" "$https" $method 16 25 300 1
  run "plain HTTP, 300 ms" "$plain" $method 16 25 300 0
  run "HTTP/2, spaced 200 ms" "$h2" $method 16 25 200 0
  run "HTTP/2, spaced 300 ms" "$h2" $method 16 25 300 0
done
