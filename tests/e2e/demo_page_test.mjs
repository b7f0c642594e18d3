// The demo page in headless Chromium against the real broker and the real
// development web application: the whole main road (session, two uploads,
// launch, a relayed request, metadata hand-off, exe_terminated), refusals as
// the broker words them, and the legacy panel. Chromium trusts exactly the
// development server certificate that both servers present, by its SPKI hash.
//
//   node demo_page_test.mjs   (environment: DVZEL_BUILD, the build folder;
//                              DVZEL_SECRETS, default the build's secrets folder;
//                              DVZEL_WEBAPP_PORT, default 8443;
//                              CHROMIUM, default /usr/bin/chromium)
// Leaves a screenshot of the finished page in $DVZEL_BUILD/demo-page.png.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto, { createHash } from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const build = path.resolve(process.env.DVZEL_BUILD || 'build');
// The secrets folder the build embedded, unless told otherwise.
function buildSecrets() {
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  const entry = /^DVZEL_SECRETS_DIR:PATH=(.*)$/m.exec(cache);
  return entry ? entry[1] : path.join(build, 'dev-secrets');
}
const secrets = path.resolve(process.env.DVZEL_SECRETS || buildSecrets());
const webappPort = Number(process.env.DVZEL_WEBAPP_PORT || 8443);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const origin = `https://127.0.0.1:${webappPort}`;
const brokerPort = 19877;
// Waits for the page are bounded by this; the whole run by the watchdog.
const stepTimeout = 30_000;
const wholeRunLimit = 240_000;

const children = [];
let workDir = '';
let context = null;
let page = null;
const pageErrors = [];

function stopChildren() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}
process.on('exit', stopChildren);
setTimeout(() => {
  console.error(`demo page test: still running after ${wholeRunLimit / 1000} s; stopping`);
  stopChildren();
  process.exit(1);
}, wholeRunLimit).unref();

// Starts a program whose output goes to `logFile`; stopped by stopChildren.
function start(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}

async function waitFor(what, check) {
  const deadline = Date.now() + stepTimeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
}

// Base64 SHA-256 of the certificate's SubjectPublicKeyInfo, as Chromium's
// --ignore-certificate-errors-spki-list wants it.
function spkiHash(certificate) {
  const pem = fs.readFileSync(certificate);
  const der = execFileSync('openssl', ['x509', '-noout', '-pubkey'], { input: pem });
  const spki = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: der });
  return createHash('sha256').update(spki).digest('base64');
}

// One request to the web application, trusting only the development certificate.
function webapp(method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = https.request(origin + target, {
      method, headers, ca: fs.readFileSync(path.join(secrets, 'server.crt')), agent: false,
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers,
                                         json: JSON.parse(Buffer.concat(chunks).toString('utf8')) }));
    });
    request.on('error', reject);
    request.end(body);
  });
}

const fromBase64Url = (text) => Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');

const sha256 = (buffer) => createHash('sha256').update(buffer).digest('hex');
const text = (selector) => page.locator(selector).innerText();

async function waitForText(selector, pattern) {
  await waitFor(`${selector} to match ${pattern}`, async () => pattern.test(await text(selector)));
  return text(selector);
}

// The finished page, for the README.
const screenshot = () => page.screenshot({ path: path.join(build, 'demo-page.png'), fullPage: true });

async function connect() {
  await page.goto(origin + '/');
  await page.click('#connect');
  await waitForText('#connection-state', /^connected$/);
}

const runtimeInPrefix = 'drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe';
let broker = null;

// A prefix named `name` with the signed stand-in runtime installed.
function makePrefix(name) {
  const prefix = path.join(workDir, name);
  execFileSync(path.join(build, 'tools/dvzel-dev/dvzel-dev'),
    ['--secrets', secrets, 'prefix', prefix, '--dbglog', '3',
     '--runtime', path.join(build, 'tools/zelmora-rt/ZelmoraRT'),
     '--printers', path.join(build, 'prtcheck/DvPrtCheck_Broker.dll')]);
  return prefix;
}

