#!/usr/bin/env bash
# A real update, end to end, on loopback, without root:
#   makes a signing key, builds a client whose configuration, log, lock and banner live in
#   build/demo (or DEMO_DIR; the source tree is left as it was) and that takes only
#   manifests signed with that key, makes its encrypted
#   configuration at version 1.0, publishes version 1.1 of a sample package, signed, serves
#   the site with a web server on 127.0.0.1 that keeps an access log, runs the client twice
#   (the second run installs nothing: 1.1 is installed), shows what happened, publishes 1.2
#   as a phased update at 0 % (nothing installs) and raises it to 100 % (it installs), and
#   shows another product's manifest and a tampered one refused; ends with the fleet report
#   over the web server's access log.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=${DEMO_DIR:-$ROOT/build/demo}
JOBS=${JOBS:-2}

# Bold headings on a terminal only: a log file or a pipe gets plain text.
if [ -t 1 ]; then BOLD=$'\033[1m'; PLAIN=$'\033[0m'; else BOLD=; PLAIN=; fi
say() { printf '\n%s== %s%s\n' "$BOLD" "$*" "$PLAIN"; }
# Builds quietly; on failure shows the end of the compiler's output.
build() {
  cmake --build "$DEMO/build" -j "$JOBS" --target "$@" >"$DEMO/build.log" 2>&1 ||
    { tail -n 30 "$DEMO/build.log" >&2; echo "demo: the build failed; see $DEMO/build.log" >&2; exit 1; }
}

for tool in cmake g++ python3 tar gzip; do
  command -v "$tool" >/dev/null || { echo "demo needs $tool (scripts/test.sh installs it as root)" >&2; exit 1; }
done
[ -e /usr/include/zlib.h ] || { echo "demo needs zlib's headers (apt-get install zlib1g-dev)" >&2; exit 1; }
[ -e /usr/include/openssl/ssl.h ] || { echo "demo needs OpenSSL's headers (apt-get install libssl-dev)" >&2; exit 1; }

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
rm -rf "$DEMO/etc" "$DEMO/log" "$DEMO/run" "$DEMO/install" "$DEMO/site" "$DEMO/pkg" "$DEMO/keys"
mkdir -p "$DEMO"/{etc,log,run,install,site,pkg/demo-app,keys}
ADMIN="$DEMO/build/rovozizi-admin"
CLIENT="$DEMO/build/rovozizi-update"
configure() {
  cmake -S "$ROOT" -B "$DEMO/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVOZIZI_TESTS=OFF \
    -DROVOZIZI_CONF_FILE="$DEMO/etc/rovozizi.conf" -DROVOZIZI_LOG_FILE="$DEMO/log/rovozizi.log" \
    -DROVOZIZI_LOCK_FILE="$DEMO/run/rovozizi.lock" -DROVOZIZI_ISSUE_FILE="$DEMO/etc/issue" \
    -DROVOZIZI_UPDATE_HOST=127.0.0.1 -DROVOZIZI_UPDATE_PORT="$PORT" -DROVOZIZI_NET_TIMEOUT=10 \
    -DROVOZIZI_SIGNING_PUBKEY="$1" >/dev/null
}

say "making a signing key pair (rovozizi-admin keygen; the secret key stays with the publisher)"
configure ""
build rovozizi-admin
"$ADMIN" keygen "$DEMO/keys/demo.pub" "$DEMO/keys/demo.sec"

say "building a client for the demo directory (update host 127.0.0.1:$PORT), signing key built in"
configure "$(sed -n 2p "$DEMO/keys/demo.pub")"
build rovozizi-update rovozizi-admin

say "making the encrypted configuration at version 1.0 (rovozizi-admin conf encrypt)"
printf 'Demo Linux 1.0 \\n \\l\n' > "$DEMO/etc/issue"
cat > "$DEMO/etc/rovozizi.conf.txt" <<CONF
# demo product
[demo]
CheckUrl=http://127.0.0.1:$PORT/pages/check/updateini.aspx
InstallVersion=1.0
DefaultCDKey=DEMO-KEY-0001
InstallDir=$DEMO/install
Interval=3600
CONF
"$ADMIN" conf encrypt "$DEMO/etc/rovozizi.conf.txt"
rm "$DEMO/etc/rovozizi.conf.txt"
"$ADMIN" conf check demo

say "publishing version 1.1 of a sample package, signed (rovozizi-admin publish --sign)"
cat > "$DEMO/pkg/demo-app/up.sh" <<SCRIPT
#!/bin/sh
echo "demo-app installed at \$(date '+%F %T') from \$(pwd), LANGUAGE=\$LANGUAGE" >> "$DEMO/install/demo-app.txt"
echo "up.sh done"
SCRIPT
chmod +x "$DEMO/pkg/demo-app/up.sh"
"$ADMIN" publish "$DEMO/site" --version 1.1 --from "$DEMO/pkg/demo-app" --base-url "http://127.0.0.1:$PORT" \
  --sign "$DEMO/keys/demo.sec" --product demo
