// The helper against the shared vectors: every token and parameter made byte
// for byte, every refusal refused. Run with `node --test`.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { DvzelServerError, encryptLegacyParam, signSessionToken } from './dvzel-server.mjs';

const vectorsDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'vectors');
const vectors = JSON.parse(readFileSync(join(vectorsDir, 'vectors.json'), 'utf8'));
const signingKey = readFileSync(join(vectorsDir, vectors.keys.tokenSigningKey), 'utf8');
const paramKey = readFileSync(join(vectorsDir, vectors.keys.paramKey), 'utf8');

test('tokens', async (t) => {
  for (const v of vectors.tokens) {
    await t.test(v.name, () => {
      assert.equal(signSessionToken(signingKey, { sid: v.sid, origin: v.origin, ts: v.ts, exp: v.exp }), v.token);
    });
  }
});

test('parameters', async (t) => {
  for (const v of vectors.params) {
    await t.test(v.name, () => assert.equal(encryptLegacyParam(paramKey, v.text), v.encrypted));
  }
});

test('refusals', async (t) => {
  for (const v of vectors.refusals.tokens) {
    await t.test(v.name, () => assert.throws(() => signSessionToken(signingKey, v), DvzelServerError));
  }
  for (const v of vectors.refusals.params) {
    await t.test(v.name, () => assert.throws(() => encryptLegacyParam(paramKey, v.text), DvzelServerError));
  }
  await t.test('a lone surrogate', () =>
    assert.throws(() => signSessionToken(signingKey, { sid: '\ud800', origin: 'https://a.test' }), DvzelServerError));
  await t.test('a key that is not RSA', () =>
    assert.throws(() => signSessionToken('not a key', { sid: 's', origin: 'https://a.test' }), DvzelServerError));
});

test('the default lifetime is five minutes from now', () => {
  const before = Date.now();
  const token = signSessionToken(signingKey, { sid: 's', origin: 'https://a.test' });
  const payload = JSON.parse(Buffer.from(token.split('.')[0], 'base64url').toString('utf8'));
  assert.ok(payload.ts >= before && payload.ts <= Date.now());
  assert.equal(payload.exp - payload.ts, 5 * 60 * 1000);
});
