#!/usr/bin/env node
// node cli.mjs token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS]
// node cli.mjs encrypt --key FILE TEXT
// Prints one token or encrypted parameter; exit 2 with the reason on bad input.
import { readFileSync } from 'node:fs';
import { DvzelServerError, encryptLegacyParam, signSessionToken } from './dvzel-server.mjs';

function options(args) {
  const named = {};
  const rest = [];
  for (let i = 0; i < args.length; ++i) {
    if (args[i].startsWith('--') && i + 1 < args.length) named[args[i].slice(2)] = args[++i];
    else rest.push(args[i]);
  }
  return { named, rest };
}

const millis = (text) => (text === undefined ? undefined : Number(text));

try {
  const [command, ...args] = process.argv.slice(2);
  const { named, rest } = options(args);
  if (!named.key) throw new DvzelServerError('--key FILE is needed');
  const key = readFileSync(named.key, 'utf8');
  if (command === 'token') {
    const claims = { sid: named.sid, origin: named.origin, exp: millis(named.exp) };
    if (named.ts !== undefined) claims.ts = millis(named.ts);
    console.log(signSessionToken(key, claims));
  } else if (command === 'encrypt' && rest.length === 1) {
    console.log(encryptLegacyParam(key, rest[0]));
  } else {
    throw new DvzelServerError('usage: cli.mjs token --key FILE --sid SID --origin ORIGIN [--ts MS] [--exp MS] | encrypt --key FILE TEXT');
  }
} catch (error) {
  console.error(`dvzel-server: ${error.message}`);
  process.exit(error instanceof DvzelServerError ? 2 : 1);
}
