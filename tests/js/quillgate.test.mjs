// The web client library: records, addresses, hex helpers and the long-poll loop, with
// node's own test runner and no network (the loop gets a fake fetch).
import test from 'node:test';
import assert from 'node:assert/strict';
import * as q from '../../w/u/quillgate.js';

const bytes = (...b) => Uint8Array.from(b);

test('an input record is L, the four address bytes and the payload', () => {
  const r = q.encodeRecord({ box: 1, module: 2, command: 0x10, protocol: 5 }, [0xaa, 0xbb]);
  assert.deepEqual(r, bytes(6, 1, 2, 0x10, 5, 0xaa, 0xbb));
});

test('a record without payload has L = 4', () => {
  assert.deepEqual(q.encodeRecord([9, 8, 7, 6]), bytes(4, 9, 8, 7, 6));
  assert.deepEqual(q.encodeRecord([9, 8, 7, 6], ''), bytes(4, 9, 8, 7, 6));
});

test('addresses come as objects, byte lists or hexadecimal text', () => {
  const want = bytes(5, 0x01, 0x02, 0x10, 0x05, 0x41);
  for (const a of [
    { box: 1, module: 2, command: 16, protocol: 5 },
    [1, 2, 16, 5],
    bytes(1, 2, 16, 5),
    '01.02.10.05',
    '01 02 10 05',
    '0x01,0x02,0x10,0x05',
    '1.2.10.5',
  ]) {
    assert.deepEqual(q.encodeRecord(a, 'A'), want, JSON.stringify(a));
  }
  assert.equal(q.formatAddress([1, 2, 16, 255]), '01.02.10.ff');
  assert.equal(q.formatAddress([1, 2, 16, 255], ''), '010210ff');
  assert.throws(() => q.encodeRecord([1, 2, 3], 'x'), RangeError);
  assert.throws(() => q.encodeRecord([1, 2, 3, 256], 'x'), RangeError);
  assert.throws(() => q.encodeRecord('01.02.10', 'x'), RangeError);
  assert.throws(() => q.encodeRecord('01.02.10.zz', 'x'), RangeError);
});

test('payloads come as bytes, arrays or text (UTF-8)', () => {
  assert.deepEqual(q.encodeRecord([0, 0, 0, 0], 'h\u00e9').subarray(5), bytes(0x68, 0xc3, 0xa9));
  assert.deepEqual(q.encodeRecord([0, 0, 0, 0], new Uint8Array([1, 2]).buffer).subarray(5), bytes(1, 2));
  assert.throws(() => q.encodeRecord([0, 0, 0, 0], [300]), RangeError);
});

test('the payload ends at 251 bytes, the most a length byte can count', () => {
  const r = q.encodeRecord([1, 2, 3, 4], new Uint8Array(251).fill(7));
  assert.equal(r.length, 256);
  assert.equal(r[0], 255);
  assert.throws(() => q.encodeRecord([1, 2, 3, 4], new Uint8Array(252)), RangeError);
});

test('several records go one behind the other, with nothing between them', () => {
  const body = q.encodeRecords([
    [[1, 2, 3, 4], [0x11]],
    { address: '05.06.07.08', payload: [] },
    [[9, 9, 9, 9], 'ok'],
  ]);
  assert.deepEqual(body, bytes(5, 1, 2, 3, 4, 0x11, 4, 5, 6, 7, 8, 6, 9, 9, 9, 9, 0x6f, 0x6b));
});

test('a response record is n, to, from and n payload bytes', () => {
  const body = bytes(2, 1, 2, 3, 4, 5, 6, 7, 8, 0x2a, 0x3b);
  const [p, ...rest] = q.decodeResponses(body);
  assert.equal(rest.length, 0);
  assert.equal(p.length, 2);
  assert.deepEqual(p.to, { box: 1, module: 2, command: 3, protocol: 4 });
  assert.deepEqual(p.from, { box: 5, module: 6, command: 7, protocol: 8 });
  assert.deepEqual(p.payload, bytes(0x2a, 0x3b));
});

