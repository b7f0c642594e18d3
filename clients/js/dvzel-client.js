// The browser client of DvZelBroker: one object per page that connects to
// the broker on this machine, opens a session with the token the page's
// server issued, uploads documents (hashed as they are read, never held
// whole), launches the runtime, serves the runtime's requests through the
// page's handler and runs the legacy commands. Plain ES module, no build
// step. Every failure is one of the typed errors of errors.js; every promise
// settles: a reply, a close of the connection or a time-out ends it.
import { Sha256 } from './sha256.js';
import {
  BROKER_URL, BrokerNotRunningError, BrokerRefusedError, BrokerUnreachableError, CertificateNotTrustedError,
  ClientBusyError, ConnectionLostError, DvzelError, FileChangedError, HandlerError, LegacyCommandError,
  LocalNetworkPermissionError, SessionRefusedError, TimeoutError, UploadCancelledError, UploadRefusedError,
} from './errors.js';
import { parsePrinters } from './legacy.js';

export * from './errors.js';
export { Sha256 } from './sha256.js';
export { parsePrinters } from './legacy.js';

const PROTOCOL = 'wss-protocol';
// The broker counts a file's size in 32 bits.
const MAX_FILE_BYTES = 0xffffffff;
// Bytes queued in the socket before the upload waits for them to leave:
// enough to keep the connection busy; they are slices of the file, which the
// browser reads as it sends, not copies in the page's memory.
const SLICE_BYTES = 4 * 1024 * 1024;
const HIGH_WATER_BYTES = 16 * 1024 * 1024;
const LOW_WATER_BYTES = 8 * 1024 * 1024;
// The broker gives up on a relayed request after 30 s; answer before that.
const HANDLER_LIMIT_MS = 25_000;
// The runtime waits for an answer; a longer limit than the broker's is no use.
const HANDLER_LIMIT_MAX_MS = 30_000;

// The page's one connected client (see ClientBusyError).
let connectedClient = null;

// The browser's local-network permission for this page: "granted",
// "denied", "prompt", or "unsupported" where the browser has no such
// permission (then none is needed). Chromium and Firefox name it
// "loopback-network" for 127.0.0.1; older Chromium "local-network-access".
export async function localNetworkPermission() {
  if (!globalThis.navigator?.permissions?.query) return 'unsupported';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // not a permission this browser knows
    }
  }
  return 'unsupported';
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// True when `file` (a file-backed Blob) can no longer be read: the file on
// disk changed after the page got it.
async function unreadable(file) {
  try {
    await file.slice(0, 1).arrayBuffer();
    return false;
  } catch {
    return true;
  }
}

// The SHA-256 of `file` as 64 hex digits, computed by a worker so that it
// runs beside the sending on a core of its own; on the main thread where no
// module worker can be had (a page that loads this package from another
// origin). Rejects with the read's error; resolves null when the file did
// not end where its size said. `stop()` ends the work.
function hashFile(file) {
  let worker = null;
  try {
    worker = new Worker(new URL('./sha256-worker.js', import.meta.url), { type: 'module' });
  } catch {
    worker = null;
  }
  if (!worker) {
    let stopped = false;
    const done = (async () => {
      const hash = new Sha256();
      const reader = file.stream().getReader();
      let bytes = 0;
      for (;;) {
        const chunk = await reader.read();
        if (stopped) {
          reader.cancel().catch(() => {});
          return null;
        }
        if (chunk.done) break;
        bytes += chunk.value.length;
        if (bytes > file.size) return null;
        hash.update(chunk.value);
      }
      return bytes === file.size ? hash.hex() : null;
    })();
    return { done, stop: () => { stopped = true; } };
  }
  const done = new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => (data.error ? reject(new Error(data.error)) : resolve(data.sha256));
    worker.onerror = (event) => {
      event.preventDefault?.();
      reject(new Error(event.message || 'the hashing worker failed'));
    };
  });
  worker.postMessage({ file });
  return { done, stop: () => worker.terminate() };
}

