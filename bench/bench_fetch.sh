#!/usr/bin/env bash
# Download speed and memory of the client against curl: one file (1 GiB by default) served by
# nginx on loopback, fetched RUNS times by each, alternating, into a fresh local file each time,
# in two framings: "plain" (a static file, Content-Length) and "chunked" (the same file through
# an SSI location, which nginx sends with chunked transfer coding). Prints, per framing, the
# median wall time and the peak RSS of each and the median of the paired ratios fetch/curl,
# and how long a reader that keeps nothing takes: the server's own pace, which no client beats.
# Goal: ratio <= 0.85 and a peak RSS under 8 MB for fetch.
#
#   bench/bench_fetch.sh            (RUNS=5 SIZE_MB=1024 BUILD_DIR=build/release by default)
#
# OUT_DIR (default: a directory beside the served file) takes the downloads; a tmpfs such as
# /dev/shm keeps disk write-back out of the figures.
#
# Needs nginx, curl, python3 and GNU time (/usr/bin/time). Builds rovozizi-admin in BUILD_DIR
# when it is missing. Everything it starts listens on 127.0.0.1 and is stopped by its pid.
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

NGINX_SERVER_EXTRA="location /ssi/ { ssi on; ssi_types *; alias $WORK/site/; }"
nginx_start "$WORK/site" "$WORK"

# run NAME: one download of $URL into a fresh file; appends "wall_seconds rss_kb" to $WORK/NAME.
run() {
  local name=$1 out=$OUT/big.bin start end
  rm -f "$out"
  start=$(date +%s%N)
  if [ "$name" = fetch ]; then
    "$TIME" -f %M -o "$WORK/rss" "$ADMIN" fetch --timeout 10 "$URL" "$OUT" 2>/dev/null
  else
    "$TIME" -f %M -o "$WORK/rss" "$CURL" -s -o "$out" "$URL"
  fi
  end=$(date +%s%N)
  [ "$(stat -c %s "$out")" = "$SIZE" ] || { echo "bench_fetch: $name got a short file" >&2; exit 1; }
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$WORK/rss")" >> "$WORK/$name"
}

# floor_run: one read of $URL by a socket reader that keeps nothing (python3, 1 MiB
# receives), how fast the server alone can send; appends its wall time in seconds to
# $WORK/floor.
floor_run() {
  python3 - "$URL" >> "$WORK/floor" <<'PY'
import socket, sys, time
from urllib.parse import urlsplit
u = urlsplit(sys.argv[1])
start = time.monotonic()
s = socket.create_connection((u.hostname, u.port), timeout=30)
s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (u.path, u.netloc)).encode())
buf = memoryview(bytearray(1 << 20))
while s.recv_into(buf):
    pass
print("%.3f" % (time.monotonic() - start))
PY
}

# variant LABEL URL: a checked warm-up, then RUNS paired runs and their summary.
variant() {
  local label=$1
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

  paste "$WORK/fetch" "$WORK/curl" | awk -v label="$label" -v floorfile="$WORK/floor" '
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
      printf "%s ratio fetch/curl (median of %d paired runs): %.3f   goal <= 0.85: %s; fetch RSS < 8 MB: %s\n",
             label, NR, mq, (mq <= 0.85 ? "met" : "missed"), (fr < 8192 ? "met" : "missed")
      n = 0; while ((getline v < floorfile) > 0) fl[++n] = v
      if (n > 0)
        printf "%s server alone (a reader that keeps nothing): median %.3f s; fetch takes %.2f times that\n",
               label, median(fl, n), median(fw, NR) / median(fl, n)
    }'
  rm -f "$WORK/fetch" "$WORK/curl"
}

variant plain "http://127.0.0.1:$PORT/big.bin"
variant chunked "http://127.0.0.1:$PORT/ssi/big.bin"