test('three packets of payload lengths 2, 1 and 10 make a 40-byte body, decoded in order', () => {
  const rec = (n, fill) => [n, 1, 1, 1, 1, 2, 2, 2, 2, ...new Array(n).fill(fill)];
  const body = Uint8Array.from([...rec(2, 0xa), ...rec(1, 0xb), ...rec(10, 0xc)]);
  assert.equal(body.length, 40);
  const ps = q.decodeResponses(body.buffer);
  assert.deepEqual(ps.map((p) => p.length), [2, 1, 10]);
  assert.deepEqual(ps[2].payload, new Uint8Array(10).fill(0xc));
});

test('an empty body holds no packet; zero fill reads as empty packets to 00.00.00.00', () => {
  assert.deepEqual(q.decodeResponses(new Uint8Array(0)), []);
  const ps = q.decodeResponses(new Uint8Array(18));
  assert.equal(ps.length, 2);
  assert.equal(q.formatAddress(ps[0].to), '00.00.00.00');
  assert.equal(ps[1].payload.length, 0);
});

test('a response record cut short is reported, not half read', () => {
  assert.throws(() => q.decodeResponses(bytes(3, 1, 2, 3, 4, 5, 6, 7, 8, 0x41)), RangeError);
  assert.throws(() => q.decodeResponses(bytes(0, 1, 2)), RangeError);
});

test("the board's echo of an input record decodes to the same address and payload", () => {
  // The gateway gives the packet to = from = the record's address; an echo keeps both.
  const rec = q.encodeRecord('01.02.10.05', 'echo me');
  const address = rec.subarray(1, 5);
  const payload = rec.subarray(5);
  const response = Uint8Array.from([payload.length, ...address, ...address, ...payload]);
  const [p] = q.decodeResponses(response);
  assert.equal(q.formatAddress(p.from), '01.02.10.05');
  assert.equal(q.formatAddress(p.to), '01.02.10.05');
  assert.equal(new TextDecoder().decode(p.payload), 'echo me');
});

test('records the console sends become the packets the board sees', () => {
  const recs = bytes(6, 1, 2, 3, 4, 0xaa, 0xbb, 4, 9, 8, 7, 6, 2, 0x10, 0x05, 3, 1);
  const got = q.decodeRecords(recs).map((p) => [p.length, p.to, p.from, Array.from(p.payload)]);
  const a = (box, module, command, protocol) => ({ box, module, command, protocol });
  assert.deepEqual(got, [
    [2, a(1, 2, 3, 4), a(1, 2, 3, 4), [0xaa, 0xbb]],
    [0, a(9, 8, 7, 6), a(9, 8, 7, 6), []],
    [0, a(0, 0, 0x10, 5), a(0, 0, 0x10, 5), []], // L below 4: the last L address bytes
  ]);
});

test('hex and ASCII helpers', () => {
  assert.equal(q.toHex(bytes(0, 0x0f, 0xff)), '00 0f ff');
  assert.equal(q.toHex(bytes(1, 2), ''), '0102');
  for (const t of ['48656c', '48 65 6c', '0x48,0x65,0x6c', '48:65:6C']) {
    assert.deepEqual(q.fromHex(t), bytes(0x48, 0x65, 0x6c), t);
  }
  assert.deepEqual(q.fromHex(''), bytes());
  assert.throws(() => q.fromHex('4'), SyntaxError);
  assert.throws(() => q.fromHex('4g'), SyntaxError);
  assert.equal(q.toAscii(bytes(0x48, 0x69, 0, 0x7f, 0x20)), 'Hi.. ');
});

