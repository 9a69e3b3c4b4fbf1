#!/usr/bin/env bash
# A fleet on one machine: HOSTS simulated hosts, each with its own hardware text (so its own
# host key and phase places), configuration, banner, install directory, lock and run log, run
# against nginx on 127.0.0.1 serving a site made with `rovozizi-admin publish` and writing a
# combined-format access log. Time runs in rounds of one hour: every host runs once per round
# (PARALLEL at a time), then the publisher's cron step (rovozizi-admin rollout step) runs once.
# Scenarios, one after the
# other on the same fleet, each printing its figures:
#   good    a release every host installs: hours until every host runs it, hosts per phase
#   bad     up.sh exits 1 everywhere: the phase it halted at, how many hosts ran the bad up.sh
#   flaky   up.sh exits 1 on the hosts whose banner says "Flaky" (one in ten): where it halted
#   rotate  a good release with the access log rotated and gzip-compressed mid-rollout
#   idle    rounds after a finished rollout: check requests and bytes served per host per round
#
#   bench/fleet.sh
#   env: HOSTS (300), PARALLEL (4), MAX_ROUNDS (per scenario, 12), IDLE_ROUNDS (3), and the
#        step's --steps (10,25,50,100), --hold (1), --min-hosts (20), --max-failed (5) as
#        STEPS, HOLD, MIN_HOSTS, MAX_FAILED; BUILD_DIR (build/release), BENCH_TMP (/tmp),
#        KEEP (1: keep the work directory)
#
# The first step must take in at least MIN_HOSTS hosts, or the rollout holds there for want
# of reports (the manual's rule): 10 % of 300 hosts is about 30, where 1 % would be 3.
#
# The clock. The access log's times are nginx's wall-clock times, but a round stands for an
# hour, and the publisher's step judges holds in whole hours from the log's times and --now.
# Rather than bend nginx's clock (faketime and the like: a preloaded library changing what a
# system call returns, in a program that is not ours), nginx writes its log with real times and
# the log the publisher reads is a copy in which each round's new lines have their time field
# set to that round's hour (bench/fleet_simtime.py; every other byte is nginx's). Round r
# starts at T0 + r hours, its runs fall in its first 50 minutes, and the step runs with
# --now T0 + r hours + 55 minutes. The copy is the log that rotates mid-rollout.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOSTS=${HOSTS:-300}
PARALLEL=${PARALLEL:-4}
MAX_ROUNDS=${MAX_ROUNDS:-12}
IDLE_ROUNDS=${IDLE_ROUNDS:-3}
STEPS=${STEPS:-10,25,50,100}
HOLD=${HOLD:-1}
MIN_HOSTS=${MIN_HOSTS:-20}
MAX_FAILED=${MAX_FAILED:-5}
BUILD_DIR=${BUILD_DIR:-$ROOT/build/release}
ADMIN=$BUILD_DIR/rovozizi-admin
HOST_BIN=$BUILD_DIR/bench/fleet_host
IFS=, read -r -a STEP_LIST <<< "$STEPS"
[ "$HOSTS" -ge 1 ] && [ "$HOSTS" -le 65535 ] || { echo "fleet: HOSTS must be 1 to 65535" >&2; exit 2; }

echo "== building fleet_host and rovozizi-admin in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -DROVOZIZI_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-2}" --target fleet_host rovozizi-admin >/dev/null

