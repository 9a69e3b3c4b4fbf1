#!/usr/bin/env bash
# The Debian package as an administrator meets it: built with vendor settings, listed,
# checked by lintian, installed, its units verified by systemd-analyze, its logrotate snippet
# by logrotate -d, its man pages by mandoc -Tlint, then purged, leaving nothing of its own
# and never the configuration or an InstallDir. Needs root (dpkg -i) and a machine where the
# package is not installed; the purge runs whatever happens.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT_DIR:-$ROOT/build/package-test}
FAILS=0
fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

[ "$(id -u)" -eq 0 ] || { echo "test_package.sh: needs root (dpkg -i)" >&2; exit 1; }
if dpkg -s rovozizi >/dev/null 2>&1; then
  echo "test_package.sh: rovozizi is installed on this machine; this test would replace it" >&2
  exit 1
fi

# Vendor settings, one with every character the copy into CMake must keep. The vendor's
# configuration and log live in a directory of this test's own, not in the real /etc and
# /var/log; only what the package itself installs lands in the system's directories.
WORK=$(mktemp -d /var/lib/rovozizi-pkgtest.XXXXXX)
mkdir -p "$WORK/etc" "$WORK/log"
LOG=$WORK/log/rovozizi.log
CONF=$WORK/etc/rovozizi.conf
INST=$WORK/inst
PASS='Keep "going", $HOME; \stay\ bright'
cleanup() {
  dpkg --purge rovozizi >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# ---- build and list -----------------------------------------------------------------
DEB=$(OUT_DIR=$OUT bash "$ROOT/scripts/package.sh" -DROVOZIZI_LOG_FILE=$LOG -DROVOZIZI_CONF_FILE=$CONF \
        "-DROVOZIZI_MANIFEST_PASSPHRASE=$PASS" -DROVOZIZI_UPDATE_HOST=updates.example.test | tail -n 1)
VERSION=$(sed -n 's/^project(rovozizi VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
check "package named after the project version" test "$(basename "$DEB")" = "rovozizi_${VERSION}_amd64.deb"
CACHE=$(ls "$OUT"/rovozizi-"$VERSION"/obj-*/CMakeCache.txt)
check "vendor pass phrase reaches the build unchanged" \
  test "$(sed -n 's/^ROVOZIZI_MANIFEST_PASSPHRASE:STRING=//p' "$CACHE")" = "$PASS"
check "vendor host reaches the build" grep -qx 'ROVOZIZI_UPDATE_HOST:STRING=updates.example.test' "$CACHE"

LIST=$(dpkg-deb -c "$DEB" | awk '{ print $1, $6 }')
for entry in "-rwxr-x--- ./usr/sbin/rovozizi-update" "-rwxr-x--- ./usr/sbin/rovozizi-admin" \
             "-rw-r--r-- ./lib/systemd/system/rovozizi-update@.service" \
             "-rw-r--r-- ./lib/systemd/system/rovozizi-update@.timer" \
             "-rw-r--r-- ./etc/logrotate.d/rovozizi" "-rw-r--r-- ./etc/cron.d/rovozizi" \
             "-rw-r--r-- ./usr/share/man/man8/rovozizi-update.8.gz" \
             "-rw-r--r-- ./usr/share/man/man8/rovozizi-admin.8.gz" \
             "-rw-r--r-- ./usr/share/doc/rovozizi/copyright" "-rw-r--r-- ./usr/share/doc/rovozizi/changelog.gz"; do
  check "listed: $entry" grep -qxF -- "$entry" <<<"$LIST"
done
check "no configuration file and nothing under /usr/local" \
  test -z "$(grep -E 'rovozizi(-pkgtest)?\.conf$|/usr/local' <<<"$LIST")"
check "conffiles are the logrotate and cron.d files" \
  test "$(dpkg-deb -f "$DEB" Package; dpkg-deb --ctrl-tarfile "$DEB" | tar -xOf - ./conffiles)" \
       = "$(printf 'rovozizi\n/etc/cron.d/rovozizi\n/etc/logrotate.d/rovozizi')"
# debian/control names no library: the ones the programs link come through ${shlibs:Depends}.
DEPENDS=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $DEPENDS"
check "Depends names libssl3, which the programs link for HTTPS" grep -qE '(^|, )libssl3( |,|$)' <<<"$DEPENDS"

# ---- lintian ------------------------------------------------------------------------
LINTIAN=$(lintian --tag-display-limit 0 "$DEB" 2>&1 | grep -v 'running with root privileges' || true)
check "lintian: no error or warning (overrides name their reasons)" test -z "$LINTIAN"
[ -z "$LINTIAN" ] || echo "$LINTIAN" >&2

# ---- man pages ----------------------------------------------------------------------
for page in "$ROOT"/docs/man/*.8; do
  # The two pages refer to each other; mandoc looks for them in the system's database.
  LINT=$(mandoc -Tlint "$page" 2>&1 | grep -v -e 'mandoc.db' -e 'referenced manual not found: Xr rovozizi-' || true)
  check "mandoc -Tlint $(basename "$page")" test -z "$LINT"
  [ -z "$LINT" ] || echo "$LINT" >&2
done

# ---- installed ----------------------------------------------------------------------
dpkg -i "$DEB" >/dev/null
check "rovozizi-update --version from its installed path" \
  test "$(/usr/sbin/rovozizi-update --version)" = "rovozizi-update $VERSION"
check "rovozizi-update --help names the vendor's configuration and log" \
  bash -c '/usr/sbin/rovozizi-update --help | grep -qF "$1" && /usr/sbin/rovozizi-update --help | grep -qF "$2"' _ "$CONF" "$LOG"
check "the vendor's pass phrase is compiled in as given" grep -qaF -- "$PASS" /usr/sbin/rovozizi-admin
check "systemd-analyze verify on an instance of the units" \
  systemd-analyze verify rovozizi-update@pkgtest.service rovozizi-update@pkgtest.timer
check "the service starts the installed program with the group" \
  grep -qx 'ExecStart=/usr/sbin/rovozizi-update %i' /lib/systemd/system/rovozizi-update@.service
check "logrotate -d reads the snippet for the vendor's log" \
  bash -c 'logrotate -d /etc/logrotate.d/rovozizi 2>&1 | grep -qF "considering log $1" && ! logrotate -d /etc/logrotate.d/rovozizi 2>&1 | grep -qi error' _ "$LOG"
check "man rovozizi-update renders" bash -c 'man -P cat rovozizi-update 2>/dev/null | grep -q "EXIT STATUS"'

# What purge must leave alone, and what it must take.
mkdir -p "$INST/update/1.1"
echo kept > "$INST/update/1.1/file"
echo "[g]" > "$CONF"
echo "run" > "$LOG"; echo "old" > "$LOG.1"; echo "older" | gzip > "$LOG.2.gz"
FILES=$(dpkg -L rovozizi | while read -r f; do if [ -f "$f" ]; then echo "$f"; fi; done)
dpkg --purge rovozizi >/dev/null
LEFT=$(while read -r f; do if [ -e "$f" ]; then echo "$f"; fi; done <<<"$FILES")
check "purge removes every file the package installed" test -z "$LEFT"
check "purge removes the run log and its rotated copies" \
  bash -c '! ls "$1" "$1".* 2>/dev/null | grep -q .' _ "$LOG"
check "purge keeps the configuration and the InstallDir" \
  bash -c 'test -f "$1" && test "$(cat "$2/update/1.1/file")" = kept' _ "$CONF" "$INST"

if [ "$FAILS" -ne 0 ]; then
  echo "package: $FAILS checks failed" >&2
  exit 1
fi
echo "package: every check passed"
