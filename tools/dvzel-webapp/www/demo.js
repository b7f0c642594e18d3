// The demo page: drives the broker through the browser client package
// (/client/dvzel-client.js): session, uploads, launch, the runtime's
// requests, the metadata hand-off and the legacy commands; and uses this web
// application for tokens, encrypted parameters and the API that the
// runtime's relayed requests call. Each failure is one of the client's
// typed errors, shown with what to do.
import {
  BrokerNotRunningError, CertificateNotTrustedError, ConnectionLostError, DvzelClient, LocalNetworkPermissionError,
  SessionRefusedError, UploadRefusedError,
} from '/client/dvzel-client.js';

const BROKER_URL = 'wss://127.0.0.1:19877';
const ALLOWED_PATHS = ['/api/'];
// The broker's address for a plain HTTPS visit: opening it once lets the
// user accept the broker's certificate in this browser.
const BROKER_PAGE = 'https://127.0.0.1:19877/';
// What the broker takes as set_add_param: at most this many bytes of
// letters, digits, "+", "/", "=" and "@".
const ADD_PARAM_LIMIT = 8192;
const ADD_PARAM_CHARACTERS = /[A-Za-z0-9+/=@]/;

const $ = (id) => document.getElementById(id);
// The client of the current connection; a new Connect replaces it.
let client = null;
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

async function getJson(path) {
  const response = await fetch(path, { cache: 'no-store' });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function setEnabled(ids, enabled) {
  ids.forEach((id) => { $(id).disabled = !enabled; });
}

const SESSION_BUTTONS = ['set-script', 'upload', 'launch', 'hand-over'];
const CONNECTION_BUTTONS = ['open-session', 'refuse-expired', 'refuse-origin', 'use-websocket', 'get-version',
                            'get-print-info'];

function connected() {
  return client !== null && (client.state === 'open' || client.state === 'session');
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

function base64FromText(text) {
  let binary = '';
  new TextEncoder().encode(text).forEach((b) => { binary += String.fromCharCode(b); });
  return btoa(binary);
}

// ---- connection -------------------------------------------------------

async function brokerListening() {
  return (await getJson('/broker')).listening;
}

async function connect() {
  if (client) {
    const old = client;
    client = null;
    old.close();
    endSession('ended: a new connection replaced its own');
  }
  show($('connection-state'), 'connecting…', true);
  showHelp([]);
  const current = new DvzelClient({ onRequest: relay, brokerRunning: brokerListening, onTraffic: log });
  client = current;
  current.addEventListener('close', (event) => connectionLost(current, event.detail.code));
  current.addEventListener('exeterminated', () => { if (current === client) runtimeEnded(); });
  current.addEventListener('sessionend', (event) => { if (current === client) scriptRefused(event.detail.reason); });
  try {
    await current.open();
  } catch (error) {
    if (current === client) cannotConnect(error);
    return;
  }
  if (current !== client) return;
  show($('connection-state'), 'connected', true);
  setEnabled(CONNECTION_BUTTONS, true);
}

function connectionLost(which, code) {
  if (which !== client) return;  // replaced by a newer connection
  setEnabled(CONNECTION_BUTTONS, false);
  endSession('ended: the connection to the broker closed');
  show($('connection-state'), 'connection lost (code ' + code + ')', false);
  showHelp(['The broker closed the connection or stopped. Connect again (and open a new session); ',
            'if that fails, this panel says why.']);
}

// Why the connection failed, in the client's words, with what to do.
function cannotConnect(error) {
  show($('connection-state'), 'cannot connect to ' + BROKER_URL, false);
  const accept = ['open ', { text: BROKER_PAGE, href: BROKER_PAGE },
                  ', accept the development certificate there, come back and Connect again.'];
  if (error instanceof LocalNetworkPermissionError) {
    showHelp(['This browser blocks the page from reaching the broker on this machine: the site lacks the ',
              'local-network permission. ' + error.advice]);
  } else if (error instanceof BrokerNotRunningError) {
    showHelp(['The broker is not running on this machine: start it with ', { code: 'make run' },
              ', then Connect again.']);
  } else if (error instanceof CertificateNotTrustedError) {
    showHelp(['The broker runs, but this browser does not accept its certificate yet: ', ...accept]);
  } else {
    showHelp(['Either the broker is not running (start it with ', { code: 'make run' },
              ') or this browser does not accept its certificate yet: ', ...accept]);
  }
}

// ---- session ----------------------------------------------------------

async function openSession(query) {
  try {
    const issued = await getJson('/token' + query);
    $('token-origin').textContent = issued.origin;
    $('token-sid').textContent = issued.sid;
    $('token-exp').textContent = new Date(issued.exp).toLocaleString();
    const ack = await client.openSession({ token: issued.token, origin: location.origin, allowedPaths: ALLOWED_PATHS });
    show($('session-result'), 'accepted; the runtime\'s pipe is ' + ack.pipeName, true);
    sessionOpen = true;
    updateSessionButtons();
  } catch (error) {
    if (error instanceof SessionRefusedError) show($('session-result'), 'refused: ' + error.reason, false);
    else show($('session-result'), error.message, false);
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
  }, null, 2);
}

let lastAddParam = '';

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
  client.setAddParam(lastAddParam);
  // An accepted parameter gets no reply; a refusal ends the session.
  show($('script-result'), 'sent (' + size(lastAddParam.length) + ' as base64)', true);
}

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

