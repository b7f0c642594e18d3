// Trusted without a click: an installed broker's first start with a fresh
// HOME makes the user's own authority and trusts it into the browsers'
// stores, and then real Chromium (Debian's) and real Firefox ESR (driven
// over WebDriver BiDi with puppeteer-core), each with a fresh profile, never
// told to ignore certificate errors and never having visited the broker,
// open a page whose WebSocket to wss://127.0.0.1:19877 gets session_ack.
// Then: the root page names the served certificate; a short validity forces
// a renewal at the next start, after which the old authority is gone from
// every store and both browsers connect with the new one; a store whose
// Firefox is running is left alone and caught up at the next start; and
// --forget-trust leaves no trace in any store (certutil -L); and, as the
// control, without the authority in their stores neither browser connects.
//
//   node trust_browsers_test.mjs   (environment: DVZEL_BUILD, the build folder;
//                                   CHROMIUM, default /usr/bin/chromium;
//                                   FIREFOX, default /usr/bin/firefox-esr)
// Binds 127.0.0.1:19877 and :8480: run it in a network namespace of its own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';

const build = path.resolve(process.env.DVZEL_BUILD || 'build');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const firefoxPath = process.env.FIREFOX || '/usr/bin/firefox-esr';
const brokerPort = 19877;
const pagePort = 8480;
const pageOrigin = `http://127.0.0.1:${pagePort}`;
const stepTimeout = 30_000;
const wholeRunLimit = 420_000;

function cacheEntry(name, fallback) {
  const cache = fs.readFileSync(path.join(build, 'CMakeCache.txt'), 'utf8');
  const entry = new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(cache);
  return entry && entry[1] ? entry[1] : fallback;
}
const secrets = cacheEntry('DVZEL_SECRETS_DIR', path.join(build, 'dev-secrets'));
// The multiarch folder the package installs the library below, as CMake
// found it for the compiler.
function libraryArchitecture() {
  const files = path.join(build, 'CMakeFiles');
  for (const version of fs.readdirSync(files)) {
    const compiler = path.join(files, version, 'CMakeCXXCompiler.cmake');
    if (!fs.existsSync(compiler)) continue;
    const entry = /set\(CMAKE_LIBRARY_ARCHITECTURE "([^"]*)"\)/.exec(fs.readFileSync(compiler, 'utf8'));
    if (entry) return entry[1];
  }
  return '';
}
const architecture = libraryArchitecture();
const libraryDir = architecture ? `lib/${architecture}/dvzel-broker` : 'lib/dvzel-broker';

let root = '';
let home = '';
let broker = null;
let brokerErrors = '';
let pageServer = null;
const firefoxProfile = () => path.join(home, '.mozilla/firefox/e2e.default-esr');
const tls = (file) => path.join(home, '.dvzel/tls', file);
const stores = () => [path.join(home, '.pki/nssdb'), path.join(home, '.local/share/pki/nssdb'), firefoxProfile()];

setTimeout(() => {
  console.error(`trust browsers test: still running after ${wholeRunLimit / 1000} s; stopping`);
  if (broker) broker.kill('SIGKILL');
  process.exit(1);
}, wholeRunLimit).unref();