# shellcheck source=bench/nginx.sh
. "$ROOT/bench/nginx.sh"
WORK=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/rovozizi-fleet.XXXXXX")
cleanup() {
  nginx_stop
  if [ "${KEEP:-0}" = 1 ]; then echo "work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
SITE=$WORK/site
MANIFEST=$SITE/pages/check/updateini.aspx
REAL_LOG=$WORK/nginx/access.log
LOGDIR=$WORK/logs
SIM_LOG=$LOGDIR/access.log
LOGS=("$SIM_LOG")
mkdir -p "$SITE" "$WORK/nginx" "$LOGDIR" "$WORK/pkg" "$WORK/hosts"
: > "$SIM_LOG"
echo 0 > "$WORK/offset"

NGINX_SERVER_EXTRA="access_log $REAL_LOG combined;"
nginx_start "$SITE" "$WORK/nginx"
echo "== nginx on 127.0.0.1:$PORT (pid $NGINX_PID), access log $REAL_LOG"

# ---- the fleet ----------------------------------------------------------------------------
# Host i: hardware text 02:00:00:xx:xx:xx (one MAC text, as one interface gives); every tenth
# host's banner says "Flaky".
echo "== $HOSTS hosts at version 1.0"
for ((i = 1; i <= HOSTS; i++)); do
  d=$WORK/hosts/$i
  mkdir -p "$d/install"
  printf '02:00:00:%02x:%02x:%02x' $((i >> 16)) $(((i >> 8) & 255)) $((i & 255)) > "$d/hardinfo"
  if ((i % 10 == 0)); then echo "Flaky Linux 1" > "$d/issue"; else echo "Sim Linux 1" > "$d/issue"; fi
  printf '[sim]\nCheckUrl=http://127.0.0.1:%s/pages/check/updateini.aspx\nInstallVersion=1.0\nDefaultCDKey=SIM-KEY-%s\nInstallDir=%s\nInterval=3600\n' \
    "$PORT" "$i" "$d/install" | "$ADMIN" conf -f "$d/rovozizi.conf" -l "$d/rovozizi.lock" encrypt - >/dev/null
done

run_host() {
  local d=$WORK/hosts/$1 status=0
  "$HOST_BIN" "$d/rovozizi.conf" "$d/rovozizi.log" "$d/rovozizi.lock" "$d/issue" 127.0.0.1 "$PORT" \
    "$(< "$d/hardinfo")" sim >/dev/null 2>&1 || status=$?
  echo "$ROUND $1 $status" >> "$WORK/runs.txt"
}
export -f run_host
export WORK HOST_BIN PORT

# ---- packages -----------------------------------------------------------------------------
# up.sh runs in InstallDir/update/OLD-NEW/app; it counts its runs in InstallDir/ran-VERSION,
# marks success in InstallDir/ok-VERSION, and reads the host's banner beside InstallDir.
make_package() {  # VERSION KIND (good, bad, flaky)
  local dir=$WORK/pkg/$1/app
  mkdir -p "$dir"
  echo "$1" > "$dir/version"
  cat > "$dir/up.sh" <<UP
#!/bin/sh
echo ran >> ../../../ran-$1
case $2 in
  bad) exit 1 ;;
  flaky) grep -q Flaky ../../../../issue && exit 1 ;;
esac
echo ok > ../../../ok-$1
UP
  chmod +x "$dir/up.sh"
}

