// The demo page in headless Chromium against the real broker and the real
// development web application: the whole main road (session, two uploads,
// launch, a relayed request, metadata hand-off, exe_terminated), refusals as
// the broker words them, the legacy panel, and what the page tells a newcomer
// when something goes wrong (no broker, a certificate not yet accepted, a
// connection lost mid-upload, a refused script) or when it is opened as
// localhost. Chromium trusts exactly the development server certificate that
// both servers present, by its SPKI hash; one case uses a second Chromium
// that does not.
//
//   node demo_page_test.mjs   (environment: DVZEL_BUILD, the build folder;
//                              DVZEL_SECRETS, default the build's secrets folder;
//                              DVZEL_WEBAPP_PORT, default 8443;
//                              CHROMIUM, default /usr/bin/chromium)
// Leaves a screenshot of the finished page in $DVZEL_BUILD/demo-page.png, and
// one of each trouble case in $DVZEL_BUILD/demo-<case>.png.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto, { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { allExited, Broker, brokerPort, buildSecrets, exited, makePrefix as makeDemoPrefix, portAccepts, spkiHash, start,
  stepTimeout, stopChildren, waitFor, watchdog, webappRequest } from './harness.mjs';
import { setLocalNetworkPermission } from './local_network.mjs';

const build = path.resolve(process.env.DVZEL_BUILD || 'build');
const secrets = path.resolve(process.env.DVZEL_SECRETS || buildSecrets(build));
const webappPort = Number(process.env.DVZEL_WEBAPP_PORT || 8443);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const origin = `https://127.0.0.1:${webappPort}`;
// Waits for the page are bounded by stepTimeout; the whole run by the watchdog.
const wholeRunLimit = 240_000;

watchdog('demo page test', wholeRunLimit);
let workDir = '';
let context = null;
let page = null;
const pageErrors = [];

const webappRaw = (method, target, options) => webappRequest(origin, secrets, method, target, options);

async function webapp(method, target, options) {
  const reply = await webappRaw(method, target, options);
  return { ...reply, json: JSON.parse(reply.body.toString('utf8')) };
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
// The page in one of the trouble cases.
const caseShot = (name, which = page) =>
  which.screenshot({ path: path.join(build, `demo-${name}.png`), fullPage: true });

async function connect(address = origin) {
  await page.goto(address + '/');
  await page.click('#connect');
  await waitForText('#connection-state', /^connected$/);
}

const runtimeInPrefix = 'drive_c/Program Files/Dovrane/dvzelrt/ZelmoraRT.exe';
const broker = new Broker(build);

// A prefix named `name` with the signed stand-in runtime installed.
const makePrefix = (name) => makeDemoPrefix(build, secrets, path.join(workDir, name));

function chromiumArgs(trusted) {
  const certificate = path.join(secrets, 'server.crt');
  return ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
          '--disable-background-networking', '--disable-component-update', '--disable-sync',
          ...(trusted ? [`--ignore-certificate-errors-spki-list=${spkiHash(certificate)}`] : [])];
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-e2e-'));
  await broker.start(makePrefix('prefix'));
  const webappLog = path.join(workDir, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'), ['--port', String(webappPort), '--secrets', secrets],
    {}, webappLog);
  await waitFor('the web application to serve', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));

  context = await chromium.launchPersistentContext(path.join(workDir, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: chromiumArgs(true),
  });
  page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(stepTimeout);
  page.on('pageerror', (error) => pageErrors.push(error.message));
});

