#!/bin/bash
# Fails, naming the port, when something already serves on one of the given
# ports of 127.0.0.1: make run asks this before it builds or writes anything,
# so a second make run leaves the running one's prefix alone.
#   scripts/demo-ports-free.sh PORT...
set -eu

# A port that closes a new connection at once is free for this user: that is
# the system dispatcher (dvzel-dispatch) holding 19877 while this user has no
# broker; a server that serves waits for the client's first bytes.
taken() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        timeout 0.3 cat <&3 >/dev/null 2>&1
        [ $? -eq 124 ]
    ) 2>/dev/null
}

for port in "$@"; do
    if taken "$port"; then
        echo "run-demo: port $port is taken (is make run already running?): stop what listens there first" >&2
        exit 1
    fi
done
