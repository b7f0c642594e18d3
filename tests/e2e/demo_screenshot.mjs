// Not a test: makes the README's picture, docs/demo.png, from the demo that
// `make run` serves, so that the page shows a make run prefix. Goes the
// whole main road and the legacy panel in headless Chromium, which trusts
// exactly the development certificate, and saves the finished page.
//
//   make run PREFIX_DIR=/tmp/dvzel-demo         (in one terminal; a prefix
//                                                named for the demo, so that
//                                                no folder of this machine shows)
//   cd tests/e2e && npm ci && node demo_screenshot.mjs ../../docs/demo.png
//                  (environment: DVZEL_BUILD, default ../../build;
//                   DVZEL_WEBAPP_PORT, default 8443; CHROMIUM)
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const build = path.resolve(process.env.DVZEL_BUILD || path.join(here, '../../build'));
const output = path.resolve(process.argv[2] || path.join(here, '../../docs/demo.png'));
const origin = `https://127.0.0.1:${Number(process.env.DVZEL_WEBAPP_PORT || 8443)}`;
const stepTimeout = 30_000;

function spkiHash(certificate) {
  const der = execFileSync('openssl', ['x509', '-noout', '-pubkey'], { input: fs.readFileSync(certificate) });
  const spki = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: der });
  return createHash('sha256').update(spki).digest('base64');
}

const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
const secrets = (/^DVZEL_SECRETS_DIR:PATH=(.*)$/m.exec(cache) || [])[1] || path.join(build, 'dev-secrets');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-shot-'));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
         `--ignore-certificate-errors-spki-list=${spkiHash(path.join(secrets, 'server.crt'))}`],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.setDefaultTimeout(stepTimeout);
  const until = (selector, pattern) =>
    page.waitForFunction(([s, p]) => new RegExp(p).test(document.querySelector(s).innerText),
                         [selector, pattern.source]);

  await page.goto(origin + '/');
  await page.click('#connect');
  await until('#connection-state', /^connected$/);
  await page.click('#open-session');
  await until('#session-result', /accepted/);
  await page.click('#set-script');

  const report = path.join(work, 'report.pdf');
  const invoice = path.join(work, 'invoice.pdf');
  fs.writeFileSync(report, '%PDF-1.4 quarterly report\n');
  fs.writeFileSync(invoice, Buffer.alloc(320_000, 0x25));
  await page.setInputFiles('#document-files', [report, invoice]);
  await page.click('#upload');
  await page.waitForFunction(() => document.querySelectorAll('#uploads td.ok').length === 2);

  await page.click('#launch');
  await until('#launch-result', /launched/);
  await until('#runtime-state', /waits for the metadata file/);
  await page.click('#hand-over');
  await until('#meta-result', /handed over/);
  await page.waitForFunction(() => document.querySelectorAll('#terminations li.ok').length === 2);

  await page.click('#use-websocket');
  await until('#use-websocket-result', /errCode/);
  await page.click('#get-version');
  await page.waitForFunction(() => document.querySelectorAll('#versions tbody tr').length > 0);
  await page.click('#get-print-info');
  await until('#print-status', /printer/);

  await page.screenshot({ path: output, fullPage: true });
  console.log('saved', output);
} finally {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
