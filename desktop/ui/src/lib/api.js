// Client of the local Brindle service: one function per route, plus the event socket and the
// desktop's folder picker. It keeps no state; every call reads window.__BRINDLE__ afresh.

import { invoke } from './invoke.js';

export const DEFAULT_ADDR = '127.0.0.1:48710';

/** @returns {{addr: string, token: string}} */
export function apiConfig() {
  const g = globalThis.__BRINDLE__;
  return { addr: g?.addr ?? DEFAULT_ADDR, token: g?.token ?? '' };
}

/** The message of a failed call: the service's {"error": text} when it sent one, else the raw body. */
export function errorMessageFromBody(text) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return text;
  const err = parsed.error;
  if (err === undefined || err === null) return text;
  return typeof err === 'string' ? err : JSON.stringify(err);
}

// Each engine words a refused connection differently (WebKitGTK: "Load failed", "Could not
// connect…"); the page recognises a lost service by "Failed to fetch", so say it the same way.
function networkError(cause) {
  const detail = cause instanceof Error ? cause.message : String(cause ?? '');
  const message = /failed to fetch/i.test(detail)
    ? detail
    : detail
      ? `Failed to fetch (${detail})`
      : 'Failed to fetch';
  const err = new TypeError(message);
  err.cause = cause;
  return err;
}

/**
 * One HTTP call to the service. A refused call throws an Error with the service's text as its
 * message and the answer's HTTP status as `status`.
 * @param {'GET'|'POST'} method
 * @param {string} path starts with "/", may carry a query string
 * @param {object} [body] sent as JSON when given
 */
export async function apiRequest(method, path, body) {
  const { addr, token } = apiConfig();
  const headers = { Authorization: `Bearer ${token}` };
  /** @type {RequestInit} */
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  let text;
  try {
    response = await fetch(`http://${addr}${path}`, init);
    text = await response.text();
  } catch (e) {
    throw networkError(e);
  }
  if (response.status < 200 || response.status > 299) {
    const err = new Error(errorMessageFromBody(text));
    err.status = response.status;
    throw err;
  }
  if (text === '') return undefined;
  return JSON.parse(text);
}

const q = encodeURIComponent;

/** Opens the event socket; returns a function that closes it. Throws when the token is unusable. */
function openEvents(handler) {
  const { addr, token } = apiConfig();
  const socket = new WebSocket(`ws://${addr}/events`, ['bearer', token]);
  socket.onmessage = (message) => {
    if (typeof message.data !== 'string') return; // events are text frames only
    try {
      handler(JSON.parse(message.data));
    } catch {
      // A message that does not parse, or a handler that throws, costs that one message only.
    }
  };
  return () => socket.close();
}

export const apiClient = {
  health: () => apiRequest('GET', '/health'),
  authStatus: () => apiRequest('GET', '/auth/status'),
  authStart: () => apiRequest('POST', '/auth/start'),
  authSignout: () => apiRequest('POST', '/auth/signout'),
  repos: () => apiRequest('GET', '/repos/available'),
  reposConfigured: () => apiRequest('GET', '/repos/configured'),
  addRepo: (fullName, path) => apiRequest('POST', '/repos/add', { full_name: fullName, path }),
  repoHealth: (r) => apiRequest('GET', `/repos/${r}/health`),
  repoReset: (r) => apiRequest('POST', `/repos/${r}/reset`),
  logs: () => apiRequest('GET', '/logs'),
  repoBranches: (r) => apiRequest('GET', `/repos/${r}/branches`),
  deleteBranch: (r, name) => apiRequest('POST', `/repos/${r}/branches/delete`, { name }),
  repoFiles: (r, query) => apiRequest('GET', `/repos/${r}/files?q=${q(query)}&limit=40`),
  repoTree: (r, dir) => apiRequest('GET', `/repos/${r}/tree?dir=${q(dir)}`),
  tasks: () => apiRequest('GET', '/tasks'),
  newTask: (r, name) => apiRequest('POST', '/tasks', { repo: r, name }),
  checkout: (id, paths) => apiRequest('POST', `/tasks/${id}/checkout`, { paths }),
  checkin: (id, message) => apiRequest('POST', `/tasks/${id}/checkin`, { message }),
  release: (id, paths) => apiRequest('POST', `/tasks/${id}/release`, { paths }),
  revert: (id, paths) => apiRequest('POST', `/tasks/${id}/revert`, { paths }),
  restartTask: (id) => apiRequest('POST', `/tasks/${id}/restart`),
  locks: (r) => apiRequest('GET', `/repos/${r}/locks`),
  events: openEvents,
};

/** Asks the desktop for one folder; resolves with its path, or null when nothing was chosen. */
export async function pickProjectFolder() {
  const chosen = await invoke('plugin:dialog|open', {
    options: { directory: true, multiple: false, title: 'Select your local project folder' },
  });
  return typeof chosen === 'string' ? chosen : null;
}
