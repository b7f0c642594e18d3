// The demo page: drives the broker over its WebSocket with the session
// messages (session_init ... exe_terminated) and the legacy envelope, and
// uses this web application for tokens, encrypted parameters and the API
// that the runtime's relayed requests call. Plain browser JavaScript.
'use strict';

const BROKER_URL = 'wss://127.0.0.1:19877';
const BROKER_PROTOCOL = 'wss-protocol';
const CHUNK_BYTES = 49152;
const ALLOWED_PATHS = ['/api/'];

const $ = (id) => document.getElementById(id);
let socket = null;
// Replies awaited by type (session_ack, file_result, ...): one at a time each.
const waiting = new Map();
// Legacy replies come back as legacyN({...}); N picks the waiting call.
const legacyWaiting = new Map();
let legacyCount = 0;
let uploadedFiles = 0;

// ---- small helpers ----------------------------------------------------

function log(direction, text) {
  const item = document.createElement('li');
  item.className = direction;
  item.textContent = (direction === 'out' ? '→ ' : '← ') + (text.length > 400 ? text.slice(0, 400) + '…' : text);
  $('log').appendChild(item);
  item.scrollIntoView({ block: 'nearest' });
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

// ---- connection -------------------------------------------------------

function connect() {
  if (socket) socket.close();
  show($('connection-state'), 'connecting…', true);
  socket = new WebSocket(BROKER_URL, BROKER_PROTOCOL);
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    show($('connection-state'), 'connected', true);
    setEnabled(['open-session', 'refuse-expired', 'refuse-origin', 'use-websocket', 'get-version',
                'get-print-info'], true);
  };
  socket.onclose = (event) => {
    show($('connection-state'), 'closed (code ' + event.code + ')', false);
    for (const pending of [...waiting.values(), ...legacyWaiting.values()]) {
      pending.reject(new Error('connection closed'));
    }
    waiting.clear();
    legacyWaiting.clear();
    setEnabled(['open-session', 'refuse-expired', 'refuse-origin', 'set-script', 'upload', 'launch', 'hand-over',
                'use-websocket', 'get-version', 'get-print-info'], false);
  };
  socket.onerror = () => show($('connection-state'), 'cannot reach the broker at ' + BROKER_URL, false);
  socket.onmessage = (event) => onMessage(event.data);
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
    }
    return;
  }
  if (message.type === 'callback_request') {
    relay(message);
    return;
  }
  if (message.type === 'exe_terminated') {
    const list = $('terminations');
    if (list.querySelector('.muted')) list.textContent = '';
    const item = document.createElement('li');
    item.className = 'ok';
    item.textContent = 'exe_terminated at ' + new Date().toLocaleTimeString();
    list.appendChild(item);
    return;
  }
  if (message.type === 'set_add_param_ack') {
    show($('script-result'), 'refused: ' + message.error, false);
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
      setEnabled(['set-script', 'upload', 'launch', 'hand-over'], true);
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
  send({ type: 'set_add_param', data: base64FromText(script) });
  // An accepted parameter gets no reply; a refusal comes as set_add_param_ack.
  show($('script-result'), 'sent', true);
}

// ---- uploads ----------------------------------------------------------

// Uploads one file; resolves with the broker's file_result.
async function uploadFile(file, wrongHash) {
  const row = $('uploads').tBodies[0].insertRow();
  cell(row, file.name);
  cell(row, String(file.size));
  const hashCell = cell(row, 'computing…');
  const progress = document.createElement('progress');
  progress.max = Math.max(file.size, 1);
  progress.value = 0;
  row.insertCell().appendChild(progress);
  const answer = cell(row, '');

  const bytes = await file.arrayBuffer();
  const sha256 = hex(await crypto.subtle.digest('SHA-256', bytes));
  hashCell.textContent = sha256;
  const announced = wrongHash ? '0'.repeat(64) : sha256;

  const failure = expect('file_result');
  send({ type: 'file_start', fileName: file.name, fileSize: file.size, expectedHash: announced });
  for (let offset = 0; offset < bytes.byteLength; offset += CHUNK_BYTES) {
    socket.send(bytes.slice(offset, offset + CHUNK_BYTES));
    progress.value = Math.min(offset + CHUNK_BYTES, bytes.byteLength);
    // Let the socket drain so that the bar follows the transfer.
    while (socket.bufferedAmount > 4 * CHUNK_BYTES) await new Promise((r) => setTimeout(r, 10));
  }
  progress.value = progress.max;
  log('out', '(' + bytes.byteLength + ' bytes in ' + Math.ceil(bytes.byteLength / CHUNK_BYTES) + ' binary frames)');
  send({ type: 'file_end', fileName: file.name, sha256 });
  const result = await failure;
  if (result.result === 'ok') {
    answer.textContent = 'verified: ' + result.localPath;
    answer.className = 'ok';
    uploadedFiles += 1;
  } else {
    answer.textContent = result.error;
    answer.className = 'error';
  }
  return result;
}

async function uploadChosen() {
  const files = Array.from($('document-files').files);
  for (const file of files) {
    try {
      await uploadFile(file, $('wrong-hash').checked);
    } catch (error) {
      log('in', 'upload of ' + file.name + ' stopped: ' + error.message);
    }
  }
}

// ---- launch -----------------------------------------------------------

async function launch() {
  try {
    const reply = expect('transfer_complete_ack');
    send({ type: 'transfer_complete' });
    const ack = await reply;
    if (ack.result === 'ok') show($('launch-result'), 'launched; documents in ' + ack.tempDir, true);
    else show($('launch-result'), 'refused: ' + ack.error, false);
  } catch (error) {
    show($('launch-result'), error.message, false);
  }
}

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
  send(response);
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
    if (ack.result === 'ok') show($('meta-result'), 'handed over: ' + ack.localPath, true);
    else show($('meta-result'), 'refused: ' + ack.error, false);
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
    if (found.length === 0) cell(body.insertRow(), 'no file located (errCode ' + reply.errCode + ')', 'error');
    for (const entry of found) {
      const row = body.insertRow();
      cell(row, entry.name);
      cell(row, entry.version === '-1000' ? '-1000 (no version resource)' : entry.version);
    }
  } catch (error) {
    cell(body.insertRow(), error.message, 'error');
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
    try {
      await action();
    } finally {
      if (socket && socket.readyState === WebSocket.OPEN) button.disabled = false;
    }
  };
}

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
