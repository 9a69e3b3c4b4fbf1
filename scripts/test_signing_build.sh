#!/usr/bin/env bash
# A client whose signing key comes in through the build setting ROVOZIZI_SIGNING_PUBKEY
# itself, as a vendor builds it (the suites set keys at run time): it must refuse an unsigned
# site with status 8 and install the same site once signed for its group. Everything lives in
# OUT_DIR (default build/signing-build); the web server is scripts/serve_site.py on 127.0.0.1,
# stopped by its pid. Prints "ok: ..." per check; exits non-zero on the first failure.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT_DIR:-$ROOT/build/signing-build}
JOBS=${JOBS:-2}
fail() { echo "FAILED: $*" >&2; [ -f "$OUT/log/rovozizi.log" ] && tail -n 20 "$OUT/log/rovozizi.log" >&2; exit 1; }

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
rm -rf "$OUT/etc" "$OUT/log" "$OUT/run" "$OUT/install" "$OUT/site" "$OUT/pkg" "$OUT/keys"
mkdir -p "$OUT"/{etc,log,run,install,site,pkg/app,keys}
signify-openbsd -G -n -p "$OUT/keys/k.pub" -s "$OUT/keys/k.sec"
cmake -S "$ROOT" -B "$OUT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVOZIZI_TESTS=OFF \
  -DROVOZIZI_CONF_FILE="$OUT/etc/rovozizi.conf" -DROVOZIZI_LOG_FILE="$OUT/log/rovozizi.log" \
  -DROVOZIZI_LOCK_FILE="$OUT/run/rovozizi.lock" -DROVOZIZI_ISSUE_FILE="$OUT/etc/issue" \
  -DROVOZIZI_UPDATE_HOST=127.0.0.1 -DROVOZIZI_UPDATE_PORT="$PORT" -DROVOZIZI_NET_TIMEOUT=10 \
  -DROVOZIZI_SIGNING_PUBKEY="$(sed -n 2p "$OUT/keys/k.pub")" >"$OUT/configure.log"
cmake --build "$OUT/build" -j "$JOBS" --target rovozizi-update rovozizi-admin >"$OUT/build.log" 2>&1 ||
  { tail -n 30 "$OUT/build.log" >&2; fail "the build with a key built in"; }
ADMIN=$OUT/build/rovozizi-admin
CLIENT=$OUT/build/rovozizi-update

printf 'Test Linux 1.0\n' > "$OUT/etc/issue"
printf '[app]\nCheckUrl=x\nInstallVersion=1.0\nDefaultCDKey=K-1\nInstallDir=%s\nInterval=60\n' \
  "$OUT/install" > "$OUT/etc/rovozizi.conf.txt"
"$ADMIN" conf encrypt "$OUT/etc/rovozizi.conf.txt" >/dev/null
printf '#!/bin/sh\necho installed > "%s/installed.txt"\n' "$OUT/install" > "$OUT/pkg/app/up.sh"
chmod +x "$OUT/pkg/app/up.sh"
"$ADMIN" publish "$OUT/site" --version 1.1 --from "$OUT/pkg/app" --base-url "http://127.0.0.1:$PORT" >/dev/null

. "$ROOT/scripts/site_server.sh"
site_server_start "$OUT/site" "$PORT" "$OUT/log/access.log" "$OUT/log/webserver.log"

status=0; "$CLIENT" app 2>/dev/null || status=$?
[ "$status" -eq 8 ] || fail "an unsigned site gave status $status, not 8"
grep -q 'run ended: status 8: app: the manifest is not signed$' "$OUT/log/rovozizi.log" ||
  fail "no closing line for the unsigned site"
[ ! -e "$OUT/install/installed.txt" ] || fail "up.sh ran for an unsigned manifest"
echo "ok: a key built in through ROVOZIZI_SIGNING_PUBKEY refuses an unsigned site (status 8)"

"$ADMIN" publish "$OUT/site" --version 1.1 --from "$OUT/pkg/app" --base-url "http://127.0.0.1:$PORT" \
  --sign "$OUT/keys/k.sec" --product app >/dev/null
status=0; "$CLIENT" app 2>/dev/null || status=$?
[ "$status" -eq 0 ] || fail "the signed site gave status $status, not 0"
[ -e "$OUT/install/installed.txt" ] || fail "up.sh did not run for the signed site"
echo "ok: the same client installs the site signed for its group"