// What the runtime's state is, and what moves it:
//   none    -> running   launch() accepted by the broker
//   running -> ended     exe_terminated (it may come twice; the first counts)
// A repeated launch() is answered "already launched" and moves nothing.
const RuntimeState = Object.freeze({ None: 'none', Running: 'running', Ended: 'ended' });

// The connection's state:
//   closed -> connecting -> open -> session -> closed
// Only "session" uploads and launches; a close from any state fails every
// waiting promise with ConnectionLostError.
const ConnectionState = Object.freeze({ Closed: 'closed', Connecting: 'connecting', Open: 'open', Session: 'session' });

export class DvzelClient extends EventTarget {
  #url;
  #brokerRunning;
  #timeoutMs;
  #handlerTimeoutMs;
  #ws = null;
  #state = ConnectionState.Closed;
  #runtime = RuntimeState.None;
  #launched = false;
  #waiting = new Map();  // reply type -> {resolve, reject, timer, what}
  #legacyWaiting = new Map();  // callback number -> {resolve, reject, timer, funType}
  #legacyCount = 0;
  #uploadQueue = Promise.resolve();
  #uploadWatch = null;  // the running upload's {onResult, onClose}
  #runtimeEnded = null;
  #endRuntime = null;
  #onTraffic = null;

  // options.url: the broker (wss://127.0.0.1:19877); options.timeoutMs: the
  // longest wait for a reply (15 s); options.onRequest: the handler of the
  // runtime's requests, async (request) => ({httpStatus, body, error});
  // options.brokerRunning: async () => boolean, asked when a connection
  // fails, to tell a stopped broker from an untrusted certificate (a server
  // on this machine can tell; the browser cannot).
  // options.handlerTimeoutMs: how long onRequest may take before the
  // runtime gets an error answer (25 s; at most 30, the broker's own wait).
  // options.onTraffic: (direction, text) => void sees every text message
  // in ("in") and out ("out"), for a page's log.
  constructor({ url = BROKER_URL, timeoutMs = 15_000, onRequest = null, brokerRunning = null, onTraffic = null,
                handlerTimeoutMs = HANDLER_LIMIT_MS } = {}) {
    super();
    this.#onTraffic = onTraffic;
    this.#url = url;
    this.#timeoutMs = timeoutMs;
    const handlerLimit = Number(handlerTimeoutMs);
    this.#handlerTimeoutMs = Number.isFinite(handlerLimit) && handlerLimit > 0
      ? Math.min(handlerLimit, HANDLER_LIMIT_MAX_MS) : HANDLER_LIMIT_MS;
    this.onRequest = onRequest;
    this.#brokerRunning = brokerRunning;
    this.#resetRuntime();
  }

