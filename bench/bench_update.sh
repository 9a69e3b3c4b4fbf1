#!/usr/bin/env bash
# A whole update run against the shell pipeline a user would write for the same job: one
# package (100 MiB of incompressible data by default) published to a site served by nginx on
# loopback, installed RUNS times by each, alternating who goes first.
#   client:   rovozizi-update demo   (check request, manifest, download, MD5, unpack, up.sh, write-back)
#   pipeline: curl -s -o up.tar.gz URL && echo "MD5  up.tar.gz" | md5sum -c && tar xzf up.tar.gz && cd app && ./up.sh
# Prints the median wall time of each, the median of the paired ratios client/pipeline and
# the client's peak RSS, and the floor that verify-then-unpack cannot go below (the longer of
# curl -o and md5sum on the package, plus tar xzf) with the client's ratio to it. Goals:
# client/pipeline <= 0.90, client/floor <= 1.03, peak RSS under 8 MB.
#
#   bench/bench_update.sh      (RUNS=5 SIZE_MB=100 BUILD_DIR=build-bench by default)
#
# Needs nginx, curl, python3, GNU time, cmake and g++. Builds a client whose settings point
# into a scratch directory; everything it starts listens on 127.0.0.1 and is stopped by its pid.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-5}
SIZE_MB=${SIZE_MB:-100}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
TIME=/usr/bin/time
. "$ROOT/bench/nginx.sh"