// A fake fetch that answers from a script, one entry per call. GET /status has a script of
// its own (by default a gateway without it: 404) and is not counted in `calls`.
function scripted(answers, calls, statusAnswers = [{ status: 404 }], statusCalls = []) {
  return async (url, opts = {}) => {
    const forStatus = url.endsWith('/status');
    (forStatus ? statusCalls : calls).push({ url, method: opts.method || 'GET', body: opts.body });
    const script = forStatus ? statusAnswers : answers;
    const a = script.length > 1 ? script.shift() : script[0];
    if (a instanceof Error) throw a;
    if (a === 'hang') {
      // A poll still waiting for the gateway: it ends only when the loop is stopped.
      return new Promise((_, reject) => opts.signal.addEventListener('abort', () => reject(new Error('aborted'))));
    }
    const body = a.body || new Uint8Array(0);
    return {
      status: a.status,
      statusText: a.statusText || '',
      json: async () => a.json,
      arrayBuffer: async () => body.buffer.slice(body.byteOffset, body.byteOffset + body.byteLength),
      text: async () => new TextDecoder().decode(body),
    };
  };
}

test('the long poll goes on through 502 answers and network errors, backing off', async () => {
  const packet = bytes(1, 1, 2, 3, 4, 1, 2, 3, 4, 0x58);
  const calls = [];
  const sleeps = [];
  const got = [];
  let gw;
  const done = new Promise((resolve) => {
    gw = new q.Gateway({
      base: 'http://127.0.0.1:1',
      fetch: scripted(
        [
          new TypeError('connection refused'),
          new TypeError('connection refused'),
          { status: 500 },
          { status: 502 },
          { status: 200, body: packet },
          { status: 200, body: Uint8Array.from([...packet, ...packet]) },
          'hang',
        ],
        calls,
      ),
      sleep: async (ms) => {
        sleeps.push(ms);
      },
      onPacket: (p) => {
        got.push(p);
        if (got.length === 3) resolve();
      },
    });
    gw.start();
  });
  await done;
  gw.stop();
  assert.equal(got.length, 3);
  assert.deepEqual(got[0].payload, bytes(0x58));
  assert.ok(calls.every((c) => c.url === 'http://127.0.0.1:1/s' && c.method === 'GET'));
  // Three failures in a row double the wait; the 502 that came at once waits too.
  assert.deepEqual(sleeps.slice(0, 4), [250, 500, 1000, 2000]);
  assert.equal(gw.state.errors, 3);
  assert.equal(gw.state.empty, 1);
  assert.equal(gw.state.answered, 2);
  assert.equal(gw.state.packets, 3);
  assert.ok(gw.state.lastPacketTime instanceof Date);
  assert.equal(gw.state.backoff, 0, 'an answer with packets resets the backoff');
});

test('the backoff stops growing at its ceiling', async () => {
  const sleeps = [];
  const gw = new q.Gateway({
    fetch: scripted([new TypeError('down')], []),
    maxBackoff: 1000,
    sleep: async (ms) => {
      sleeps.push(ms);
      if (sleeps.length === 6) gw.stop();
    },
  });
  gw.start();
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(sleeps, [250, 500, 1000, 1000, 1000, 1000]);
  assert.equal(gw.state.polling, false);
});

test('send() posts one record to /s', async () => {
  const calls = [];
  const gw = new q.Gateway({ base: 'http://127.0.0.1:1/', fetch: scripted([{ status: 200 }], calls) });
  await gw.send('01.02.10.05', 'hi');
  assert.equal(calls.length, 1);
  assert.equal(calls[0].url, 'http://127.0.0.1:1/s');
  assert.equal(calls[0].method, 'POST');
  assert.deepEqual(calls[0].body, bytes(6, 1, 2, 0x10, 5, 0x68, 0x69));
  const refused = new q.Gateway({ fetch: scripted([{ status: 403 }], []) });
  await assert.rejects(refused.send([1, 2, 3, 4], 'x'), /403/);
});

