// Benchmark (not a test): a 1 GiB upload from a page in headless Chromium
// through the client package, against the real broker, beside upload_bench's
// own client (native_upload_client) against the same broker in the same run.
// Prints the page's rate, the peak of its JavaScript heap (Chromium's
// performance.memory, precise with --enable-precise-memory-info, sampled
// every 100 ms and at each progress report) and the native client's rate.
// Goals: at least 100 MiB/s from the page, a heap under 64 MiB.
//
//   node tests/bench/page_upload_bench.mjs [BUILD]
//     (environment: PAGE_BENCH_MIB, default 1024; DVZEL_WEBAPP_PORT, default
//      8443; CHROMIUM; needs `npm ci` in tests/e2e and ports 19877 and 8443)
import { execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from '../e2e/node_modules/playwright-core/index.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] || path.join(here, '../../build'));
const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
const secrets = (/^DVZEL_SECRETS_DIR:PATH=(.*)$/m.exec(cache) || [])[1] || path.join(build, 'dev-secrets');
const mib = Number(process.env.PAGE_BENCH_MIB || 1024);
const webappPort = Number(process.env.DVZEL_WEBAPP_PORT || 8443);
const origin = `https://127.0.0.1:${webappPort}`;

const children = [];
const stop = () => children.forEach((child) => child.exitCode === null && child.kill('SIGTERM'));
process.on('exit', stop);

function start(program, args, env, logFile) {
  const out = fs.openSync(logFile, 'w');
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}

const portAccepts = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1');
  socket.once('connect', () => { socket.destroy(); resolve(true); });
  socket.once('error', () => resolve(false));
});

async function waitFor(what, check) {
  for (let i = 0; i < 400; ++i) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`gave up waiting for ${what}`);
}

function spkiHash(certificate) {
  const der = execFileSync('openssl', ['x509', '-noout', '-pubkey'], { input: fs.readFileSync(certificate) });
  const spki = execFileSync('openssl', ['pkey', '-pubin', '-outform', 'der'], { input: der });
  return createHash('sha256').update(spki).digest('base64');
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-page-bench-'));
let browser = null;
try {
  const prefix = path.join(work, 'prefix');
  const dev = path.join(build, 'tools/dvzel-dev/dvzel-dev');
  execFileSync(dev, ['--secrets', secrets, 'prefix', prefix]);
  if (await portAccepts(19877)) throw new Error('port 19877 is taken: is another broker running?');
  start(path.join(build, 'broker/DvZelBroker'), [], { DVZEL_PREFIX: prefix }, path.join(work, 'broker.log'));
  await waitFor('the broker', () => portAccepts(19877));
  const webappLog = path.join(work, 'webapp.log');
  start(path.join(build, 'tools/dvzel-webapp/dvzel-webapp'), ['--port', String(webappPort), '--secrets', secrets],
    {}, webappLog);
  await waitFor('the web application', () => fs.readFileSync(webappLog, 'utf8').includes('serving'));

  // A file on disk, as a user picks it: the page's Blob is backed by it.
  const file = path.join(work, 'upload.bin');
  const out = fs.openSync(file, 'w');
  const block = randomBytes(1024 * 1024);
  for (let i = 0; i < mib; ++i) fs.writeSync(out, block);
  fs.closeSync(out);

  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--enable-precise-memory-info',
           `--ignore-certificate-errors-spki-list=${spkiHash(path.join(secrets, 'server.crt'))}`],
  });
  const page = await browser.newPage();
  page.setDefaultTimeout(600_000);
  await page.goto(origin + '/');
  await page.setInputFiles('#document-files', file);
  const figures = await page.evaluate(async () => {
    const { DvzelClient } = await import('/client/dvzel-client.js');
    const heap = () => performance.memory.usedJSHeapSize;
    let peak = heap();
    const before = peak;
    const sampler = setInterval(() => { peak = Math.max(peak, heap()); }, 100);
    const client = new DvzelClient();
    const token = (await (await fetch('/token')).json()).token;
    await client.connect({ token });
    const picked = document.getElementById('document-files').files[0];
    const started = performance.now();
    const result = await client.upload(picked, { onProgress: () => { peak = Math.max(peak, heap()); } });
    const ms = performance.now() - started;
    clearInterval(sampler);
    client.close();
    return { ms, before, peak, localPath: result.localPath, bytes: picked.size };
  });
  const pageRate = figures.bytes / (1024 * 1024) / (figures.ms / 1000);
  const tokenForNative = execFileSync(dev, ['--secrets', secrets, 'token', '--sid', 'native-bench',
                                            '--origin', 'https://bench.example.test']).toString().trim();
  const native = execFileSync(path.join(build, 'tests/native_upload_client'),
    [tokenForNative, 'https://bench.example.test', String(mib)]).toString().trim();
  const heapMiB = (bytes) => (bytes / (1024 * 1024)).toFixed(1);
  console.log(`page upload of ${mib} MiB through the client in Chromium: ${(figures.ms / 1000).toFixed(2)} s = ` +
              `${pageRate.toFixed(1)} MiB/s (goal: at least 100 MiB/s)`);
  console.log(`page JavaScript heap: ${heapMiB(figures.before)} MiB before, peak ${heapMiB(figures.peak)} MiB ` +
              '(goal: under 64 MiB)');
  console.log(`${native} (upload_bench's client, same broker, same run)`);
  console.log(`page rate = ${(pageRate / Number(/= ([\d.]+) MiB\/s/.exec(native)[1])).toFixed(2)} x the native client's`);
} finally {
  if (browser) await browser.close();
  stop();
  fs.rmSync(work, { recursive: true, force: true });
}