for tool in "$NGINX" "$CURL" "$TIME"; do
  [ -x "$tool" ] || { echo "bench_update: $tool is missing" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/rovozizi-bench-update-XXXXXX")
cleanup() {
  nginx_stop
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK"/{site,pkg/app,etc,log,run,client,pipeline}

nginx_start "$WORK/site" "$WORK"
CLIENT_BUILD=$BUILD_DIR/update-client
echo "== building a client for 127.0.0.1:$PORT"
cmake -S "$ROOT" -B "$CLIENT_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVOZIZI_TESTS=OFF \
  -DROVOZIZI_CONF_FILE="$WORK/etc/rovozizi.conf" -DROVOZIZI_LOG_FILE="$WORK/log/rovozizi.log" \
  -DROVOZIZI_LOCK_FILE="$WORK/run/rovozizi.lock" -DROVOZIZI_ISSUE_FILE="$WORK/etc/issue" \
  -DROVOZIZI_UPDATE_HOST=127.0.0.1 -DROVOZIZI_UPDATE_PORT="$PORT" -DROVOZIZI_NET_TIMEOUT=30 >/dev/null
cmake --build "$CLIENT_BUILD" -j "${JOBS:-2}" --target rovozizi-update rovozizi-admin >/dev/null
ADMIN=$CLIENT_BUILD/rovozizi-admin
CLIENT=$CLIENT_BUILD/rovozizi-update

echo "== publishing a package of $SIZE_MB MiB"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom > "$WORK/pkg/app/payload.bin"
printf '#!/bin/sh\ncmp -s payload.bin payload.bin && echo ok\n' > "$WORK/pkg/app/up.sh"
chmod +x "$WORK/pkg/app/up.sh"
"$ADMIN" publish "$WORK/site" --version 2.0 --from "$WORK/pkg/app" --base-url "http://127.0.0.1:$PORT" >/dev/null
MD5=$(md5sum "$WORK/site/packages/2.0/up.tar.gz" | cut -d' ' -f1)
URL="http://127.0.0.1:$PORT/packages/2.0/up.tar.gz"
echo "Bench Linux \\n" > "$WORK/etc/issue"
PLAIN="[demo]
CheckUrl=x
InstallVersion=1.0
DefaultCDKey=BENCH
InstallDir=$WORK/client
Interval=1
"

# run NAME: one installation from scratch; appends "wall_microseconds rss_kb" to $WORK/NAME.times
run() {
  local name=$1 start end
  if [ "$name" = client ]; then
    rm -rf "$WORK/client"; mkdir -p "$WORK/client"
    printf '%s' "$PLAIN" | "$ADMIN" conf encrypt - >/dev/null
    start=$(date +%s%N)
    "$TIME" -f %M -o "$WORK/rss" "$CLIENT" demo
    end=$(date +%s%N)
    [ "$("$ADMIN" conf get demo InstallVersion)" = 2.0 ] || { echo "bench_update: the client did not install" >&2; exit 1; }
  elif [ "$name" = floor ]; then
    # What verify-then-unpack cannot go below: the longer of the receive and the digest (which
    # can overlap on two cores), then the unpack. Each piece timed alone.
    rm -rf "$WORK/floor"; mkdir -p "$WORK/floor"
    local t0 t1 t2 t3
    t0=$(date +%s%N); curl -s -o "$WORK/floor/up.tar.gz" "$URL"
    t1=$(date +%s%N); md5sum "$WORK/floor/up.tar.gz" >/dev/null
    t2=$(date +%s%N); tar xzf "$WORK/floor/up.tar.gz" -C "$WORK/floor"
    t3=$(date +%s%N)
    local recv=$((t1 - t0)) digest=$((t2 - t1))
    echo "$(( ((recv > digest ? recv : digest) + t3 - t2) / 1000 ))" >> "$WORK/floor.times"
    return
  else
    rm -rf "$WORK/pipeline"; mkdir -p "$WORK/pipeline"
    start=$(date +%s%N)
    "$TIME" -f %M -o "$WORK/rss" bash -c 'cd "$1" && curl -s -o up.tar.gz "$2" && echo "$3  up.tar.gz" | md5sum -c --quiet && tar xzf up.tar.gz && cd app && ./up.sh >/dev/null' \
      bash "$WORK/pipeline" "$URL" "$MD5"
    end=$(date +%s%N)
    [ -f "$WORK/pipeline/app/payload.bin" ] || { echo "bench_update: the pipeline did not install" >&2; exit 1; }
  fi
  echo "$(( (end - start) / 1000 )) $(tail -n 1 "$WORK/rss")" >> "$WORK/$name.times"
}

echo "== warm-up"
run client; run pipeline; run floor
rm -f "$WORK/client.times" "$WORK/pipeline.times" "$WORK/floor.times"
echo "== $RUNS paired runs"
for i in $(seq "$RUNS"); do
  if [ $((i % 2)) -eq 1 ]; then run client; run pipeline; run floor; else run floor; run pipeline; run client; fi
done

paste "$WORK/client.times" "$WORK/pipeline.times" "$WORK/floor.times" | awk '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { cw[NR] = $1 / 1e6; cr = ($2 > cr ? $2 : cr); pw[NR] = $3 / 1e6; fw[NR] = $5 / 1e6
    q[NR] = $1 / $3; qf[NR] = $1 / $5
    printf "run %d: client %.3f s %d kB   pipeline %.3f s   floor %.3f s\n", NR, cw[NR], $2, pw[NR], fw[NR] }
  END {
    mq = median(q, NR); mf = median(qf, NR)
    printf "client:   median wall %.3f s, peak RSS %.1f MB\n", median(cw, NR), cr / 1024
    printf "pipeline: median wall %.3f s (curl + md5sum + tar xzf + ./up.sh)\n", median(pw, NR)
    printf "floor:    median wall %.3f s (the longer of curl -o and md5sum, plus tar xzf)\n", median(fw, NR)
    printf "ratio client/pipeline (median of %d paired runs): %.3f   goal <= 0.90: %s\n",
           NR, mq, (mq <= 0.90 ? "met" : "missed")
    printf "ratio client/floor    (median of %d paired runs): %.3f   goal <= 1.03: %s; client RSS < 8 MB: %s\n",
           NR, mf, (mf <= 1.03 ? "met" : "missed"), (cr < 8192 ? "met" : "missed")
  }'
