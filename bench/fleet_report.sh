#!/usr/bin/env bash
# rovozizi-admin fleet against GoAccess on one synthetic access log of a fleet: HOSTS hosts,
# one check request an hour each for HOURS hours (plus a package download in 50 lines), in
# nginx's combined format, rotated into PARTS files as logrotate leaves them: access.log and
# access.log.1 plain, access.log.2.gz and older compressed. Both read every file, GoAccess
# through zcat -f as users feed it rotated logs. Prints the lines per second of each, their
# ratio and the fleet report's peak RSS (GNU time). Goal: 2 million lines a second or more.
#
#   bench/fleet_report.sh              (HOSTS=1000000 HOURS=24 PARTS=4: 24 M lines, ~5.5 GB)
#   HOSTS=100000 bench/fleet_report.sh (a tenth)
#
# ADMIN names the rovozizi-admin binary (default build/release/rovozizi-admin, built when
# missing); WORK a scratch directory (default under TMPDIR, removed at the end). Installs GNU
# time when missing and run as root. Nothing here opens a network connection.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOSTS=${HOSTS:-1000000}
HOURS=${HOURS:-24}
PARTS=${PARTS:-4}
ADMIN=${ADMIN:-$ROOT/build/release/rovozizi-admin}
TIME=/usr/bin/time

if [ ! -x "$TIME" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q time >/dev/null
  else
    echo "fleet_report: $TIME is missing (apt-get install time)" >&2
    exit 1
  fi
fi
command -v goaccess >/dev/null || { echo "fleet_report: goaccess is missing (apt-get install goaccess)" >&2; exit 1; }
if [ ! -x "$ADMIN" ]; then
  echo "== building rovozizi-admin in $ROOT/build/release"
  cmake -S "$ROOT" -B "$ROOT/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$ROOT/build/release" -j2 --target rovozizi-admin >/dev/null
fi
[ "$PARTS" -ge 1 ] && [ "$HOURS" -ge "$PARTS" ] || { echo "fleet_report: need 1 <= PARTS <= HOURS" >&2; exit 2; }

WORK=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/rovozizi-bench-fleet-XXXXXX")}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
# About 240 bytes a line; the compressed parts take a tenth of that.
need_mb=$(( HOSTS * HOURS * 245 / 1048576 + 64 ))
free_mb=$(df -Pm "$WORK" | awk 'NR==2 {print $4}')
echo "== scale: $HOSTS hosts x $HOURS hours in $PARTS files (~$need_mb MB before compression; $free_mb MB free in $WORK)"
if [ "$need_mb" -gt "$free_mb" ]; then
  echo "fleet_report: not enough disk; set HOSTS smaller" >&2
  exit 1
fi

g++ -O2 -std=c++17 -o "$WORK/loggen" "$ROOT/bench/fleet_loggen.cpp"
echo "== writing the logs"
files=()
per=$(( HOURS / PARTS ))
for (( p = PARTS - 1; p >= 0; p-- )); do
  first=$(( (PARTS - 1 - p) * per ))
  end=$(( p == 0 ? HOURS : first + per ))
  name=$WORK/access.log$([ "$p" -gt 0 ] && echo ".$p" || true)
  "$WORK/loggen" "$HOSTS" "$first" "$end" > "$name"
  if [ "$p" -ge 2 ]; then
    gzip -1 -f "$name"
    name=$name.gz
  fi
  files=("$name" "${files[@]}")
done
ls -l "${files[@]}" | awk '{printf "   %12d  %s\n", $5, $NF}'
lines=$(zcat -f "${files[@]}" | wc -l)
echo "== $lines lines"

now() { date +%s.%N; }
echo "== rovozizi-admin fleet --json"
t0=$(now)
$TIME -v -o "$WORK/fleet.time" "$ADMIN" fleet --json "${files[@]}" > "$WORK/fleet.json"
t1=$(now)
fleet_s=$(echo "$t1 - $t0" | bc -l)
rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/fleet.time")
head -c 300 "$WORK/fleet.json"; echo " ..."

echo "== zcat -f | goaccess --log-format=COMBINED -o report.json -"
t0=$(now)
zcat -f "${files[@]}" | goaccess --log-format=COMBINED --no-global-config -o "$WORK/goaccess.json" - \
  > /dev/null 2> "$WORK/goaccess.err" || { cat "$WORK/goaccess.err" >&2; exit 1; }
t1=$(now)
goaccess_s=$(echo "$t1 - $t0" | bc -l)

fleet_lps=$(echo "$lines / $fleet_s" | bc -l)
goaccess_lps=$(echo "$lines / $goaccess_s" | bc -l)
printf 'fleet:    %8.2f s  %12.0f lines/s  peak RSS %d KiB (%.1f bytes a host)\n' "$fleet_s" "$fleet_lps" \
  "$rss_kb" "$(echo "$rss_kb * 1024 / $HOSTS" | bc -l)"
printf 'goaccess: %8.2f s  %12.0f lines/s\n' "$goaccess_s" "$goaccess_lps"
printf 'ratio:    fleet reads %.2f times as many lines a second as goaccess\n' "$(echo "$fleet_lps / $goaccess_lps" | bc -l)"
