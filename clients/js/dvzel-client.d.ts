// Types of the DvZelBroker browser client (dvzel-client.js).

export declare const BROKER_URL: string;
export declare const CERTIFICATE_URL: string;

export type LocalNetworkPermissionState = 'granted' | 'denied' | 'prompt' | 'unsupported';
export declare function localNetworkPermission(): Promise<LocalNetworkPermissionState>;

export declare class DvzelError extends Error {
  readonly code: string;
  /** What the user can do, in words a page may show as they are. */
  readonly advice: string;
}
export declare class BrokerUnreachableError extends DvzelError {
  readonly certificateUrl: string;
}
export declare class BrokerNotRunningError extends BrokerUnreachableError {}
export declare class CertificateNotTrustedError extends BrokerUnreachableError {}
export declare class LocalNetworkPermissionError extends DvzelError {
  readonly state: 'denied' | 'prompt';
}
export type SessionRefusal = 'token-expired' | 'clock-skew' | 'origin-mismatch' | 'token-invalid' | 'refused';
export declare class SessionRefusedError extends DvzelError {
  /** The broker's own text, e.g. "token expired". */
  readonly reason: string;
  readonly kind: SessionRefusal;
}
export declare class UploadRefusedError extends DvzelError {
  readonly fileName: string;
  readonly reason: string;
  /** The rule or limit the refusal stands for; "" when none applies. */
  readonly rule: string;
}
export declare class FileChangedError extends DvzelError {
  readonly fileName: string;
}
export declare class UploadCancelledError extends DvzelError {
  readonly fileName: string;
}
export declare class ConnectionLostError extends DvzelError {
  readonly during: string;
  readonly closeCode: number;
}
export declare class TimeoutError extends DvzelError {}
export declare class BrokerRefusedError extends DvzelError {
  readonly reason: string;
}
export declare class ClientBusyError extends DvzelError {}
export declare class HandlerError extends DvzelError {
  readonly request: RuntimeRequest;
}
export declare class LegacyCommandError extends DvzelError {
  readonly reply: string;
}

export interface RuntimeRequest {
  requestId: string;
  method: string;
  url: string;
  contentType: string;
  body: string;
}
export interface RuntimeResponse {
  httpStatus: number;
  body?: string;
  error?: string;
}
export type RequestHandler = (request: RuntimeRequest) => RuntimeResponse | Promise<RuntimeResponse>;

export interface ClientOptions {
  /** Default wss://127.0.0.1:19877. */
  url?: string;
  /** The longest wait for a reply of the broker, in ms (default 15000). */
  timeoutMs?: number;
  onRequest?: RequestHandler | null;
  /** How long onRequest may take before the runtime gets an error answer, in ms (default 25000, at most 30000). */
  handlerTimeoutMs?: number;
  /** Asked when a connection fails: does the broker listen? (The browser cannot tell.) */
  brokerRunning?: (() => Promise<boolean>) | null;
  /** Sees every text message, in and out, for a page's log. */
  onTraffic?: ((direction: 'in' | 'out', text: string) => void) | null;
}
export interface SessionOptions {
  token: string;
  allowedPaths?: string[];
  /** Default location.origin. */
  origin?: string;
}
export interface UploadOptions {
  onProgress?: ((progress: { sent: number; total: number }) => void) | null;
  signal?: AbortSignal | null;
  fileName?: string;
  /** A hash to announce in file_start; the broker then checks the file against it too. */
  expectedHash?: string;
}
export interface UploadResult {
  fileName: string;
  localPath: string;
  sha256: string;
}
export interface Printer {
  name: string;
  driver: string;
  port: string;
  regFlag: string;
  reason: string;
}
export interface EncryptedLocation {
  csidl: number;
  /** Encrypted by the page's server. */
  addPath: string;
  /** Encrypted by the page's server. */
  name: string;
}

export declare function parsePrinters(printResult: unknown): Printer[] | null;

export declare class Sha256 {
  update(bytes: Uint8Array | ArrayBuffer): this;
  hex(): string;
}

export declare class DvzelClient extends EventTarget {
  constructor(options?: ClientOptions);
  onRequest: RequestHandler | null;
  readonly state: 'closed' | 'connecting' | 'open' | 'session';
  readonly runtimeState: 'none' | 'running' | 'ended';
  readonly runtimeEnded: Promise<void>;
  /** open() and openSession() in one; closes again on a refusal. */
  connect(session: SessionOptions): Promise<{ pipeName: string }>;
  open(): Promise<void>;
  /** A refused session leaves the connection open. */
  openSession(session: SessionOptions): Promise<{ pipeName: string }>;
  reconnect(session: () => Promise<SessionOptions>,
    options?: { attempts?: number; firstDelayMs?: number; maxDelayMs?: number; signal?: AbortSignal }): Promise<{ pipeName: string }>;
  close(): void;
  setAddParam(data: string): void;
  upload(file: Blob & { name?: string }, options?: UploadOptions): Promise<UploadResult>;
  launch(): Promise<{ tempDir: string; alreadyLaunched: boolean }>;
  handOverMetadata(file: Blob & { name?: string }, options?: UploadOptions): Promise<string>;
  legacy(command: { funType: string; [member: string]: unknown }): Promise<Record<string, unknown>>;
  getUseWebSocket(): Promise<Record<string, unknown>>;
  getVersion(files: EncryptedLocation[], options?: { addDot?: boolean }):
    Promise<{ errCode: number; files: { name: string; version: string }[] }>;
  getPrintInfo(printInfo: EncryptedLocation & { parameter?: number; supportRange?: number },
    options?: { returnType?: 0 | 1 }): Promise<{ errCode: number; printers: Printer[] }>;
  executeBinary(entries: (EncryptedLocation & { parameter?: string })[]):
    Promise<{ errCode: number; results: { fileName: string; executeFlag: string; executeRet: number }[] }>;
}
