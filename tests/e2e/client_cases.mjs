// The cases of the browser client package that client_test.mjs runs in
// Chromium and firefox_test.mjs in Firefox ESR, each against the real broker
// and the real development web application: the main road, then each typed
// error produced for real.
//
// A case is {name, browsers?, page?, before?, body, arg?, during?, check}:
// `body` runs in a freshly loaded page as an async function of (dvzel, arg)
// with the page helpers below, and resolves to a value, or to the typed
// error it threw as {error: name, message, ...its own fields}; `during`
// runs in the test meanwhile (it stops the broker, changes a file...);
// `check` asserts on the outcome. `page` names the browser page the case
// needs: "trusted" (the default) accepts the broker's certificate,
// "untrusting" does not; "public-granted", "public-denied" and
// "public-prompt" are pages the browser treats as a public site, with the
// local-network permission set so through the browser's automation
// protocol. `browsers` limits a case to some browsers.
//
// The browser test gives runClientCases a driver:
//   pageFor(kind) -> {fresh(), run(body, arg), waitFor(expression), pick(file)}
//   broker: {start(), stop(signal), running}, origin, workDir.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { it } from 'node:test';

// Evaluated in the page: imports the client from `module` and runs `source`.
// The helpers: token(query) asks the web application for a token,
// encrypt(text) for a legacy parameter, brokerRunning() whether the broker
// listens; randomBytes(n); picked() the file chosen in the input `pick`.
export async function runInPage([{ module, pick }, source, argument]) {
  const dvzel = await import(module);
  const helpers = {
    token: async (query = '') => (await (await fetch('/token' + query)).json()).token,
    encrypt: async (text) => (await (await fetch('/encrypt?text=' + encodeURIComponent(text))).json()).encrypted,
    brokerRunning: async () => (await (await fetch('/broker')).json()).listening,
    randomBytes: (n) => {
      const bytes = new Uint8Array(n);
      for (let at = 0; at < n; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
      return bytes;
    },
    picked: () => document.querySelector(pick).files[0],
  };
  const hex = async (bytes) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)),
    (b) => b.toString(16).padStart(2, '0')).join('');
  // eslint-disable-next-line no-new-func
  const run = new Function('dvzel', 'arg', 'hex', ...Object.keys(helpers),
    `return (async () => { ${source} })();`);
  try {
    return await run(dvzel, argument, hex, ...Object.values(helpers));
  } catch (error) {
    const fields = {};
    for (const key of Object.keys(error)) {
      const value = error[key];
      if (value === null || ['string', 'number', 'boolean'].includes(typeof value)) fields[key] = value;
    }
    return { error: error.name, message: error.message, ...fields };
  }
}

// The stand-in runtime's script: what it asks of the page, in order.
const script = (steps) => Buffer.from(JSON.stringify({ steps, exitCode: 0 })).toString('base64');

// Resolves when `running` has not ended first; an early end fails the case.
const beforeEnd = (running, wait) => Promise.race([wait,
  running.then((early) => { throw new Error('the page ended early: ' + JSON.stringify(early)); })]);

const uploadInterrupted = `
  const client = new dvzel.DvzelClient();
  await client.connect({ token: await token() });
  const block = new Uint8Array(1 << 20);
  const file = new File(Array.from({ length: 160 }, () => block), 'large.bin');
  window.uploadSent = 0;
  await client.upload(file, { onProgress: (p) => { window.uploadSent = p.sent; } });
  return 'finished';`;

