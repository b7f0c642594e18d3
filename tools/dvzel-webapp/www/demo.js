// The demo page: drives the broker over its WebSocket with the session
// messages (session_init ... exe_terminated) and the legacy envelope, and
// uses this web application for tokens, encrypted parameters and the API
// that the runtime's relayed requests call. Plain browser JavaScript.
'use strict';

const BROKER_URL = 'wss://127.0.0.1:19877';
const BROKER_PROTOCOL = 'wss-protocol';
const CHUNK_BYTES = 49152;
const ALLOWED_PATHS = ['/api/'];
// The broker's address for a plain HTTPS visit: opening it once lets the
// user accept the broker's certificate in this browser.
const BROKER_PAGE = 'https://127.0.0.1:19877/';
// What the broker takes as set_add_param: at most this many bytes of
// letters, digits, "+", "/", "=" and "@".
const ADD_PARAM_LIMIT = 8192;
const ADD_PARAM_CHARACTERS = /[A-Za-z0-9+/=@]/;

const $ = (id) => document.getElementById(id);
let socket = null;
// Replies awaited by type (session_ack, file_result, ...): one at a time each.
const waiting = new Map();
// Legacy replies come back as legacyN({...}); N picks the waiting call.
const legacyWaiting = new Map();
let legacyCount = 0;
let uploadedFiles = 0;
// The session of this connection is accepted and not invalidated since.
let sessionOpen = false;
// How many uploads run now (a document, or the metadata file).
let uploadsRunning = 0;
// The script last sent with set_add_param, as parsed JSON, and what the
// runtime has done of it so far.
let sentScript = null;
let relaysAnswered = 0;
let terminations = 0;
let runtimeRunning = false;

// ---- small helpers ----------------------------------------------------

