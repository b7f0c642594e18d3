"""Session tokens and legacy parameters for a DvZelBroker page, made on the
web application's server with Python's standard library and Debian's
python3-cryptography (RSA signatures and AES blocks).

A session token is P "." S: P the base64url (unpadded) compact JSON payload
{"exp","origin","sid","ts"} (members in that order, non-ASCII kept as UTF-8),
S the base64url RSASSA-PKCS1-v1_5 SHA-256 signature over the text of P. A
legacy parameter is base64 of the UTF-8 text whose whole 16-byte blocks are
each AES-128-encrypted on their own, the tail of 0 to 15 bytes left as it is.

Every function raises DvzelServerError, saying what is wrong with its input,
and nothing else for bad input.

    python3 dvzel_server.py token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS]
    python3 dvzel_server.py encrypt --key FILE TEXT
"""
import base64
import json
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# A token lives five minutes unless the caller says otherwise.
DEFAULT_LIFETIME_MS = 5 * 60 * 1000
# The broker decrypts a parameter into 260 bytes that keep a terminator.
MAX_PARAM_BYTES = 259


class DvzelServerError(ValueError):
    pass


def _utf8(name, value):
    if not isinstance(value, str) or value == "":
        raise DvzelServerError("%s must be a non-empty string" % name)
    try:
        return value.encode("utf-8")
    except UnicodeEncodeError:
        raise DvzelServerError("%s must be valid Unicode text" % name) from None


def _millis(name, value):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise DvzelServerError("%s must be a whole number of milliseconds since 1970" % name)
    return value


def _base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def token_payload(sid, origin, ts, exp):
    """The payload text, byte for byte as the broker's own tools write it."""
    _utf8("sid", sid)
    _utf8("origin", origin)
    _millis("ts", ts)
    _millis("exp", exp)
    if exp <= ts:
        raise DvzelServerError("exp must be after ts")
    return json.dumps({"exp": exp, "origin": origin, "sid": sid, "ts": ts},
                      separators=(",", ":"), ensure_ascii=False)


def sign_session_token(private_key_pem, sid, origin, ts=None, exp=None):
    """A token for the session `sid`, bound to the page origin `origin`,
    signed with the PEM private key `private_key_pem` (RSA, str or bytes).
    `ts` defaults to now and `exp` to DEFAULT_LIFETIME_MS after `ts`."""
    if ts is None:
        ts = time.time_ns() // 1_000_000
    if exp is None and isinstance(ts, int) and not isinstance(ts, bool):
        exp = ts + DEFAULT_LIFETIME_MS
    payload = token_payload(sid, origin, ts, exp)
    if isinstance(private_key_pem, str):
        private_key_pem = private_key_pem.encode("ascii", errors="replace")
    try:
        key = serialization.load_pem_private_key(private_key_pem, password=None)
    except (ValueError, TypeError) as error:
        raise DvzelServerError("not a PEM private key: %s" % error) from None
    if not isinstance(key, rsa.RSAPrivateKey):
        raise DvzelServerError("the signing key must be an RSA key")
    signed_part = _base64url(payload.encode("utf-8"))
    signature = key.sign(signed_part.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
    return signed_part + "." + _base64url(signature)


def parse_param_key(text):
    """The 16-byte key of a key file's text: 32 hex digits, white space
    around them allowed."""
    digits = text.strip()
    if len(digits) != 32:
        raise DvzelServerError("a parameter key is 32 hex digits")
    try:
        return bytes.fromhex(digits)
    except ValueError:
        raise DvzelServerError("a parameter key is 32 hex digits") from None


def encrypt_legacy_param(key, text):
    """`text` as an encrypted legacy parameter, with `key` (16 bytes, or the
    text of a key file)."""
    key_bytes = parse_param_key(key) if isinstance(key, str) else bytes(key)
    if len(key_bytes) != 16:
        raise DvzelServerError("a parameter key is 16 bytes")
    if not isinstance(text, str):
        raise DvzelServerError("text must be a string")
    if "\0" in text:
        raise DvzelServerError("text must not hold a NUL: the broker would end it there")
    try:
        plain = text.encode("utf-8")
    except UnicodeEncodeError:
        raise DvzelServerError("text must be valid Unicode text") from None
    if len(plain) > MAX_PARAM_BYTES:
        raise DvzelServerError("text is %d bytes; a legacy parameter holds at most %d"
                               % (len(plain), MAX_PARAM_BYTES))
    whole = len(plain) - len(plain) % 16
    encryptor = Cipher(algorithms.AES(key_bytes), modes.ECB()).encryptor()
    blocks = encryptor.update(plain[:whole]) + encryptor.finalize()
    return base64.b64encode(blocks + plain[whole:]).decode("ascii")


def _main(argv):
    import argparse
    parser = argparse.ArgumentParser(prog="dvzel_server.py")
    commands = parser.add_subparsers(dest="command", required=True)
    token = commands.add_parser("token")
    token.add_argument("--key", required=True)
    token.add_argument("--sid", required=True)
    token.add_argument("--origin", required=True)
    token.add_argument("--ts", type=int)
    token.add_argument("--exp", type=int)
    encrypt = commands.add_parser("encrypt")
    encrypt.add_argument("--key", required=True)
    encrypt.add_argument("text")
    args = parser.parse_args(argv)
    try:
        with open(args.key, encoding="utf-8") as f:
            key = f.read()
        if args.command == "token":
            print(sign_session_token(key, args.sid, args.origin, args.ts, args.exp))
        else:
            print(encrypt_legacy_param(key, args.text))
    except (DvzelServerError, OSError) as error:
        print("dvzel-server: %s" % error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
