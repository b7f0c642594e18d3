#!/usr/bin/env python3
"""Makes vectors.json, the test vectors that every server helper and the
broker's own tests check themselves against, with the project's own
`dvzel-dev` and the TEST keys of test-keys/ (never a build's secrets).

    make_vectors.py DVZEL_DEV            rewrites vectors.json
    make_vectors.py DVZEL_DEV --check    fails when vectors.json is not what
                                         dvzel-dev makes today

RSASSA-PKCS1-v1_5 and the block layout of the legacy parameters are
deterministic, so the same inputs always give the same tokens and texts.
"""
import base64
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
KEYS = os.path.join(HERE, "test-keys")
OUT = os.path.join(HERE, "vectors.json")

# 2026-01-01T00:00:00Z and five minutes later: the lifetime the helpers give
# a token by default.
TS = 1767225600000
EXP = TS + 5 * 60 * 1000

# (name, sid, origin, ts, exp)
TOKENS = [
    ("plain", "3f2c9a7e-5b1d-4c8e-9a0f-session-0001", "https://shop.example.test", TS, EXP),
    ("origin with a port", "sid-port", "https://app.example.test:8443", TS, EXP),
    ("localhost origin", "sid-local", "http://localhost:8443", TS, TS + 60 * 1000),
    ("non-ASCII sid", "세션-ü-日本", "https://例え.example.test", TS, EXP),
    # What a JSON encoder may escape: quote, backslash, slash, control
    # characters, DEL and the line and paragraph separators. The payload
    # keeps "/", DEL, U+2028 and U+2029 as they are and writes control
    # characters as \b \f \n \r \t or \u00xx (lower-case hex).
    ("characters JSON escapes", "a\"b\\c/d\n\t\r\b\f\x01\x1f\x7f\u2028\u2029e", "https://app.example.test", TS, EXP),
    ("issued in 2100", "sid-2100", "https://app.example.test", 4102444800000, 4102444800000 + 3600 * 1000),
]

# (name, plaintext): lengths around the 16-byte blocks, up to the 259 bytes
# a legacy parameter holds, and the paths the legacy commands decrypt.
PARAMS = [
    ("empty", ""),
    ("one byte", "a"),
    ("15 bytes, all tail", "abcdefghijklmno"),
    ("one whole block", "abcdefghijklmnop"),
    ("a block and one byte", "abcdefghijklmnopq"),
    ("two equal blocks", "0123456789abcdef0123456789abcdef"),
    ("sub-path", "Dovrane\\dvzelrt"),
    ("file name", "ZelmoraRT.exe"),
    ("UTF-8 path", "Dovrane\\문서\\보고서 2026.pdf"),
    ("259 bytes, the longest", "x" * 259),
]

# What every helper refuses, by kind; the reason is for the reader.
REFUSALS = {
    "tokens": [
        {"name": "empty sid", "sid": "", "origin": "https://app.example.test", "ts": TS, "exp": EXP},
        {"name": "no origin", "sid": "sid", "origin": "", "ts": TS, "exp": EXP},
        {"name": "expiry not after issue", "sid": "sid", "origin": "https://app.example.test", "ts": TS, "exp": TS},
        {"name": "issue time not a whole number", "sid": "sid", "origin": "https://app.example.test",
         "ts": 1767225600000.5, "exp": EXP},
    ],
    "params": [
        {"name": "260 bytes, one more than a parameter holds", "text": "x" * 260},
        {"name": "a NUL, where the broker's text would end", "text": "abc\u0000def"},
    ],
}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def dev(tool, *args):
    result = subprocess.run([tool, "--secrets", KEYS, *args], capture_output=True, check=False)
    if result.returncode != 0:
        sys.exit("dvzel-dev %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))
    return result.stdout.decode("utf-8").rstrip("\n")


def make(tool):
    tokens = []
    for name, sid, origin, ts, exp in TOKENS:
        token = dev(tool, "token", "--sid", sid, "--origin", origin, "--ts", str(ts), "--exp", str(exp))
        signed_part, signature = token.split(".", 1)
        tokens.append({
            "name": name,
            "sid": sid, "origin": origin, "ts": ts, "exp": exp,
            "payload": b64url_decode(signed_part).decode("utf-8"),
            "signedPart": signed_part,
            "signature": signature,
            "token": token,
        })
    params = []
    for name, text in PARAMS:
        params.append({"name": name, "text": text, "encrypted": dev(tool, "encrypt", text)})
    return {
        "about": "Test vectors of the session tokens and legacy parameters that a web "
                 "application's server makes, with the TEST keys of test-keys/ only. "
                 "Made by make_vectors.py; do not edit by hand.",
        "keys": {
            "tokenSigningKey": "test-keys/token-signing.key",
            "tokenVerifyKey": "test-keys/token-signing.pub",
            "paramKey": "test-keys/param.key",
        },
        "maxParamBytes": 259,
        "tokens": tokens,
        "params": params,
        "refusals": REFUSALS,
    }


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--check"):
        sys.exit("usage: make_vectors.py DVZEL_DEV [--check]")
    text = json.dumps(make(sys.argv[1]), ensure_ascii=False, indent=2) + "\n"
    if len(sys.argv) == 3:
        with open(OUT, encoding="utf-8") as f:
            if f.read() != text:
                sys.exit("vectors.json is not what dvzel-dev makes: run make_vectors.py to renew it")
        return
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
