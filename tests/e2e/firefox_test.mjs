// The demo page and the client package in Debian's Firefox ESR, driven by
// puppeteer-core over WebDriver BiDi, against the real broker and the real
// development web application: the demo page's main road (session, two
// uploads, launch, a relayed request, the metadata hand-off, the runtime's
// end), then the cases of client_cases.mjs (the client's main road and each
// typed error produced for real) that apply to Firefox. Firefox accepts the
// development certificate through exceptions in its profile
// (cert_override.txt), as a user's "Accept the Risk and Continue" leaves
// them; the untrusting profile holds the web application's exception only,
// so the broker's certificate is not accepted there. Firefox ESR 153 has
// the local-network permission too ("loopback-network"), but does not block
// without its network.lna preferences: the public-site profiles set them,
// treat the web application's address as public and set the permission
// over WebDriver BiDi.
//
//   node firefox_test.mjs   (environment: DVZEL_BUILD, the build folder;
//                            DVZEL_WEBAPP_PORT, default 8443;
//                            FIREFOX, default /usr/bin/firefox-esr)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { runClientCases, runInPage } from './client_cases.mjs';
import { Broker, allExited, brokerPort, buildSecrets, makePrefix, start, stepTimeout, stopChildren, waitFor, watchdog }
  from './harness.mjs';

const build = path.resolve(process.env.DVZEL_BUILD || 'build');
const secrets = buildSecrets(build);
const webappPort = Number(process.env.DVZEL_WEBAPP_PORT || 8443);
const firefoxPath = process.env.FIREFOX || '/usr/bin/firefox-esr';
const origin = `https://127.0.0.1:${webappPort}`;
const wholeRunLimit = 240_000;

let workDir = '';
let prefix = '';
const broker = new Broker(build);
const browsers = [];
let page = null;
let fingerprint = '';
watchdog('firefox test', wholeRunLimit);

const sha256 = (buffer) => createHash('sha256').update(buffer).digest('hex');
const text = (selector) => page.$eval(selector, (element) => element.innerText);

async function waitForText(selector, pattern) {
  await waitFor(`${selector} to match ${pattern}`, async () => pattern.test(await text(selector)));
  return text(selector);
}

// A fresh Firefox profile holding the certificate exceptions for `ports`:
// Firefox keeps one per host and port. `prefs` go into the profile.
async function launchFirefox(name, ports, prefs = {}) {
  const profile = path.join(workDir, name);
  fs.mkdirSync(profile);
  fs.writeFileSync(path.join(profile, 'cert_override.txt'), '# PSM Certificate Override Settings file\n' +
    ports.map((port) => `127.0.0.1:${port}:\tOID.2.16.840.1.101.3.4.2.1\t${fingerprint}\t\n`).join(''));
  const browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefoxPath, headless: true,
                                           userDataDir: profile, protocolTimeout: stepTimeout,
                                           extraPrefsFirefox: prefs });
  browsers.push(browser);
  const opened = await browser.newPage();
  opened.setDefaultTimeout(stepTimeout);
  await opened.setViewport({ width: 1280, height: 900 });
  return opened;
}

// A browser that treats the web application as a public site and blocks
// its requests to this machine unless the local-network permission
// (`setting`, or the question still open) lets them through.
async function launchPublicSite(setting) {
  const opened = await launchFirefox(`public-${setting}-profile`, [webappPort, brokerPort], {
    'network.lna.enabled': true,
    'network.lna.blocking': true,
    'network.lna.websocket.enabled': true,
    'network.lna.address_space.public.override': `127.0.0.1:${webappPort}`,
  });
  if (setting !== 'prompt') {
    await opened.browserContext().setPermission(origin, { permission: { name: 'loopback-network' }, state: setting });
  }
  return opened;
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-firefox-'));
  prefix = path.join(workDir, 'prefix');
  makePrefix(build, secrets, prefix);
  await broker.start(prefix);
  const webappLog = path.join(workDir, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'), ['--port', String(webappPort), '--secrets', secrets],
    {}, webappLog);
  await waitFor('the web application to serve', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));

  const der = execFileSync('openssl', ['x509', '-outform', 'der', '-in', path.join(secrets, 'server.crt')]);
  fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
  page = await launchFirefox('firefox-profile', [webappPort, brokerPort]);
});

after(async () => {
  for (const browser of browsers) await browser.close();
  stopChildren();
  await allExited();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

describe('the demo page in Firefox ESR', () => {
  it('goes the whole main road', async () => {
    const first = Buffer.from('%PDF-1.4 first document\n');
    const second = Buffer.alloc(200_000, 7);
    const files = [['first.pdf', first], ['second.pdf', second]].map(([name, bytes]) => {
      const file = path.join(workDir, name);
      fs.writeFileSync(file, bytes);
      return file;
    });

    await page.goto(origin + '/');
    await page.click('#connect');
    await waitForText('#connection-state', /^connected$/);
    await page.click('#open-session');
    assert.match(await waitForText('#session-result', /accepted|refused/), /^accepted; the runtime's pipe is /);
    await page.click('#set-script');
    const input = await page.$('#document-files');
    await input.uploadFile(...files);
    await page.click('#upload');
    await waitFor('two verified uploads', async () => page.$$eval('#uploads tbody tr td:nth-child(5)',
      (cells) => cells.length === 2 && cells.every((cell) => /^verified: \//.test(cell.innerText))));
    const hashes = await page.$$eval('#uploads tbody tr td:nth-child(3)', (cells) => cells.map((c) => c.innerText));
    assert.deepEqual(hashes, [sha256(first), sha256(second)]);

    await page.click('#launch');
    assert.match(await waitForText('#launch-result', /launched|refused/), /^launched; documents in \//);
    await waitFor('the relayed hello', async () =>
      (await page.$$eval('#relayed tbody tr td:nth-child(4)', (cells) => cells.map((c) => c.innerText)))[0] === '200');
    await page.click('#hand-over');
    assert.match(await waitForText('#meta-result', /handed over|refused/), /^handed over: \//);
    await waitFor('exe_terminated', async () => /exe_terminated/.test(await text('#terminations')));
    assert.equal(await text('#runtime-state'), 'ended');

    // One launch per session.
    await page.click('#launch');
    assert.match(await waitForText('#launch-result', /already/), /^already launched in this session/);
    assert.equal(await text('#runtime-state'), 'ended');
  });
});

describe('the client in Firefox ESR', () => {
  const pages = new Map();
  runClientCases('firefox', {
    origin,
    get workDir() { return workDir; },
    broker: { start: () => broker.start(prefix), stop: (signal) => broker.stop(signal), get running() { return broker.running; } },
    pageFor: async (kind) => {
      if (kind === 'trusted') pages.set(kind, page);
      if (!pages.has(kind)) {
        pages.set(kind, kind === 'untrusting' ? await launchFirefox('untrusting-profile', [webappPort])
                                               : await launchPublicSite(kind.replace('public-', '')));
      }
      const shown = pages.get(kind);
      return {
        fresh: () => shown.goto(origin + '/'),
        run: (body, arg) => shown.evaluate(runInPage, [{ module: '/client/dvzel-client.js', pick: '#document-files' },
                                                        body, arg]),
        waitFor: (expression) => shown.waitForFunction(expression, { polling: 10 }),
        pick: async (file) => (await shown.$('#document-files')).uploadFile(file),
      };
    },
  });
});
