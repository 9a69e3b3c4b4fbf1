#!/usr/bin/env bash
# The client and the admin tool built without TLS (ROVOZIZI_TLS off), as a vendor who wants
# no OpenSSL dependency builds them: neither program may need libssl or libcrypto, an https
# URL must fail with its log line and leave no file, and plain HTTP must still download.
# Everything lives in OUT_DIR (default build/no-tls-build); the web server is
# scripts/serve_site.py on 127.0.0.1, stopped by its pid. Prints "ok: ..." per check; exits
# non-zero on the first failure.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT_DIR:-$ROOT/build/no-tls-build}
JOBS=${JOBS:-2}
fail() { echo "FAILED: $*" >&2; exit 1; }

rm -rf "$OUT/site" "$OUT/got" "$OUT/log"
mkdir -p "$OUT/site/pkg" "$OUT/got" "$OUT/log"
cmake -S "$ROOT" -B "$OUT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVOZIZI_TESTS=OFF -DROVOZIZI_TLS=OFF \
  >"$OUT/configure.log" 2>&1 || { tail -n 30 "$OUT/configure.log" >&2; fail "the configure step without TLS"; }
cmake --build "$OUT/build" -j "$JOBS" --target rovozizi-update rovozizi-admin >"$OUT/build.log" 2>&1 ||
  { tail -n 30 "$OUT/build.log" >&2; fail "the build without TLS"; }
ADMIN=$OUT/build/rovozizi-admin
CLIENT=$OUT/build/rovozizi-update

# The libraries each program asks the dynamic linker for. libc is among them in any build, so
# an empty list means readelf read nothing, not that the program needs nothing.
for prog in "$CLIENT" "$ADMIN"; do
  needed=$(readelf -d "$prog" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p') || fail "readelf on $prog"
  grep -q '^libc\.so' <<<"$needed" || fail "no NEEDED entries read from $prog: $needed"
  if grep -E '^lib(ssl|crypto)\.so' <<<"$needed" >&2; then
    fail "$(basename "$prog") built without TLS still needs OpenSSL"
  fi
  echo "ok: $(basename "$prog") needs neither libssl nor libcrypto ($(tr '\n' ' ' <<<"$needed"| sed 's/ $//'))"
done

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
head -c 200000 /dev/urandom > "$OUT/site/pkg/up.tar.gz"
. "$ROOT/scripts/site_server.sh"
site_server_start "$OUT/site" "$PORT" "$OUT/log/access.log" "$OUT/log/webserver.log"

# The https URL names the live server's port, so that a failure cannot come from a port
# where nothing listens.
status=0
"$ADMIN" fetch --timeout 5 "https://127.0.0.1:$PORT/pkg/up.tar.gz" "$OUT/got" tls.bin \
  2>"$OUT/log/https.log" >/dev/null || status=$?
[ "$status" -ne 0 ] || fail "an https fetch exited 0 from a build without TLS"
grep -qF '[Log]: HTTPS is not supported by this build.' "$OUT/log/https.log" ||
  { cat "$OUT/log/https.log" >&2; fail "no log line saying HTTPS is not supported"; }
[ ! -e "$OUT/got/tls.bin" ] || fail "the refused https fetch left a file"
[ ! -s "$OUT/log/access.log" ] || { cat "$OUT/log/access.log" >&2; fail "the refused https fetch reached the server"; }
echo "ok: an https fetch fails (exit $status) with \"[Log]: HTTPS is not supported by this build.\", before connecting"

status=0
"$ADMIN" fetch --timeout 5 "http://127.0.0.1:$PORT/pkg/up.tar.gz" "$OUT/got" plain.bin \
  2>"$OUT/log/http.log" >/dev/null || status=$?
[ "$status" -eq 0 ] || { tail -n 20 "$OUT/log/http.log" >&2; fail "a plain http fetch exited $status"; }
cmp -s "$OUT/got/plain.bin" "$OUT/site/pkg/up.tar.gz" || fail "the plain http fetch's file differs from the served one"
echo "ok: a plain http fetch from 127.0.0.1 still downloads the file whole"