test('send() by WebSocket opens one socket on /s and sends the record as one message', async () => {
  const sockets = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      sockets.push(this);
      setTimeout(() => {
        this.readyState = 1;
        this.onopen();
      }, 1);
    }
    send(d) {
      this.sent.push(d);
    }
    close() {
      this.readyState = 3;
    }
  }
  const gw = new q.Gateway({ base: 'http://127.0.0.1:8082', WebSocket: FakeSocket, fetch: scripted([{ status: 200 }], []) });
  await gw.send([1, 2, 3, 4], 'a', { via: 'ws' });
  await gw.send([1, 2, 3, 4], 'b', { via: 'ws' });
  assert.equal(sockets.length, 1);
  assert.equal(sockets[0].url, 'ws://127.0.0.1:8082/s');
  assert.equal(sockets[0].binaryType, 'arraybuffer');
  assert.deepEqual(sockets[0].sent, [bytes(5, 1, 2, 3, 4, 0x61), bytes(5, 1, 2, 3, 4, 0x62)]);
  assert.equal(gw.state.socket, 'open');
});

// A WebSocket stand-in whose server side the test plays: it answers the upgrade with or
// without the subprotocol, sends messages and drops the connection.
function liveSockets(sockets) {
  return class FakeLiveSocket {
    constructor(url, protocol) {
      this.url = url;
      this.requested = protocol;
      this.protocol = '';
      this.readyState = 0;
      sockets.push(this);
    }
    accept(protocol) {
      this.protocol = protocol;
      this.readyState = 1;
      this.onopen();
    }
    message(data) {
      this.onmessage({ data });
    }
    drop() {
      this.readyState = 3;
      this.onclose({});
    }
    close() {
      if (this.readyState !== 3) this.drop();
    }
  };
}

const tick = () => new Promise((r) => setTimeout(r, 5));

test('subscribe() takes the live view: each message is a record, drop notices add up', async () => {
  const sockets = [];
  const calls = [];
  const got = [];
  const drops = [];
  const gw = new q.Gateway({
    base: 'http://127.0.0.1:8082',
    WebSocket: liveSockets(sockets),
    fetch: scripted(['hang'], calls),
  });
  const links = [];
  const stop = gw.subscribe((packets) => got.push(...packets), {
    onDropped: (n) => drops.push(n),
    onLink: (up) => links.push(up),
  });
  assert.equal(gw.state.mode, 'connecting');
  assert.equal(sockets.length, 1);
  assert.equal(sockets[0].url, 'ws://127.0.0.1:8082/s');
  assert.equal(sockets[0].requested, 'quillgate.v1');
  assert.equal(sockets[0].binaryType, 'arraybuffer');
  sockets[0].accept('quillgate.v1');
  assert.equal(gw.state.mode, 'live');
  assert.equal(gw.state.board, 'unknown');
  sockets[0].message('{"link":"up"}');
  assert.equal(gw.state.board, 'up');
  sockets[0].message(bytes(1, 1, 2, 3, 4, 5, 6, 7, 8, 0x41).buffer);
  sockets[0].message('{"link":"down"}');
  assert.equal(gw.state.board, 'down');
  sockets[0].message('{"link":"up"}');
  sockets[0].message('{"link":"sideways"}'); // not a state: ignored
  sockets[0].message('{"dropped":3}');
  sockets[0].message(bytes(0, 1, 2, 3, 4, 5, 6, 7, 8).buffer);
  sockets[0].message('{"dropped":2}');
  assert.equal(got.length, 2);
  assert.deepEqual(got[0].payload, bytes(0x41));
  assert.equal(q.formatAddress(got[1].from), '05.06.07.08');
  assert.deepEqual(drops, [3, 2]);
  assert.deepEqual(links, [true, false, true]);
  assert.equal(gw.state.board, 'up');
  assert.equal(gw.state.dropped, 5);
  assert.equal(gw.state.packets, 2);
  assert.equal(calls.length, 0, 'no poll while live');
  stop();
  assert.equal(gw.state.mode, 'off');
  assert.equal(sockets[0].readyState, 3);
});