count_hosts() {  # FILE_NAME: hosts whose InstallDir holds it
  local f=("$WORK"/hosts/*/install/"$1")
  [ -e "${f[0]}" ] && echo "${#f[@]}" || echo 0
}

current_phase() { "$ADMIN" manifest decrypt "$MANIFEST" | tr -d '\r' | sed -n 's/^Phase0=//p'; }

# ---- time ---------------------------------------------------------------------------------
T0=$(( $(date +%s) / 3600 * 3600 ))
ROUND=0
sim_time() { date -u -d "@$1" +%Y-%m-%dT%H:%M:%SZ; }

# One round: every host runs once, then nginx's new lines join the publisher's log at this
# round's hour.
run_round() {
  export ROUND
  local t0=$EPOCHREALTIME
  seq 1 "$HOSTS" | xargs -P "$PARALLEL" -n 1 bash -c 'run_host "$1"' _
  python3 "$ROOT/bench/fleet_simtime.py" "$REAL_LOG" "$WORK/offset" "$t0" $((T0 + ROUND * 3600)) >> "$SIM_LOG"
  ROUND_SECONDS=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
}

# As logrotate leaves it: the live file renamed and compressed, nginx told to reopen (USR1),
# a new file begun; the publisher's step reads both from then on.
rotate_logs() {
  mv "$REAL_LOG" "$REAL_LOG.1"
  kill -USR1 "$NGINX_PID"
  for _ in $(seq 50); do [ -e "$REAL_LOG" ] && break; sleep 0.1; done
  [ -e "$REAL_LOG" ] || { echo "fleet: nginx did not reopen its log" >&2; exit 1; }
  echo 0 > "$WORK/offset"
  mv "$SIM_LOG" "$LOGDIR/access.log.1"
  gzip -9 "$LOGDIR/access.log.1"
  : > "$SIM_LOG"
  LOGS=("$SIM_LOG" "$LOGDIR/access.log.1.gz")
}

# ---- the publisher's step -----------------------------------------------------------------
# rovozizi-admin rollout step, as the publisher's hourly cron line runs it, at minute 55 of the
# round's hour, over the logs as they are then (rotated ones included). Sets DECISION (step,
# hold, halt or done) and REASON.
rollout_step() {  # TIME (epoch seconds)
  "$ADMIN" rollout step "$SITE" --log "${LOGS[@]}" --steps "$STEPS" --hold "$HOLD" --min-hosts "$MIN_HOSTS" \
    --max-failed "$MAX_FAILED" --now "$(sim_time "$1")" "${@:2}"
}
step() {
  local out status=0
  out=$(rollout_step $((T0 + ROUND * 3600 + 3300)) --json 2>"$WORK/step.err") || status=$?
  if ((status > 1)); then
    cat "$WORK/step.err" >&2
    echo "fleet: rollout step exited with $status at hour $ROUND" >&2
    exit 1
  fi
  DECISION=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["decision"])' <<< "$out")
  REASON=$(python3 -c 'import json, sys; print(json.load(sys.stdin)["reason"])' <<< "$out")
}

# Publishes at the first step and makes the first call at once, at the start of the round's
# hour: the rollout begins there, so every check request of the version counts for it.
publish() {  # VERSION KIND
  make_package "$1" "$2"
  "$ADMIN" publish "$SITE" --version "$1" --from "$WORK/pkg/$1/app" --base-url "http://127.0.0.1:$PORT" \
    --phase "${STEP_LIST[0]}" >/dev/null
  rollout_step $((T0 + ROUND * 3600)) | sed 's/^/   /'
}

# ---- a rollout ----------------------------------------------------------------------------
# Runs rounds until every host runs VERSION, or one round after a halt, or MAX_ROUNDS.
rollout() {  # NAME VERSION KIND [ROTATE_AFTER_ROUND]
  local name=$1 v=$2 kind=$3 rotate_after=${4:-} k ok=0 prev_ok=0 ran phase failed halted_at= done_at= rotated
  local -A per_phase=()
  local phases=()
  echo "== $name: version $v ($kind up.sh), published at ${STEP_LIST[0]} %"
  publish "$v" "$kind"
  for ((k = 1; k <= MAX_ROUNDS; k++)); do
    phase=$(current_phase)
    run_round
    ok=$(count_hosts "ok-$v")
    ran=$(count_hosts "ran-$v")
    failed=$(awk -v r="$ROUND" '$1 == r && $3 != 0 { n++ } END { print n + 0 }' "$WORK/runs.txt")
    [ -n "${per_phase[$phase]:-}" ] || phases+=("$phase")
    per_phase[$phase]=$(( ${per_phase[$phase]:-0} + ok - prev_ok ))
    prev_ok=$ok
    rotated=
    if [ -n "$rotate_after" ] && ((k == rotate_after)); then
      rotate_logs
      rotated="   access log rotated and compressed after hour $ROUND, before the step"
    fi
    if [ -n "$halted_at" ]; then
      printf '   hour %2d: phase %3s %%, %3d on %s, %3d ran up.sh, %3d runs failed (%s s); after the halt\n' \
        "$ROUND" "$phase" "$ok" "$v" "$ran" "$failed" "$ROUND_SECONDS"
      ROUND=$((ROUND + 1))
      break
    fi
    step
    printf '   hour %2d: phase %3s %%, %3d on %s, %3d ran up.sh, %3d runs failed (%s s); %s, phase %s %%: %s\n' \
      "$ROUND" "$phase" "$ok" "$v" "$ran" "$failed" "$ROUND_SECONDS" "$DECISION" "$(current_phase)" "$REASON"
    [ -z "$rotated" ] || echo "$rotated"
    [ "$DECISION" = halt ] && halted_at="at $phase % (hour $ROUND): $REASON"
    ROUND=$((ROUND + 1))
    if ((ok == HOSTS)); then done_at=$k; break; fi
  done
  local first_share
  first_share=$(awk -v h="$HOSTS" -v p="${STEP_LIST[0]}" 'BEGIN { printf "%.0f", h * p / 100 }')
  echo "-- $name:"
  echo "   hosts on $v:            $ok of $HOSTS"
  echo "   hours to every host:    ${done_at:-not reached in $((k > MAX_ROUNDS ? MAX_ROUNDS : k))}"
  printf '   hosts installed per phase:'
  for phase in "${phases[@]}"; do printf ' %s %%: %s;' "$phase" "${per_phase[$phase]}"; done
  echo
  echo "   halted:                 ${halted_at:-no}"
  if [ -n "$rotate_after" ]; then
    "$ADMIN" fleet --json "${LOGS[@]}" | python3 -c '
import json, sys
for f in json.load(sys.stdin)["files"]:
    print("   log read by the step:   %s: %d lines%s%s" % (f["name"].rsplit("/", 1)[-1], f["lines"],
          ", compressed" if f["compressed"] else "", ", CUT SHORT" if f["cut"] else ""))'
  fi
  echo "   hosts that ran up.sh:   $(count_hosts "ran-$v") ($(cat "$WORK"/hosts/*/install/ran-"$v" 2>/dev/null | wc -l) runs)"
  [ "$kind" = good ] ||
    echo "   goal for a bad release: at most $first_share (the first phase's share) + $MIN_HOSTS (the minimum sample)"
}

