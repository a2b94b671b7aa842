import assert from 'node:assert/strict';
import { afterEach, beforeEach, test } from 'node:test';
import { apiClient, apiConfig, apiRequest, pickProjectFolder } from '../../src/lib/api.js';
import { setInvoke } from '../../src/lib/invoke.js';

// A fetch that records each request and answers from a queue of {status, body} or errors.
let requests;
let answers;
beforeEach(() => {
  requests = [];
  answers = [];
  globalThis.__BRINDLE__ = { addr: '127.0.0.1:9', token: 'tok' };
  globalThis.fetch = async (url, init) => {
    requests.push({ url, ...init });
    const next = answers.shift() ?? { status: 200, body: '{}' };
    if (next instanceof Error) throw next;
    return new Response(next.body, { status: next.status });
  };
});
afterEach(() => {
  delete globalThis.__BRINDLE__;
  setInvoke(null);
});

test('apiConfig falls back only when a field is absent or null', () => {
  for (const [global, want] of [
    [undefined, { addr: '127.0.0.1:48710', token: '' }],
    [{ addr: null, token: null }, { addr: '127.0.0.1:48710', token: '' }],
    [{ addr: '', token: '' }, { addr: '', token: '' }],
    [{ addr: 'h:1', token: 't' }, { addr: 'h:1', token: 't' }],
  ]) {
    globalThis.__BRINDLE__ = global;
    assert.deepEqual(apiConfig(), want);
  }
});

test('requests carry the bearer token, and a JSON body only when there is one', async () => {
  await apiClient.tasks();
  await apiClient.checkout('id-1', ['a b.uasset']);
  assert.equal(requests[0].url, 'http://127.0.0.1:9/tasks');
  assert.equal(requests[0].method, 'GET');
  assert.deepEqual(requests[0].headers, { Authorization: 'Bearer tok' });
  assert.equal(requests[0].body, undefined);
  assert.equal(requests[1].url, 'http://127.0.0.1:9/tasks/id-1/checkout');
  assert.deepEqual(requests[1].headers, { Authorization: 'Bearer tok', 'Content-Type': 'application/json' });
  assert.equal(requests[1].body, '{"paths":["a b.uasset"]}');
});

test('every operation uses its route', async () => {
  const r = 'acme/throne';
  const table = [
    [() => apiClient.health(), 'GET', '/health', undefined],
    [() => apiClient.authStatus(), 'GET', '/auth/status', undefined],
    [() => apiClient.authStart(), 'POST', '/auth/start', undefined],
    [() => apiClient.authSignout(), 'POST', '/auth/signout', undefined],
    [() => apiClient.repos(), 'GET', '/repos/available', undefined],
    [() => apiClient.reposConfigured(), 'GET', '/repos/configured', undefined],
    [() => apiClient.addRepo(r, 'C:/p'), 'POST', '/repos/add', '{"full_name":"acme/throne","path":"C:/p"}'],
    [() => apiClient.repoHealth(r), 'GET', '/repos/acme/throne/health', undefined],
    [() => apiClient.repoReset(r), 'POST', '/repos/acme/throne/reset', undefined],
    [() => apiClient.logs(), 'GET', '/logs', undefined],
    [() => apiClient.repoBranches(r), 'GET', '/repos/acme/throne/branches', undefined],
    [() => apiClient.deleteBranch(r, 'wip/x'), 'POST', '/repos/acme/throne/branches/delete', '{"name":"wip/x"}'],
    [() => apiClient.repoFiles(r, 'a b&c/é'), 'GET', '/repos/acme/throne/files?q=a%20b%26c%2F%C3%A9&limit=40', undefined],
    [() => apiClient.repoTree(r, ''), 'GET', '/repos/acme/throne/tree?dir=', undefined],
    [() => apiClient.repoTree(r, "Maps/it's (1)"), 'GET', "/repos/acme/throne/tree?dir=Maps%2Fit's%20(1)", undefined],
    [() => apiClient.tasks(), 'GET', '/tasks', undefined],
    [() => apiClient.newTask(r, 'Do it'), 'POST', '/tasks', '{"repo":"acme/throne","name":"Do it"}'],
    [() => apiClient.checkin('t1', 'msg'), 'POST', '/tasks/t1/checkin', '{"message":"msg"}'],
    [() => apiClient.release('t1', ['p']), 'POST', '/tasks/t1/release', '{"paths":["p"]}'],
    [() => apiClient.revert('t1', ['p']), 'POST', '/tasks/t1/revert', '{"paths":["p"]}'],
    [() => apiClient.locks(r), 'GET', '/repos/acme/throne/locks', undefined],
  ];
  for (const [call, method, path, body] of table) {
    requests = [];
    await call();
    assert.equal(requests[0].method, method, path);
    assert.equal(requests[0].url, `http://127.0.0.1:9${path}`);
    assert.equal(requests[0].body, body, path);
  }
});

