#!/usr/bin/env bash
# End to end: the real daemon on a free loopback port, in a throw-away
# HOME, driven with curl the way the README shows it. Usage:
#   e2e_test.sh path/to/vellicor
set -euo pipefail

DAEMON=${1:?usage: e2e_test.sh path/to/vellicor}
if ! command -v curl >/dev/null; then
  echo "e2e: curl is not installed; skipped"
  exit 77
fi
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/vellicor-e2e-XXXXXX")
export HOME=$ROOT/home XDG_CONFIG_HOME=$ROOT/home/.config VELLICOR_DB=$ROOT/data/vellicor.db
unset VELLICOR_PORT
# No update checks against the real download host from a test.
export VELLICOR_CHECK_FOR_UPDATES=0 VELLICOR_AUTO_UPDATE=0
mkdir -p "$XDG_CONFIG_HOME" "$ROOT/data"
PID=
OTHER=
MARKER=vellicor-e2e-marker-$$
# PIDs of the job processes this test started (their command names MARKER).
# "[v]" keeps grep from finding its own command line.
marked() { grep -l -s -a "[v]${MARKER:1}" /proc/[0-9]*/cmdline 2>/dev/null | cut -d/ -f3 || true; }
cleanup() {
  for p in $PID $OTHER; do kill -KILL "$p" 2>/dev/null || true; done
  for p in $(marked); do kill -KILL "$p" 2>/dev/null || true; done
  if [[ -n ${KEEP_E2E:-} ]]; then echo "kept $ROOT"; else rm -rf "$ROOT"; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in daemon other; do
    if [[ -f $ROOT/$log.log ]]; then echo "--- $log log:" >&2; cat "$ROOT/$log.log" >&2; fi
  done
  exit 1
}
field() { grep -o "\"$1\":\"[^\"]*\"" | head -1 | cut -d'"' -f4; }

# Prints a port nobody listens on (bash's /dev/tcp connect fails), other
# than $1. Below the kernel's ephemeral range, where the test's own client
# connections and other tests' listeners take theirs.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    [[ $p == "${1:-}" ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  echo "no free port" >&2
  exit 1
}
PORT=$(free_port)
B=http://127.0.0.1:$PORT

start_daemon() {
  "$DAEMON" --port "$PORT" >>"$ROOT/daemon.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 100); do
    if curl -fs "$B/api/health" >/dev/null 2>&1; then return 0; fi
    kill -0 "$PID" 2>/dev/null || fail "daemon exited during start"
    sleep 0.1
  done
  fail "daemon did not answer /api/health"
}

# Waits until the run has left "running"; prints its record.
wait_run() {
  local run
  for _ in $(seq 1 100); do
    run=$(curl -fs "$B/api/runs/$1")
    if [[ $(field status <<<"$run") != running ]]; then echo "$run"; return 0; fi
    sleep 0.1
  done
  fail "run $1 still running"
}

# A port outside 1-65535 is refused by the listener.
if "$DAEMON" --port 0 >"$ROOT/port0.log" 2>&1; then fail "port 0 accepted"; fi
grep -q "vellicor: dashboard listener: port 0 out of range" "$ROOT/port0.log" || fail "port 0 line"

start_daemon
[[ $(curl -fs "$B/api/health") == '{"status":"ok","version":"0.3.41"}' ]] || fail "health"

# A second daemon on the same configuration folder refuses to start.
if "$DAEMON" --port "$PORT" >"$ROOT/second.log" 2>&1; then fail "second daemon started"; fi
grep -q "another vellicor daemon is already running" "$ROOT/second.log" || fail "second daemon's line"

# Create a command job, trigger it, read its run and output.
JOB=$(curl -fs -X POST "$B/api/jobs" -H 'Content-Type: application/json' \
  -d '{"name":"hello","trigger_type":"command","command":"echo hello from vellicor","schedule_type":"manual"}')
ID=$(field id <<<"$JOB")
[[ -n $ID ]] || fail "create: $JOB"
RUN=$(curl -fs -X POST "$B/api/jobs/$ID/trigger" | field run_id)
[[ -n $RUN ]] || fail "trigger"
DONE=$(wait_run "$RUN")
[[ $(field status <<<"$DONE") == success ]] || fail "run: $DONE"
grep -q '"output":"hello from vellicor\\n"' <<<"$DONE" || fail "output: $DONE"
curl -fs "$B/api/jobs/$ID/runs" | grep -q "\"id\":\"$RUN\"" || fail "job runs"

# Disable, delete.
curl -fs -X POST "$B/api/jobs/$ID/disable" | grep -q '"enabled":false' || fail "disable"
[[ $(curl -s -o /dev/null -w '%{http_code}' -X DELETE "$B/api/jobs/$ID") == 204 ]] || fail "delete"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$B/api/jobs/$ID") == 404 ]] || fail "deleted job still there"

