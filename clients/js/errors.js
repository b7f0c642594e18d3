// The typed errors of the client. Every failure a page can meet is one of
// these: `code` names it for a switch, `advice` says what the user can do,
// in words a page may show as they are.

export const BROKER_URL = 'wss://127.0.0.1:19877';
// Opening this address once lets the user accept the broker's certificate.
export const CERTIFICATE_URL = 'https://127.0.0.1:19877/';

export class DvzelError extends Error {
  constructor(code, message, advice, options) {
    super(message, options);
    this.name = new.target.name;
    this.code = code;
    this.advice = advice;
  }
}

// The browser could not open the connection and cannot tell why: the broker
// is not running, or this browser does not accept its certificate yet. The
// two subclasses say which, when the page's `brokerRunning` check could tell.
export class BrokerUnreachableError extends DvzelError {
  constructor(code = 'broker-unreachable', message = `cannot connect to ${BROKER_URL}`,
    advice = `Either the broker is not running (start it) or this browser does not accept its certificate yet: open ${CERTIFICATE_URL}, accept the certificate there and connect again.`) {
    super(code, message, advice);
    this.certificateUrl = CERTIFICATE_URL;
  }
}

export class BrokerNotRunningError extends BrokerUnreachableError {
  constructor() {
    super('broker-not-running', 'the broker is not running on this machine',
      'Start the broker, then connect again.');
  }
}

export class CertificateNotTrustedError extends BrokerUnreachableError {
  constructor() {
    super('certificate-not-trusted', 'the broker runs, but this browser does not accept its certificate yet',
      `Open ${CERTIFICATE_URL}, accept the certificate there, come back and connect again.`);
  }
}

// The browser blocked the connection for want of the local-network
// permission. `state` is the Permissions API's: "denied", or "prompt" while
// the user has not answered.
export class LocalNetworkPermissionError extends DvzelError {
  constructor(state) {
    super('local-network-permission', state === 'denied'
      ? 'this browser does not let the page reach the broker on this machine (local network access is blocked)'
      : 'the page waits for the permission to reach the broker on this machine',
      state === 'denied'
        ? "Allow this site to access devices on your local network: click the icon left of the address, set 'Local network access' (Firefox: 'Device apps and services') to Allow, and reload the page."
        : "Answer the browser's question 'Access other apps and services on this device' with Allow.");
    this.state = state;
  }
}

const REFUSALS = [
  [/^token expired$/, 'token-expired', 'The session token has expired: reload the page to get a new one.'],
  [/^token issued in the future$/, 'clock-skew', "This computer's clock is behind the server's: set the clock right and reload the page."],
  [/^origin mismatch/, 'origin-mismatch', 'The token was issued for another web site: the web application must issue tokens for this page\'s own origin.'],
  [/^(empty token|legacy tokens not allowed|invalid signed token format|base64url decode failed|RSA signature verification failed|missing sid in payload|payload)/,
    'token-invalid', 'The broker does not accept this token: the web application must sign it with the key this broker was built with.'],
];

// The broker refused a session_init; `reason` is the broker's own text.
export class SessionRefusedError extends DvzelError {
  constructor(reason) {
    const [, kind, advice] = REFUSALS.find(([pattern]) => pattern.test(reason)) ||
      [null, 'refused', 'Reload the page to open a new session.'];
    super('session-refused', `the broker refused the session: ${reason}`, advice);
    this.reason = reason;
    this.kind = kind;
  }
}

const UPLOAD_RULES = [
  [/^Invalid filename/, 'A file name may not hold / \\ : < > | * ? " ^ or a control character, may not be . or hold .., and may not be a device name such as CON or NUL.'],
  [/^Path too long/, 'The file\'s path in the broker\'s session folder must stay under 260 bytes: use a name of at most about 150 characters.'],
  [/^Not enough disk space/, 'The broker keeps 5 % of its disk (at most 1 GiB) free: free some space or upload a smaller file.'],
];

// The broker refused an upload (file_start, a frame or file_end).
export class UploadRefusedError extends DvzelError {
  constructor(fileName, reason) {
    const rule = (UPLOAD_RULES.find(([pattern]) => pattern.test(reason)) || [null, ''])[1];
    super('upload-refused', `the broker refused ${fileName}: ${reason}`, rule || 'Upload the file again.');
    this.fileName = fileName;
    this.reason = reason;
    this.rule = rule;
  }
}

// The file could not be read to its end, or changed while it was read.
export class FileChangedError extends DvzelError {
  constructor(fileName, cause) {
    super('file-changed', `${fileName} changed or could not be read while it was uploaded` +
      (cause?.message ? ` (${cause.message})` : ''),
      'Choose the file again once it is no longer being written, and upload it again.', { cause });
    this.fileName = fileName;
  }
}

export class UploadCancelledError extends DvzelError {
  constructor(fileName) {
    super('upload-cancelled', `the upload of ${fileName} was cancelled`, 'Upload the file again when you want it.');
    this.fileName = fileName;
  }
}

// The connection closed while something waited on it. `during` names what:
// "upload", "session", "launch", "legacy", ...
export class ConnectionLostError extends DvzelError {
  constructor(during, code) {
    super('connection-lost', `the connection to the broker was lost during ${during} (close code ${code})`,
      'The broker stopped or the computer slept: connect again and open a new session.');
    this.during = during;
    this.closeCode = code;
  }
}

export class TimeoutError extends DvzelError {
  constructor(what, ms) {
    super('timeout', `no answer from the broker to ${what} within ${ms} ms`,
      'The broker is busy or stuck: connect again.');
  }
}

// The broker refused the launch, the metadata hand-off or a message that
// needs a session.
export class BrokerRefusedError extends DvzelError {
  constructor(what, reason) {
    super('refused', `the broker refused ${what}: ${reason}`,
      reason === '-2002' ? 'This connection has no valid session: open the session again.' : 'Fix what the reason names and try again.');
    this.reason = reason;
  }
}

// Another client of this page holds the connection: one page, one client.
export class ClientBusyError extends DvzelError {
  constructor() {
    super('client-busy', 'another DvzelClient of this page is connected',
      'Close the other client first; a page keeps one connection to the broker.');
  }
}

// The page's request handler threw, answered late or answered something
// that is not {httpStatus, body}; the runtime received an error answer.
export class HandlerError extends DvzelError {
  constructor(request, problem, cause) {
    super('handler-failed', `the page's handler for ${request.method} ${request.url} ${problem}`,
      'Fix the page\'s request handler.', { cause });
    this.request = request;
  }
}

export class LegacyCommandError extends DvzelError {
  constructor(funType, reply) {
    super('legacy-failed', `the broker answered ${funType} with ${reply}`,
      reply === '-2002' ? 'The broker did not take the command: check its form.' : 'Check the command.');
    this.reply = reply;
  }
}
