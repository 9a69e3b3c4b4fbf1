#!/usr/bin/env bash
# Download speed and memory of the client against curl: one file (1 GiB by default) served by
# nginx on loopback, fetched RUNS times by each, alternating, into a fresh local file each time,
# in three framings: "plain" (a static file, Content-Length), "chunked" (the same file through
# an SSI location, which nginx sends with chunked transfer coding) and "https" (the static file
# from the same nginx over TLS, with a certificate of a test CA made by
# tests/support/make_test_certs.sh). Prints, per framing, the median wall time and the peak RSS
# of each and the median of the paired ratios fetch/curl, and how long a reader that keeps
# nothing takes: the server's own pace, which no client beats.
# Goals: plain and chunked, ratio <= 0.85 and a peak RSS under 8 MB for fetch; https, ratio
# <= 1.0 and a peak RSS under 12 MB for fetch, OpenSSL's share included.
#
#   bench/bench_fetch.sh            (RUNS=5 SIZE_MB=1024 BUILD_DIR=build/release by default)
#
# OUT_DIR (default: a directory beside the served file) takes the downloads; a tmpfs such as
# /dev/shm keeps disk write-back out of the figures.
#
# Over TLS both clients trust the same file: the system's CA bundle with the test CA appended
# (fetch through SSL_CERT_FILE, which the system store honours; curl through --cacert), so that
# each loads the certificates it loads in real use. The test CA alone when the system has no
# bundle. A build with ROVOZIZI_CA_FILE set ignores SSL_CERT_FILE and cannot take part.
#
# Needs nginx (with its ssl module), curl, openssl, python3 and GNU time (/usr/bin/time).
# Builds rovozizi-admin in BUILD_DIR when it is missing. Everything it starts listens on
# 127.0.0.1 and is stopped by its pid.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-1024}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
TIME=/usr/bin/time
. "$ROOT/bench/nginx.sh"
ADMIN=$BUILD_DIR/rovozizi-admin

for tool in "$NGINX" "$CURL" "$TIME"; do
  [ -x "$tool" ] || { echo "bench_fetch: $tool is missing" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "bench_fetch: openssl (the tool) is missing" >&2; exit 1; }