async function waitFor(what, check) {
  const deadline = Date.now() + stepTimeout;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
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

// The package's layout: <root>/usr/bin/dvzel-broker with its files beside it.
function install() {
  const place = (from, to) => {
    fs.mkdirSync(path.dirname(path.join(root, to)), { recursive: true });
    fs.copyFileSync(from, path.join(root, to));
  };
  place(path.join(build, 'broker/dvzel-broker'), 'usr/bin/dvzel-broker');
  fs.chmodSync(path.join(root, 'usr/bin/dvzel-broker'), 0o755);
  place(path.join(secrets, 'codesign-root.crt'), 'usr/share/dvzel-broker/roots.pem');
  place(path.join(build, 'prtcheck/DvPrtCheck_Broker.dll'), `usr/${libraryDir}/DvPrtCheck_Broker.dll`);
}

// The user's settings, in the prefix the first start will complete.
function writeSettings(validityDays) {
  fs.mkdirSync(path.join(home, '.dvzel'), { recursive: true, mode: 0o700 });
  const hex = validityDays.toString(16).padStart(8, '0');
  fs.writeFileSync(path.join(home, '.dvzel/user.reg'),
    'Windows Registry Editor Version 5.00\r\n\r\n' +
    '[HKEY_CURRENT_USER\\SOFTWARE\\Dovrane\\DvZelBroker\\Certificate]\r\n' +
    `"ValidityDays"=dword:${hex}\r\n`, { mode: 0o600 });
}

function brokerEnvironment() {
  const env = { ...process.env, HOME: home };
  delete env.DVZEL_PREFIX;
  return env;
}

async function startBroker(extraEnvironment = {}) {
  assert.equal(await portAccepts(brokerPort), false, `port ${brokerPort} is taken`);
  brokerErrors = '';
  broker = spawn(path.join(root, 'usr/bin/dvzel-broker'), [], { env: { ...brokerEnvironment(), ...extraEnvironment },
                                                                stdio: ['ignore', 'ignore', 'pipe'] });
  broker.stderr.on('data', (chunk) => { brokerErrors += chunk; });
  await waitFor('the broker to listen', async () => {
    assert.equal(broker.exitCode, null, 'the broker ended:\n' + brokerErrors);
    return portAccepts(brokerPort);
  });
}

async function stopBroker() {
  const ended = new Promise((resolve) => broker.once('exit', resolve));
  broker.kill('SIGTERM');
  await ended;
  broker = null;
}

// The certificates under the broker's name in a store ('' when none).
function listed(store) {
  try {
    const name = `DvZelBroker local authority for ${os.userInfo().username}`;
    return execFileSync('certutil', ['-L', '-d', `sql:${store}`, '-n', name, '-a'],
                        { stdio: ['ignore', 'pipe', 'ignore'] }).toString().replace(/\r/g, '');
  } catch {
    return '';
  }
}

const fingerprint = (file) =>
  execFileSync('openssl', ['x509', '-in', file, '-noout', '-fingerprint', '-sha256']).toString().trim()
    .replace(/^.*=/, '');

// The page: opens the WebSocket and sends session_init with a token for its
// own origin; the title says how it went.
function pageHtml() {
  const token = execFileSync(path.join(build, 'tools/dvzel-dev/dvzel-dev'),
    ['--secrets', secrets, 'token', '--sid', `e2e-${Date.now()}`, '--origin', pageOrigin]).toString().trim();
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>waiting</title></head><body><script>
const socket = new WebSocket('wss://127.0.0.1:${brokerPort}', 'wss-protocol');
socket.onopen = () => socket.send(JSON.stringify({ type: 'session_init', sessionToken: ${JSON.stringify(token)},
                                                   origin: location.origin, allowedPaths: ['/api/'] }));
socket.onmessage = (event) => {
  const message = JSON.parse(event.data);
  if (message.type === 'session_ack') document.title = 'ack:' + message.result;
};
socket.onclose = (event) => { if (!document.title.startsWith('ack')) document.title = 'closed:' + event.code; };
</script></body></html>`;
}

async function servePage() {
  pageServer = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    response.end(pageHtml());
  });
  await new Promise((resolve) => pageServer.listen(pagePort, '127.0.0.1', resolve));
}

// What the page's title became: "ack:ok" when the session was accepted.
async function pageOutcome(page) {
  await page.goto(pageOrigin + '/');
  let title = 'waiting';
  await waitFor('the page to connect or fail', async () => {
    title = await page.title();
    return title !== 'waiting';
  });
  return title;
}

async function withChromium(use) {
  const browser = await chromium.launch({
    executablePath: chromiumPath, headless: true, env: { ...process.env, HOME: home },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    return await use(await browser.newPage());
  } finally {
    await browser.close();
  }
}

async function withFirefox(use) {
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: firefoxPath, headless: true, userDataDir: firefoxProfile(),
    env: { ...process.env, HOME: home },
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(stepTimeout);
    return await use(page);
  } finally {
    await browser.close();
  }
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'dvzel-trust-'));
  home = path.join(root, 'home');
  fs.mkdirSync(home, { mode: 0o700 });
  install();
  // A Firefox ESR profile as the profile manager lists it, never opened.
  fs.mkdirSync(firefoxProfile(), { recursive: true });
  fs.writeFileSync(path.join(home, '.mozilla/firefox/profiles.ini'),
    '[Profile0]\nName=default-esr\nIsRelative=1\nPath=e2e.default-esr\nDefault=1\n\n[General]\nStartWithLastProfile=1\n');
  // Short enough to be renewed at the next start.
  writeSettings(10);
  await servePage();
});

after(async () => {
  if (broker) await stopBroker();
  if (pageServer) pageServer.close();
  if (root && !process.env.DVZEL_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  else if (root) console.log('kept', root);
});

let firstAuthority = '';

test('after the first start both browsers connect without a click', async () => {
  await startBroker();
  for (const store of stores()) assert.match(brokerErrors, new RegExp(`Trust store ${store}: trusted\\n`));
  firstAuthority = fs.readFileSync(tls('authority.pem'), 'utf8');
  for (const store of stores()) assert.equal(listed(store), firstAuthority, store);
  assert.equal(await withChromium(pageOutcome), 'ack:ok');
  assert.equal(await withFirefox(pageOutcome), 'ack:ok');
});

test('the root page names the served certificate and the stores', async () => {
  const body = await withChromium(async (page) => {
    await page.goto(`https://127.0.0.1:${brokerPort}/`);
    return page.locator('body').innerText();
  });
  assert.match(body, new RegExp(fingerprint(tls('server.pem'))));
  for (const store of stores()) assert.ok(body.includes(store), body);
});

