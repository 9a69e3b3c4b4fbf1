#!/usr/bin/env bash
# Builds the project and runs every test, then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test there, then builds the libFuzzer targets
# with clang and runs each for a few seconds, then builds, checks, installs and purges the
# Debian package (as root). Installs what a fresh Debian machine lacks (needs root for that).
# Prints one line per stage and every failure in full; compiler and tool output goes to
# build/logs/. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-2}
LOGS=$ROOT/build/logs
mkdir -p "$LOGS"

# Debian package : a file it provides (checked before installing anything)
needs=(
  "cmake:/usr/bin/cmake"
  "g++:/usr/bin/g++"
  "make:/usr/bin/make"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "openssl:/usr/bin/openssl"
  "nginx-light:/usr/sbin/nginx"
  "python3:/usr/bin/python3"
  "python3-prometheus-client:/usr/lib/python3/dist-packages/prometheus_client/parser.py"
  "tinyproxy:/usr/bin/tinyproxy"
  "tar:/bin/tar"
  "gzip:/bin/gzip"
  "zlib1g-dev:/usr/include/zlib.h"
  "libssl-dev:/usr/include/openssl/ssl.h"
  "clang:/usr/bin/clang++"
  "libclang-rt-14-dev:/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a"
  "signify-openbsd:/usr/bin/signify-openbsd"
  "debhelper:/usr/bin/dh"
  "dpkg-dev:/usr/bin/dpkg-buildpackage"
  "lintian:/usr/bin/lintian"
  "mandoc:/usr/bin/mandoc"
  "man-db:/usr/bin/man"
  "logrotate:/usr/sbin/logrotate"
  "systemd:/usr/bin/systemd-analyze"
)
missing=()
for entry in "${needs[@]}"; do
  pkg=${entry%%:*}; file=${entry#*:}
  [ -e "$file" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]} (log: $LOGS/apt.log)"
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # tinyproxy's installation would start the system's own proxy daemon; the tests run their
  # own instance. A policy-rc.d that says 101 keeps any service from starting; one that was
  # there already is left as it was.
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  rc=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
    >"$LOGS/apt.log" 2>&1 || rc=$?
  [ -z "$own_policy" ] || rm -f "$policy"
  if [ "$rc" -ne 0 ]; then
    tail -n 40 "$LOGS/apt.log" >&2
    exit 1
  fi
fi

# Runs a command with its output in a log; on failure shows the log's end and stops.
quiet() {
  local log=$1; shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "FAILED: $* (whole output: $log)" >&2
    exit 1
  fi
}

TOTAL=0
run_suite() {
  local dir=$1 name; name=$(basename "$1"); shift
  local t0=$SECONDS
  echo "== $name: configure and build (log: $LOGS/$name.build.log)"
  quiet "$LOGS/$name.build.log" bash -c 'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:4}" &&
                                         cmake --build "$2" -j "$3"' _ "$ROOT" "$dir" "$JOBS" "$@"
  echo "== $name: test"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 >"$dir/ctest.out" 2>&1; then
    # Every failing test's own output, without the lines of the tests that passed.
    grep -v -E '^ *Start +[0-9]+:|^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$dir/ctest.out" >&2
    echo "FAILED: $name suite (whole output: $dir/ctest.out)" >&2
    exit 1
  fi
  local count
  count=$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$dir/ctest.out" | tail -n 1)
  TOTAL=$((TOTAL + ${count:-0}))
  echo "   $name: ${count:-0} tests passed in $((SECONDS - t0)) s"
}

run_suite "$ROOT/build/release"
# Runs scripts/SCRIPT, a check of a build of its own that prints "ok: ..." per check, with
# OUT_DIR build/NAME and its output in build/logs/NAME.log; on failure shows that log whole and
# stops. Its checks count in the total.
run_build_checks() {
  local name=$1 script=$2 title=$3 log=$LOGS/$1.log count
  echo "== $title (log: $log)"
  if ! OUT_DIR=$ROOT/build/$name bash "$ROOT/scripts/$script" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAILED: $title (whole output: $log)" >&2
    exit 1
  fi
  count=$(grep -c '^ok: ' "$log")
  TOTAL=$((TOTAL + count))
  echo "   $name: $count checks passed"
}
run_build_checks signing-build test_signing_build.sh "a client with its signing key built in"
run_build_checks no-tls-build test_no_tls_build.sh "a client and admin tool built without TLS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$ROOT/build/asan" -DROVOZIZI_SANITIZE=ON
# A few seconds per fuzz target over its seed corpus, so that the harnesses keep building
# and their properties keep holding; the long runs are fuzz/run.sh with more seconds.
echo "== fuzz targets"
bash "$ROOT/fuzz/run.sh" 5 2>&1 | { grep -v '^== build' || true; }
if [ "$(id -u)" -eq 0 ]; then
  echo "== Debian package (log: $LOGS/package.log)"
  if ! OUT_DIR=$ROOT/build/package-test bash "$ROOT/scripts/test_package.sh" >"$LOGS/package.log" 2>&1; then
    grep -v '^ok: ' "$LOGS/package.log" >&2
    echo "FAILED: the package checks (whole output: $LOGS/package.log)" >&2
    exit 1
  fi
  tail -n 1 "$LOGS/package.log"
else
  echo "== Debian package: skipped (installing it needs root)"
fi
echo "== all suites passed"
echo "tests: $TOTAL passed, 0 failed"