# Bad input gets a clear 4xx.
CODE=$(curl -s -o "$ROOT/bad.json" -w '%{http_code}' -X POST "$B/api/jobs" -d '{"name":')
[[ $CODE == 422 ]] && grep -q '"detail":"invalid request body: ' "$ROOT/bad.json" || fail "bad body: $CODE"

# Restart (SIGTERM is the orderly Quit): the data is still there.
curl -fs -X POST "$B/api/jobs" -d '{"name":"keeper","trigger_type":"command","command":"true","schedule_type":"manual"}' >/dev/null
kill -TERM "$PID"
wait "$PID" || fail "daemon exit status after SIGTERM"
grep -q "vellicor: shutting down" "$ROOT/daemon.log" || fail "no orderly shutdown"
start_daemon
curl -fs "$B/api/jobs" | grep -q '"name":"keeper"' || fail "job lost over restart"

# SIGKILL during a run: the next start settles the run and ends its process.
LONG=$(curl -fs -X POST "$B/api/jobs" \
  -d "{\"name\":\"long\",\"trigger_type\":\"command\",\"command\":\"sleep 60 # $MARKER\",\"schedule_type\":\"manual\"}" | field id)
RUN=$(curl -fs -X POST "$B/api/jobs/$LONG/trigger" | field run_id)
for _ in $(seq 1 50); do
  curl -fs "$B/api/runs/$RUN" | grep -q '"pid":[0-9]' && break
  sleep 0.1
done
kill -KILL "$PID"
{ wait "$PID"; } 2>/dev/null || true
start_daemon
SETTLED=$(curl -fs "$B/api/runs/$RUN")
[[ $(field status <<<"$SETTLED") == interrupted ]] || fail "run not settled: $SETTLED"
grep -q "startup reconciliation interrupted=1" "$ROOT/daemon.log" || fail "no reconciliation line"
[[ -z $(marked) ]] || fail "the killed daemon's job still runs"

# Another user of this machine is not served.
if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
  if setpriv --reuid 65534 --regid 65534 --clear-groups curl -fs -m 5 "$B/api/health" >/dev/null 2>&1; then
    fail "served another user"
  fi
  grep -q "api: refused connection from 127.0.0.1:" "$ROOT/daemon.log" || fail "no refusal line"
fi

# A daemon of another configuration folder that cannot get its port ends,
# and first stops the start-up job that its clock launched.
OTHER_DB=$ROOT/other/vellicor.db
mkdir -p "$ROOT/other"
OTHER_PORT=$(free_port "$PORT")
# Waits up to 10 s for the other daemon's first answer.
await_other() {
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$OTHER_PORT/api/health" >/dev/null 2>&1 && return 0
    kill -0 "$OTHER" 2>/dev/null || fail "the other daemon exited during start"
    sleep 0.1
  done
  fail "the other daemon did not answer /api/health"
}
VELLICOR_DB=$OTHER_DB "$DAEMON" --port "$OTHER_PORT" >>"$ROOT/other.log" 2>&1 &
OTHER=$!
await_other
curl -fs -X POST "http://127.0.0.1:$OTHER_PORT/api/jobs" \
  -d "{\"name\":\"boot\",\"trigger_type\":\"command\",\"command\":\"sleep 60 # $MARKER-boot\",\"schedule_type\":\"manual\",\"run_on_startup\":true}" \
  >/dev/null || fail "create the start-up job"
kill -TERM "$OTHER"
wait "$OTHER" || fail "other daemon's exit after SIGTERM"
if VELLICOR_DB=$OTHER_DB "$DAEMON" --port "$PORT" >>"$ROOT/other.log" 2>&1; then
  fail "a daemon started on a port in use"
fi
grep -q "vellicor: dashboard listener: " "$ROOT/other.log" || fail "no listener line"
[[ -z $(marked) ]] || fail "the start-up job outlived its daemon"
# Its run was settled before the exit: the next start has nothing to settle.
LINES=$(wc -l <"$ROOT/other.log")
VELLICOR_DB=$OTHER_DB "$DAEMON" --port "$OTHER_PORT" >>"$ROOT/other.log" 2>&1 &
OTHER=$!
await_other
curl -fs "http://127.0.0.1:$OTHER_PORT/api/runs?status=interrupted" | grep -q '"status":"interrupted"' ||
  fail "the start-up run was not settled"
tail -n +"$((LINES + 1))" "$ROOT/other.log" | grep -q "startup reconciliation" &&
  fail "the start-up run was left for the next start"
kill -TERM "$OTHER"
wait "$OTHER" || fail "other daemon's exit after the last SIGTERM"

kill -TERM "$PID"
wait "$PID" || fail "exit status after the last SIGTERM"
PID=
echo "e2e: ok"
