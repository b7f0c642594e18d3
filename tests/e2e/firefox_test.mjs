// The demo page and the client package in Debian's Firefox ESR, driven by
// puppeteer-core over WebDriver BiDi, against the real broker and the real
// development web application: the demo page's main road (session, two
// uploads, launch, a relayed request, the metadata hand-off, the runtime's
// end), then typed errors of the client produced for real in Firefox: a
// token for another origin, a broker that stops mid-upload, a stopped
// broker. Firefox trusts the development certificate through its own
// profile's NSS database (certutil), as a user's accepted exception would.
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
let browser = null;
let page = null;
watchdog('firefox test', wholeRunLimit);
const startBroker = () => broker.start(prefix);
const stopBroker = () => broker.stop();

const sha256 = (buffer) => createHash('sha256').update(buffer).digest('hex');
const text = (selector) => page.$eval(selector, (element) => element.innerText);

async function waitForText(selector, pattern) {
  await waitFor(`${selector} to match ${pattern}`, async () => pattern.test(await text(selector)));
  return text(selector);
}

// Runs `body` with the client module in the page; what it resolves to, or
// the typed error it throws as {error: name, ...its own fields}.
function withClient(body) {
  return page.evaluate(async (source) => {
    const dvzel = await import('/client/dvzel-client.js');
    const token = async (query = '') => (await (await fetch('/token' + query)).json()).token;
    const brokerRunning = async () => (await (await fetch('/broker')).json()).listening;
    // eslint-disable-next-line no-new-func
    const run = new Function('dvzel', 'token', 'brokerRunning', `return (async () => { ${source} })();`);
    try {
      return await run(dvzel, token, brokerRunning);
    } catch (error) {
      const fields = {};
      for (const key of Object.keys(error)) {
        if (['string', 'number', 'boolean'].includes(typeof error[key])) fields[key] = error[key];
      }
      return { error: error.name, message: error.message, ...fields };
    }
  }, body);
}

before(async () => {
  workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-firefox-'));
  prefix = path.join(workDir, 'prefix');
  makePrefix(build, secrets, prefix);
  await startBroker();
  const webappLog = path.join(workDir, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'), ['--port', String(webappPort), '--secrets', secrets],
    {}, webappLog);
  await waitFor('the web application to serve', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));

  // A fresh profile holding the exceptions a user's "Accept the Risk and
  // Continue" leaves for both addresses: Firefox keeps one per host and port.
  const profile = path.join(workDir, 'firefox-profile');
  fs.mkdirSync(profile);
  const der = execFileSync('openssl', ['x509', '-outform', 'der', '-in', path.join(secrets, 'server.crt')]);
  const fingerprint = createHash('sha256').update(der).digest('hex').toUpperCase().match(/../g).join(':');
  fs.writeFileSync(path.join(profile, 'cert_override.txt'), '# PSM Certificate Override Settings file\n' +
    [webappPort, brokerPort].map((port) => `127.0.0.1:${port}:\tOID.2.16.840.1.101.3.4.2.1\t${fingerprint}\t\n`).join(''));
  browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefoxPath, headless: true,
                                     userDataDir: profile, protocolTimeout: stepTimeout });
  page = await browser.newPage();
  page.setDefaultTimeout(stepTimeout);
  await page.setViewport({ width: 1280, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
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
  it('refuses a token made for another origin with the broker\'s words', async () => {
    await page.goto(origin + '/');
    const refused = await withClient(`
      await new dvzel.DvzelClient().connect({ token: await token('?origin=' + encodeURIComponent('https://elsewhere.example')) });`);
    assert.equal(refused.error, 'SessionRefusedError');
    assert.equal(refused.reason, `origin mismatch (token=https://elsewhere.example, actual=${origin})`);
  });

  it('fails an upload with ConnectionLostError when the broker stops mid-upload', async () => {
    await page.goto(origin + '/');
    const upload = withClient(`
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token() });
      const block = new Uint8Array(1 << 20);
      window.uploadRunning = false;
      const file = new File(Array.from({ length: 64 }, () => block), 'large.bin');
      await client.upload(file, { onProgress: () => { window.uploadRunning = true; } });
      return 'finished';`);
    // Killed at the first progress: 64 MiB are still to go.
    await Promise.race([
      page.waitForFunction(() => window.uploadRunning === true, { polling: 10 }),
      upload.then((early) => { throw new Error('the upload ended early: ' + JSON.stringify(early)); }),
    ]);
    await broker.stop('SIGKILL');
    const lost = await upload;
    assert.equal(lost?.error, 'ConnectionLostError', JSON.stringify(lost));
    assert.equal(lost.during, 'upload');
  });

  it('tells a stopped broker', async () => {
    const stopped = await withClient(`
      await new dvzel.DvzelClient({ brokerRunning }).connect({ token: await token() });`);
    assert.equal(stopped.error, 'BrokerNotRunningError');
    await startBroker();
  });
});
