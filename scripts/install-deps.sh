#!/bin/sh
# Installs the Debian packages that building, running and testing need,
# and only those that are missing. Uses sudo when not run as root. The
# package stage needs dpkg-dev and file (CPack computes the dependencies with
# dpkg-shlibdeps), lintian, and systemd for systemd-analyze. The server
# helpers' tests run with Debian's python3 (with python3-cryptography),
# php-cli and golang-go; the browser tests drive chromium and firefox-esr; the
# trust tests need certutil (libnss3-tools, also a dependency of the package).
set -eu

packages="build-essential cmake ninja-build pkg-config openssl libssl-dev \
libwebsockets-dev nlohmann-json3-dev uuid-dev libgtest-dev libgmock-dev \
chromium firefox-esr libnss3-tools clang libclang-rt-14-dev python3 iproute2 util-linux \
libcups2-dev cups-daemon cups-client dpkg-dev file lintian systemd \
python3-cryptography php-cli golang-go"

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

# The browser test runs on Node.js with npm; any installation of them will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing="$missing nodejs npm"
fi

[ -z "$missing" ] && exit 0

echo "install-deps: installing:$missing"
if [ "$(id -u)" -eq 0 ]; then
    sudo=""
else
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package lock for a while: wait for it.
apt_wait="-o DPkg::Lock::Timeout=600"
# shellcheck disable=SC2086
$sudo apt-get $apt_wait update -q
# shellcheck disable=SC2086
$sudo apt-get $apt_wait install -y -q --no-install-recommends $missing