export const clientCases = [
  {
    name: 'hashes incrementally as WebCrypto does, across block boundaries',
    body: `
      const bad = [];
      const data = randomBytes(1 << 20);
      for (const n of [0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 1 << 20]) {
        for (const split of [0, 1, 63, 64, 65, 4096]) {
          const h = new dvzel.Sha256();
          const first = data.subarray(0, Math.min(split, n));
          h.update(first).update(data.subarray(first.length, n));
          if (h.hex() !== await hex(data.subarray(0, n))) bad.push(n + '/' + split);
        }
      }
      // A slice that does not start at its buffer's beginning.
      const offset = new Uint8Array(data.buffer, 3, 1000);
      if (new dvzel.Sha256().update(offset).hex() !== await hex(offset)) bad.push('offset 3');
      return bad;`,
    check: (mismatches) => assert.deepEqual(mismatches, []),
  },
  {
    name: 'opens a session, uploads, launches, serves the runtime and follows its end',
    arg: ({ origin }) => ({ script: script([
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'meta_wait' },
      { do: 'exe_closing' },
    ]) }),
    body: `
      const requests = [];
      const client = new dvzel.DvzelClient({
        onRequest: async (request) => { requests.push(request.method + ' ' + request.url); return { httpStatus: 200, body: 'hi' }; },
      });
      const session = await client.connect({ token: await token(), allowedPaths: ['/api/'] });
      client.setAddParam(arg.script);
      const bytes = randomBytes(3 * 65536 + 17);
      const progress = [];
      const first = await client.upload(new File([bytes], 'first.bin'), { onProgress: (p) => progress.push(p.sent) });
      const want = await hex(bytes);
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
      return result;`,
    check: (road, { origin }) => {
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
    },
  },
  {
    name: 'refuses a token made for another origin with the broker\'s words',
    body: `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token('?origin=' + encodeURIComponent('https://elsewhere.example')) });`,
    check: (refused, { origin }) => {
      assert.equal(refused.error, 'SessionRefusedError');
      assert.equal(refused.kind, 'origin-mismatch');
      assert.equal(refused.reason, `origin mismatch (token=https://elsewhere.example, actual=${origin})`);
    },
  },
  {
    name: 'says the rule or the limit of a refused file name, and the next upload still works',
    body: `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token() });
      const out = [];
      for (const name of ['a:b.txt', 'x'.repeat(244) + '.pdf']) {
        try { await client.upload(new File([new Uint8Array(1 << 20)], name)); out.push('accepted'); }
        catch (e) { out.push({ error: e.name, reason: e.reason, rule: e.rule }); }
      }
      out.push((await client.upload(new File(['ok'], 'fine.txt'))).fileName);
      client.close();
      return out;`,
    check: (answers) => {
      assert.ok(Array.isArray(answers), JSON.stringify(answers));
      assert.equal(answers[0].error, 'UploadRefusedError');
      assert.match(answers[0].reason, /^Invalid filename/);
      assert.match(answers[0].rule, /may not hold/);
      assert.equal(answers[1].error, 'UploadRefusedError');
      assert.match(answers[1].reason, /^Path too long/);
      assert.match(answers[1].rule, /260 bytes/);
      assert.equal(answers[2], 'fine.txt');
    },
  },
  {
    name: 'answers the runtime for a handler that throws, answers wrongly or late, and tells the page',
    arg: ({ origin }) => ({ script: script([
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'relay', url: origin + '/api/hello', method: 'GET' },
      { do: 'exe_closing' },
    ]) }),
    body: `
      const problems = [];
      const answers = [];
      let calls = 0;
      let lateDone;
      const lateAnswered = new Promise((resolve) => { lateDone = resolve; });
      const client = new dvzel.DvzelClient({
        handlerTimeoutMs: 300,
        onRequest: async () => {
          calls += 1;
          if (calls === 1) throw new Error('no database');
          if (calls === 2) return { status: 'ok' };
          await new Promise((resolve) => setTimeout(resolve, 1500));
          lateDone();
          return { httpStatus: 200, body: 'too late' };
        },
        onTraffic: (direction, text) => {
          if (direction === 'out' && text.includes('callback_response')) answers.push(JSON.parse(text).error);
        },
      });
      client.addEventListener('handlererror', (e) => problems.push(e.detail.name + ': ' + e.detail.message));
      await client.connect({ token: await token(), allowedPaths: ['/api/'] });
      client.setAddParam(arg.script);
      await client.upload(new File(['x'], 'doc.txt'));
      await client.launch();
      await client.runtimeEnded;
      // The late handler's own answer, once it comes, goes nowhere.
      await lateAnswered;
      await new Promise((resolve) => setTimeout(resolve, 100));
      client.close();
      return { problems, answers };`,
    check: (told) => {
      assert.equal(told.problems?.length, 3, JSON.stringify(told));
      assert.match(told.problems[0], /^HandlerError: .* threw: no database$/);
      assert.match(told.problems[1], /^HandlerError: .* answered something other than/);
      assert.match(told.problems[2], /^HandlerError: .* did not answer within 300 ms$/);
      // One error answer to the runtime for each request, none after.
      assert.equal(told.answers.length, 3, JSON.stringify(told.answers));
      assert.ok(told.answers.every((error) => error.length > 0), JSON.stringify(told.answers));
    },
  },
  {
    name: 'fails an upload with FileChangedError when the file changes meanwhile',
    before: async (context) => {
      context.changing = path.join(context.workDir, 'changing.bin');
      fs.writeFileSync(context.changing, Buffer.alloc(96 * 1024 * 1024, 3));
      await context.pick(context.changing);
    },
    body: `
      const client = new dvzel.DvzelClient();
      await client.connect({ token: await token() });
      window.uploadRunning = false;
      try {
        await client.upload(picked(), { onProgress: () => { window.uploadRunning = true; } });
        return { finished: true };
      } finally {
        client.close();
      }`,
    during: async (context, running) => {
      await beforeEnd(running, context.waitFor('window.uploadRunning === true'));
      fs.appendFileSync(context.changing, Buffer.alloc(1024, 4));
    },
    // The browser drops the connection when it cannot read a slice it was
    // to send; the client names the file as the cause.
    check: (changed) => assert.equal(changed.error, 'FileChangedError', JSON.stringify(changed)),
  },
  {
    name: 'keeps one client per page',
    body: `
      const first = new dvzel.DvzelClient();
      await first.connect({ token: await token() });
      try { await new dvzel.DvzelClient().connect({ token: await token() }); return 'second connected'; }
      finally { first.close(); }`,
    check: (busy) => assert.equal(busy.error, 'ClientBusyError'),
  },
  {
    name: 'runs the legacy executeBinary and reports each refused entry',
    body: `
      const client = new dvzel.DvzelClient();
      await client.open();
      const program = { csidl: 38, addPath: await encrypt('DvZel'), name: await encrypt('missing.exe') };
      try {
        return await client.executeBinary([
          { ...program, parameter: '' },
          { ...program, parameter: 'dvview://?abc' },
          { ...program, name: await encrypt('a:b.exe'), parameter: 'abc' },
        ]);
      } finally {
        client.close();
      }`,
    check: (reply) => {
      assert.equal(reply.error, undefined, reply.message);
      assert.equal(reply.errCode, 0);
      assert.deepEqual(reply.results.map((r) => [r.fileName, r.executeFlag, r.executeRet]), [
        ['missing.exe', 'false', -4005],  // no parameter
        ['missing.exe', 'false', -4001],  // no such program
        ['a:b.exe', 'false', -4004],      // a name outside its character policy
      ]);
    },
  },
  {
    name: 'fails an upload with ConnectionLostError when the broker stops mid-upload',
    body: uploadInterrupted,
    during: async (context, running) => {
      await beforeEnd(running, context.waitFor('window.uploadSent > 16 * 1024 * 1024'));
      await context.broker.stop('SIGKILL');
    },
    check: (lost) => {
      assert.equal(lost.error, 'ConnectionLostError', JSON.stringify(lost));
      assert.equal(lost.during, 'upload');
    },
  },
  {
    name: 'reconnects with back-off after the broker stopped and started again',
    body: `
      const client = new dvzel.DvzelClient({ brokerRunning });
      await client.connect({ token: await token() });
      const closed = new Promise((resolve) => client.addEventListener('close', resolve, { once: true }));
      window.reconnectStep = 'connected';
      await closed;
      const attempts = [];
      window.reconnectAttempts = 0;
      const session = await client.reconnect(async () => {
        attempts.push(performance.now());
        window.reconnectAttempts = attempts.length;
        return { token: await token() };
      }, { attempts: 12, firstDelayMs: 200, maxDelayMs: 800 });
      const gaps = attempts.slice(1).map((at, i) => Math.round(at - attempts[i]));
      const result = { pipeName: session.pipeName, state: client.state, gaps };
      client.close();
      return result;`,
    during: async (context, running) => {
      await beforeEnd(running, context.waitFor('window.reconnectStep === "connected"'));
      await context.broker.stop();
      // Two attempts fail while the broker is stopped, then it comes back.
      await beforeEnd(running, context.waitFor('window.reconnectAttempts >= 3'));
      await context.broker.start();
    },
    check: (again) => {
      assert.equal(again.error, undefined, again.message);
      assert.equal(again.state, 'session');
      assert.match(again.pipeName, /DvZelBroker_[0-9a-f-]{36}$/);
      assert.ok(again.gaps.length >= 2, JSON.stringify(again.gaps));
      // Each wait is half to all of a delay that starts at 200 ms and doubles up to 800.
      assert.ok(again.gaps.every((gap) => gap >= 100), JSON.stringify(again.gaps));
      assert.ok(Math.max(...again.gaps) >= 200, JSON.stringify(again.gaps));
    },
  },
  {
    name: 'tells a stopped broker',
    before: (context) => context.broker.stop(),
    body: `await new dvzel.DvzelClient({ brokerRunning }).connect({ token: await token() });`,
    check: (stopped) => assert.equal(stopped.error, 'BrokerNotRunningError', JSON.stringify(stopped)),
  },
  {
    name: 'names a certificate this browser does not accept, with the address to open',
    page: 'untrusting',
    body: `await new dvzel.DvzelClient({ brokerRunning }).connect({ token: await token() });`,
    check: (untrusted) => {
      assert.equal(untrusted.error, 'CertificateNotTrustedError', JSON.stringify(untrusted));
      assert.equal(untrusted.certificateUrl, 'https://127.0.0.1:19877/');
    },
  },
];

