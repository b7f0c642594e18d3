// The browser client package (clients/js) in headless Debian Chromium against
// the real broker and the real development web application, which serves a
// bare page and the package's modules. The main road (session, uploads
// hashed as they are read, launch, a relayed request, the metadata hand-off,
// the runtime's end, a repeated launch), then each typed error produced for
// real: a token for another origin, refused file names with their rule, a
// handler that throws, answers late or wrongly, two clients at once, a
// broker that stops mid-upload, a stopped broker, a certificate this
// browser does not accept, and a page treated as a public site whose
// local-network permission is denied.
//
//   node client_test.mjs   (environment: DVZEL_BUILD, the build folder;
//                           DVZEL_WEBAPP_PORT, default 8443;
//                           CHROMIUM, default /usr/bin/chromium)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Broker, allExited, buildSecrets, makePrefix, spkiHash, start, stepTimeout, stopChildren, waitFor, watchdog,
  webappRequest } from './harness.mjs';
import { setLocalNetworkPermission } from './local_network.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientDir = path.resolve(here, '../../clients/js');
const build = path.resolve(process.env.DVZEL_BUILD || 'build');
const secrets = buildSecrets(build);
const webappPort = Number(process.env.DVZEL_WEBAPP_PORT || 8443);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const origin = `https://127.0.0.1:${webappPort}`;
const wholeRunLimit = 240_000;

const browsers = [];
let workDir = '';
let prefix = '';
const broker = new Broker(build);
watchdog('client test', wholeRunLimit);

const webappGet = (target) => webappRequest(origin, secrets, 'GET', target);
const startBroker = () => broker.start(prefix);
const stopBroker = () => broker.stop();

// A page of the web application with the client imported as `window.dvzel`
// and a few helpers the cases share.
async function openPage({ trusted = true, extraArgs = [], permission = null } = {}) {
  const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs];
  if (trusted) args.push(`--ignore-certificate-errors-spki-list=${spkiHash(path.join(secrets, 'server.crt'))}`);
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  browsers.push(browser);
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(stepTimeout);
  // A browser that does not accept the certificate gets its pages from the
  // web application through the test, so only the WebSocket meets it.
  if (!trusted) {
    await page.route(origin + '/**', async (route) => {
      const url = new URL(route.request().url());
      const reply = await webappGet(url.pathname + url.search);
      await route.fulfill({ status: reply.status, headers: reply.headers, body: reply.body });
    });
  }
  await page.goto(origin + '/client.html');
  await page.waitForFunction(() => window.dvzel !== undefined);
  if (permission) await setLocalNetworkPermission(browser, origin, permission);
  return { browser, context, page };
}

// Runs `body` in a freshly loaded page and returns what it resolves to, or
// the typed error it throws as {error: name, ...its own fields}.
async function inPage(page, body, arg) {
  await page.reload();
  await page.waitForFunction(() => window.dvzel !== undefined);
  return page.evaluate(async ([source, argument]) => {
    // eslint-disable-next-line no-new-func
    const run = new Function('dvzel', 'arg', `return (async () => { ${source} })();`);
    try {
      return await run(window.dvzel, argument);
    } catch (error) {
      const fields = {};
      for (const key of Object.keys(error)) {
        const value = error[key];
        if (value === null || ['string', 'number', 'boolean'].includes(typeof value)) fields[key] = value;
      }
      return { error: error.name, message: error.message, ...fields };
    }
  }, [body, arg]);
}

// The stand-in runtime's script: ask the page for /api/hello, wait for the
// metadata file, then end.
const script = (steps) => Buffer.from(JSON.stringify({ steps, exitCode: 0 })).toString('base64');

