"""The helper against the shared vectors: every token and parameter made byte
for byte, every refusal refused. Run with `python3 -m unittest` here."""
import json
import os
import time
import unittest

import dvzel_server

VECTORS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vectors")
with open(os.path.join(VECTORS_DIR, "vectors.json"), encoding="utf-8") as f:
    VECTORS = json.load(f)


def read_key(name):
    with open(os.path.join(VECTORS_DIR, VECTORS["keys"][name]), encoding="utf-8") as f:
        return f.read()


SIGNING_KEY = read_key("tokenSigningKey")
PARAM_KEY = read_key("paramKey")


class VectorTest(unittest.TestCase):
    def test_tokens(self):
        for v in VECTORS["tokens"]:
            with self.subTest(v["name"]):
                self.assertEqual(dvzel_server.sign_session_token(SIGNING_KEY, v["sid"], v["origin"], v["ts"], v["exp"]),
                                 v["token"])

    def test_parameters(self):
        for v in VECTORS["params"]:
            with self.subTest(v["name"]):
                self.assertEqual(dvzel_server.encrypt_legacy_param(PARAM_KEY, v["text"]), v["encrypted"])

    def test_refusals(self):
        for v in VECTORS["refusals"]["tokens"]:
            with self.subTest(v["name"]), self.assertRaises(dvzel_server.DvzelServerError):
                dvzel_server.sign_session_token(SIGNING_KEY, v["sid"], v["origin"], v["ts"], v["exp"])
        for v in VECTORS["refusals"]["params"]:
            with self.subTest(v["name"]), self.assertRaises(dvzel_server.DvzelServerError):
                dvzel_server.encrypt_legacy_param(PARAM_KEY, v["text"])
        for sid, key in (("\ud800", SIGNING_KEY), ("s", "not a key")):
            with self.subTest(sid=sid, key=key[:9]), self.assertRaises(dvzel_server.DvzelServerError):
                dvzel_server.sign_session_token(key, sid, "https://a.test")

    def test_default_lifetime_is_five_minutes_from_now(self):
        before = time.time_ns() // 1_000_000
        token = dvzel_server.sign_session_token(SIGNING_KEY, "s", "https://a.test")
        signed_part = token.split(".")[0]
        payload = json.loads(dvzel_server.base64.urlsafe_b64decode(signed_part + "=" * (-len(signed_part) % 4)))
        self.assertTrue(before <= payload["ts"] <= time.time_ns() // 1_000_000)
        self.assertEqual(payload["exp"] - payload["ts"], 5 * 60 * 1000)


if __name__ == "__main__":
    unittest.main()
