// The console's charts without a page: numbers read from payloads, the ring of points and the
// per-second rates.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as c from '../../w/u/charts.js';
import * as q from '../../w/u/quillgate.js';

const bytes = (...b) => Uint8Array.from(b);
// 1 byte before the value, so every read is at offset 1; the bytes behind it are not read.
const payload = bytes(0xee, 0x80, 0x01, 0x02, 0xff, 0xaa);

test('every chart type reads its bytes at an offset, in its byte order', () => {
  for (const [type, want] of [
    ['u8', 0x80],
    ['i8', -128],
    ['u16le', 0x0180],
    ['u16be', 0x8001],
    ['i16le', 0x0180],
    ['i16be', -32767],
    ['u32le', 0xff020180],
    ['u32be', 0x800102ff],
    ['i32le', -16645760],
    ['i32be', -2147417345],
  ]) {
    assert.equal(c.decodeValue(payload, 1, type), want, type);
  }
  assert.deepEqual(c.TYPES, ['u8', 'i8', 'u16le', 'u16be', 'i16le', 'i16be', 'u32le', 'u32be', 'i32le', 'i32be', 'f32le']);
});

test('float32 little endian', () => {
  assert.equal(c.decodeValue(bytes(0, 0x00, 0x00, 0xc0, 0x3f), 1, 'f32le'), 1.5);
  assert.equal(c.decodeValue(bytes(0x00, 0x00, 0x20, 0xc1), 0, 'f32le'), -10);
  assert.ok(Number.isNaN(c.decodeValue(bytes(0x00, 0x00, 0xc0, 0x7f), 0, 'f32le')));
});

test('a value the payload ends before, or an unknown type, is no point', () => {
  const four = bytes(1, 2, 3, 4);
  for (const [offset, type] of [
    [4, 'u8'],
    [3, 'u16le'],
    [3, 'i16be'],
    [1, 'u32le'],
    [1, 'i32be'],
    [1, 'f32le'],
    [300, 'u8'],
    [-1, 'u8'],
    [0.5, 'u8'],
    [0, 'u64le'],
  ]) {
    assert.equal(c.decodeValue(four, offset, type), null, `${type} at ${offset}`);
  }
  assert.equal(c.decodeValue(new Uint8Array(0), 0, 'u8'), null);
  // The last bytes that fit are read.
  assert.equal(c.decodeValue(four, 3, 'u8'), 4);
  assert.equal(c.decodeValue(four, 0, 'u32be'), 0x01020304);
});

test('a view into a larger buffer reads its own bytes', () => {
  const big = bytes(9, 9, 9, 0x34, 0x12, 9);
  assert.equal(c.decodeValue(big.subarray(3, 5), 0, 'u16le'), 0x1234);
  assert.equal(c.decodeValue(big.subarray(3, 5), 1, 'u16le'), null);
});

test('the ring keeps the newest points, oldest first, in fixed memory', () => {
  const r = new c.Ring(3);
  assert.equal(r.last(), null);
  for (let i = 1; i <= 5; i++) r.push(i * 10, i);
  assert.equal(r.length, 3);
  assert.deepEqual([0, 1, 2].map((i) => r.v[r.index(i)]), [3, 4, 5]);
  assert.deepEqual(r.last(), { t: 50, value: 5 });
  r.clear();
  assert.equal(r.length, 0);
  assert.ok(c.CAPACITY >= 118 * 300, 'five minutes at the full link rate fit');
});

test('rates count the packets of each whole second, and forget the old ones', () => {
  const r = new c.RateCounter(5);
  for (let i = 0; i < 118; i++) r.add(10000 + i * 8);
  for (let i = 0; i < 3; i++) r.add(11000 + i * 300);
  assert.equal(r.rate(11500), 118, 'the second under way is not counted yet');
  assert.deepEqual(r.series(12000), [0, 0, 0, 118, 3]);
  assert.deepEqual(r.series(14000), [0, 118, 3, 0, 0]);
  assert.deepEqual(r.series(60000), [0, 0, 0, 0, 0]);
  r.add(60100);
  assert.equal(r.rate(61000), 1);
});

// ---- named values, with the library's real Gateway on a fake gateway ----

const T0 = 1765843200; // seconds: the gateway's clock at the first history point

// A gateway with a board description (or, with `described` false, without one): its fields,
// each field's history, and a live view the test speaks for.
// A history is answered once `held` (a promise) resolves.
function namedGateway({ described = true, fields = [], histories = {}, asked = [], held = null } = {}) {
  const sockets = [];
  const fetch = async (url) => {
    asked.push(url);
    const path = url.replace('http://gw.test', '');
    let a = { status: 404 };
    if (described && path === '/values/history') a = { status: 200, json: { fields } };
    const m = /^\/values\/history\?from=([^&]+)&field=(\w+)$/.exec(path);
    if (described && m && histories[`${m[1]} ${m[2]}`]) a = { status: 200, json: histories[`${m[1]} ${m[2]}`] };
    if (m && held) await held;
    if (path === '/s') return new Promise(() => {}); // a poll that never answers
    return { status: a.status, json: async () => a.json, text: async () => '' };
  };
  class Live {
    constructor() {
      this.protocol = 'quillgate.v1';
      sockets.push(this);
    }
    close() {}
  }
  const gw = new q.Gateway({ base: 'http://gw.test', fetch, WebSocket: Live });
  gw.subscribe(() => {});
  sockets[0].onopen();
  const say = (m) => sockets[0].onmessage({ data: JSON.stringify(m) });
  return { gw, say };
}