const CLIENT_PAGE = `<!doctype html><meta charset="utf-8"><title>client</title>
<input type="file" id="pick">
<script type="module">
import * as client from './dvzel-client.js';
window.dvzel = client;
window.token = async (query = '') => (await (await fetch('/token' + query)).json()).token;
window.randomBytes = (n) => {
  const bytes = new Uint8Array(n);
  for (let at = 0; at < n; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
  return bytes;
};
window.brokerRunning = async () => (await (await fetch('/broker')).json()).listening;
</script>`;

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-client-'));
  prefix = path.join(workDir, 'prefix');
  makePrefix(build, secrets, prefix);
  const www = path.join(workDir, 'www');
  fs.mkdirSync(www);
  for (const name of JSON.parse(fs.readFileSync(path.join(clientDir, 'package.json'), 'utf8')).files) {
    fs.copyFileSync(path.join(clientDir, name), path.join(www, name));
  }
  fs.writeFileSync(path.join(www, 'client.html'), CLIENT_PAGE);
  await startBroker();
  const webappLog = path.join(workDir, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'),
    ['--port', String(webappPort), '--secrets', secrets, '--www', www], {}, webappLog);
  await waitFor('the web application to serve', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));
});

after(async () => {
  for (const browser of browsers) await browser.close();
  stopChildren();
  await allExited();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

describe('the client in Chromium', () => {
  let page = null;
  before(async () => { ({ page } = await openPage()); });

  it('hashes incrementally as WebCrypto does, across block boundaries', async () => {
    const mismatches = await inPage(page, `
      const bad = [];
      const data = randomBytes(1 << 20);
      for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20]) {
        for (const split of [0, 1, 63, 64, 65, 4096]) {
          const h = new dvzel.Sha256();
          const first = data.subarray(0, Math.min(split, n));
          h.update(first).update(data.subarray(first.length, n));
          const want = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', data.subarray(0, n))),
            (b) => b.toString(16).padStart(2, '0')).join('');
          if (h.hex() !== want) bad.push(n + '/' + split);
        }
      }
      return bad;`);
    assert.deepEqual(mismatches, []);
  });

  it('opens a session, uploads, launches, serves the runtime and follows its end', async () => {
    const steps = [
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'meta_wait' },
      { do: 'exe_closing' },
    ];
    const road = await inPage(page, `
      const requests = [];
      const client = new dvzel.DvzelClient({
        onRequest: async (request) => { requests.push(request.method + ' ' + request.url); return { httpStatus: 200, body: 'hi' }; },
      });
      const session = await client.connect({ token: await token(), allowedPaths: ['/api/'] });
      client.setAddParam(arg.script);
      const bytes = randomBytes(3 * 65536 + 17);
      const progress = [];
      const first = await client.upload(new File([bytes], 'first.bin'), { onProgress: (p) => progress.push(p.sent) });
      const want = Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
        (b) => b.toString(16).padStart(2, '0')).join('');
      const second = await client.upload(new File(['a letter'], 'second.txt'));
      const launched = await client.launch();
      const stateAfterLaunch = client.runtimeState;
      const metaPath = await client.handOverMetadata(new File(['{"meta":1}'], 'meta.json'));
      await client.runtimeEnded;
      const stateAfterEnd = client.runtimeState;
      const again = await client.launch();
      const result = { pipeName: session.pipeName, first, want, second: second.localPath, launched, stateAfterLaunch,
        metaPath, stateAfterEnd, again, stateAfterAgain: client.runtimeState, requests,
        lastProgress: progress[progress.length - 1] };
      client.close();
      return result;`, { script: script(steps) });
    assert.equal(road.error, undefined, road.message);
    assert.match(road.pipeName, /DvZelBroker_[0-9a-f-]{36}$/);
    assert.equal(road.first.sha256, road.want);
    assert.match(road.first.localPath, /first\.bin$/);
    assert.match(road.second, /second\.txt$/);
    assert.equal(road.launched.alreadyLaunched, false);
    assert.equal(road.stateAfterLaunch, 'running');
    assert.match(road.metaPath, /meta\.json$/);
    assert.equal(road.stateAfterEnd, 'ended');
    assert.deepEqual(road.requests, [`GET ${origin}/api/hello`]);
    // One launch per session: the broker answers "ok" again, the client says so.
    assert.equal(road.again.alreadyLaunched, true);
    assert.equal(road.stateAfterAgain, 'ended');
    assert.equal(road.lastProgress, 3 * 65536 + 17);
  });

  it('refuses a token made for another origin with the broker\'s words', async () => {
    const refused = await inPage(page, `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token('?origin=' + encodeURIComponent('https://elsewhere.example')) });`);
    assert.equal(refused.error, 'SessionRefusedError');
    assert.equal(refused.kind, 'origin-mismatch');
    assert.equal(refused.reason, `origin mismatch (token=https://elsewhere.example, actual=${origin})`);
  });

  it('says the rule or the limit of a refused file name, and the next upload still works', async () => {
    const answers = await inPage(page, `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token() });
      const out = [];
      for (const name of ['a:b.txt', 'x'.repeat(244) + '.pdf']) {
        try { await client.upload(new File([new Uint8Array(1 << 20)], name)); out.push('accepted'); }
        catch (e) { out.push({ error: e.name, reason: e.reason, rule: e.rule }); }
      }
      out.push((await client.upload(new File(['ok'], 'fine.txt'))).fileName);
      client.close();
      return out;`);
    assert.ok(Array.isArray(answers), JSON.stringify(answers));
    assert.equal(answers[0].error, 'UploadRefusedError');
    assert.match(answers[0].reason, /^Invalid filename/);
    assert.match(answers[0].rule, /may not hold/);
    assert.equal(answers[1].error, 'UploadRefusedError');
    assert.match(answers[1].reason, /^Path too long/);
    assert.match(answers[1].rule, /260 bytes/);
    assert.equal(answers[2], 'fine.txt');
  });

  it('answers the runtime for a handler that throws or answers wrongly, and tells the page', async () => {
    const steps = [
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'exe_closing' },
    ];
    const told = await inPage(page, `
      const problems = [];
      let calls = 0;
      const client = new dvzel.DvzelClient({
        onRequest: async () => { calls += 1; if (calls === 1) throw new Error('no database'); return { status: 'ok' }; },
      });
      client.addEventListener('handlererror', (e) => problems.push(e.detail.name + ': ' + e.detail.message));
      await client.connect({ token: await token(), allowedPaths: ['/api/'] });
      client.setAddParam(arg.script);
      await client.upload(new File(['x'], 'doc.txt'));
      await client.launch();
      await client.runtimeEnded;
      client.close();
      return problems;`, { script: script(steps) });
    assert.equal(told.length, 2, JSON.stringify(told));
    assert.match(told[0], /^HandlerError: .* threw: no database$/);
    assert.match(told[1], /^HandlerError: .* answered something other than/);
  });

  it('fails an upload with FileChangedError when the file changes meanwhile', async () => {
    const file = path.join(workDir, 'changing.bin');
    fs.writeFileSync(file, Buffer.alloc(96 * 1024 * 1024, 3));
    await page.reload();
    await page.waitForFunction(() => window.dvzel !== undefined);
    await page.setInputFiles('#pick', file);
    const upload = page.evaluate(async () => {
      const client = new window.dvzel.DvzelClient();
      window.changingClient = client;
      await client.connect({ token: await window.token() });
      window.uploadRunning = false;
      try {
        await client.upload(document.getElementById('pick').files[0],
          { onProgress: () => { window.uploadRunning = true; } });
        return { finished: true };
      } catch (error) {
        return { error: error.name, state: client.state };
      }
    });
    await page.waitForFunction(() => window.uploadRunning === true, null, { polling: 10 });
    fs.appendFileSync(file, Buffer.alloc(1024, 4));
    const changed = await upload;
    // Chromium drops the connection when it cannot read a slice it was to
    // send; the client names the file as the cause.
    assert.equal(changed.error, 'FileChangedError', JSON.stringify(changed));
    await page.evaluate(() => window.changingClient.close());
  });

  it('keeps one client per page', async () => {
    const busy = await inPage(page, `
      const first = new dvzel.DvzelClient();
      await first.connect({ token: await token() });
      try { await new dvzel.DvzelClient().connect({ token: await token() }); return 'second connected'; }
      finally { first.close(); }`);
    assert.equal(busy.error, 'ClientBusyError');
  });

  it('fails an upload with ConnectionLostError when the broker stops mid-upload', async () => {
    const upload = inPage(page, `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token() });
      const block = new Uint8Array(1 << 20);
      const file = new File(Array.from({ length: 160 }, () => block), 'large.bin');
      window.uploadSent = 0;
      await client.upload(file, { onProgress: (p) => { window.uploadSent = p.sent; } });
      return 'finished';`);
    await Promise.race([page.waitForFunction(() => window.uploadSent > 16 * 1024 * 1024),
      upload.then((early) => { throw new Error('the upload ended early: ' + JSON.stringify(early)); })]);
    await stopBroker();
    const lost = await upload;
    assert.equal(lost.error, 'ConnectionLostError');
    assert.equal(lost.during, 'upload');
  });

  it('tells a stopped broker from an untrusted certificate', async () => {
    const stopped = await inPage(page, `
      await new dvzel.DvzelClient({ brokerRunning }).connect({ token: await token() });`);
    assert.equal(stopped.error, 'BrokerNotRunningError', JSON.stringify(stopped));
    await startBroker();
    // The test fulfils this browser's pages, which makes them public sites
    // (local_network.mjs): the permission is granted, so that only the
    // certificate stands in the way.
    const { page: untrusting } = await openPage({ trusted: false, permission: 'granted' });
    const untrusted = await inPage(untrusting, `
      await new dvzel.DvzelClient({ brokerRunning }).connect({ token: await token() });`);
    assert.equal(untrusted.error, 'CertificateNotTrustedError');
    assert.equal(untrusted.certificateUrl, 'https://127.0.0.1:19877/');
  });
});

