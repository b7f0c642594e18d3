#!/bin/sh
# Adds to a copy of the seed corpus the seeds that depend on a build's
# secrets: signed files, signed tokens, encrypted legacy parameters and an
# encrypted printer data file.
# usage: fuzz/make-seeds.sh BUILD_DIR CORPUS_DIR
# BUILD_DIR is a configured build with dvzel-dev built; CORPUS_DIR holds one
# folder per target (a copy of fuzz/corpus).
set -eu

build=$1
corpus=$2
dev="$build/tools/dvzel-dev/dvzel-dev"
secrets=$(sed -n 's/^DVZEL_SECRETS_DIR:PATH=//p' "$build/CMakeCache.txt")
dev() { "$dev" --secrets "$secrets" "$@"; }

# A signed file, its signature cut short, and a signed empty file.
sig="$corpus/fuzz_code_signature"
mkdir -p "$sig"
printf 'MZ program bytes\n' > "$sig/gen-signed"
dev sign "$sig/gen-signed" >/dev/null
size=$(wc -c < "$sig/gen-signed")
head -c $((size - 40)) "$sig/gen-signed" > "$sig/gen-signed-cut"
: > "$sig/gen-signed-empty"
dev sign "$sig/gen-signed-empty" >/dev/null

# A valid token and one for a sid only.
tok="$corpus/fuzz_token"
mkdir -p "$tok"
dev token --sid s1 --origin https://app.example | tr -d '\n' > "$tok/gen-valid"
dev token --sid s2 | tr -d '\n' > "$tok/gen-sid-only"

# Legacy commands with encrypted parameters, as commands and as envelopes.
leg="$corpus/fuzz_legacy"
mkdir -p "$leg"
tools=$(dev encrypt 'Dovrane\Tools')
recorder=$(dev encrypt 'Recorder.exe')
unsigned=$(dev encrypt 'Unsigned.exe')
up=$(dev encrypt '..\..')
printf '{"funType":"executeBinary","executeBinaryInfo":[{"parameter":"dvx://?abc","csidl":38,"addPath":"%s","name":"%s"},{"parameter":"abc","csidl":38,"addPath":"%s","name":"%s"},{"parameter":"abc","csidl":42,"addPath":"%s","name":"%s"}]}' \
    "$tools" "$recorder" "$tools" "$unsigned" "$up" "$recorder" > "$leg/gen-execute"
printf '{"funType":"getVersion","addOpt":{"addDot":1},"chkFileInfo":[{"csidl":38,"addPath":"%s","name":"%s"},{"csidl":37,"addPath":"","name":"%s"}]}' \
    "$tools" "$recorder" "$recorder" > "$leg/gen-version"
printf '[DVZEL]%s[DVZELEOF]Type=json&callback=cb' "$(base64 -w0 < "$leg/gen-execute")" > "$leg/gen-envelope-execute"

# A data file encrypted with the build's record key, looked up by a name it
# holds and by one it does not.
dat="$corpus/fuzz_dat_file"
mkdir -p "$dat"
dev datfile "$build/fuzz-seed.dat" 'LASERJET 4000' 'COLORPRINT 55X' 'OFFICEJET PRO' >/dev/null
{ printf 'ColorPrint 55X Series\n'; cat "$build/fuzz-seed.dat"; } > "$dat/gen-found"
{ printf 'Unknown Model\n'; cat "$build/fuzz-seed.dat"; } > "$dat/gen-not-found"
rm -f "$build/fuzz-seed.dat"