test('the authority has critical name constraints and its key is nowhere', () => {
  const shown = execFileSync('openssl', ['x509', '-in', tls('authority.pem'), '-noout', '-text']).toString();
  assert.match(shown, /X509v3 Name Constraints: critical\n\s+Permitted:\n\s+IP:127\.0\.0\.1\/255\.255\.255\.255\n\s+DNS:localhost/);
  const withKeys = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && fs.readFileSync(full).includes('PRIVATE KEY')) withKeys.push(full);
    }
  };
  walk(home);
  assert.deepEqual(withKeys, [tls('server.key')]);
});

test('a renewal forced by the short validity replaces the old authority everywhere', async () => {
  await stopBroker();
  await startBroker();
  assert.match(brokerErrors, /Certificate: renewed \(9 days left\)/);
  const renewed = fs.readFileSync(tls('authority.pem'), 'utf8');
  assert.notEqual(renewed, firstAuthority);
  for (const store of stores()) {
    assert.match(brokerErrors, new RegExp(`Trust store ${store}: trusted \\(the older authority removed\\)`));
    assert.equal(listed(store), renewed, store);
  }
  assert.equal(await withChromium(pageOutcome), 'ack:ok');
  assert.equal(await withFirefox(pageOutcome), 'ack:ok');
});

test('a store whose Firefox runs is left alone and caught up at the next start', async () => {
  const before = fs.readFileSync(tls('authority.pem'), 'utf8');
  await withFirefox(async () => {
    await stopBroker();
    await startBroker();
  });
  assert.match(brokerErrors, new RegExp(`Trust store ${firefoxProfile()}: skipped: locked`));
  assert.equal(listed(firefoxProfile()), before);
  const renewed = fs.readFileSync(tls('authority.pem'), 'utf8');
  assert.equal(listed(stores()[0]), renewed);
  await stopBroker();
  await startBroker();
  assert.match(brokerErrors, new RegExp(`Trust store ${firefoxProfile()}: trusted \\(the older authority removed\\)`));
  assert.equal(await withFirefox(pageOutcome), 'ack:ok');
});

test('--forget-trust leaves no trace in any store', async () => {
  await stopBroker();
  const forgot = execFileSync(path.join(root, 'usr/bin/dvzel-broker'), ['--forget-trust'],
                              { env: brokerEnvironment(), stdio: ['ignore', 'pipe', 'pipe'] });
  assert.equal(forgot.length, 0);
  for (const store of stores()) {
    const all = execFileSync('certutil', ['-L', '-d', `sql:${store}`]).toString();
    assert.doesNotMatch(all, /DvZelBroker/, store);
  }
  assert.equal(fs.existsSync(tls('')), false);
});

test('without the authority in their stores neither browser connects', async () => {
  // A certificate made anew with no certutil to trust it: the same page is
  // refused by both, which is what the trust above made the difference for.
  await startBroker({ PATH: '/nonexistent' });
  assert.match(brokerErrors, /Trust stores: certutil was not found/);
  // Chromium closes with 1006, Firefox names the failed handshake: 1015.
  assert.equal(await withChromium(pageOutcome), 'closed:1006');
  assert.equal(await withFirefox(pageOutcome), 'closed:1015');
});
