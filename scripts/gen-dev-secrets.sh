#!/bin/sh
# Generates the development secrets that the build embeds, into the folder
# given as the first argument. Only files that are missing are made, so an
# existing folder (a release's own secrets) is never overwritten. The second
# argument is the kind of key a new server certificate gets: rsa2048 (the
# default) or ecdsa-p256.
set -eu

dir=${1:?usage: gen-dev-secrets.sh DIR [rsa2048|ecdsa-p256]}
server_key=${2:-rsa2048}
case $server_key in
    rsa2048) server_newkey="rsa:2048" server_usage="digitalSignature,keyEncipherment" ;;
    ecdsa-p256) server_newkey="ec -pkeyopt ec_paramgen_curve:P-256" server_usage="digitalSignature" ;;
    *) echo "gen-dev-secrets.sh: unknown server key kind: $server_key" >&2; exit 2 ;;
esac
mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
umask 077

days=3650

have() { [ -s "$1" ]; }

if ! have server.key || ! have server.crt; then
    # shellcheck disable=SC2086 # server_newkey holds an option and its arguments
    openssl req -x509 -newkey $server_newkey -nodes -sha256 -days $days \
        -keyout server.key -out server.crt -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" \
        -addext "basicConstraints=critical,CA:FALSE" \
        -addext "keyUsage=critical,$server_usage" \
        -addext "extendedKeyUsage=serverAuth" 2>/dev/null
fi

if ! have token-signing.key; then
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out token-signing.key 2>/dev/null
    rm -f token-signing.pub
fi
if ! have token-signing.pub; then
    openssl pkey -in token-signing.key -pubout -out token-signing.pub
fi

for k in param.key credential.key list.key; do
    have "$k" || openssl rand -hex 16 > "$k"
done

if ! have record.key; then
    # 16 ASCII letters.
    openssl rand 256 | tr -dc 'A-Za-z' | head -c 16 > record.key
    [ "$(wc -c < record.key)" -eq 16 ] || { echo "gen-dev-secrets: record.key too short" >&2; exit 1; }
fi

if ! have codesign-root.key || ! have codesign-root.crt; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days $days \
        -keyout codesign-root.key -out codesign-root.crt \
        -subj "/CN=Dovrane Development Code Signing Root" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    rm -f codesign.crt pinned-thumbprints.txt
fi

if ! have codesign.key || ! have codesign.crt; then
    openssl req -new -newkey rsa:2048 -nodes -sha256 -keyout codesign.key \
        -out codesign.csr -subj "/CN=Dovrane Inc./O=Dovrane Inc." 2>/dev/null
    printf '%s\n' "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature" \
        "extendedKeyUsage=codeSigning" > codesign.ext
    openssl x509 -req -in codesign.csr -CA codesign-root.crt -CAkey codesign-root.key \
        -set_serial "0x$(openssl rand -hex 8)" -days $days -sha256 \
        -extfile codesign.ext -out codesign.crt 2>/dev/null
    rm -f codesign.csr codesign.ext pinned-thumbprints.txt
fi

if ! have pinned-thumbprints.txt; then
    {
        openssl x509 -in codesign.crt -outform DER | openssl dgst -sha256 -r | cut -c1-64 | tr a-f A-F
        for _ in 1 2 3 4 5 6; do openssl rand -hex 32 | tr a-f A-F; done
    } > pinned-thumbprints.txt
fi
