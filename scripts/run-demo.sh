#!/bin/bash
# make run: lays out the prefix, starts the broker and the development web
# application, prints the one URL to open, and on Ctrl-C (or SIGTERM, or the
# terminal going away) stops them, and every runtime the broker launched,
# and waits for them.
#   scripts/run-demo.sh BUILD PREFIX_DIR [WEBAPP_PORT]
#
# The broker and the web application run in sessions of their own, so the
# terminal's Ctrl-C reaches this script alone and the stop below is the only
# one. The runtimes the broker launches stay in the broker's process group
# (nothing of ours leaves it), which is how the stop finds them: the broker
# itself never ends a runtime. Ctrl-C ends this script by SIGINT, so make
# reports an interrupt rather than a failed recipe.
set -eu

build=$1
prefix=$2
port=${3:-8443}
broker_port=19877
here=$(dirname "$0")

# Before anything is written: a second make run must not touch the prefix
# of the one that runs.
"$here/demo-ports-free.sh" "$broker_port" "$port"

# The signed stand-in runtime, the printer-check library with sample
# printers, and printers.dat (CSIDL 35, "Dovrane\PrtDAT"), which the demo
# page's getPrintInfo panel asks for.
"$build/tools/dvzel-dev/dvzel-dev" prefix "$prefix" --dbglog 3 \
    --runtime "$build/tools/zelmora-rt/ZelmoraRT" \
    --printers "$build/prtcheck/DvPrtCheck_Broker.dll"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

broker_pid=""
webapp_pid=""
stopped=0
# Ends the broker's whole process group (the broker and the runtimes it
# launched) while the broker is not yet reaped, so its id cannot have been
# reused; then the web application. Waits until all of them are gone.
stop() {
    [ "$stopped" = 1 ] && return
    stopped=1
    if [ -n "$broker_pid" ]; then
        kill -TERM -- "-$broker_pid" 2>/dev/null || true
        wait "$broker_pid" 2>/dev/null || true
        # A runtime that ignores SIGTERM gets SIGKILL after about 5 s.
        for _ in $(seq 1 50); do
            kill -0 -- "-$broker_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$broker_pid" 2>/dev/null || true
    fi
    if [ -n "$webapp_pid" ]; then
        kill -TERM "$webapp_pid" 2>/dev/null || true
        wait "$webapp_pid" 2>/dev/null || true
    fi
    echo "run-demo: stopped"
}
# An interrupt ends the script by its own signal: the caller (make, a shell)
# sees an interrupted command, not a failed one.
on_signal() {
    trap '' INT TERM HUP
    stop
    trap - "$1"
    kill -"$1" $$
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

DVZEL_PREFIX="$prefix" setsid "$build/broker/DvZelBroker" </dev/null &
broker_pid=$!
setsid "$build/tools/dvzel-webapp/dvzel-webapp" --port "$port" </dev/null &
webapp_pid=$!

for _ in $(seq 1 200); do
    if listening "$broker_port" && listening "$port"; then break; fi
    if ! kill -0 "$broker_pid" 2>/dev/null || ! kill -0 "$webapp_pid" 2>/dev/null; then
        echo "run-demo: the broker or the web application did not start" >&2
        stop
        exit 1
    fi
    sleep 0.1
done

cat <<MSG

  Open https://127.0.0.1:$port/ in a browser on this machine.
  Both servers present the development certificate $build/dev-secrets/server.crt:
  accept it once for https://127.0.0.1:$port/ and once for https://127.0.0.1:$broker_port/.
  Ctrl-C stops the broker, the runtimes it started and the web application.

MSG

# Either ending on its own ends both, and that is a failure: neither stops
# unless told to. A signal to this script interrupts the wait and its trap
# ends the script.
wait -n "$broker_pid" "$webapp_pid" || true
echo "run-demo: the broker or the web application ended on its own" >&2
stop
exit 1
