#!/bin/bash
# Fails, naming the port, when something already listens on one of the given
# ports of 127.0.0.1: make run asks this before it builds or writes anything,
# so a second make run leaves the running one's prefix alone.
#   scripts/demo-ports-free.sh PORT...
set -eu

for port in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "run-demo: port $port is taken (is make run already running?): stop what listens there first" >&2
        exit 1
    fi
done