test('subscribe() polls while the live view is refused or lost, and goes back with back-off', async () => {
  const sockets = [];
  const calls = [];
  const sleeps = [];
  const wake = [];
  const got = [];
  const record = bytes(1, 1, 2, 3, 4, 1, 2, 3, 4, 0x58);
  const gw = new q.Gateway({
    WebSocket: liveSockets(sockets),
    location: { origin: 'http://gw.test' },
    fetch: scripted([{ status: 200, body: record }, 'hang'], calls),
    sleep: (ms, signal) => {
      sleeps.push(ms);
      return new Promise((resolve) => {
        wake.push(resolve);
        signal.addEventListener('abort', resolve, { once: true });
      });
    },
  });
  gw.subscribe((packets) => got.push(...packets));
  // A gateway without the live view answers the upgrade without the subprotocol.
  sockets[0].accept('');
  await tick();
  assert.equal(gw.state.mode, 'polling');
  assert.equal(got.length, 1, 'the poll delivers meanwhile');
  assert.deepEqual(got[0].payload, bytes(0x58));
  assert.deepEqual(sleeps, [250]);
  wake.shift()();
  await tick();
  assert.equal(sockets.length, 2, 'tried again after the back-off');
  sockets[1].drop(); // refused outright
  await tick();
  assert.deepEqual(sleeps, [250, 500]);
  wake.shift()();
  await tick();
  sockets[2].accept('quillgate.v1');
  assert.equal(gw.state.mode, 'live');
  await tick();
  const pollsWhenLive = calls.length;
  // Lost again: polling, and the back-off starts over.
  sockets[2].drop();
  await tick();
  assert.equal(gw.state.mode, 'polling');
  assert.deepEqual(sleeps, [250, 500, 250]);
  assert.ok(calls.length > pollsWhenLive);
  gw.unsubscribe();
  await tick();
  assert.equal(gw.state.mode, 'off');
  assert.equal(sockets.length, 3, 'no new socket once unsubscribed');
});

test('onState follows the live view: every message, packets and link alike', async () => {
  const sockets = [];
  const seen = [];
  const statusCalls = [];
  const since = 1765832401;
  const gw = new q.Gateway({
    WebSocket: liveSockets(sockets),
    location: { origin: 'http://gw.test' },
    fetch: scripted(['hang'], [], [{ status: 200, json: { link: { up: false, since } } }], statusCalls),
    onState: (s) => seen.push({ packets: s.packets, board: s.board, last: s.lastPacketTime }),
  });
  gw.subscribe(() => {});
  sockets[0].accept('quillgate.v1');
  sockets[0].message('{"link":"up"}');
  const before = seen.length;
  sockets[0].message(bytes(1, 1, 2, 3, 4, 5, 6, 7, 8, 0x41).buffer);
  sockets[0].message(bytes(1, 1, 2, 3, 4, 5, 6, 7, 8, 0x42).buffer);
  assert.deepEqual(seen.slice(before).map((s) => s.packets), [1, 2], 'one call a message, after the count');
  assert.ok(seen.at(-1).last instanceof Date);
  // The live view tells that the board went, and GET /status since when.
  const asked = statusCalls.length;
  sockets[0].message('{"link":"down"}');
  assert.equal(seen.at(-1).board, 'down');
  assert.equal(statusCalls.length, asked + 1);
  await tick();
  assert.equal(gw.state.boardSince.getTime(), since * 1000);
  gw.unsubscribe();
});

test('while polling, GET /status tells the board link, every statusInterval', async () => {
  const wake = [];
  const statusCalls = [];
  const boards = [];
  const gw = new q.Gateway({
    fetch: scripted(
      ['hang'],
      [],
      [
        { status: 200, json: { link: { up: true, since: 1000 } } },
        { status: 200, json: { link: { up: false, since: 2000 } } },
        { status: 404 },
      ],
      statusCalls,
    ),
    statusInterval: 3000,
    sleep: (ms, signal) =>
      new Promise((resolve) => {
        assert.equal(ms, 3000);
        wake.push(resolve);
        signal.addEventListener('abort', resolve, { once: true });
      }),
    onState: (s) => boards.at(-1) !== s.board && boards.push(s.board),
  });
  gw.start();
  await tick();
  assert.equal(gw.state.board, 'up');
  assert.equal(gw.state.boardSince.getTime(), 1000 * 1000);
  wake.shift()();
  await tick();
  assert.equal(gw.state.board, 'down');
  assert.equal(gw.state.boardSince.getTime(), 2000 * 1000);
  wake.shift()();
  await tick();
  // A gateway without /status is not asked again: the link is unknown from then on.
  assert.equal(gw.state.board, 'unknown');
  assert.equal(wake.length, 0);
  assert.equal(statusCalls.length, 3);
  assert.deepEqual(boards, ['unknown', 'up', 'down', 'unknown']);
  gw.stop();
});