// A connection attempt from a page that may need the local-network
// permission: the permission read before, and the session or the error.
const permissionAttempt = `
  const permission = await dvzel.localNetworkPermission();
  const client = new dvzel.DvzelClient({ brokerRunning, timeoutMs: 3000 });
  try { await client.connect({ token: await token() }); return { permission, opened: client.state }; }
  catch (e) { return { permission, error: e.name, state: e.state, advice: e.advice }; }
  finally { client.close(); }`;

clientCases.push(
  {
    name: 'on a public site, opens the session once the local-network permission is granted',
    page: 'public-granted',
    body: permissionAttempt,
    check: (granted) => assert.deepEqual(granted, { permission: 'granted', opened: 'session' }),
  },
  {
    name: 'on a public site, reports the denied local-network permission and says how to allow it',
    page: 'public-denied',
    body: permissionAttempt,
    check: (denied) => {
      assert.equal(denied.permission, 'denied');
      assert.equal(denied.error, 'LocalNetworkPermissionError', JSON.stringify(denied));
      assert.equal(denied.state, 'denied');
      assert.match(denied.advice, /Local network access/);
    },
  },
  {
    // Headless Chromium shows no question and fails the connection at once;
    // headless Firefox holds it for a question nobody answers, until the
    // client's time-out. A page that needs no permission reads "prompt" as
    // well, so the client cannot blame the permission and names both causes.
    name: 'on a public site, ends an attempt while the question is still open',
    page: 'public-prompt',
    body: permissionAttempt,
    check: (asked) => {
      assert.equal(asked.permission, 'prompt');
      assert.ok(['CertificateNotTrustedError', 'BrokerUnreachableError'].includes(asked.error), JSON.stringify(asked));
    },
  },
);

// One test per case of `clientCases` that applies to `browser`, each on a
// freshly loaded page, with the broker running when it begins.
export function runClientCases(browser, driver) {
  for (const testCase of clientCases) {
    if (testCase.browsers && !testCase.browsers.includes(browser)) continue;
    it(testCase.name, async () => {
      if (!driver.broker.running) await driver.broker.start();
      const page = await driver.pageFor(testCase.page ?? 'trusted');
      await page.fresh();
      const context = { broker: driver.broker, origin: driver.origin, workDir: driver.workDir,
        waitFor: (expression) => page.waitFor(expression), pick: (file) => page.pick(file) };
      if (testCase.before) await testCase.before(context);
      const running = page.run(testCase.body, testCase.arg ? testCase.arg(context) : null);
      if (testCase.during) await testCase.during(context, running);
      testCase.check(await running, context);
    });
  }
}