after(async () => {
  if (context) await context.close();
  stopChildren();
  await allExited();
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
    // A same-origin GET carries no Origin header: the Host tells which
    // address of this server the page was loaded from; no other is believed.
    { name: 'bound to the localhost origin by the Host header', target: '/token',
      headers: { Host: `localhost:${webappPort}` }, origin: `https://localhost:${webappPort}`, expired: false },
    { name: 'bound to the served origin for another Host', target: '/token',
      headers: { Host: `evil.example:${webappPort}` }, origin, expired: false },
    { name: 'bound to the served origin for localhost on another port', target: '/token',
      headers: { Host: `localhost:${webappPort + 1}` }, origin, expired: false },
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

  it('tells whether the broker listens', async () => {
    const { status, json } = await webapp('GET', '/broker');
    assert.deepEqual([status, json], [200, { listening: true, port: brokerPort }]);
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

  it('says the rule or the limit of a refused name and keeps the page its width', async () => {
    await connect();
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    await page.uncheck('#wrong-hash');
    await page.setInputFiles('#document-files', [
      { name: 'a:b.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') },
      { name: 'x'.repeat(240) + '.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') },
    ]);
    await page.click('#upload');
    const answers = page.locator('#uploads tbody tr td:nth-child(5)');
    await waitFor('both answers', async () => (await answers.count()) === 2 &&
      (await answers.nth(1).innerText()).length > 0);
    assert.match(await answers.nth(0).innerText(), /^Invalid filename: a:b\.pdf: A file name may not hold /);
    assert.match(await answers.nth(1).innerText(), /^Path too long: .*260 bytes/);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true,
      'a long file name widens the page');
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
    assert.deepEqual(await version.allInnerTexts(),
      ['ZelmoraRT.exe', '-1000: no version (the file is missing, or has no version resource)']);

    // The sample printers of the prefix, each with its classification in words.
    await page.click('#get-print-info');
    await waitFor('the getPrintInfo answer', async () => (await text('#print-status')).length > 0);
    const printers = page.locator('#printers tbody tr');
    await waitFor('the printer table', async () => (await printers.count()) === 4);
    const names = await page.locator('#printers tbody tr td:first-child').allInnerTexts();
    assert.deepEqual(names, ['Office Laser', 'Büro Farbdrucker', 'Save as File', '\\\\printsrv\\Floor 2']);
    await screenshot();
  });

  it('says why a connection fails and what to do', async () => {
    // The broker's own page for a plain HTTPS visit, once its certificate is accepted.
    await page.goto(`https://127.0.0.1:${brokerPort}/`);
    assert.match(await text('body'), /now accepts its certificate/);

    // No broker at all.
    await broker.stop();
    await page.goto(origin + '/');
    await page.click('#connect');
    assert.match(await waitForText('#connection-help', /\S/),
      /^The broker is not running on this machine: start it with make run, then Connect again\.$/);
    assert.equal(await text('#connection-state'), `cannot connect to wss://127.0.0.1:${brokerPort}`);
    await caseShot('no-broker');
    await broker.start(makePrefix('prefix-again'));

    // A browser that has not accepted the certificate: its pages come from
    // the web application through the test, so only the WebSocket meets it.
    const untrusting = await chromium.launch({ executablePath: chromiumPath, headless: true,
                                               args: chromiumArgs(false) });
    try {
      const fresh = await untrusting.newPage({ viewport: { width: 1280, height: 900 } });
      fresh.setDefaultTimeout(stepTimeout);
      fresh.on('pageerror', (error) => pageErrors.push(error.message));
      await fresh.route(origin + '/**', async (route) => {
        const url = new URL(route.request().url());
        const reply = await webappRaw('GET', url.pathname + url.search);
        await route.fulfill({ status: reply.status, headers: reply.headers, body: reply.body });
      });
      await fresh.goto(origin + '/');
      // Pages the test fulfils are public sites to Chromium (local_network.mjs):
      // granted the permission, only the certificate stands in the way.
      await setLocalNetworkPermission(untrusting, origin, 'granted');
      await fresh.click('#connect');
      const help = fresh.locator('#connection-help');
      await waitFor('the help line', async () => /\S/.test(await help.innerText()));
      assert.equal(await help.innerText(), 'The broker runs, but this browser does not accept its certificate ' +
        `yet: open https://127.0.0.1:${brokerPort}/, accept the development certificate there, come back and ` +
        'Connect again.');
      assert.equal(await help.locator('a').getAttribute('href'), `https://127.0.0.1:${brokerPort}/`);
      await caseShot('certificate-not-accepted', fresh);
    } finally {
      await untrusting.close();
    }
  });

  it('names the local-network permission when the browser blocks the page as a public site', async () => {
    const publicSite = await chromium.launch({ executablePath: chromiumPath, headless: true,
      args: [...chromiumArgs(true), `--ip-address-space-overrides=127.0.0.1:${webappPort}=public`] });
    try {
      const fresh = await publicSite.newPage({ viewport: { width: 1280, height: 900 } });
      fresh.setDefaultTimeout(stepTimeout);
      fresh.on('pageerror', (error) => pageErrors.push(error.message));
      await fresh.goto(origin + '/');
      await fresh.click('#connect');
      const help = fresh.locator('#connection-help');
      await waitFor('the help line', async () => /\S/.test(await help.innerText()));
      assert.match(await help.innerText(), /^This browser blocks the page from reaching the broker on this machine: the site lacks the local-network permission\. Allow this site/);
      await caseShot('local-network-blocked', fresh);
    } finally {
      await publicSite.close();
    }
  });

  it('says where an upload stopped when the connection drops, and recovers', async () => {
    await connect();
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    // The broker stands still, so the upload is surely under way when it goes.
    process.kill(broker.child.pid, 'SIGSTOP');
    try {
      // From a file: a buffer this large would crawl through the protocol.
      const big = path.join(workDir, 'big.pdf');
      fs.writeFileSync(big, Buffer.alloc(24_000_000, 1));
      await page.setInputFiles('#document-files', big);
      await page.click('#upload');
      const row = page.locator('#uploads tbody tr').last();
      await waitFor('the upload to start', async () => /^[1-9]\d* %$/.test(await row.locator('.percent').innerText()));
      assert.equal(await row.locator('td').nth(1).innerText(), '24.0 MB');
      assert.equal(await page.isDisabled('#launch'), true, 'Launch while an upload runs');
      assert.equal(await page.isDisabled('#hand-over'), true, 'the hand-over while an upload runs');
    } finally {
      broker.child.kill('SIGKILL');
    }
    await exited(broker.child);
    const answer = page.locator('#uploads tbody tr').last().locator('td').nth(4);
    assert.match(await waitForText('#connection-state', /lost/), /^connection lost \(code \d+\)$/);
    await waitFor('the row to tell', async () => /stopped/.test(await answer.innerText()));
    assert.match(await answer.innerText(), /^stopped at \d+ %: the connection to the broker closed\. Connect, open a session and upload the file again\.$/);
    assert.equal(await text('#session-result'), 'ended: the connection to the broker closed');
    for (const id of ['#upload', '#launch', '#hand-over', '#open-session']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
    assert.equal(await page.isDisabled('#connect'), false);
    await caseShot('upload-dropped');

    await broker.start(makePrefix('prefix-after-drop'));
    await page.click('#connect');
    await waitForText('#connection-state', /^connected$/);
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    assert.equal(await page.isDisabled('#upload'), false);
  });

  it('says why a script is refused and that the session is gone', async () => {
    await connect();
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    // 8192 bytes of base64 at most: about 6 kB of script.
    const long = JSON.stringify({ steps: [{ do: 'sleep', ms: 1 }], exitCode: 0, note: 'x'.repeat(7000) });
    await page.fill('#script-text', long);
    await page.click('#set-script');
    const refusal = await waitForText('#script-result', /refused/);
    assert.match(refusal, /^refused: invalid addParam \(too long: \d+ bytes, at most 8192\); the broker ended the session: open the session again$/);
    assert.equal(await text('#session-result'), 'no longer valid: the broker refused the script');
    for (const id of ['#set-script', '#upload', '#launch', '#hand-over']) {
      assert.equal(await page.isDisabled(id), true, id);
    }
    await caseShot('script-refused');
    // Opening the session again brings it back.
    await page.click('#open-session');
    await waitForText('#session-result', /accepted/);
    assert.equal(await page.isDisabled('#set-script'), false);
  });

  it('works when opened as localhost', async () => {
    const localhost = `https://localhost:${webappPort}`;
    await connect(localhost);
    await page.click('#open-session');
    assert.match(await waitForText('#session-result', /accepted|refused/), /^accepted/);
    assert.equal(await text('#token-origin'), localhost);
    assert.equal(await text('#page-origin'), localhost);
    await caseShot('localhost');
  });

  it('shows the refusal of a runtime that fails its signature', async () => {
    // The same broker build on a prefix whose runtime lost its signature.
    await broker.stop();
    const prefix = makePrefix('prefix-unsigned');
    fs.copyFileSync(path.join(build, 'tools/zelmora-rt/ZelmoraRT'), path.join(prefix, runtimeInPrefix));
    await broker.start(prefix);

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