test('a POST answered 503 fails with the answer and marks the board down; a socket then sends nothing', async () => {
  const sockets = [];
  const gw = new q.Gateway({
    WebSocket: liveSockets(sockets),
    location: { origin: 'http://gw.test' },
    fetch: scripted([{ status: 503, statusText: 'Service Unavailable' }, { status: 200 }], []),
  });
  await assert.rejects(gw.send('01.02.10.05', 'x'), /^Error: POST \/s answered 503 Service Unavailable$/);
  assert.equal(gw.state.board, 'down');
  assert.ok(gw.state.boardSince instanceof Date);
  await assert.rejects(gw.send('01.02.10.05', 'x', { via: 'ws' }), /no board/);
  assert.equal(sockets.length, 0);
  await gw.send('01.02.10.05', 'x'); // taken: the board is back
  assert.equal(gw.state.board, 'up');
});

test('tap() gets every packet the page gets, from the live view and from the poll alike', async () => {
  const sockets = [];
  const tapped = [];
  const gw = new q.Gateway({
    base: 'http://127.0.0.1:8082',
    WebSocket: liveSockets(sockets),
    fetch: scripted([{ status: 200, body: bytes(1, 9, 9, 9, 9, 9, 9, 9, 9, 0x50) }, 'hang'], []),
  });
  const untap = gw.tap((packets) => tapped.push(...packets.map((p) => p.payload[0])));
  const stop = gw.subscribe(() => {});
  sockets[0].accept('quillgate.v1');
  sockets[0].message(bytes(1, 1, 2, 3, 4, 5, 6, 7, 8, 0x4c).buffer);
  assert.deepEqual(tapped, [0x4c]);
  stop();
  gw.start(); // the long poll: its first answer holds one packet
  for (let i = 0; i < 20 && tapped.length < 2; i++) await tick();
  gw.stop();
  assert.deepEqual(tapped, [0x4c, 0x50]);
  untap();
  assert.equal(gw._taps.size, 0);
});

test('GET /status tells whether the board speaks, why not, and this page\'s login', async () => {
  const link = (heard, skipped, last) => ({ status: 200, json: { role: 'view', link: { up: true, since: 1, heard, bytes_skipped: skipped, last_frame_ms: last } } });
  const cases = [
    // [answers in turn, state.heard and state.quiet after the last]
    [[link(true, 0, 12)], true, ''],
    [[link(false, 0, null)], false, 'silent'],
    [[link(false, 40, null)], false, 'noframes'], // bytes, and never a frame
    [[link(false, 40, 9000)], false, 'silent'], // old noise, a board that went quiet
    [[link(false, 40, 9000), link(false, 90, 14000)], false, 'noframes'], // noise now
    [[link(false, 90, null), link(false, 90, null)], false, 'silent'], // it stopped
    [[{ status: 200, json: { link: { up: true, since: 1 } } }], null, ''], // an older gateway
  ];
  for (const [answers, heard, quiet] of cases) {
    const gw = new q.Gateway({ fetch: scripted(['hang'], [], answers.slice()) });
    for (let i = 0; i < answers.length; i++) await gw.status();
    assert.equal(gw.state.heard, heard, JSON.stringify(answers));
    assert.equal(gw.state.quiet, quiet, JSON.stringify(answers));
    assert.equal(gw.state.board, 'up');
    assert.equal(gw.state.role, answers[0].json.role || null);
  }
});

