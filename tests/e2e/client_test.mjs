// The browser client package (clients/js) in headless Debian Chromium against
// the real broker and the real development web application, which serves a
// bare page and the package's modules: the cases of client_cases.mjs (the
// main road, then each typed error produced for real, the local-network
// permission granted, denied and asked on a page treated as a public site),
// then what only Chromium does with the permission.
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
import { runClientCases, runInPage } from './client_cases.mjs';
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

// A page of the web application with the client imported as `window.dvzel`
// (the cases import it themselves, see runInPage).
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

const reload = async (page) => {
  await page.reload();
  await page.waitForFunction(() => window.dvzel !== undefined);
};
const run = (page, body, arg = null) =>
  page.evaluate(runInPage, [{ module: '/dvzel-client.js', pick: '#pick' }, body, arg]);

// Loads `page` afresh and runs `body` in it (see runInPage).
async function inPage(page, body, arg = null) {
  await reload(page);
  return run(page, body, arg);
}

const CLIENT_PAGE = `<!doctype html><meta charset="utf-8"><title>client</title>
<input type="file" id="pick">
<script type="module">
import * as client from './dvzel-client.js';
window.dvzel = client;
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
  await broker.start(prefix);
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
  const pages = new Map();
  const publicSite = [`--ip-address-space-overrides=127.0.0.1:${webappPort}=public`];
  const kinds = {
    trusted: {},
    untrusting: { trusted: false, permission: 'granted' },
    'public-granted': { extraArgs: publicSite, permission: 'granted' },
    'public-denied': { extraArgs: publicSite, permission: 'denied' },
    'public-prompt': { extraArgs: publicSite, permission: 'prompt' },
  };
  runClientCases('chromium', {
    origin,
    get workDir() { return workDir; },
    broker: { start: () => broker.start(prefix), stop: (signal) => broker.stop(signal), get running() { return broker.running; } },
    // The untrusting browser's pages come from the test (openPage), which
    // makes them public sites: the permission is granted, so that only the
    // certificate stands in the way.
    pageFor: async (kind) => {
      if (!pages.has(kind)) pages.set(kind, (await openPage(kinds[kind])).page);
      const page = pages.get(kind);
      return {
        fresh: () => reload(page),
        run: (body, arg) => run(page, body, arg),
        waitFor: (expression) => page.waitForFunction(expression, null, { polling: 10 }),
        pick: (file) => page.setInputFiles('#pick', file),
      };
    },
  });
});

describe('the local-network permission in Chromium', () => {
  const attempt = `
    const client = new dvzel.DvzelClient({ brokerRunning });
    try { await client.connect({ token: await token() }); return { opened: client.state }; }
    catch (e) { return { error: e.name, state: e.state }; }
    finally { client.close(); }`;

  it('turns the question nobody answers into "denied" for a public site', async () => {
    // Headless Chromium asks nobody: the question open before is denied at once.
    const { page } = await openPage({ extraArgs: [`--ip-address-space-overrides=127.0.0.1:${webappPort}=public`] });
    assert.equal(await inPage(page, 'return dvzel.localNetworkPermission();'), 'prompt');
    assert.deepEqual(await run(page, attempt), { error: 'LocalNetworkPermissionError', state: 'denied' });
    assert.equal(await run(page, 'return dvzel.localNetworkPermission();'), 'denied');
  });

  it('reads no need for the permission on a page of this machine', async () => {
    // Chromium reads "prompt" for a page that needs no permission too, so
    // only "denied" is taken as the cause of a failure.
    const { page } = await openPage();
    assert.equal(await inPage(page, 'return dvzel.localNetworkPermission();'), 'prompt');
    assert.deepEqual(await run(page, attempt), { opened: 'session' });
  });
});