  get state() { return this.#state; }
  get runtimeState() { return this.#runtime; }
  // Settles once the runtime launched in this session has ended.
  get runtimeEnded() { return this.#runtimeEnded; }

  // Opens the connection and the session: `token` from the page's server,
  // `allowedPaths` the paths below the page's origin the runtime may ask
  // for. Resolves with {pipeName}.
  async connect(session = {}) {
    await this.open();
    try {
      return await this.openSession(session);
    } catch (error) {
      this.close();
      throw error;
    }
  }

  // The two halves of connect(), for a page that shows them apart: open()
  // opens the connection; openSession() opens a session on it, and a
  // refused session leaves the connection open for another attempt.
  async open() {
    if (connectedClient && connectedClient !== this) throw new ClientBusyError();
    if (this.#state !== ConnectionState.Closed) throw new ClientBusyError();
    connectedClient = this;
    try {
      await this.#open();
    } catch (error) {
      if (connectedClient === this) connectedClient = null;
      throw error;
    }
  }

  async openSession({ token, allowedPaths = [], origin = globalThis.location?.origin } = {}) {
    if (this.#state === ConnectionState.Closed || this.#state === ConnectionState.Connecting) {
      throw new ConnectionLostError('session', 0);
    }
    const ack = this.#expect('session_ack', 'session');
    this.#send({ type: 'session_init', sessionToken: token, origin, allowedPaths });
    const reply = await ack;
    if (reply.result !== 'ok') {
      this.#state = ConnectionState.Open;
      throw new SessionRefusedError(String(reply.error));
    }
    this.#state = ConnectionState.Session;
    this.#resetRuntime();
    return { pipeName: reply.pipeName };
  }

  // connect() again and again after a drop or a machine's sleep, with
  // exponential back-off: `session` is async () => ({token, allowedPaths}),
  // asked anew for each attempt (a token is short-lived). Refusals and a
  // denied permission are not retried. The page decides when to call it.
  async reconnect(session, { attempts = 6, firstDelayMs = 500, maxDelayMs = 15_000, signal } = {}) {
    let delay = firstDelayMs;
    for (let attempt = 1; ; ++attempt) {
      try {
        return await this.connect(await session());
      } catch (error) {
        const retry = error instanceof BrokerUnreachableError || error instanceof ConnectionLostError ||
                      error instanceof TimeoutError;
        if (!retry || attempt >= attempts || signal?.aborted) throw error;
      }
      await sleep(delay * (0.5 + Math.random() / 2));
      delay = Math.min(delay * 2, maxDelayMs);
    }
  }

  close() {
    const ws = this.#ws;
    this.#ws = null;
    if (ws) {
      ws.onopen = ws.onclose = ws.onmessage = ws.onerror = null;
      if (ws.readyState <= WebSocket.OPEN) ws.close();
    }
    if (this.#state !== ConnectionState.Closed) this.#closed(1000, 'close');
    if (connectedClient === this) connectedClient = null;
  }

  // The runtime's additional parameter; the broker answers only a refusal,
  // which also ends the session.
  setAddParam(data) {
    this.#requireSession('set_add_param');
    this.#send({ type: 'set_add_param', data });
  }

  // Uploads `file` (a File or Blob with a name); resolves with {fileName,
  // localPath, sha256}. options.onProgress({sent, total}); options.signal
  // cancels (UploadCancelledError). Uploads run one after another.
  // options.expectedHash: a hash to announce in file_start (the broker then
  // checks the file against it too); none by default.
  upload(file, { onProgress = null, signal = null, fileName = file.name, expectedHash = '' } = {}) {
    const run = this.#uploadQueue.then(() => this.#upload(file, fileName, onProgress, signal, expectedHash));
    this.#uploadQueue = run.catch(() => {});
    return run;
  }

  // Launches the runtime on the uploaded files. Resolves with {tempDir,
  // alreadyLaunched}: a session launches once, and a repeated launch is
  // answered "already launched" without a new runtime.
  async launch() {
    this.#requireSession('the launch');
    await this.#uploadQueue;
    const ack = this.#expect('transfer_complete_ack', 'the launch');
    this.#send({ type: 'transfer_complete' });
    const reply = await ack;
    if (reply.result !== 'ok') throw new BrokerRefusedError('the launch', String(reply.error));
    const alreadyLaunched = this.#launched;
    if (!alreadyLaunched) {
      this.#launched = true;
      this.#runtime = RuntimeState.Running;
      this.dispatchEvent(new CustomEvent('runtimestart', { detail: { tempDir: reply.tempDir } }));
    }
    return { tempDir: reply.tempDir, alreadyLaunched };
  }

  // Uploads `file` as the metadata file the runtime waits for and hands it
  // over; resolves with the local path the runtime receives.
  async handOverMetadata(file, options) {
    await this.upload(file, options);
    const ack = this.#expect('phase2_complete_ack', 'the metadata hand-off');
    this.#send({ type: 'phase2_complete' });
    const reply = await ack;
    if (reply.result !== 'ok') throw new BrokerRefusedError('the metadata hand-off', String(reply.error));
    return reply.localPath;
  }

  // ---- legacy commands (the parameters come encrypted from the page's server)

  // One command object; resolves with the parsed reply.
  legacy(command) {
    if (this.#state === ConnectionState.Closed || this.#state === ConnectionState.Connecting) {
      return Promise.reject(new ConnectionLostError('legacy', 0));
    }
    const id = String(++this.#legacyCount);
    const funType = String(command.funType);
    const text = JSON.stringify(command);
    const bytes = new TextEncoder().encode(text);
    let binary = '';
    for (const byte of bytes) binary += String.fromCharCode(byte);
    const reply = this.#awaitIn(this.#legacyWaiting, id, funType, { funType });
    this.#sendText('[DVZEL]' + btoa(binary) + '[DVZELEOF]Type=json&callback=legacy' + id);
    return reply;
  }

  getUseWebSocket() {
    return this.legacy({ funType: 'getUseWebSocket' });
  }

  // files: [{csidl, addPath, name}] with addPath and name encrypted.
  async getVersion(files, { addDot = false } = {}) {
    const reply = await this.legacy({ funType: 'getVersion', addOpt: { addDot: addDot ? 1 : 0 }, chkFileInfo: files });
    return { errCode: reply.errCode, files: reply.fileVerRet || [] };
  }

  // printInfo: {csidl, addPath, name, parameter, supportRange}, addPath and
  // name encrypted. Resolves with {errCode, printers: [{name, driver, port,
  // regFlag, reason}]} (printers empty unless errCode is 0).
  async getPrintInfo(printInfo, { returnType = 0 } = {}) {
    const reply = await this.legacy({ funType: 'getPrintInfo', addOpt: { returnType }, printInfo });
    if (reply.errCode !== 0) return { errCode: reply.errCode, printers: [] };
    const printers = parsePrinters(reply.printResult);
    if (!printers) throw new LegacyCommandError('getPrintInfo', 'a printer list of unknown form');
    return { errCode: 0, printers };
  }

  // entries: [{csidl, addPath, name, parameter}], addPath and name encrypted.
  async executeBinary(entries) {
    const reply = await this.legacy({ funType: 'executeBinary', executeBinaryInfo: entries });
    return { errCode: reply.errCode, results: reply.executeBinaryRet || [] };
  }

  // ---- the connection ------------------------------------------------

  #open() {
    this.#state = ConnectionState.Connecting;
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(this.#url, PROTOCOL);
      } catch (error) {
        this.#state = ConnectionState.Closed;
        reject(new BrokerUnreachableError());
        return;
      }
      this.#ws = ws;
      ws.binaryType = 'arraybuffer';
      const timer = setTimeout(() => { ws.close(); }, this.#timeoutMs);
      ws.onopen = () => {
        clearTimeout(timer);
        this.#state = ConnectionState.Open;
        resolve();
      };
      // A failed connection reports an error and then closes: the close says it all.
      ws.onclose = (event) => {
        clearTimeout(timer);
        if (this.#state === ConnectionState.Connecting) {
          this.#state = ConnectionState.Closed;
          this.#ws = null;
          this.#diagnose().then(reject);
        } else {
          this.#ws = null;
          this.#closed(event.code, 'connection');
        }
      };
      ws.onmessage = (event) => this.#message(event.data);
    });
  }

  // Why a connection could not be opened, as far as can be known.
  async #diagnose() {
    // Only "denied" is telling: a page that needs no permission may read
    // "prompt" all along.
    if ((await localNetworkPermission()) === 'denied') return new LocalNetworkPermissionError('denied');
    const running = await this.#askRunning();
    if (running === true) return new CertificateNotTrustedError();
    if (running === false) return new BrokerNotRunningError();
    return new BrokerUnreachableError();
  }

  async #askRunning() {
    if (!this.#brokerRunning) return null;
    try {
      const running = await this.#brokerRunning();
      return typeof running === 'boolean' ? running : null;
    } catch {
      return null;
    }
  }

  #closed(code, during) {
    const wasSession = this.#state === ConnectionState.Session;
    this.#state = ConnectionState.Closed;
    if (connectedClient === this) connectedClient = null;
    for (const [, pending] of this.#waiting) {
      clearTimeout(pending.timer);
      pending.reject(new ConnectionLostError(pending.what, code));
    }
    this.#waiting.clear();
    for (const [, pending] of this.#legacyWaiting) {
      clearTimeout(pending.timer);
      pending.reject(new ConnectionLostError('legacy', code));
    }
    this.#legacyWaiting.clear();
    this.#uploadWatch?.onClose(code);
    this.dispatchEvent(new CustomEvent('close', { detail: { code, wasSession, during } }));
  }

  #send(message) {
    if (!this.#ws || this.#ws.readyState !== WebSocket.OPEN) throw new ConnectionLostError(message.type, 0);
    this.#sendText(JSON.stringify(message));
  }

  #sendText(text) {
    this.#ws.send(text);
    this.#traffic('out', text);
  }

  #traffic(direction, text) {
    try {
      this.#onTraffic?.(direction, text);
    } catch {
      // a log that fails must not stop the protocol
    }
  }