test('answers: JSON, empty, and the error text and status of a refused call', async () => {
  const cases = [
    [{ status: 200, body: '[1,2]' }, { value: [1, 2] }],
    [{ status: 204, body: null }, { value: undefined }],
    [{ status: 200, body: '' }, { value: undefined }],
    [{ status: 404, body: '{"error":"not found: repo a/b"}' }, { error: 'not found: repo a/b' }],
    [{ status: 401, body: 'invalid or missing token' }, { error: 'invalid or missing token' }],
    [{ status: 404, body: '' }, { error: '' }],
    [{ status: 500, body: '{"error":null}' }, { error: '{"error":null}' }],
    [{ status: 500, body: '{"other":1}' }, { error: '{"other":1}' }],
    [{ status: 500, body: '["error"]' }, { error: '["error"]' }],
    [{ status: 500, body: '"text"' }, { error: '"text"' }],
    [{ status: 422, body: '{"error":{"code":7}}' }, { error: '{"code":7}' }],
  ];
  for (const [answer, want] of cases) {
    answers.push(answer);
    const outcome = await apiRequest('GET', '/x').then(
      (value) => ({ value }),
      (e) => ({ error: e.message, status: e.status }),
    );
    if (want.error !== undefined) want.status = answer.status;
    assert.deepEqual(outcome, want, JSON.stringify(answer));
  }
  answers.push({ status: 200, body: 'not json' });
  await assert.rejects(apiRequest('GET', '/x'), SyntaxError);
});

test('a network failure of fetch always reads "Failed to fetch"', async () => {
  for (const [thrown, want] of [
    [new TypeError('Failed to fetch'), 'Failed to fetch'],
    [new TypeError('Load failed'), 'Failed to fetch (Load failed)'],
    [new TypeError('Could not connect to the server.'), 'Failed to fetch (Could not connect to the server.)'],
  ]) {
    answers.push(thrown);
    await assert.rejects(apiRequest('GET', '/health'), (e) => {
      assert.equal(e.message, want);
      return true;
    });
  }
});

test('the event socket offers bearer and the token, and survives bad messages', () => {
  const sockets = [];
  globalThis.WebSocket = class {
    constructor(url, protocols) {
      this.url = url;
      this.protocols = protocols;
      this.closed = 0;
      sockets.push(this);
    }
    close() {
      this.closed += 1;
    }
  };
  const seen = [];
  const close = apiClient.events((event) => {
    if (event.boom) throw new Error('handler failure');
    seen.push(event);
  });
  const [socket] = sockets;
  assert.equal(socket.url, 'ws://127.0.0.1:9/events');
  assert.deepEqual(socket.protocols, ['bearer', 'tok']);
  for (const data of ['{"type":"A"}', 'nope', '{"boom":true}', new Uint8Array([1]), '{"type":"B"}']) {
    socket.onmessage({ data });
  }
  assert.deepEqual(seen, [{ type: 'A' }, { type: 'B' }]);
  close();
  close();
  assert.equal(socket.closed, 2);
  delete globalThis.WebSocket;
});

test('the folder picker asks the desktop once and keeps only a text answer', async () => {
  const asked = [];
  for (const [answer, want] of [
    ['/home/me/throne', '/home/me/throne'],
    [null, null],
    [42, null],
  ]) {
    setInvoke(async (cmd, args) => {
      asked.push({ cmd, args });
      return answer;
    });
    assert.equal(await pickProjectFolder(), want);
  }
  assert.deepEqual(asked[0], {
    cmd: 'plugin:dialog|open',
    args: { options: { directory: true, multiple: false, title: 'Select your local project folder' } },
  });
  setInvoke(async () => {
    throw new Error('dialog refused');
  });
  await assert.rejects(pickProjectFolder(), /dialog refused/);
});

test('without the desktop bridge invoke fails instead of hanging', async () => {
  setInvoke(null);
  await assert.rejects(pickProjectFolder(), /bridge is not available/);
  const posted = [];
  globalThis.webkit = {
    messageHandlers: { brindle: { postMessage: async (m) => (posted.push(m), 'C:/p') } },
  };
  assert.equal(await pickProjectFolder(), 'C:/p');
  assert.equal(posted[0].cmd, 'plugin:dialog|open');
  delete globalThis.webkit;
});
