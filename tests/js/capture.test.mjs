// The capture's writers without a page: the CSV and the replay file for boardsim, exactly.
import test from 'node:test';
import assert from 'node:assert/strict';
import * as cap from '../../w/u/capture.js';

const a = (box, module, command, protocol) => ({ box, module, command, protocol });
const T0 = Date.UTC(2026, 0, 2, 3, 4, 5, 678);
const board = a(0x01, 0x01, 0x74, 0x01);
const gw = a(0xff, 0xff, 0x74, 0x01);
const echo = a(0x01, 0x02, 0x10, 0x05);

// Telemetry, a send and its echo, a refused send, an empty packet and a full one.
const entries = [
  { t: T0, dir: 'rx', to: gw, from: board, payload: Buffer.from('tick 1') },
  { t: T0 + 8.4, dir: 'tx', to: echo, from: echo, payload: Uint8Array.of(0xaa, 0xbb) },
  { t: T0 + 12.6, dir: 'rx', to: echo, from: echo, payload: Uint8Array.of(0xaa, 0xbb) },
  { t: T0 + 20, dir: 'tx', to: echo, from: echo, payload: Uint8Array.of(1), failed: true },
  { t: T0 + 1000, dir: 'rx', to: gw, from: board, payload: new Uint8Array(0) },
  { t: T0 + 61000.5, dir: 'rx', to: gw, from: board, payload: Uint8Array.from({ length: 255 }, (_, i) => i) },
];
const full = Array.from({ length: 255 }, (_, i) => (i < 16 ? '0' : '') + i.toString(16));

test('the CSV has a line a packet both ways, the refused send left out', () => {
  assert.equal(
    cap.toCsv(entries),
    'time,direction,to,from,length,payload\n' +
      '2026-01-02T03:04:05.678Z,rx,ff.ff.74.01,01.01.74.01,6,74 69 63 6b 20 31\n' +
      '2026-01-02T03:04:05.686Z,tx,01.02.10.05,01.02.10.05,2,aa bb\n' +
      '2026-01-02T03:04:05.690Z,rx,01.02.10.05,01.02.10.05,2,aa bb\n' +
      '2026-01-02T03:04:06.678Z,rx,ff.ff.74.01,01.01.74.01,0,\n' +
      `2026-01-02T03:05:06.678Z,rx,ff.ff.74.01,01.01.74.01,255,${full.join(' ')}\n`,
  );
});

test("the replay file holds the board's packets as timed response records", () => {
  assert.equal(
    cap.toReplay(entries),
    '# quillgate replay 1\n' +
      '# ms n to from payload: the packets the board sent, for boardsim --replay\n' +
      '0 06 ffff7401 01017401 7469636b2031\n' +
      '13 02 01021005 01021005 aabb\n' +
      '1000 00 ffff7401 01017401\n' +
      `61001 ff ffff7401 01017401 ${full.join('')}\n`,
  );
});

test('an empty capture writes the heads alone', () => {
  assert.equal(cap.toCsv([]), 'time,direction,to,from,length,payload\n');
  assert.equal(cap.toReplay([]), `${cap.REPLAY_MAGIC}\n# ms n to from payload: the packets the board sent, for boardsim --replay\n`);
});
