// What the browser tests share: the processes they start (stopped when the
// test process ends, or by its watchdog), bounded waits, the broker's port,
// the build's secrets and the certificate hash Chromium is told to trust.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

export const brokerPort = 19877;
// Every wait of a test is bounded by this.
export const stepTimeout = 30_000;

const children = [];

export function stopChildren() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}
process.on('exit', stopChildren);

// Ends the whole test run after `limitMs`, stopping what it started.
export function watchdog(name, limitMs) {
  setTimeout(() => {
    console.error(`${name}: still running after ${limitMs / 1000} s; stopping`);
    stopChildren();
    process.exit(1);
  }, limitMs).unref();
}

// Starts a program whose output goes to `logFile`; stopped by stopChildren.
export function start(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}

export const allExited = () => Promise.all(children.map(exited));

export async function waitFor(what, check) {
  const deadline = Date.now() + stepTimeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

export function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

// The secrets folder the build embedded.
export function buildSecrets(build) {
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  const entry = /^DVZEL_SECRETS_DIR:PATH=(.*)$/m.exec(cache);
  return entry ? entry[1] : path.join(build, 'dev-secrets');
}

// Base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium's
// --ignore-certificate-errors-spki-list wants it.
export function spkiHash(certificate) {
  const pem = fs.readFileSync(certificate);
  const der = execFileSync('openssl', ['x509', '-noout', '-pubkey'], { input: pem });
  const spki = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: der });
  return createHash('sha256').update(spki).digest('base64');
}

// The build's broker on `prefix`, its log in the prefix.
export class Broker {
  constructor(build) {
    this.build = build;
    this.child = null;
  }

  get running() {
    return this.child !== null && this.child.exitCode === null && this.child.signalCode === null;
  }

  async start(prefix) {
    if (await portAccepts(brokerPort)) throw new Error(`port ${brokerPort} is taken: is another broker running?`);
    const log = path.join(prefix, 'broker.log');
    this.child = start(path.join(this.build, 'broker/DvZelBroker'), [], { DVZEL_PREFIX: prefix }, log);
    await waitFor('the broker to listen', async () => {
      if (this.child.exitCode !== null) throw new Error('the broker ended: ' + fs.readFileSync(log));
      return portAccepts(brokerPort);
    });
  }

  async stop(signal = 'SIGTERM') {
    this.child.kill(signal);
    await exited(this.child);
    await waitFor('the broker port to close', async () => !(await portAccepts(brokerPort)));
  }
}

// One request to the web application at `origin`, trusting only the
// development certificate of `secrets`; the body as it came.
export function webappRequest(origin, secrets, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = https.request(origin + target, {
      method, headers, ca: fs.readFileSync(path.join(secrets, 'server.crt')), agent: false,
      // The certificate names 127.0.0.1, whatever Host a case sends.
      servername: '', checkServerIdentity: (host, certificate) => tls.checkServerIdentity('127.0.0.1', certificate),
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
                                         body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Lays out a prefix with the signed stand-in runtime and the printer-check
// library with its sample printers; returns it.
export function makePrefix(build, secrets, prefix) {
  execFileSync(path.join(build, 'tools/dvzel-dev/dvzel-dev'),
    ['--secrets', secrets, 'prefix', prefix, '--dbglog', '3',
     '--runtime', path.join(build, 'tools/zelmora-rt/ZelmoraRT'),
     '--printers', path.join(build, 'prtcheck/DvPrtCheck_Broker.dll')]);
  return prefix;
}