describe('the client on a page treated as a public site', () => {
  const publicSite = [`--ip-address-space-overrides=127.0.0.1:${webappPort}=public`];
  const attempt = `
    const permission = await dvzel.localNetworkPermission();
    const client = new dvzel.DvzelClient({ brokerRunning });
    try { await client.connect({ token: await token() }); return { permission, opened: client.state }; }
    catch (e) { return { permission, error: e.name, state: e.state, advice: e.advice }; }
    finally { client.close(); }`;

  it('reports the denied permission and says how to allow it', async () => {
    const { page } = await openPage({ extraArgs: publicSite });
    const denied = await inPage(page, attempt + `;`);
    // Headless Chromium asks nobody: the question open before is denied at once.
    assert.equal(denied.permission, 'prompt');
    assert.equal(await page.evaluate(() => window.dvzel.localNetworkPermission()), 'denied');
    assert.equal(denied.error, 'LocalNetworkPermissionError');
    assert.equal(denied.state, 'denied');
    assert.match(denied.advice, /Local network access/);
  });

  it('opens the session once the permission is granted', async () => {
    const { page } = await openPage({ extraArgs: publicSite, permission: 'granted' });
    assert.deepEqual(await inPage(page, attempt), { permission: 'granted', opened: 'session' });
  });

  it('reads the question still open as "prompt"', async () => {
    // Headless Chromium shows no question and the connection fails; a page
    // that needs no permission reads "prompt" as well (below), so the client
    // cannot blame the permission for this failure and names both causes.
    const { page } = await openPage({ extraArgs: publicSite, permission: 'prompt' });
    const asked = await inPage(page, attempt);
    assert.equal(asked.permission, 'prompt');
    assert.equal(await page.evaluate(() => window.dvzel.localNetworkPermission()), 'prompt');
    assert.ok(['CertificateNotTrustedError', 'BrokerUnreachableError'].includes(asked.error), JSON.stringify(asked));
  });

  it('reads no need for the permission on a page of this machine', async () => {
    // Chromium reads "prompt" for a page that needs no permission too, so
    // only "denied" is taken as the cause of a failure.
    const { page } = await openPage();
    assert.deepEqual(await inPage(page, attempt), { permission: 'prompt', opened: 'session' });
  });
});
