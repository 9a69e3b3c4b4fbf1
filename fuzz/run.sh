#!/usr/bin/env bash
# Usage: fuzz/run.sh SECONDS [TARGET...]
# Builds the libFuzzer targets with clang (in build/fuzz, or FUZZ_BUILD_DIR) and runs every
# target (or the ones named) for SECONDS over a scratch copy of its seed corpus, so the
# committed corpus never grows. Prints one line per target: executions, coverage, crashes.
# FUZZ_PARALLEL targets run at once (default 2). Exits non-zero when a target crashed, hung,
# failed a property or did not run; its inputs and log are kept under the build directory's
# artifacts/.
set -euo pipefail
if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 SECONDS [TARGET...]" >&2
  exit 2
fi
SECS=$1
shift
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
JOBS=${JOBS:-2}
PARALLEL=${FUZZ_PARALLEL:-2}
# A single input may take this long before it counts as a hang (the download target's
# network time-out is 1 s).
INPUT_TIMEOUT=10

echo "== build fuzz targets in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DROVOZIZI_FUZZ=ON -DROVOZIZI_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets >/dev/null

# Largest input per target: room to reach every limit its functions have (2048-byte URL
# buffers, the 64 KiB response header, the 1024-byte manifest buffer).
max_len() {
  case $1 in
    fuzz_download) echo 69632 ;;
    fuzz_url|fuzz_respheader) echo 4608 ;;
    fuzz_manifest|fuzz_strhelpers) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/rovozizi-fuzz.XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
ARTIFACTS=$BUILD/artifacts

run_target() {
  local name=$1
  local work=$SCRATCH/$name
  mkdir -p "$work/corpus" "$work/crashes" "$work/tmp"
  cp "$ROOT/fuzz/corpus/$name/"* "$work/corpus/"
  local rc=0
  # The outer time-out catches a hang that libFuzzer's own per-input limit cannot see.
  TMPDIR=$work/tmp timeout --kill-after=10 $((SECS + 120)) "$BUILD/fuzz/$name" \
    -max_total_time="$SECS" -timeout=$INPUT_TIMEOUT -max_len="$(max_len "$name")" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/crashes/" \
    "$work/corpus" >"$work/log" 2>&1 || rc=$?
  local execs cov crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
  cov=$( (grep -o 'cov: [0-9]*' "$work/log" || true) | tail -n 1 | cut -d' ' -f2)
  crashes=$(find "$work/crashes" -type f | wc -l)
  local status=ok
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ] || [ -z "$execs" ]; then
    status="FAILED (exit $rc)"
    mkdir -p "$ARTIFACTS/$name"
    cp "$work/log" "$work/crashes/"* "$ARTIFACTS/$name/" 2>/dev/null || true
    status="$status, kept in $ARTIFACTS/$name"
  fi
  printf '%-18s execs %10s  cov %5s  crashes %s  %s\n' "$name" "${execs:-?}" "${cov:-?}" \
    "$crashes" "$status" >"$work/line"
  [ "$status" = ok ]
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$ROOT"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
for name in "${targets[@]}"; do
  if [ ! -x "$BUILD/fuzz/$name" ] || [ ! -d "$ROOT/fuzz/corpus/$name" ]; then
    echo "no fuzz target $name" >&2
    exit 2
  fi
done

echo "== run ${#targets[@]} targets for ${SECS}s each, $PARALLEL at a time"
failed=0
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$PARALLEL" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

for name in "${targets[@]}"; do
  if [ -f "$SCRATCH/$name/line" ]; then
    cat "$SCRATCH/$name/line"
  else
    printf '%-18s did not report\n' "$name"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "== fuzzing FAILED" >&2
  exit 1
fi
echo "== fuzzing passed"