function log(direction, text) {
  const item = document.createElement('li');
  item.className = direction;
  item.textContent = (direction === 'out' ? '→ ' : '← ') + (text.length > 400 ? text.slice(0, 400) + '…' : text);
  const list = $('log');
  // Follow the newest message inside the list only: the page itself stays
  // where the user is.
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.appendChild(item);
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function show(element, text, ok) {
  element.textContent = text;
  element.className = 'state ' + (ok ? 'ok' : 'error');
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// A cell for long texts: scrolls instead of growing the row.
function scrollingCell(row, text) {
  const box = document.createElement('div');
  box.textContent = text;
  row.insertCell().appendChild(box);
  return box;
}

// 1536 -> "1.5 kB"; sizes in the decimal units the browser's downloads use.
function size(bytes) {
  if (bytes < 1000) return bytes + ' B';
  if (bytes < 1000 * 1000) return (bytes / 1000).toFixed(1) + ' kB';
  if (bytes < 1000 * 1000 * 1000) return (bytes / 1e6).toFixed(1) + ' MB';
  return (bytes / 1e9).toFixed(2) + ' GB';
}

function hex(buffer) {
  return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

function base64FromText(text) {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  bytes.forEach((b) => { binary += String.fromCharCode(b); });
  return btoa(binary);
}

function textFromBase64(base64) {
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

async function getJson(path) {
  const response = await fetch(path, { cache: 'no-store' });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function send(message) {
  const text = JSON.stringify(message);
  socket.send(text);
  log('out', text);
}

// The next message of `type`; rejects when the connection closes first.
function expect(type) {
  return new Promise((resolve, reject) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) {
      reject(new Error('not connected'));
      return;
    }
    waiting.set(type, { resolve, reject });
  });
}

function setEnabled(ids, enabled) {
  ids.forEach((id) => { $(id).disabled = !enabled; });
}

const SESSION_BUTTONS = ['set-script', 'upload', 'launch', 'hand-over'];
const CONNECTION_BUTTONS = ['open-session', 'refuse-expired', 'refuse-origin', 'use-websocket', 'get-version',
                            'get-print-info'];

function connected() {
  return socket !== null && socket.readyState === WebSocket.OPEN;
}

// The session's buttons follow the session: usable while it is open, Launch
// and the hand-over not while an upload runs.
function updateSessionButtons() {
  const open = connected() && sessionOpen;
  const usable = (id) => open && !busy.has(id);
  setEnabled(['set-script', 'upload'].filter((id) => !busy.has(id)), open);
  for (const id of ['launch', 'hand-over']) $(id).disabled = !(usable(id) && uploadsRunning === 0);
}

// The buttons whose action runs now.
const busy = new Set();

// The session ends (refused script, closed connection): its row and the
// runtime panel say why instead of still showing "accepted" and "running".
function endSession(why) {
  const wasOpen = sessionOpen;
  sessionOpen = false;
  updateSessionButtons();
  if (wasOpen) show($('session-result'), why, false);
  if (runtimeRunning) {
    runtimeRunning = false;
    show($('runtime-state'), 'no longer followed: ' + why +
         '. A runtime that still runs is ended by make run\'s Ctrl-C.', false);
  }
}

// Shows `parts` (texts and {text, href} links) as the connection's help line.
function showHelp(parts) {
  const help = $('connection-help');
  help.textContent = '';
  for (const part of parts) {
    if (typeof part === 'string') {
      help.appendChild(document.createTextNode(part));
    } else if (part.code) {
      help.appendChild(Object.assign(document.createElement('code'), { textContent: part.code }));
    } else {
      const link = document.createElement('a');
      link.href = part.href;
      link.target = '_blank';
      link.rel = 'noopener';
      link.textContent = part.text;
      help.appendChild(link);
    }
  }
  help.hidden = parts.length === 0;
}

// ---- connection -------------------------------------------------------

// Whatever waits for a reply of the current connection fails with `why`.
function failWaiting(why) {
  for (const pending of [...waiting.values(), ...legacyWaiting.values()]) pending.reject(new Error(why));
  waiting.clear();
  legacyWaiting.clear();
}

function connect() {
  if (socket) {
    const old = socket;
    socket = null;
    failWaiting('the connection was replaced by a new one');
    old.close();
    endSession('ended: a new connection replaced its own');
  }
  show($('connection-state'), 'connecting…', true);
  showHelp([]);
  const current = new WebSocket(BROKER_URL, BROKER_PROTOCOL);
  socket = current;
  let opened = false;
  current.binaryType = 'arraybuffer';
  current.onopen = () => {
    opened = true;
    show($('connection-state'), 'connected', true);
    setEnabled(CONNECTION_BUTTONS, true);
  };
  // A failed connection reports an error and then closes: the close says it all.
  current.onclose = (event) => connectionClosed(current, opened, event.code);
  current.onmessage = (event) => onMessage(event.data);
}

async function connectionClosed(which, opened, code) {
  if (which !== socket) return;  // replaced by a newer connection
  failWaiting('the connection to the broker closed');
  setEnabled(CONNECTION_BUTTONS, false);
  endSession('ended: the connection to the broker closed');
  if (opened) {
    show($('connection-state'), 'connection lost (code ' + code + ')', false);
    showHelp(['The broker closed the connection or stopped. Connect again (and open a new session); ',
              'if that fails, this panel says why.']);
    return;
  }
  // The browser does not say why a connection failed; the web application
  // can tell whether the broker listens at all.
  show($('connection-state'), 'cannot connect to ' + BROKER_URL, false);
  let listening = null;
  try {
    listening = (await getJson('/broker')).listening;
  } catch (error) {
    listening = null;
  }
  if (which !== socket) return;
  const accept = ['open ', { text: BROKER_PAGE, href: BROKER_PAGE },
                  ', accept the development certificate there, come back and Connect again.'];
  if (listening === false) {
    showHelp(['The broker is not running on this machine: start it with ', { code: 'make run' },
              ', then Connect again.']);
  } else if (listening === true) {
    showHelp(['The broker runs, but this browser does not accept its certificate yet: ', ...accept]);
  } else {
    showHelp(['Either the broker is not running (start it with ', { code: 'make run' },
              ') or this browser does not accept its certificate yet: ', ...accept]);
  }
}

function onMessage(text) {
  log('in', text);
  const legacy = /^legacy(\d+)\((.*)\)$/s.exec(text);
  if (legacy) {
    const pending = legacyWaiting.get(legacy[1]);
    legacyWaiting.delete(legacy[1]);
    if (pending) pending.resolve(legacy[2]);
    return;
  }
  let message = null;
  try { message = JSON.parse(text); } catch (e) { message = null; }
  if (!message || typeof message.type !== 'string') {
    // A legacy reply without our callback name: a bare code such as -2002.
    const first = legacyWaiting.keys().next();
    if (!first.done) {
      const pending = legacyWaiting.get(first.value);
      legacyWaiting.delete(first.value);
      pending.resolve(text);
      return;
    }
    // A session message on a session that is not (or no longer) open gets
    // the legacy code -2002 instead of its reply.
    if (waiting.size > 0) {
      const why = 'the broker answered ' + text + ': this connection has no valid session; open the session again';
      for (const pending of waiting.values()) pending.reject(new Error(why));
      waiting.clear();
      endSession('no longer valid: ' + why);
    }
    return;
  }
  if (message.type === 'callback_request') {
    relay(message);
    return;
  }
  if (message.type === 'exe_terminated') {
    runtimeEnded();
    return;
  }
  if (message.type === 'set_add_param_ack') {
    show($('script-result'), 'refused: ' + message.error + ' (' + addParamFault(lastAddParam) +
         '); the broker ended the session: open the session again', false);
    sentScript = null;
    endSession('no longer valid: the broker refused the script');
    return;
  }
  const pending = waiting.get(message.type);
  if (pending) {
    waiting.delete(message.type);
    pending.resolve(message);
  }
}

// ---- session ----------------------------------------------------------

async function openSession(query) {
  try {
    const issued = await getJson('/token' + query);
    $('token-origin').textContent = issued.origin;
    $('token-sid').textContent = issued.sid;
    $('token-exp').textContent = new Date(issued.exp).toLocaleString();
    const reply = expect('session_ack');
    send({ type: 'session_init', sessionToken: issued.token, origin: location.origin, allowedPaths: ALLOWED_PATHS });
    const ack = await reply;
    if (ack.result === 'ok') {
      show($('session-result'), 'accepted; the runtime\'s pipe is ' + ack.pipeName, true);
      sessionOpen = true;
      updateSessionButtons();
    } else {
      show($('session-result'), 'refused: ' + ack.error, false);
    }
  } catch (error) {
    show($('session-result'), error.message, false);
  }
}

// ---- runtime script ---------------------------------------------------

function defaultScript() {
  return JSON.stringify({
    steps: [
      { do: 'relay', url: location.origin + '/api/hello', method: 'GET' },
      { do: 'meta_wait' },
      { do: 'report', url: location.origin + '/api/echo' },
      { do: 'exe_closing' },
    ],
    exitCode: 0,
  }, null, 1);
}

function setScript() {
  let script;
  try {
    script = JSON.stringify(JSON.parse($('script-text').value));
  } catch (error) {
    show($('script-result'), 'not JSON: ' + error.message, false);
    return;
  }
  lastAddParam = base64FromText(script);
  sentScript = JSON.parse(script);
  send({ type: 'set_add_param', data: lastAddParam });
  // An accepted parameter gets no reply; a refusal comes as set_add_param_ack.
  show($('script-result'), 'sent (' + size(lastAddParam.length) + ' as base64)', true);
}

let lastAddParam = '';

// Why the broker refuses `data` as set_add_param, in its own rules.
function addParamFault(data) {
  if (data.length > ADD_PARAM_LIMIT) {
    return 'too long: ' + data.length + ' bytes, at most ' + ADD_PARAM_LIMIT;
  }
  const refused = [...new Set(Array.from(data).filter((c) => !ADD_PARAM_CHARACTERS.test(c)))];
  if (refused.length > 0) {
    return 'characters not allowed: ' + refused.map((c) => JSON.stringify(c)).join(' ') +
           ' (only letters, digits, + / = and @)';
  }
  return 'the broker did not say why';
}

// ---- uploads ----------------------------------------------------------

// Uploads one file; resolves with the broker's file_result. Rejects when the
// connection closes meanwhile, after its row has said so.
async function uploadFile(file, wrongHash) {
  const row = $('uploads').tBodies[0].insertRow();
  cell(row, file.name);
  cell(row, size(file.size));
  const hashCell = cell(row, 'computing…');
  const progressCell = row.insertCell();
  const progress = document.createElement('progress');
  progress.max = Math.max(file.size, 1);
  progress.value = 0;
  const percent = document.createElement('span');
  percent.className = 'percent';
  percent.textContent = '0 %';
  progressCell.append(progress, percent);
  const answer = cell(row, '');
  const advance = (done) => {
    progress.value = done;
    percent.textContent = Math.floor((100 * done) / progress.max) + ' %';
  };

  uploadsRunning += 1;
  updateSessionButtons();
  try {
    const bytes = await file.arrayBuffer();
    const sha256 = hex(await crypto.subtle.digest('SHA-256', bytes));
    hashCell.textContent = sha256;
    const announced = wrongHash ? '0'.repeat(64) : sha256;

    const ws = socket;
    const lost = () => ws !== socket || ws.readyState !== WebSocket.OPEN;
    if (lost()) throw new Error('not connected');
    const reply = expect('file_result');
    reply.catch(() => {});  // awaited below; a closed connection is told in the row
    send({ type: 'file_start', fileName: file.name, fileSize: file.size, expectedHash: announced });
    for (let offset = 0; offset < bytes.byteLength; offset += CHUNK_BYTES) {
      if (lost()) throw new Error('the connection to the broker closed');
      ws.send(bytes.slice(offset, offset + CHUNK_BYTES));
      advance(Math.min(offset + CHUNK_BYTES, bytes.byteLength));
      // Let the socket drain so that the bar follows the transfer.
      while (ws.bufferedAmount > 4 * CHUNK_BYTES && !lost()) await new Promise((r) => setTimeout(r, 10));
    }
    if (lost()) throw new Error('the connection to the broker closed');
    advance(progress.max);
    log('out', '(' + size(bytes.byteLength) + ' in ' + Math.ceil(bytes.byteLength / CHUNK_BYTES) + ' binary frames)');
    send({ type: 'file_end', fileName: file.name, sha256 });
    const result = await reply;
    if (result.result === 'ok') {
      answer.textContent = 'verified: ' + result.localPath;
      answer.className = 'ok';
      uploadedFiles += 1;
    } else {
      answer.textContent = result.error;
      answer.className = 'error';
    }
    return result;
  } catch (error) {
    answer.textContent = 'stopped at ' + percent.textContent + ': ' + error.message +
                         '. Connect, open a session and upload the file again.';
    answer.className = 'error';
    throw error;
  } finally {
    uploadsRunning -= 1;
    updateSessionButtons();
  }
}

async function uploadChosen() {
  const files = Array.from($('document-files').files);
  for (const file of files) {
    try {
      await uploadFile(file, $('wrong-hash').checked);
    } catch (error) {
      log('in', 'upload of ' + file.name + ' stopped: ' + error.message);
      if (!connected() || !sessionOpen) break;
    }
  }
}

// ---- launch -----------------------------------------------------------

async function launch() {
  try {
    const reply = expect('transfer_complete_ack');
    send({ type: 'transfer_complete' });
    const ack = await reply;
    if (ack.result === 'ok') {
      show($('launch-result'), 'launched; documents in ' + ack.tempDir, true);
      runtimeRunning = true;
      relaysAnswered = 0;
      metaHandedOver = false;
      runtimeProgress();
    } else {
      show($('launch-result'), 'refused: ' + ack.error, false);
    }
  } catch (error) {
    show($('launch-result'), error.message, false);
  }
}

// What the runtime is doing, as far as the page can tell: the broker says
// nothing until the runtime ends, so the script it was given tells when it
// has reached its meta_wait (all relays before it answered).
function runtimeProgress() {
  if (!runtimeRunning) return;
  const steps = (sentScript && Array.isArray(sentScript.steps)) ? sentScript.steps : [];
  const metaStep = steps.findIndex((step) => step && step.do === 'meta_wait');
  const relaysBefore = steps.slice(0, Math.max(metaStep, 0)).filter((step) => step && step.do === 'relay').length;
  if (metaStep >= 0 && relaysAnswered >= relaysBefore && !metaHandedOver) {
    show($('runtime-state'), 'running; waits for the metadata file (step ' + (metaStep + 1) +
         ' of its script): hand it over in 7', true);
  } else {
    show($('runtime-state'), 'running', true);
  }
}

// Each end notice in the order it came. The broker sends the same message
// for the runtime's own exe_closing and for its watch of the process; a
// script that ends with exe_closing makes the first of two the runtime's
// own notice.
function runtimeEnded() {
  terminations += 1;
  const steps = (sentScript && Array.isArray(sentScript.steps)) ? sentScript.steps : [];
  const notifies = steps.some((step) => step && step.do === 'exe_closing') || steps.length === 0;
  const source = notifies && terminations === 1 ? 'the runtime\'s own notice (exe_closing over the pipe)'
                                                : 'the broker\'s watch (the runtime\'s process ended)';
  const list = $('terminations');
  if (list.querySelector('.muted')) list.textContent = '';
  const item = document.createElement('li');
  item.className = 'ok';
  item.textContent = 'exe_terminated at ' + new Date().toLocaleTimeString() + ': ' + source;
  list.appendChild(item);
  runtimeRunning = false;
  show($('runtime-state'), 'ended', true);
}

let metaHandedOver = false;

// ---- relayed requests -------------------------------------------------

async function relay(request) {
  const row = $('relayed').tBodies[0].insertRow();
  cell(row, request.method);
  cell(row, request.url);
  scrollingCell(row, request.body);
  const statusCell = cell(row, '…');
  const answerCell = scrollingCell(row, '');
  const response = { type: 'callback_response', requestId: request.requestId, httpStatus: 0, body: '', error: '' };
  try {
    const init = { method: request.method || 'GET', cache: 'no-store' };
    if (init.method !== 'GET' && init.method !== 'HEAD') {
      init.body = request.body;
      if (request.contentType) init.headers = { 'Content-Type': request.contentType };
    }
    const answer = await fetch(request.url, init);
    response.httpStatus = answer.status;
    response.body = await answer.text();
  } catch (error) {
    response.error = error.message;
  }
  statusCell.textContent = response.error ? 'failed' : String(response.httpStatus);
  answerCell.textContent = response.error || response.body;
  answerCell.className = response.error ? 'error' : '';
  if (!connected()) return;
  send(response);
  relaysAnswered += 1;
  runtimeProgress();
}

// ---- metadata hand-off ------------------------------------------------

async function handOver() {
  let file = $('meta-file').files[0];
  if (!file) {
    file = new File([JSON.stringify({ copies: 1, from: location.origin })], 'meta.json', { type: 'application/json' });
  }
  try {
    const uploaded = await uploadFile(file, false);
    if (uploaded.result !== 'ok') {
      show($('meta-result'), 'upload refused: ' + uploaded.error, false);
      return;
    }
    const reply = expect('phase2_complete_ack');
    send({ type: 'phase2_complete' });
    const ack = await reply;
    if (ack.result === 'ok') {
      show($('meta-result'), 'handed over: ' + ack.localPath, true);
      metaHandedOver = true;
      runtimeProgress();
    } else {
      show($('meta-result'), 'refused: ' + ack.error, false);
    }
  } catch (error) {
    show($('meta-result'), error.message, false);
  }
}

// ---- legacy commands --------------------------------------------------

// Sends one legacy command; resolves with the reply text (JSON, or a bare code).
function legacyCommand(command) {
  return new Promise((resolve, reject) => {
    legacyCount += 1;
    const id = String(legacyCount);
    legacyWaiting.set(id, { resolve, reject });
    const json = JSON.stringify(command);
    log('out', 'legacy ' + json);
    socket.send('[DVZEL]' + base64FromText(json) + '[DVZELEOF]Type=json&callback=legacy' + id);
  });
}

async function encrypted(text) {
  return (await getJson('/encrypt?text=' + encodeURIComponent(text))).encrypted;
}

async function getUseWebSocket() {
  try {
    const reply = JSON.parse(await legacyCommand({ funType: 'getUseWebSocket' }));
    show($('use-websocket-result'), 'errCode ' + reply.errCode + ', useWebSocket ' + reply.useWebSocket,
         reply.errCode === 0);
  } catch (error) {
    show($('use-websocket-result'), error.message, false);
  }
}

async function getVersion() {
  const body = $('versions').tBodies[0];
  body.textContent = '';
  show($('version-status'), '', true);
  try {
    const command = {
      funType: 'getVersion',
      addOpt: { addDot: $('version-dots').checked ? 1 : 0 },
      chkFileInfo: [{
        csidl: Number($('version-csidl').value),
        addPath: await encrypted($('version-path').value),
        name: await encrypted($('version-name').value),
      }],
    };
    const reply = JSON.parse(await legacyCommand(command));
    const found = reply.fileVerRet || [];
    if (found.length === 0) {
      show($('version-status'), 'no path could be made of that folder and name (unknown CSIDL, or a path ' +
           'outside the system drive); errCode ' + reply.errCode, false);
    }
    for (const entry of found) {
      const row = body.insertRow();
      cell(row, entry.name);
      // The broker answers -1000 alike for a file it cannot find and for a
      // file without a version resource.
      cell(row, entry.version === '-1000' ? '-1000: no version (the file is missing, or has no version resource)'
                                          : entry.version);
    }
  } catch (error) {
    show($('version-status'), error.message, false);
  }
}

const PRINTER_CLASSES = {
  0: 'ordinary local printer',
  1: 'network printer',
  2: 'virtual or capture printer',
  3: 'not to be used',
};

const PRINT_CODES = {
  '-5000': 'the command had no printInfo',
  '-5001': 'the printer data file was not found',
  '-5002': 'the printer-check library could not be loaded',
  1000: 'no printer was found',
  1001: 'the library was given no result area or data file',
  1002: 'the printer data file is missing or damaged',
  1003: 'listing the printers failed',
};

function unescapeName(name) {
  return name.replace(/&#94;/g, '^').replace(/&#124;/g, '|');
}

// Printer records of either result form: an array of objects with base64
// texts, or one base64 text of "name^driver^port^regFlag^reason^addInfo|...".
// Null when the result has neither shape.
function parsePrinters(printResult) {
  if (Array.isArray(printResult)) {
    return printResult.map((p) => ({
      name: unescapeName(textFromBase64(p.name || '')),
      driver: textFromBase64(p.driver || ''),
      port: textFromBase64(p.port || p.prot || ''),
      regFlag: String(p.regFlag),
      reason: String(p.reason),
    }));
  }
  if (typeof printResult !== 'string') return null;
  const text = textFromBase64(printResult);
  const records = text.split('|').filter((record) => record.length > 0);
  const printers = [];
  for (const record of records) {
    const fields = record.split('^');
    if (fields.length < 6) return null;
    // Driver and port are not escaped and may hold "^": the last three fields are fixed.
    const tail = fields.slice(-3);
    const middle = fields.slice(1, -3);
    printers.push({
      name: unescapeName(fields[0]),
      driver: middle[0] || '',
      port: middle.slice(1).join('^'),
      regFlag: tail[0],
      reason: tail[1],
    });
  }
  return printers;
}

async function getPrintInfo() {
  const body = $('printers').tBodies[0];
  body.textContent = '';
  $('print-raw').hidden = true;
  let text = '';
  try {
    const command = {
      funType: 'getPrintInfo',
      addOpt: { returnType: $('print-array').checked ? 1 : 0 },
      printInfo: {
        csidl: Number($('print-csidl').value),
        addPath: await encrypted($('print-path').value),
        name: await encrypted($('print-name').value),
        parameter: 0,
        supportRange: Number($('print-mode').value),
      },
    };
    text = await legacyCommand(command);
    const reply = JSON.parse(text);
    if (reply.errCode !== 0) {
      const meaning = PRINT_CODES[reply.errCode];
      show($('print-status'), 'errCode ' + reply.errCode + (meaning ? ': ' + meaning : ''), false);
      return;
    }
    const printers = parsePrinters(reply.printResult);
    if (!printers) throw new Error('the printer list has an unknown form');
    show($('print-status'), printers.length + ' printer' + (printers.length === 1 ? '' : 's'), true);
    for (const p of printers) {
      const row = body.insertRow();
      cell(row, p.name);
      cell(row, p.driver);
      cell(row, p.port);
      cell(row, p.regFlag === '0' ? 'found' : 'not found or not looked up');
      cell(row, PRINTER_CLASSES[p.reason] || 'reason ' + p.reason, p.reason === '0' ? 'ok' : '');
    }
  } catch (error) {
    show($('print-status'), error.message, false);
    if (text) {
      $('print-raw').textContent = text;
      $('print-raw').hidden = false;
    }
  }
}

// ---- wiring -----------------------------------------------------------

// The button stays disabled while its action runs, so that no second
// request overtakes the first.
function whileBusy(id, action) {
  return async () => {
    const button = $(id);
    button.disabled = true;
    busy.add(id);
    try {
      await action();
    } finally {
      busy.delete(id);
      if (SESSION_BUTTONS.includes(id)) updateSessionButtons();
      else button.disabled = !connected();
    }
  };
}

// Leaving or reloading the page ends the upload under way: ask first.
window.addEventListener('beforeunload', (event) => {
  if (uploadsRunning > 0) {
    event.preventDefault();
    event.returnValue = '';
  }
});

$('page-origin').textContent = location.origin;
$('script-text').value = defaultScript();
$('connect').onclick = connect;
$('open-session').onclick = whileBusy('open-session', () => openSession(''));
$('refuse-expired').onclick = whileBusy('refuse-expired', () => openSession('?expired=1'));
$('refuse-origin').onclick =
  whileBusy('refuse-origin', () => openSession('?origin=' + encodeURIComponent('https://elsewhere.example')));
$('set-script').onclick = setScript;
$('upload').onclick = whileBusy('upload', uploadChosen);
$('launch').onclick = whileBusy('launch', launch);
$('hand-over').onclick = whileBusy('hand-over', handOver);
$('use-websocket').onclick = whileBusy('use-websocket', getUseWebSocket);
$('get-version').onclick = whileBusy('get-version', getVersion);
$('get-print-info').onclick = whileBusy('get-print-info', getPrintInfo);