const FIELDS = [
  { from: '01.01.74.01', field: 'tick' },
  { from: '01.02.10.05', field: 'voltage', unit: 'V' },
  { from: '01.02.10.05', field: 'temperature', unit: '°C' },
];
const temperatureHistory = {
  from: '01.02.10.05',
  field: 'temperature',
  unit: '°C',
  points: [[T0, 20], [T0 + 1, 20.5], [T0 + 2, 21]],
};
// Every point a series holds from `from` (ms) on, as [ms, value].
const pointsOf = (s, from = -Infinity) => {
  const out = [];
  s.forEach(from, (t, v) => out.push([t, v]));
  return out;
};
const settle = () => new Promise((r) => setTimeout(r, 5));

test('with a description the temperature shows at once, filled from its history, then live', async () => {
  const asked = [];
  let release;
  const held = new Promise((r) => (release = r));
  const { gw, say } = namedGateway({ fields: FIELDS, histories: { '01.02.10.05 temperature': temperatureHistory }, asked, held });
  let changes = 0;
  const named = new c.NamedValues(gw, { onChange: () => changes++, now: () => (T0 + 10) * 1000 });
  assert.deepEqual(asked.filter((u) => u.includes('/values')), [], 'nothing asked before the live view names values');
  // The first named values make it ask for the fields, and show the temperature.
  say({ values: '01.01.74.01', t: T0 + 2.25, fields: { tick: 1 }, units: {} });
  await settle();
  assert.deepEqual(asked.filter((u) => u.includes('/values')), [
    'http://gw.test/values/history',
    'http://gw.test/values/history?from=01.02.10.05&field=temperature',
  ]);
  assert.deepEqual([...named.series.keys()], ['01.02.10.05 temperature'], 'temperature before the first field');
  // A live value that comes before the history does is kept behind it.
  say({ values: '01.02.10.05', t: T0 + 2.75, fields: { temperature: 21.25 }, units: { temperature: '°C' } });
  release();
  assert.equal(await named.load(), true);
  await settle();
  const s = named.series.get('01.02.10.05 temperature');
  assert.equal(s.unit, '°C');
  say({ values: '01.02.10.05', t: T0 + 3, fields: { temperature: 21.75, voltage: 3.3, name: 'text' }, units: { temperature: '°C', voltage: 'V' } });
  say({ values: '01.02.10.05', t: T0 + 3.5, fields: { temperature: 22 }, units: { temperature: '°C' } });
  assert.deepEqual(pointsOf(s), [
    [T0 * 1000, 20],
    [(T0 + 1) * 1000, 20.5],
    [(T0 + 2) * 1000, 21],
    [(T0 + 2.75) * 1000, 21.25],
    [(T0 + 3) * 1000, 21.75],
    [(T0 + 3.5) * 1000, 22],
  ]);
  assert.deepEqual(s.last(), { t: (T0 + 3.5) * 1000, value: 22 });
  // The 1-h store keeps one point a second, the newest of it; the live store every point.
  assert.equal(s.secondly.length, 5);
  assert.equal(s.recent.length, 3);
  assert.ok(changes > 0);
  // Choosing two fields keeps the one already filled and asks for the other's history.
  await named.choose(['01.02.10.05 temperature', '01.02.10.05 voltage']);
  assert.equal(named.series.get('01.02.10.05 temperature'), s);
  assert.equal(named.series.get('01.02.10.05 voltage').unit, 'V');
  assert.ok(asked.includes('http://gw.test/values/history?from=01.02.10.05&field=voltage'));
  gw.unsubscribe();
});

test('fields come from live values too; the first one shows until a temperature comes', async () => {
  const { gw, say } = namedGateway({ fields: [] });
  const named = new c.NamedValues(gw);
  assert.equal(await named.load(), true);
  assert.equal(named.series.size, 0, 'nothing seen yet');
  say({ values: '01.01.74.01', t: T0, fields: { tick: 1, up: 0.5, rx: 0 }, units: {} });
  assert.deepEqual([...named.fields.keys()], ['01.01.74.01 tick', '01.01.74.01 up', '01.01.74.01 rx']);
  assert.deepEqual([...named.series.keys()], ['01.01.74.01 tick']);
  say({ values: '01.02.10.05', t: T0 + 1, fields: { counter: 3, temperature: 19 }, units: { temperature: '°C' } });
  assert.deepEqual([...named.series.keys()], ['01.02.10.05 temperature']);
  assert.equal(named.fields.get('01.02.10.05 temperature').unit, '°C');
  // Once someone chooses, the choice stays.
  await named.choose(['01.02.10.05 counter']);
  say({ values: '01.03.00.01', t: T0 + 2, fields: { temperature: 5 }, units: { temperature: '°C' } });
  assert.deepEqual([...named.series.keys()], ['01.02.10.05 counter']);
  gw.unsubscribe();
});