if [ ! -x "$ADMIN" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD_DIR" -j 2 --target rovozizi-admin >/dev/null
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/rovozizi-bench-XXXXXX")
OUT=${OUT_DIR:-$WORK}/rovozizi-bench-out.$$
cleanup() {
  nginx_stop
  rm -rf "$WORK" "$OUT"
}
trap cleanup EXIT

mkdir -p "$WORK/site" "$OUT"
echo "== creating a file of $SIZE_MB MiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$WORK/site/big.bin"
SIZE=$(stat -c %s "$WORK/site/big.bin")

echo "== certificates of a test CA"
bash "$ROOT/tests/support/make_test_certs.sh" "$WORK/certs" >"$WORK/certs.log" 2>&1 ||
  { cat "$WORK/certs.log" >&2; echo "bench_fetch: the test certificates could not be made" >&2; exit 1; }
TRUST=$WORK/certs/trust.pem
SYSTEM_BUNDLE=/etc/ssl/certs/ca-certificates.crt
if [ -r "$SYSTEM_BUNDLE" ]; then cat "$SYSTEM_BUNDLE" "$WORK/certs/ca.pem" > "$TRUST"; else cp "$WORK/certs/ca.pem" "$TRUST"; fi

NGINX_SERVER_EXTRA="location /ssi/ { ssi on; ssi_types *; alias $WORK/site/; }"
NGINX_TLS_CERT=$WORK/certs/good.pem
NGINX_TLS_KEY=$WORK/certs/good.key
nginx_start "$WORK/site" "$WORK"

# run NAME: one download of $URL into a fresh file; appends "wall_seconds rss_kb" to $WORK/NAME.
# An https URL is fetched with $TRUST as the CA file of either client.
run() {
  local name=$1 out=$OUT/big.bin start end rc=0
  local tls=()
  [[ $URL == https://* ]] && tls=(--cacert "$TRUST")
  rm -f "$out"
  start=$(date +%s%N)
  if [ "$name" = fetch ]; then
    SSL_CERT_FILE=$TRUST "$TIME" -f %M -o "$WORK/rss" "$ADMIN" fetch --log "$WORK/fetch.log" --timeout 10 "$URL" "$OUT" || rc=$?
  else
    "$TIME" -f %M -o "$WORK/rss" "$CURL" -s -S "${tls[@]}" -o "$out" "$URL" 2>"$WORK/curl.log" || rc=$?
  fi
  end=$(date +%s%N)
  if [ "$rc" -ne 0 ]; then
    tail -n 5 "$WORK/$name.log" >&2
    echo "bench_fetch: $name failed (exit $rc) on $URL" >&2
    exit 1
  fi
  [ "$(stat -c %s "$out")" = "$SIZE" ] || { echo "bench_fetch: $name got a short file" >&2; exit 1; }
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$WORK/rss")" >> "$WORK/$name"
  rm -f "$WORK/fetch.log"
}

# floor_run: one read of $URL by a socket reader that keeps nothing (python3, 1 MiB
# receives; over TLS through python's ssl module, which is OpenSSL too), how fast the server
# alone can send; appends its wall time in seconds to $WORK/floor.
floor_run() {
  python3 - "$URL" "$TRUST" >> "$WORK/floor" <<'PY'
import socket, ssl, sys, time
from urllib.parse import urlsplit
u = urlsplit(sys.argv[1])
start = time.monotonic()
s = socket.create_connection((u.hostname, u.port), timeout=30)
if u.scheme == "https":
    s = ssl.create_default_context(cafile=sys.argv[2]).wrap_socket(s, server_hostname=u.hostname)
s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (u.path, u.netloc)).encode())
buf = memoryview(bytearray(1 << 20))
try:
    while s.recv_into(buf):
        pass
except ssl.SSLEOFError:   # nginx may close without close_notify after the body
    pass
print("%.3f" % (time.monotonic() - start))
PY
}

# variant LABEL URL GOAL_RATIO GOAL_RSS_MB: a checked warm-up, then RUNS paired runs and
# their summary against the goals.
variant() {
  local label=$1 goal_ratio=$3 goal_mb=$4
  URL=$2
  echo "== $label: warm-up and check"
  run fetch; cmp -s "$OUT/big.bin" "$WORK/site/big.bin" || { echo "bench_fetch: fetch copy differs" >&2; exit 1; }
  run curl;  cmp -s "$OUT/big.bin" "$WORK/site/big.bin" || { echo "bench_fetch: curl copy differs" >&2; exit 1; }
  rm -f "$WORK/fetch" "$WORK/curl"

  echo "== $label: $RUNS paired runs of $SIZE bytes from $URL"
  for i in $(seq "$RUNS"); do   # alternating who goes first, so that drift hits both alike
    if [ $((i % 2)) -eq 1 ]; then run fetch; run curl; else run curl; run fetch; fi
  done
  rm -f "$OUT/big.bin" "$WORK/floor"
  for i in $(seq "$RUNS"); do floor_run; done

  paste "$WORK/fetch" "$WORK/curl" | awk -v label="$label" -v floorfile="$WORK/floor" \
      -v goal_ratio="$goal_ratio" -v goal_mb="$goal_mb" '
    function median(a, n,    i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { fw[NR] = $1 / 1e6; fr = ($2 > fr ? $2 : fr); cw[NR] = $3 / 1e6; cr = ($4 > cr ? $4 : cr); q[NR] = $1 / $3
      printf "%s run %d: fetch %.3f s %d kB   curl %.3f s %d kB\n", label, NR, fw[NR], $2, cw[NR], $4 }
    END {
      mq = median(q, NR)
      printf "%s fetch: median wall %.3f s, peak RSS %.1f MB\n", label, median(fw, NR), fr / 1024
      printf "%s curl:  median wall %.3f s, peak RSS %.1f MB\n", label, median(cw, NR), cr / 1024
      printf "%s ratio fetch/curl (median of %d paired runs): %.3f   goal <= %s: %s; fetch RSS < %s MB: %s\n",
             label, NR, mq, goal_ratio, (mq <= goal_ratio ? "met" : "missed"), goal_mb, (fr < goal_mb * 1024 ? "met" : "missed")
      n = 0; while ((getline v < floorfile) > 0) fl[++n] = v
      if (n > 0)
        printf "%s server alone (a reader that keeps nothing): median %.3f s; fetch takes %.2f times that\n",
               label, median(fl, n), median(fw, NR) / median(fl, n)
    }'
  rm -f "$WORK/fetch" "$WORK/curl"
}

variant plain "http://127.0.0.1:$PORT/big.bin" 0.85 8
variant chunked "http://127.0.0.1:$PORT/ssi/big.bin" 0.85 8
variant https "https://127.0.0.1:$TLS_PORT/big.bin" 1.0 12