MANIFEST="$DEMO/site/pages/check/updateini.aspx"
"$ADMIN" manifest verify "$MANIFEST" --pub "$DEMO/keys/demo.pub"

say "serving $DEMO/site on http://127.0.0.1:$PORT/"
. "$ROOT/scripts/site_server.sh"
site_server_start "$DEMO/site" "$PORT" "$DEMO/log/access.log" "$DEMO/log/webserver.log"

say "first run: rovozizi-update demo"
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
say "the run log ($DEMO/log/rovozizi.log)"
cat "$DEMO/log/rovozizi.log"
say "InstallVersion is now: $("$ADMIN" conf get demo InstallVersion)"
say "what up.sh did ($DEMO/install/demo-app.txt)"
cat "$DEMO/install/demo-app.txt"

say "second run: the site still offers 1.1, which this host runs: nothing is downloaded or run"
FIRST_LINES=$(wc -l < "$DEMO/log/rovozizi.log")
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
tail -n +"$((FIRST_LINES + 1))" "$DEMO/log/rovozizi.log" |
  grep -E 'szUrl=|^http|signed manifest|sNewVer|nothing to install|start to download|run ended' || true
echo "package directories: $(ls -d "$DEMO/install/update"/*/ | xargs -n1 basename)"
echo "the check request now reports the last outcome (lastoffer, laststatus); up.sh ran once:"
cat "$DEMO/install/demo-app.txt"

say "a phased rollout: version 1.2 published at 0 % (rovozizi-admin publish --phase 0 --sign)"
"$ADMIN" publish "$DEMO/site" --version 1.2 --from "$DEMO/pkg/demo-app" --base-url "http://127.0.0.1:$PORT" \
  --phase 0 --sign "$DEMO/keys/demo.sec" --product demo
"$ADMIN" identity --issue "$DEMO/etc/issue" --version 1.2 --phase 0 | grep -E 'host key|phase'
FIRST_LINES=$(wc -l < "$DEMO/log/rovozizi.log")
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
tail -n +"$((FIRST_LINES + 1))" "$DEMO/log/rovozizi.log" | grep -E 'is phased at|start to download|run ended' || true
echo "InstallVersion is still: $("$ADMIN" conf get demo InstallVersion)"

say "the rollout raised to 100 % (rovozizi-admin manifest phase FILE 100 --sign, no repacking)"
"$ADMIN" manifest phase "$MANIFEST" 100 --sign "$DEMO/keys/demo.sec"
FIRST_LINES=$(wc -l < "$DEMO/log/rovozizi.log")
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
tail -n +"$((FIRST_LINES + 1))" "$DEMO/log/rovozizi.log" | grep -E 'is phased at|sNewVer|szRes=up|run ended' || true
echo "InstallVersion is now: $("$ADMIN" conf get demo InstallVersion)"

say "another product's genuine manifest: 1.3 signed with the same key for the group other"
"$ADMIN" publish "$DEMO/site" --version 1.3 --from "$DEMO/pkg/demo-app" --base-url "http://127.0.0.1:$PORT" \
  --sign "$DEMO/keys/demo.sec" --product other | grep -E 'published'
FIRST_LINES=$(wc -l < "$DEMO/log/rovozizi.log")
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
tail -n +"$((FIRST_LINES + 1))" "$DEMO/log/rovozizi.log" | grep -E 'signed manifest refused|run ended' || true
echo "InstallVersion is still: $("$ADMIN" conf get demo InstallVersion)"

say "a tampered manifest: the host now offers 6.6 under the old signature"
"$ADMIN" manifest decrypt "$MANIFEST" | sed 's/^Version0=.*/Version0=6.6/' | "$ADMIN" manifest encrypt > "$MANIFEST.new"
mv "$MANIFEST.new" "$MANIFEST"
FIRST_LINES=$(wc -l < "$DEMO/log/rovozizi.log")
status=0; "$CLIENT" demo || status=$?
echo "exit status: $status"
tail -n +"$((FIRST_LINES + 1))" "$DEMO/log/rovozizi.log" | grep -E 'signed manifest refused|run ended' || true
echo "InstallVersion is still: $("$ADMIN" conf get demo InstallVersion)"

say "what monitoring sees: rovozizi-admin status (the last run was refused)"
"$ADMIN" status --log "$DEMO/log/rovozizi.log" --conf "$DEMO/etc/rovozizi.conf" || true
say "what the site's access log says of the fleet (rovozizi-admin fleet, as a publisher runs it)"
"$ADMIN" fleet --site "$DEMO/site" "$DEMO/log/access.log"
echo "(the installation key stands in the access log; the report never prints it)"

say "done; the web server is stopped"