test('without a description (404) nothing is named and the chart keeps reading bytes', async () => {
  const asked = [];
  const { gw } = namedGateway({ described: false, asked });
  const named = new c.NamedValues(gw);
  assert.equal(await named.load(), false);
  assert.equal(named.described, false);
  assert.equal(named.fields.size, 0);
  assert.equal(named.series.size, 0);
  assert.deepEqual(asked.filter((u) => u.includes('/values')), ['http://gw.test/values/history'], 'no history asked for');
  // A gateway that cannot be reached is no description either.
  const down = new c.NamedValues({ valueFields: async () => { throw new TypeError('refused'); }, onValues: () => {} });
  assert.equal(await down.load(), false);
  gw.unsubscribe();
});

test('the stores keep what a window shows: one hour of seconds, five minutes of live points', () => {
  const s = new c.Series('01.02.10.05', 'temperature', '°C');
  const start = T0 * 1000;
  // Two hours of history at one point a second, then ten minutes live at 50 points a second.
  s.fill(Array.from({ length: 7200 }, (_, i) => [T0 + i, i]));
  assert.equal(s.secondly.length, s.secondly.capacity, 'a longer history than its room');
  const liveFrom = start + 7200 * 1000;
  for (let i = 0; i < 600 * 50; i++) s.add(liveFrom + i * 20, i);
  const now = liveFrom + 600 * 1000;
  s.trim(now);
  const oldest = (r) => r.t[r.index(0)];
  assert.ok(oldest(s.secondly) >= now - c.HISTORY_MS, 'nothing older than an hour');
  assert.ok(s.secondly.length <= 3601);
  assert.ok(oldest(s.recent) >= now - 5 * 60 * 1000, 'live points of the last five minutes');
  assert.equal(s.recent.length, 5 * 60 * 50);
  // Each window gets its own span: the live points at full rate where they are, seconds before.
  for (const w of c.WINDOWS) {
    const pts = pointsOf(s, now - w.ms);
    assert.ok(pts[0][0] >= now - w.ms && pts.at(-1)[0] === now - 20, w.label);
    assert.ok(pts.every((p, i) => !i || p[0] > pts[i - 1][0]), `${w.label}: oldest first`);
  }
  assert.equal(pointsOf(s, now - 60 * 1000).length, 60 * 50);
  const hour = pointsOf(s, now - c.HISTORY_MS);
  assert.equal(hour.length, 55 * 60 + 5 * 60 * 50, 'seconds until the live five minutes, then every point');
  assert.deepEqual(c.WINDOWS.map((w) => w.label), ['1 min', '5 min', '1 h']);
});

test("the hover read-out tells the time at the pointer and each series' value with its unit", async () => {
  const { gw, say } = namedGateway({ fields: FIELDS, histories: { '01.02.10.05 temperature': temperatureHistory } });
  const now = (T0 + 60) * 1000;
  const named = new c.NamedValues(gw, { now: () => now });
  await named.load();
  await named.choose(['01.02.10.05 temperature', '01.02.10.05 voltage', '01.01.74.01 tick']);
  say({ values: '01.02.10.05', t: T0 + 30, fields: { temperature: 23.456789, voltage: 3.3 }, units: { temperature: '°C', voltage: 'V' } });
  named.setWindow(60 * 1000);
  // 600 pixels for a minute: x 300 is 30 s ago, x 0 the window's start, x 600 now.
  assert.equal(c.timeAt(300, 600, 60 * 1000, now), now - 30 * 1000);
  assert.equal(c.timeAt(-5, 600, 60 * 1000, now), now - 60 * 1000);
  assert.equal(c.timeAt(900, 600, 60 * 1000, now), now);
  const at = (x) => named.readout(c.timeAt(x, 600, 60 * 1000, now)).map((r) => [r.field, r.value, r.unit]);
  assert.deepEqual(at(0), [['temperature', 20, '°C'], ['voltage', null, 'V'], ['tick', null, '']]);
  assert.deepEqual(at(299), [['temperature', 21, '°C'], ['voltage', null, 'V'], ['tick', null, '']]);
  assert.deepEqual(at(300), [['temperature', 23.456789, '°C'], ['voltage', 3.3, 'V'], ['tick', null, '']]);
  const t = c.timeAt(450, 600, 60 * 1000, now);
  const d = new Date(t);
  const hms = [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
  assert.equal(c.readoutText(t, named.readout(t)), `${hms}  temperature 23.4568 °C  voltage 3.3 V  tick –`);
  assert.equal(c.withUnit(0.0001, 'A'), '1.000e-4 A');
  assert.equal(c.withUnit(7, ''), '7');
  gw.unsubscribe();
});
