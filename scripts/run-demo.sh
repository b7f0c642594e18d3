#!/bin/bash
# make run: lays out the prefix, starts the broker and the development web
# application, prints the one URL to open, and on Ctrl-C (or SIGTERM) stops
# both and waits for them.
#   scripts/run-demo.sh BUILD PREFIX_DIR [WEBAPP_PORT]
set -eu

build=$1
prefix=$2
port=${3:-8443}
broker_port=19877

# The signed stand-in runtime, the printer-check library with sample
# printers, and printers.dat (CSIDL 35, "Dovrane\PrtDAT"), which the demo
# page's getPrintInfo panel asks for.
"$build/tools/dvzel-dev/dvzel-dev" prefix "$prefix" --dbglog 3 \
    --runtime "$build/tools/zelmora-rt/ZelmoraRT" \
    --printers "$build/prtcheck/DvPrtCheck_Broker.dll"

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for p in "$broker_port" "$port"; do
    if listening "$p"; then
        echo "run-demo: port $p is taken: stop what listens there first" >&2
        exit 1
    fi
done

broker_pid=""
webapp_pid=""
stop() {
    trap - INT TERM
    [ -n "$broker_pid" ] && kill -TERM "$broker_pid" 2>/dev/null || true
    [ -n "$webapp_pid" ] && kill -TERM "$webapp_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    echo "run-demo: stopped"
}
trap 'stop; exit 0' INT TERM

DVZEL_PREFIX="$prefix" "$build/broker/DvZelBroker" &
broker_pid=$!
"$build/tools/dvzel-webapp/dvzel-webapp" --port "$port" &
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
  Ctrl-C stops the broker and the web application.

MSG

# Either ending ends both.
wait -n "$broker_pid" "$webapp_pid" || true
stop
exit 1