function scriptRefused(reason) {
  show($('script-result'), 'refused: ' + reason + ' (' + addParamFault(lastAddParam) +
       '); the broker ended the session: open the session again', false);
  sentScript = null;
  endSession('no longer valid: the broker refused the script');
}

// ---- uploads ----------------------------------------------------------

// Uploads one file through the client; resolves with its result, or
// rejects with the client's typed error after the row has said it.
async function uploadFile(file, wrongHash) {
  const row = $('uploads').tBodies[0].insertRow();
  cell(row, file.name);
  cell(row, size(file.size));
  const hashCell = cell(row, 'hashed while it is sent…');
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
    const result = await client.upload(file, {
      onProgress: ({ sent }) => advance(sent),
      expectedHash: wrongHash ? '0'.repeat(64) : '',
    });
    hashCell.textContent = result.sha256;
    advance(progress.max);
    answer.textContent = 'verified: ' + result.localPath;
    answer.className = 'ok';
    return result;
  } catch (error) {
    answer.className = 'error';
    if (error instanceof UploadRefusedError) {
      answer.textContent = error.reason + (error.rule ? ': ' + error.rule : '');
    } else if (error instanceof ConnectionLostError) {
      answer.textContent = 'stopped at ' + percent.textContent + ': the connection to the broker closed. ' +
                           'Connect, open a session and upload the file again.';
    } else {
      answer.textContent = 'stopped at ' + percent.textContent + ': ' + error.message + '. ' + (error.advice || '');
    }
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
    const ack = await client.launch();
    if (ack.alreadyLaunched) {
      // One launch per session: the broker answers a repeat with "ok" and
      // starts nothing; the runtime's state stays what exe_terminated made it.
      show($('launch-result'), 'already launched in this session; documents in ' + ack.tempDir +
           '. Open a new session to launch again.', false);
      return;
    }
    show($('launch-result'), 'launched; documents in ' + ack.tempDir, true);
    runtimeRunning = true;
    relaysAnswered = 0;
    metaHandedOver = false;
    runtimeProgress();
  } catch (error) {
    show($('launch-result'), error.reason !== undefined ? 'refused: ' + error.reason : error.message, false);
  }
}

// The steps of the script sent to the runtime; none before one was sent.
function scriptSteps() {
  return (sentScript && Array.isArray(sentScript.steps)) ? sentScript.steps : [];
}

// What the runtime is doing, as far as the page can tell: the broker says
// nothing until the runtime ends, so the script it was given tells when it
// has reached its meta_wait (all relays before it answered).
function runtimeProgress() {
  if (!runtimeRunning) return;
  const steps = scriptSteps();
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
  const steps = scriptSteps();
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

// The client's request handler: performs the runtime's request against this
// web application and shows it in the table.
async function relay(request) {
  const row = $('relayed').tBodies[0].insertRow();
  cell(row, request.method);
  cell(row, request.url);
  scrollingCell(row, request.body);
  const statusCell = cell(row, '…');
  const answerCell = scrollingCell(row, '');
  const response = { httpStatus: 0, body: '', error: '' };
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
  relaysAnswered += 1;
  // After the client has sent the answer.
  setTimeout(runtimeProgress, 0);
  return response;
}

// ---- metadata hand-off ------------------------------------------------

async function handOver() {
  let file = $('meta-file').files[0];
  if (!file) {
    file = new File([JSON.stringify({ copies: 1, from: location.origin })], 'meta.json', { type: 'application/json' });
  }
  uploadsRunning += 1;
  updateSessionButtons();
  try {
    const localPath = await client.handOverMetadata(file);
    show($('meta-result'), 'handed over: ' + localPath, true);
    metaHandedOver = true;
    runtimeProgress();
  } catch (error) {
    const refusal = error instanceof UploadRefusedError ? 'upload refused: ' : 'refused: ';
    show($('meta-result'), error.reason !== undefined ? refusal + error.reason : error.message, false);
  } finally {
    uploadsRunning -= 1;
    updateSessionButtons();
  }
}

// ---- legacy commands --------------------------------------------------

async function encrypted(text) {
  return (await getJson('/encrypt?text=' + encodeURIComponent(text))).encrypted;
}

async function getUseWebSocket() {
  try {
    const reply = await client.getUseWebSocket();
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
    const reply = await client.getVersion([{
      csidl: Number($('version-csidl').value),
      addPath: await encrypted($('version-path').value),
      name: await encrypted($('version-name').value),
    }], { addDot: $('version-dots').checked });
    if (reply.files.length === 0) {
      show($('version-status'), 'no path could be made of that folder and name (unknown CSIDL, or a path ' +
           'outside the system drive); errCode ' + reply.errCode, false);
    }
    for (const entry of reply.files) {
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

async function getPrintInfo() {
  const body = $('printers').tBodies[0];
  body.textContent = '';
  $('print-raw').hidden = true;
  try {
    const reply = await client.getPrintInfo({
      csidl: Number($('print-csidl').value),
      addPath: await encrypted($('print-path').value),
      name: await encrypted($('print-name').value),
      parameter: 0,
      supportRange: Number($('print-mode').value),
    }, { returnType: $('print-array').checked ? 1 : 0 });
    if (reply.errCode !== 0) {
      const meaning = PRINT_CODES[reply.errCode];
      show($('print-status'), 'errCode ' + reply.errCode + (meaning ? ': ' + meaning : ''), false);
      return;
    }
    const printers = reply.printers;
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
    if (error.reply) {
      $('print-raw').textContent = error.reply;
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