  #requireSession(what) {
    if (this.#state !== ConnectionState.Session) {
      throw new BrokerRefusedError(what, 'no session is open on this connection');
    }
  }

  // The next reply of `type`; one waits per type at a time.
  #expect(type, what) {
    return this.#awaitIn(this.#waiting, type, what);
  }

  // A promise that whoever finds `key` in `waiting` settles; a TimeoutError
  // after timeoutMs, and the entry is gone.
  #awaitIn(waiting, key, what, fields = {}) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiting.delete(key);
        reject(new TimeoutError(what, this.#timeoutMs));
      }, this.#timeoutMs);
      waiting.set(key, { resolve, reject, timer, what, ...fields });
    });
  }

  #settle(type, message) {
    const pending = this.#waiting.get(type);
    if (!pending) return false;
    this.#waiting.delete(type);
    clearTimeout(pending.timer);
    pending.resolve(message);
    return true;
  }

  #message(data) {
    if (typeof data !== 'string') return;
    this.#traffic('in', data);
    const legacy = /^legacy(\d+)\((.*)\)$/s.exec(data);
    if (legacy) {
      this.#legacyReply(legacy[1], legacy[2]);
      return;
    }
    let message = null;
    try { message = JSON.parse(data); } catch { message = null; }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') {
      this.#bareCode(data);
      return;
    }
    switch (message.type) {
      case 'callback_request': this.#serve(message); break;
      case 'exe_terminated': this.#runtimeEnd(); break;
      case 'set_add_param_ack':
        this.#state = this.#state === ConnectionState.Session ? ConnectionState.Open : this.#state;
        this.dispatchEvent(new CustomEvent('sessionend', { detail: { reason: String(message.error) } }));
        break;
      case 'file_result':
        if (this.#uploadWatch) this.#uploadWatch.onResult(message);
        break;
      default: this.#settle(message.type, message);
    }
  }

  // A reply without a callback name: a bare code such as -2002, for the
  // oldest legacy command, or for a session message without a session.
  #bareCode(text) {
    const first = this.#legacyWaiting.keys().next();
    if (!first.done) {
      this.#legacyReply(first.value, text);
      return;
    }
    for (const [type, pending] of this.#waiting) {
      clearTimeout(pending.timer);
      pending.reject(new BrokerRefusedError(pending.what, text));
      this.#waiting.delete(type);
    }
    this.#uploadWatch?.onResult({ result: 'error', error: text });
  }

  #legacyReply(id, text) {
    const pending = this.#legacyWaiting.get(id);
    if (!pending) return;
    this.#legacyWaiting.delete(id);
    clearTimeout(pending.timer);
    let reply = null;
    try { reply = JSON.parse(text); } catch { reply = null; }
    if (reply && typeof reply === 'object') pending.resolve(reply);
    else pending.reject(new LegacyCommandError(pending.funType, text));
  }

  #resetRuntime() {
    this.#runtime = RuntimeState.None;
    this.#launched = false;
    this.#runtimeEnded = new Promise((resolve) => { this.#endRuntime = resolve; });
  }

  // Every exe_terminated: the runtime's own notice and the broker's watch
  // may both send one; 'exeterminated' tells each, 'runtimeend' the first.
  #runtimeEnd() {
    this.dispatchEvent(new CustomEvent('exeterminated'));
    if (this.#runtime === RuntimeState.Ended) return;
    this.#runtime = RuntimeState.Ended;
    this.#endRuntime();
    this.dispatchEvent(new CustomEvent('runtimeend'));
  }

  // ---- the runtime's requests --------------------------------------

  async #serve(message) {
    const request = {
      requestId: String(message.requestId), method: String(message.method), url: String(message.url),
      contentType: String(message.contentType ?? ''), body: String(message.body ?? ''),
    };
    let answer;
    try {
      if (typeof this.onRequest !== 'function') throw new HandlerError(request, 'is missing');
      let timer;
      const late = new Promise((_, reject) => {
        const limit = this.#handlerTimeoutMs;
        timer = setTimeout(() => reject(new HandlerError(request, `did not answer within ${limit} ms`)), limit);
      });
      let response;
      try {
        response = await Promise.race([Promise.resolve().then(() => this.onRequest(request)), late]);
      } catch (error) {
        throw error instanceof HandlerError ? error : new HandlerError(request, `threw: ${error?.message ?? error}`, error);
      } finally {
        clearTimeout(timer);
      }
      if (!response || typeof response !== 'object' || !Number.isInteger(response.httpStatus) ||
          typeof (response.body ?? '') !== 'string' || typeof (response.error ?? '') !== 'string') {
        throw new HandlerError(request, 'answered something other than {httpStatus, body, error}');
      }
      answer = { httpStatus: response.httpStatus, body: response.body ?? '', error: response.error ?? '' };
    } catch (error) {
      answer = { httpStatus: 500, body: '', error: error.message };
      this.dispatchEvent(new CustomEvent('handlererror', { detail: error }));
    }
    if (this.#ws && this.#ws.readyState === WebSocket.OPEN) {
      this.#send({ type: 'callback_response', requestId: request.requestId, ...answer });
    }
  }

  // ---- uploads -----------------------------------------------------

  async #upload(file, fileName, onProgress, signal, expectedHash) {
    this.#requireSession('the upload');
    const total = file.size;
    if (total > MAX_FILE_BYTES) throw new UploadRefusedError(fileName, 'the broker takes files of less than 4 GiB');
    if (signal?.aborted) throw new UploadCancelledError(fileName);
    const ws = this.#ws;
    let failure = null;  // the first reason to stop
    let endReply = null;  // the broker's answer to file_end
    let fileEndSent = false;
    let lost = false;
    let wake = null;  // ends the current wait: the drain, or the one for endReply
    let stopWaiting = null;
    const stop = (error) => {
      if (!failure) failure = error;
      wake?.();
      stopWaiting?.();
    };
    // The broker answers file_end with a file_result that names the file; a
    // file_result without a name refuses the file_start or a frame, and then
    // the frames stop.
    this.#uploadWatch = {
      onResult: (message) => {
        if (typeof message.fileName === 'string') {
          endReply = message;
          wake?.();
        } else {
          stop(new UploadRefusedError(fileName, String(message.error)));
        }
      },
      onClose: (code) => {
        lost = true;
        stop(new ConnectionLostError('upload', code));
      },
    };
    const waitForEndReply = () => new Promise((resolve) => {
      if (endReply || lost) return resolve();
      wake = resolve;
      setTimeout(resolve, this.#timeoutMs);
    });
    const onAbort = () => stop(new UploadCancelledError(fileName));
    signal?.addEventListener('abort', onAbort);
    const hashing = hashFile(file);
    const stopped = new Promise((resolve) => { stopWaiting = resolve; });
    if (failure) stopWaiting();
    // A file that cannot be read to its end stops the slices at once: a
    // browser may hold a slice it cannot read in the socket's queue.
    hashing.done.then((sha256) => { if (typeof sha256 !== 'string') stop(new FileChangedError(fileName)); },
      (error) => stop(new FileChangedError(fileName, error)));
    try {
      this.#send({ type: 'file_start', fileName, fileSize: total, expectedHash });
      // The bytes go out as slices of the file itself: the browser reads and
      // sends a Blob outside the page's heap, faster than an ArrayBuffer it
      // must copy; the hash is made from the file's stream meanwhile.
      for (let at = 0; at < total; at += SLICE_BYTES) {
        const end = Math.min(at + SLICE_BYTES, total);
        ws.send(file.slice(at, end));
        const report = () => onProgress?.({ sent: Math.max(end - ws.bufferedAmount, 0), total });
        report();
        if (ws.bufferedAmount > HIGH_WATER_BYTES) await this.#drain(ws, (resolve) => { wake = resolve; }, report);
        wake = null;
        if (failure) throw failure;
      }
      let sha256;
      try {
        sha256 = await Promise.race([hashing.done, stopped]);
      } catch (error) {
        throw failure || new FileChangedError(fileName, error);
      }
      if (failure) throw failure;
      if (typeof sha256 !== 'string') throw new FileChangedError(fileName);
      this.#send({ type: 'file_end', fileName, sha256 });
      fileEndSent = true;
      await waitForEndReply();
      if (failure) throw failure;
      if (!endReply) throw new TimeoutError(`the upload of ${fileName}`, this.#timeoutMs);
      if (endReply.result !== 'ok') throw new UploadRefusedError(fileName, String(endReply.error));
      onProgress?.({ sent: total, total });
      return { fileName: endReply.fileName, localPath: endReply.localPath, sha256 };
    } catch (error) {
      // A file the broker still has open is ended with a hash that cannot
      // match, so that the broker drops it; its answer is awaited, so that it
      // cannot be taken for the next upload's.
      const brokerHasIt = !(error instanceof UploadRefusedError) && !lost;
      if (!fileEndSent && brokerHasIt && ws.readyState === WebSocket.OPEN) {
        this.#send({ type: 'file_end', fileName, sha256: '0'.repeat(64) });
        fileEndSent = true;
      }
      if (fileEndSent) await waitForEndReply();
      // Chromium closes the connection when a slice of a file that changed
      // cannot be read: the file, not the connection, is then the cause.
      if (error instanceof ConnectionLostError && (await unreadable(file))) {
        throw new FileChangedError(fileName, error);
      }
      throw error instanceof DvzelError ? error : new FileChangedError(fileName, error);
    } finally {
      hashing.stop();
      signal?.removeEventListener('abort', onAbort);
      this.#uploadWatch = null;
    }
  }

  // Waits until the socket's queue is below the low-water mark. The browser
  // has no event for a draining socket, so the wait is the time the excess
  // takes at the rate the queue was last seen draining, not a fixed poll;
  // a close or a refusal ends it at once (`onWake` receives the waker).
  // `report` tells the progress after each wait.
  async #drain(ws, onWake, report) {
    let rate = 100 * 1024;  // bytes per ms, until measured
    let before = ws.bufferedAmount;
    let at = performance.now();
    while (ws.bufferedAmount > LOW_WATER_BYTES && ws.readyState === WebSocket.OPEN) {
      const wait = Math.min(Math.max((ws.bufferedAmount - LOW_WATER_BYTES) / rate, 1), 200);
      let woken = false;
      await new Promise((resolve) => {
        onWake(() => { woken = true; resolve(); });
        setTimeout(resolve, wait);
      });
      if (woken) return;
      report();
      const now = performance.now();
      const drained = before - ws.bufferedAmount;
      if (drained > 0) rate = drained / (now - at);
      before = ws.bufferedAmount;
      at = now;
    }
  }
}