idle() {  # VERSION: after its rollout
  local k first
  echo "== idle: $IDLE_ROUNDS rounds after the rollout of $1 ($(count_hosts "ok-$1") of $HOSTS hosts run it)"
  first=$(($(wc -l < "$SIM_LOG") + 1))
  for ((k = 1; k <= IDLE_ROUNDS; k++)); do
    run_round
    step
    ROUND=$((ROUND + 1))
  done
  # combined format: ... "REQUEST" STATUS BODY_BYTES "REFERER" "AGENT"
  tail -n +"$first" "$SIM_LOG" | awk -F'"' -v h="$HOSTS" -v r="$IDLE_ROUNDS" '
    { split($3, a, " "); bytes += a[2]; n++; if (a[2] > max) max = a[2]
      if ($2 ~ /^GET \/packages\//) pkg++ }
    END { printf "-- idle:\n   requests per host per round: %.2f (package requests: %d)\n", n / (h * r), pkg
          printf "   bytes per host per round:    %.0f (largest response body %d; goal under 1024)\n", bytes / (h * r), max }'
}

# ---- one run, timed -----------------------------------------------------------------------
ROUND=-1
t_one=$EPOCHREALTIME
run_host 1
echo "== one run: $(awk -v a="$t_one" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }') s (no offer yet: the site is empty)"
ROUND=0

rollout good 1.1 good
rollout bad 1.2 bad
rollout flaky 1.3 flaky
rollout rotate 1.4 good 2
idle 1.4
echo "== statuses of every run (status: runs)"
awk '$1 >= 0 { n[$3]++ } END { for (s in n) printf "   %s: %d\n", s, n[s] }' "$WORK/runs.txt" | sort
