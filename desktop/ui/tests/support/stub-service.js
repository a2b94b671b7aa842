// A scripted stand-in for the Brindle service's local API, for page tests. Each test sets the
// answers it needs; the stub records every call, can hold a call until the test releases it, and
// pushes event frames over the /events WebSocket. It checks the bearer token like the service.

import http from 'node:http';
import { WebSocketServer } from 'ws';

/** A non-default answer: any status, a JSON value or a raw text body. */
export class Reply {
  constructor(status, { json, text, headers } = {}) {
    this.status = status;
    this.json = json;
    this.text = text;
    this.headers = headers ?? {};
  }
}

export const reply = (status, json) => new Reply(status, { json });
export const replyText = (status, text) => new Reply(status, { text });
/** The service's answer for a failed operation. */
export const failure = (status, message) => new Reply(status, { json: { error: message } });

/** Answer that closes the connection without a response: the page sees a network failure. */
export const DROP = Symbol('drop');

export const USER = 'alice';

/** Answers every route gets unless a test says otherwise. */
function defaultRoutes() {
  return {
    'GET /health': { user: USER, version: '0.2.5' },
    'GET /auth/status': { signed_in: true, user: USER },
    'POST /auth/start': { ok: true, user: USER },
    'POST /auth/signout': { ok: true },
    'GET /repos/available': [],
    'GET /repos/configured': [],
    'GET /tasks': [],
    'GET /logs': { log: '' },
  };
}

export async function startStub({ token = 'test-token' } = {}) {
  const routes = new Map(Object.entries(defaultRoutes()));
  const held = new Map(); // route key -> queue of {arrived, resolveArrived, answer}
  const calls = [];
  const callWaiters = [];
  const sockets = new Set();
  const socketWaiters = [];

  const cors = {
    'access-control-allow-origin': '*',
    'access-control-expose-headers': '*',
  };

  function send(res, answer) {
    if (res.destroyed) return;
    if (answer === DROP) {
      res.socket?.destroy();
      return;
    }
    const r = answer instanceof Reply ? answer : new Reply(200, { json: answer });
    let body = '';
    const headers = { ...cors, ...r.headers };
    if (r.text !== undefined) {
      body = r.text;
      headers['content-type'] ??= 'text/plain; charset=utf-8';
    } else if (r.json !== undefined) {
      body = JSON.stringify(r.json);
      headers['content-type'] ??= 'application/json';
    }
    res.writeHead(r.status, headers);
    res.end(body);
  }

  const server = http.createServer(async (req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(200, {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': '*',
        'access-control-allow-headers': '*',
      });
      res.end();
      return;
    }
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const raw = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://stub');
    const call = {
      method: req.method,
      path: url.pathname,
      url: req.url,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      rawBody: raw,
      body: raw ? JSON.parse(raw) : undefined,
      key: `${req.method} ${url.pathname}`,
    };
    calls.push(call);
    for (const w of [...callWaiters]) {
      if (w.match(call)) {
        callWaiters.splice(callWaiters.indexOf(w), 1);
        w.resolve(call);
      }
    }

    if (call.path !== '/health' && req.headers.authorization !== `Bearer ${token}`) {
      send(res, replyText(401, 'invalid or missing token'));
      return;
    }

    const queue = held.get(call.key);
    if (queue?.length) {
      const hold = queue.shift();
      hold.resolveArrived(call);
      send(res, await hold.answer);
      return;
    }

    if (!routes.has(call.key)) {
      send(res, new Reply(404, { text: '' }));
      return;
    }
    const route = routes.get(call.key);
    send(res, typeof route === 'function' ? await route(call) : route);
  });

  const wss = new WebSocketServer({
    noServer: true,
    handleProtocols: (protocols) => (protocols.has('bearer') ? 'bearer' : false),
  });
  server.on('upgrade', (req, socket, head) => {
    const offered = String(req.headers['sec-websocket-protocol'] ?? '')
      .split(',')
      .map((s) => s.trim());
    if (new URL(req.url, 'http://stub').pathname !== '/events' || !offered.includes(token)) {
      socket.end('HTTP/1.1 401 Unauthorized\r\ncontent-length: 24\r\n\r\ninvalid or missing token');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      for (const w of socketWaiters.splice(0)) w(ws);
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const addr = `127.0.0.1:${server.address().port}`;

  return {
    addr,
    token,
    calls,

    /** Sets the answer of one route: a JSON value, a Reply, or a function of the call. */
    set(key, answer) {
      routes.set(key, answer);
    },

    /** Holds the next call of a route until release(answer) is called. */
    hold(key) {
      let resolveArrived;
      let release;
      const arrived = new Promise((r) => (resolveArrived = r));
      const answer = new Promise((r) => (release = r));
      if (!held.has(key)) held.set(key, []);
      held.get(key).push({ resolveArrived, answer });
      return { arrived, release };
    },

    /** Calls made to one route ("METHOD /path"). */
    callsTo(key) {
      return calls.filter((c) => c.key === key);
    },

    /** Resolves with the first call (already made or future) that matches. */
    waitForCall(match, { after = 0 } = {}) {
      const pred = typeof match === 'string' ? (c) => c.key === match : match;
      const seen = calls.slice(after).find(pred);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => callWaiters.push({ match: pred, resolve }));
    },

    /** Resolves once an event socket is open. */
    waitForSocket() {
      const open = [...sockets].find((s) => s.readyState === 1);
      if (open) return Promise.resolve(open);
      return new Promise((resolve) => socketWaiters.push(resolve));
    },

    openSockets() {
      return [...sockets].filter((s) => s.readyState === 1).length;
    },

    /** Sends one event frame (an object is sent as JSON text) to every open socket. */
    sendEvent(event) {
      const data = typeof event === 'string' || Buffer.isBuffer(event) ? event : JSON.stringify(event);
      for (const s of sockets) s.send(data);
    },

    async close() {
      for (const s of sockets) s.terminate();
      wss.close();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