test('a subscription asks GET /status while live, so the board\'s silence shows', async () => {
  const sockets = [];
  const statusCalls = [];
  const gw = new q.Gateway({
    WebSocket: liveSockets(sockets),
    location: { origin: 'http://gw.test' },
    fetch: scripted(['hang'], [], [{ status: 200, json: { link: { up: true, since: 1, heard: false, bytes_skipped: 0 } } }], statusCalls),
  });
  gw.subscribe(() => {});
  sockets[0].accept('quillgate.v1');
  await tick();
  assert.equal(gw.state.mode, 'live');
  assert.equal(statusCalls.length, 1);
  assert.equal(gw.state.quiet, 'silent');
  gw.unsubscribe();
});

test('the first poll answered at once brings the backlog, marked and counted apart', async () => {
  const rec = (b) => bytes(1, 1, 2, 3, 4, 1, 2, 3, 4, b);
  const got = [];
  const gw = new q.Gateway({
    fetch: scripted([{ status: 200, body: Uint8Array.from([...rec(1), ...rec(2)]) }, { status: 200, body: rec(3) }, 'hang'], []),
    onPacket: (p) => got.push(p),
  });
  gw.start();
  await tick();
  gw.stop();
  assert.deepEqual(got.map((p) => [p.payload[0], !!p.backlog]), [[1, true], [2, true], [3, false]]);
  assert.equal(gw.state.backlog, 2);
  assert.equal(gw.state.packets, 1, 'the rate counts what came while the page looked');
});

test("the feed passes the console's sends on as they leave and marks the refused ones", async () => {
  let t = 100;
  class OpeningSocket {
    constructor() {
      this.readyState = 0;
      setTimeout(() => {
        this.readyState = 1;
        this.onopen();
      }, 1);
    }
    send() {}
    close() {
      this.readyState = 3;
    }
  }
  const gw = new q.Gateway({
    base: 'http://127.0.0.1:1',
    fetch: scripted([{ status: 200 }, { status: 503 }], []),
    WebSocket: OpeningSocket,
    now: () => t++,
  });
  const seen = [];
  gw.feed((p) => seen.push(p));
  await gw.post(bytes(5, 1, 2, 3, 4, 0x11));
  await gw.sendSocket(bytes(5, 1, 2, 3, 4, 0x22));
  await assert.rejects(gw.post(bytes(5, 1, 2, 3, 4, 0xee)), /503/);
  assert.deepEqual(
    seen.map((p) => [p.t, p.dir, p.via, p.payload[0], !!p.failed]),
    [
      [100, 'tx', 'post', 0x11, false],
      [101, 'tx', 'sendSocket', 0x22, false],
      [102, 'tx', 'post', 0xee, true],
    ],
  );
});

test('the feed passes the packets the page gets with their time, the backlog left out', async () => {
  const rec = (b) => bytes(1, 1, 2, 3, 4, 1, 2, 3, 4, b);
  const gw = new q.Gateway({
    fetch: scripted([{ status: 200, body: rec(1) }, { status: 200, body: Uint8Array.from([...rec(2), ...rec(3)]) }, 'hang'], []),
    now: () => 500,
  });
  const seen = [];
  const sent = [];
  const stop = gw.feed((p) => seen.push(p));
  gw.onSent((packets) => sent.push(...packets));
  gw.start();
  await tick();
  gw.stop();
  assert.deepEqual(seen.map((p) => [p.payload[0], p.t, p.dir]), [[2, 500, 'rx'], [3, 500, 'rx']]);
  assert.equal(q.formatAddress(seen[0].from), '01.02.03.04');
  stop();
  await gw.post(bytes(5, 1, 2, 3, 4, 0x11)).catch(() => {});
  assert.equal(seen.length, 2, 'a stopped feed passes nothing more');
  assert.equal(sent.length, 1);
});

