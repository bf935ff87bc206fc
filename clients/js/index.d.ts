// Type declarations of kivcgijson-client (index.js).

/** Any JSON value. */
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** What "params" may be: an object or an array. */
export type Params = { [key: string]: Json } | Json[];

/** The error codes of the service's catalogue. */
export declare const INVALID_PARAMETER_VALUE: 1000;
export declare const FAILED_TO_ALLOCATE_MEMORY: 2000;
export declare const ACCESS_FORBIDDEN: 2001;
export declare const HTTP_METHOD_NOT_SUPPORTED: 2002;
export declare const API_VERSION_NOT_SUPPORTED: 2003;
export declare const METHOD_NOT_SUPPORTED: 2004;
export declare const INVALID_JSON: 4000;
export declare const MISSING_PARAMETER: 4001;
export declare const WRONG_PARAMETER_TYPE: 4002;
export declare const INTERNAL_ERROR: 8000;
export declare const GENERIC_ERROR: 8002;

export declare const ErrorCode: Readonly<{
  INVALID_PARAMETER_VALUE: 1000;
  FAILED_TO_ALLOCATE_MEMORY: 2000;
  ACCESS_FORBIDDEN: 2001;
  HTTP_METHOD_NOT_SUPPORTED: 2002;
  API_VERSION_NOT_SUPPORTED: 2003;
  METHOD_NOT_SUPPORTED: 2004;
  INVALID_JSON: 4000;
  MISSING_PARAMETER: 4001;
  WRONG_PARAMETER_TYPE: 4002;
  INTERNAL_ERROR: 8000;
  GENERIC_ERROR: 8002;
}>;

/** Base class of every error the client throws (wrong arguments throw TypeError). */
export declare class ClientError extends Error {
  /** The method the request named; "getSupportedVersions" in connect, null for a batch. */
  method: string | null;
  /** The negotiated version the request was sent under; null before negotiation. */
  apiVersion: string | null;
}

/** The service answered with an error object; `message` is the service's own text. */
export declare class ApiError extends ClientError {
  /** The error code (see ErrorCode), or null when the service sent no integer code. */
  code: number | null;
  /** The request's context as echoed, or null. */
  context: string | null;
  /** The "error" member exactly as received. */
  error: Json;
  /** The version the service answered under (its latest one for some errors). */
  replyApiVersion: string;
}

/** HTTP 500 with an empty body: the service could not answer. After a batch, requests
 * before the failing one may have run. */
export declare class ServerFailureError extends ClientError {
  status: 500;
}

/** Another HTTP status than 200, from the web server (401, 403, 404, 413, 415, 502, ...). */
export declare class HttpError extends ClientError {
  status: number;
  statusText: string;
  /** The start of the body, as text. */
  body: string;
  /** The server's WWW-Authenticate challenge of a 401 ("Bearer ..." where the deployment
   * logs in once, "Basic ..." where the browser asks itself), or null. */
  authenticate: string | null;
  /** The seconds of the server's Retry-After (a 429 or 503), or null. */
  retryAfterSeconds: number | null;
}

/** login() was refused: 401 (a wrong name or password), 403 (an account the deployment
 * does not serve), 429 (too many attempts). `message` is the server's text. */
export declare class LoginError extends ClientError {
  status: 401 | 403 | 429;
  retryAfterSeconds: number | null;
}

/** What login() resolves to. */
export interface Session {
  user: string;
  idleSeconds: number;
  maxSeconds: number;
}

export interface EndpointOptions {
  fetch?: typeof fetch;
  timeoutMs?: number;
  credentials?: RequestCredentials;
  signal?: AbortSignal;
}

/** Logs in once at a deployment with sessions (its login endpoint, e.g. "/api/login"): the
 * browser keeps the session cookie and sends it with every later request. */
export declare function login(url: string | URL, user: string, password: string,
  options?: EndpointOptions): Promise<Session>;

/** Ends this browser's session at the deployment's logout endpoint (e.g. "/api/logout"). */
export declare function logout(url: string | URL, options?: EndpointOptions): Promise<void>;

/** A 200 reply that is not JSON, or JSON that does not answer the request. */
export declare class ReplyError extends ClientError {
  status: number;
  /** The start of the body, as text. */
  body: string;
}

/** No complete reply within the time limit. */
export declare class TimeoutError extends ClientError {
  timeoutMs: number;
}

/** No HTTP reply at all: connection refused or reset, unknown host, blocked by CORS. */
export declare class NetworkError extends ClientError {
  cause: unknown;
}

/** connect() found no major version that both sides support. */
export declare class VersionError extends ClientError {
  serverVersions: string[];
  majors: number[];
}

export interface ConnectOptions {
  /** The major versions this client is written for, e.g. [1, 2]. */
  majors: number[];
  /** The fetch function to use; default: globalThis.fetch. */
  fetch?: typeof fetch;
  /** Time limit of each request in milliseconds; default 30000; 0 or Infinity: none. */
  timeoutMs?: number;
  /** Extra request headers, e.g. { Authorization: "Basic ..." } in a script. */
  headers?: Record<string, string>;
  /** fetch's credentials mode; default "same-origin". */
  credentials?: RequestCredentials;
  /** Cancels the connect request. */
  signal?: AbortSignal;
}

export interface RequestOptions {
  /** This request's time limit, instead of the one given to connect. */
  timeoutMs?: number;
  /** Cancels the request; the promise then rejects with the signal's reason. */
  signal?: AbortSignal;
}

export interface CallOptions extends RequestOptions {
  /** The context to send; default: one the client makes up. */
  context?: string;
}

export interface BatchRequest {
  method: string;
  params?: Params;
  /** The context to send; default: one the client makes up. */
  context?: string;
}

export interface Client {
  readonly url: string;
  /** The negotiated version, e.g. "2.0". */
  readonly apiVersion: string;
  /** Its major number. */
  readonly major: number;
  /** The versions the service listed. */
  readonly serverVersions: readonly string[];
  /** Calls one method: resolves to its data, rejects with ApiError or a transport error. */
  call<T = Json>(method: string, params?: Params, options?: CallOptions): Promise<T>;
  /** One HTTP request for all: one entry per request in order, its data or its ApiError. */
  batch(requests: BatchRequest[], options?: RequestOptions): Promise<(Json | ApiError)[]>;
}

/** Asks getSupportedVersions once and agrees the highest common major. */
export declare function connect(url: string | URL, options: ConnectOptions): Promise<Client>;

export default connect;