async function startBroker(prefix) {
  assert.equal(await portAccepts(brokerPort), false, `port ${brokerPort} is taken: is another broker running?`);
  const log = path.join(prefix, 'broker.log');
  broker = start(path.join(build, 'broker/DvZelBroker'), [], { DVZEL_PREFIX: prefix }, log);
  await waitFor('the broker to listen', async () => {
    assert.equal(broker.exitCode, null, 'the broker ended: ' + fs.readFileSync(log));
    return portAccepts(brokerPort);
  });
}

async function stopBroker() {
  broker.kill('SIGTERM');
  await exited(broker);
  await waitFor('the broker port to close', async () => !(await portAccepts(brokerPort)));
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-e2e-'));
  await startBroker(makePrefix('prefix'));
  const webappLog = path.join(workDir, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'), ['--port', String(webappPort), '--secrets', secrets],
    {}, webappLog);
  await waitFor('the web application to serve', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));

  const certificate = path.join(secrets, 'server.crt');
  context = await chromium.launchPersistentContext(path.join(workDir, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--ignore-certificate-errors-spki-list=${spkiHash(certificate)}`],
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(stepTimeout);
  page.on('pageerror', (error) => pageErrors.push(error.message));
});

after(async () => {
  if (context) await context.close();
  stopChildren();
  await Promise.all(children.map(exited));
  if (workDir && !process.env.DVZEL_E2E_KEEP) fs.rmSync(workDir, { recursive: true, force: true });
  else if (workDir) console.log('kept', workDir);
});

describe('the web application', () => {
  const hour = 60 * 60 * 1000;
  const tokenCases = [
    { name: 'bound to the served origin without an Origin header', target: '/token', headers: {},
      origin, expired: false },
    { name: 'bound to the Origin header', target: '/token', headers: { Origin: 'https://a.example' },
      origin: 'https://a.example', expired: false },
    { name: 'bound to the origin asked for', target: '/token?origin=https%3A%2F%2Fb.example',
      headers: { Origin: 'https://a.example' }, origin: 'https://b.example', expired: false },
    { name: 'expired when asked so', target: '/token?expired=1', headers: {}, origin, expired: true },
  ];
  for (const c of tokenCases) {
    it(`issues a signed token ${c.name}`, async () => {
      const before = Date.now();
      const { status, json } = await webapp('GET', c.target, { headers: c.headers });
      assert.equal(status, 200);
      const [payloadText, signature] = json.token.split('.');
      const payload = JSON.parse(fromBase64Url(payloadText).toString('utf8'));
      assert.deepEqual(payload, { exp: json.exp, origin: c.origin, sid: json.sid, ts: json.ts });
      assert.match(payload.sid, /^[0-9a-f-]{36}$/);
      assert.equal(payload.exp - payload.ts, hour);
      assert.equal(payload.exp < before, c.expired);
      // RSA SHA-256 over the base64url payload text, as the broker checks it.
      const publicKey = fs.readFileSync(path.join(secrets, 'token-signing.pub'));
      assert.equal(crypto.verify('sha256', Buffer.from(payloadText), publicKey, fromBase64Url(signature)), true);
    });
  }

  it('encrypts legacy parameters as the broker decrypts them', async () => {
    // Whole 16-byte blocks are AES-128 encrypted each on its own; the tail stays plain.
    const plain = 'Dovrane\\dvzelrt\\x&y z+';  // 24 bytes: one block and a tail of 8
    const { status, json } = await webapp('GET', '/encrypt?text=' + encodeURIComponent(plain));
    assert.equal(status, 200);
    const encrypted = Buffer.from(json.encrypted, 'base64');
    assert.equal(encrypted.length, Buffer.byteLength(plain));
    const key = fs.readFileSync(path.join(secrets, 'param.key'), 'utf8').trim();
    const block = execFileSync('openssl', ['enc', '-d', '-aes-128-ecb', '-nopad', '-K', key],
                               { input: encrypted.subarray(0, 16) });
    assert.equal(Buffer.concat([block, encrypted.subarray(16)]).toString('utf8'), plain);

    const tooLong = await webapp('GET', '/encrypt?text=' + 'a'.repeat(260));
    assert.equal(tooLong.status, 400);
    assert.match(tooLong.json.error, /259 bytes/);
  });

  it('echoes what it got and refuses what it does not offer', async () => {
    const echoed = await webapp('POST', '/api/echo?x=1', {
      headers: { 'Content-Type': 'text/plain' }, body: 'über\u0000body' });
    assert.equal(echoed.status, 200);
    assert.deepEqual(echoed.json, { body: 'über\u0000body', bodyLength: 10, contentType: 'text/plain',
                                    method: 'POST', path: '/api/echo', query: { x: '1' } });
    assert.equal(echoed.headers['cache-control'], 'no-store');

    // Relayed requests may use any method; each reaches the endpoint as sent.
    for (const [method, body] of [['PUT', 'put body'], ['PATCH', 'patch body'], ['DELETE', '']]) {
      const reply = await webapp(method, '/api/echo', { headers: { 'Content-Length': String(body.length) }, body });
      assert.deepEqual([reply.status, reply.json.method, reply.json.body], [200, method, body]);
    }

    const refusals = [
      ['GET', '/api/nothing', 404, 'no endpoint /api/nothing'],
      ['POST', '/token', 405, 'use GET'],
      ['GET', '/encrypt', 400, 'give the text as ?text='],
    ];
    for (const [method, target, status, error] of refusals) {
      const reply = await webapp(method, target, { headers: { 'Content-Length': '0' } });
      assert.deepEqual([reply.status, reply.json.error], [status, error], `${method} ${target}`);
    }
  });
});

describe('the demo page', () => {
  it('shows refusals as the broker words them', async () => {
    await connect();
    await page.click('#refuse-expired');
    assert.equal(await waitForText('#session-result', /refused/), 'refused: token expired');

    await page.click('#refuse-origin');
    assert.equal(await waitForText('#token-origin', /elsewhere/), 'https://elsewhere.example');
    assert.equal(await waitForText('#session-result', /mismatch/),
      `refused: origin mismatch (token=https://elsewhere.example, actual=${origin})`);

    // A file whose announced hash is wrong, on an accepted session.
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    await page.setInputFiles('#document-files', [{ name: 'bad.pdf', mimeType: 'application/pdf',
                                                   buffer: Buffer.from('%PDF bad') }]);
    await page.check('#wrong-hash');
    await page.click('#upload');
    const answer = page.locator('#uploads tbody tr td:nth-child(5)');
    await waitFor('the upload answer', async () => (await answer.innerText()).length > 0);
    assert.equal(await answer.innerText(), 'SHA256 mismatch (file_start)');
    assert.equal(await answer.getAttribute('class'), 'error');
  });

  it('goes the whole main road', async () => {
    const first = Buffer.from('%PDF-1.4 first document\n');
    const second = Buffer.alloc(200_000, 7);  // five binary frames
    const meta = Buffer.from(JSON.stringify({ copies: 2 }));

    await connect();  // a fresh page: a new connection and session
    await page.click('#open-session');
    assert.match(await waitForText('#session-result', /accepted|refused/), /^accepted; the runtime's pipe is /);
    assert.equal(await text('#token-origin'), origin);

    await page.click('#set-script');
    await page.setInputFiles('#document-files', [
      { name: 'first.pdf', mimeType: 'application/pdf', buffer: first },
      { name: 'second.pdf', mimeType: 'application/pdf', buffer: second },
    ]);
    await page.click('#upload');
    const rows = page.locator('#uploads tbody tr');
    await waitFor('two verified uploads', async () =>
      (await rows.count()) === 2 && (await rows.nth(1).locator('td').nth(4).innerText()).length > 0);
    for (const [index, buffer] of [[0, first], [1, second]]) {
      const cells = rows.nth(index).locator('td');
      assert.equal(await cells.nth(2).innerText(), sha256(buffer), 'the hash computed in the page');
      assert.match(await cells.nth(4).innerText(), /^verified: \//);
      assert.equal(await cells.nth(3).locator('progress').evaluate((bar) => bar.value === bar.max), true);
    }

    await page.click('#launch');
    assert.match(await waitForText('#launch-result', /launched|refused/), /^launched; documents in \//);

    // The runtime's first request, answered by the web application through the page.
    const relayed = page.locator('#relayed tbody tr');
    await waitFor('the relayed hello', async () => (await relayed.count()) >= 1 &&
      (await relayed.nth(0).locator('td').nth(3).innerText()) !== '…');
    const hello = relayed.nth(0).locator('td');
    assert.equal(await hello.nth(1).innerText(), origin + '/api/hello');
    assert.equal(await hello.nth(3).innerText(), '200');
    assert.equal(JSON.parse(await hello.nth(4).innerText()).message, 'Hello from the web application');

    await page.setInputFiles('#meta-file', [{ name: 'meta.json', mimeType: 'application/json', buffer: meta }]);
    await page.click('#hand-over');
    assert.match(await waitForText('#meta-result', /handed over|refused/), /^handed over: \//);

    // The runtime reports what it was given to /api/echo, which echoes it back.
    await waitFor('the relayed report', async () => (await relayed.count()) >= 2 &&
      (await relayed.nth(1).locator('td').nth(3).innerText()) !== '…');
    const reportCells = relayed.nth(1).locator('td');
    assert.equal(await reportCells.nth(0).innerText(), 'POST');
    assert.equal(await reportCells.nth(3).innerText(), '200');
    const echoed = JSON.parse(await reportCells.nth(4).innerText());
    const report = JSON.parse(echoed.body);
    assert.deepEqual(report.documents.map((d) => d.sha256), [sha256(first), sha256(second)]);
    assert.equal(report.meta.sha256, sha256(meta));
    assert.match(report.replies[0], /Hello from the web application/);

    await waitFor('exe_terminated', async () => /exe_terminated/.test(await text('#terminations')));
    await screenshot();
  });

  it('asks the legacy commands', async () => {
    await page.click('#use-websocket');
    assert.match(await waitForText('#use-websocket-result', /errCode|closed|connect/), /^errCode 0, useWebSocket /);

    // The names go encrypted by the web application and come back decrypted by the broker.
    await page.click('#get-version');
    const version = page.locator('#versions tbody tr td');
    await waitFor('the getVersion answer', async () => (await version.count()) > 0);
    assert.deepEqual(await version.allInnerTexts(), ['ZelmoraRT.exe', '-1000 (no version resource)']);

    // The sample printers of the prefix, each with its classification in words.
    await page.click('#get-print-info');
    await waitFor('the getPrintInfo answer', async () => (await text('#print-status')).length > 0);
    const printers = page.locator('#printers tbody tr');
    await waitFor('the printer table', async () => (await printers.count()) === 4);
    const names = await page.locator('#printers tbody tr td:first-child').allInnerTexts();
    assert.deepEqual(names, ['Office Laser', 'Büro Farbdrucker', 'Save as File', '\\\\printsrv\\Floor 2']);
    await screenshot();
  });

  it('shows the refusal of a runtime that fails its signature', async () => {
    // The same broker build on a prefix whose runtime lost its signature.
    await stopBroker();
    const prefix = makePrefix('prefix-unsigned');
    fs.copyFileSync(path.join(build, 'tools/zelmora-rt/ZelmoraRT'), path.join(prefix, runtimeInPrefix));
    await startBroker(prefix);

    await connect();
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    await page.setInputFiles('#document-files', [{ name: 'doc.pdf', mimeType: 'application/pdf',
                                                   buffer: Buffer.from('%PDF doc') }]);
    await page.click('#upload');
    await waitFor('the verified upload', async () =>
      /^verified/.test(await page.locator('#uploads tbody tr td').nth(4).innerText()));
    await page.click('#launch');
    assert.equal(await waitForText('#launch-result', /launched|refused/),
      'refused: exe not found or signature invalid');
  });

  it('raised no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});