test('onValues gets each packet the live view names, apart from the link and drop notices', async () => {
  const sockets = [];
  const gw = new q.Gateway({ WebSocket: liveSockets(sockets), location: { origin: 'http://gw.test' }, fetch: scripted(['hang'], []) });
  const got = [];
  const links = [];
  const stopValues = gw.onValues((v) => got.push(v));
  gw.subscribe(() => {}, { onLink: (up) => links.push(up) });
  sockets[0].accept('quillgate.v1');
  sockets[0].message('{"link":"up"}');
  sockets[0].message(
    '{"values":"01.02.10.05","t":1765843200.123,"fields":{"temperature":21.5,"voltage":3.3,"name":"text values are strings"},"units":{"temperature":"°C","voltage":"V"}}',
  );
  sockets[0].message('{"values":"01.01.74.01","t":1765843201,"fields":{"tick":7}}'); // no unit: none given
  for (const bad of ['{"values":', '{"values":1,"t":2,"fields":{}}', '{"values":"01.01.74.01","fields":{"tick":1}}', '{"values":"x","t":1}']) {
    sockets[0].message(bad); // malformed: passed on to no one, and nothing breaks
  }
  sockets[0].message('{"dropped":4}');
  assert.deepEqual(got, [
    {
      from: '01.02.10.05',
      t: 1765843200.123,
      fields: { temperature: 21.5, voltage: 3.3, name: 'text values are strings' },
      units: { temperature: '°C', voltage: 'V' },
    },
    { from: '01.01.74.01', t: 1765843201, fields: { tick: 7 }, units: {} },
  ]);
  assert.equal(gw.state.dropped, 4);
  assert.deepEqual(links, [true]);
  assert.equal(gw.state.packets, 0, 'a values message is no packet');
  stopValues();
  sockets[0].message('{"values":"01.01.74.01","t":1765843202,"fields":{"tick":8}}');
  assert.equal(got.length, 2, 'a stopped listener gets nothing more');
  gw.unsubscribe();
});

test('values(), valueFields() and valueHistory() ask the gateway; null when it has no description', async () => {
  const asked = [];
  const answers = {
    '/values': { status: 200, json: { '01.02.10.05': { t: 1765843200.5, temperature: 21.5 } } },
    '/values/history': { status: 200, json: { fields: [{ from: '01.02.10.05', field: 'temperature', unit: '°C' }] } },
    '/values/history?from=01.02.10.05&field=temperature': {
      status: 200,
      json: { from: '01.02.10.05', field: 'temperature', unit: '°C', points: [[1765843200, 21.5]] },
    },
  };
  const routed = (table) => async (url) => {
    asked.push(url);
    const a = table[url.replace('http://gw.test', '')] || { status: 404 };
    return { status: a.status, json: async () => a.json, text: async () => '' };
  };
  const gw = new q.Gateway({ base: 'http://gw.test', fetch: routed(answers) });
  assert.deepEqual(await gw.values(), answers['/values'].json);
  assert.deepEqual(await gw.valueFields(), [{ from: '01.02.10.05', field: 'temperature', unit: '°C' }]);
  assert.deepEqual(await gw.valueHistory('01.02.10.05', 'temperature'), answers['/values/history?from=01.02.10.05&field=temperature'].json);
  assert.equal(await gw.valueHistory('01.02.10.05', 'humidity'), null, 'a field never seen');
  const bare = new q.Gateway({ base: 'http://gw.test', fetch: routed({}) });
  assert.equal(await bare.values(), null);
  assert.equal(await bare.valueFields(), null);
  const failing = new q.Gateway({ base: 'http://gw.test', fetch: routed({ '/values': { status: 500 } }) });
  await assert.rejects(failing.values(), (e) => e.status === 500 && /GET \/values answered 500/.test(e.message));
  assert.deepEqual(asked.slice(0, 4), [
    'http://gw.test/values',
    'http://gw.test/values/history',
    'http://gw.test/values/history?from=01.02.10.05&field=temperature',
    'http://gw.test/values/history?from=01.02.10.05&field=humidity',
  ]);
});
