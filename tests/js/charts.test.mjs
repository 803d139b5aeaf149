// The console's charts without a page: numbers read from payloads, the ring of points and the
// per-second rates.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as c from '../../w/u/charts.js';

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
