// Session tokens and legacy parameters for a DvZelBroker page, made on the
// web application's server with Node.js's own crypto module.
//
// A session token is P "." S: P the base64url (unpadded) compact JSON payload
// {"exp","origin","sid","ts"} (members in that order, non-ASCII kept as
// UTF-8), S the base64url RSASSA-PKCS1-v1_5 SHA-256 signature over the text
// of P. A legacy parameter is base64 of the UTF-8 text whose whole 16-byte
// blocks are each AES-128-encrypted on their own, the tail of 0 to 15 bytes
// left as it is.
//
// Every function throws a DvzelServerError that says what is wrong with its
// input; nothing else is thrown for bad input.
import { createCipheriv, createPrivateKey, sign } from 'node:crypto';

// A token lives five minutes unless the caller says otherwise: long enough to
// open a session, short enough that a leaked one is soon worthless.
export const DEFAULT_LIFETIME_MS = 5 * 60 * 1000;
// The broker decrypts a parameter into 260 bytes that keep a terminator.
export const MAX_PARAM_BYTES = 259;

export class DvzelServerError extends Error {
  constructor(message) {
    super(message);
    this.name = 'DvzelServerError';
  }
}

function requireText(name, value) {
  if (typeof value !== 'string' || value === '') throw new DvzelServerError(`${name} must be a non-empty string`);
  if (!value.isWellFormed()) throw new DvzelServerError(`${name} must be valid Unicode text`);
}

function requireMillis(name, value) {
  if (!Number.isSafeInteger(value) || value < 0) {
    throw new DvzelServerError(`${name} must be a whole number of milliseconds since 1970`);
  }
}

function base64Url(bytes) {
  return Buffer.from(bytes).toString('base64url');
}

// The payload text, byte for byte as the broker's own tools write it.
export function tokenPayload({ sid, origin, ts, exp }) {
  requireText('sid', sid);
  requireText('origin', origin);
  requireMillis('ts', ts);
  requireMillis('exp', exp);
  if (exp <= ts) throw new DvzelServerError('exp must be after ts');
  return JSON.stringify({ exp, origin, sid, ts });
}

// A token for the session `sid`, bound to the page origin `origin`, signed
// with the PEM private key `privateKeyPem` (RSA). `ts` defaults to now and
// `exp` to DEFAULT_LIFETIME_MS after `ts`.
export function signSessionToken(privateKeyPem, { sid, origin, ts = Date.now(), exp }) {
  const payload = tokenPayload({ sid, origin, ts, exp: exp ?? ts + DEFAULT_LIFETIME_MS });
  let key;
  try {
    key = createPrivateKey(privateKeyPem);
  } catch (error) {
    throw new DvzelServerError(`not a PEM private key: ${error.message}`);
  }
  if (key.asymmetricKeyType !== 'rsa') throw new DvzelServerError('the signing key must be an RSA key');
  const signedPart = base64Url(Buffer.from(payload, 'utf8'));
  return `${signedPart}.${base64Url(sign('sha256', Buffer.from(signedPart, 'ascii'), key))}`;
}

// The 16-byte key of a key file's text: 32 hex digits, white space around
// them allowed.
export function parseParamKey(text) {
  const digits = String(text).trim();
  if (!/^[0-9a-fA-F]{32}$/.test(digits)) throw new DvzelServerError('a parameter key is 32 hex digits');
  return Buffer.from(digits, 'hex');
}

// `text` as an encrypted legacy parameter, with `key` (16 bytes, or the text
// of a key file).
export function encryptLegacyParam(key, text) {
  const keyBytes = typeof key === 'string' ? parseParamKey(key) : Buffer.from(key);
  if (keyBytes.length !== 16) throw new DvzelServerError('a parameter key is 16 bytes');
  if (typeof text !== 'string' || !text.isWellFormed()) throw new DvzelServerError('text must be valid Unicode text');
  if (text.includes('\0')) throw new DvzelServerError('text must not hold a NUL: the broker would end it there');
  const plain = Buffer.from(text, 'utf8');
  if (plain.length > MAX_PARAM_BYTES) {
    throw new DvzelServerError(`text is ${plain.length} bytes; a legacy parameter holds at most ${MAX_PARAM_BYTES}`);
  }
  const whole = plain.length - (plain.length % 16);
  const cipher = createCipheriv('aes-128-ecb', keyBytes, null).setAutoPadding(false);
  const blocks = Buffer.concat([cipher.update(plain.subarray(0, whole)), cipher.final()]);
  return Buffer.concat([blocks, plain.subarray(whole)]).toString('base64');
}
