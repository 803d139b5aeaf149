/*
 * charts.js: the console's charts. A packet-rate sparkline for every source address, and a
 * value chart: one number read from the payloads of one source (byte offset and type) over the
 * last five minutes. Drawn on canvases of its own, from the packets of the page's gateway
 * object (its feed: the page keeps one live-view place, and no second poller splits the
 * board's packets).
 *
 * An ES module: attach(gateway, container) builds the card in the page; the parts that need
 * no page are exported for Node.js too.
 */
import { formatAddress, toHex } from './quillgate.js';
import { element } from './dom.js';

// ---- values in payloads ----

// name -> [bytes, DataView getter, little endian]
const READERS = {
  u8: [1, 'getUint8', false],
  i8: [1, 'getInt8', false],
  u16le: [2, 'getUint16', true],
  u16be: [2, 'getUint16', false],
  i16le: [2, 'getInt16', true],
  i16be: [2, 'getInt16', false],
  u32le: [4, 'getUint32', true],
  u32be: [4, 'getUint32', false],
  i32le: [4, 'getInt32', true],
  i32be: [4, 'getInt32', false],
  f32le: [4, 'getFloat32', true],
};
// The types a value can be read as.
export const TYPES = Object.keys(READERS);

// The number of `type` at byte `offset` of `payload`, or null when the payload ends before
// it (or the type is unknown): such a packet adds no point rather than a made-up one.
export function decodeValue(payload, offset, type) {
  const t = READERS[type];
  if (!t || !Number.isInteger(offset) || offset < 0 || offset + t[0] > payload.length) return null;
  const view = new DataView(payload.buffer, payload.byteOffset + offset, t[0]);
  return view[t[1]](0, t[2]);
}

// A fixed number of (time, value) points, the oldest overwritten first, so five minutes at
// the link's full rate cost the same memory at any hour.
export class Ring {
  constructor(capacity) {
    this.capacity = capacity;
    this.t = new Float64Array(capacity);
    this.v = new Float64Array(capacity);
    this.clear();
  }
  clear() {
    this.start = 0;
    this.length = 0;
  }
  push(t, v) {
    const at = (this.start + this.length) % this.capacity;
    this.t[at] = t;
    this.v[at] = v;
    if (this.length < this.capacity) this.length++;
    else this.start = (this.start + 1) % this.capacity;
  }
  // The i-th oldest point's index into t and v.
  index(i) {
    return (this.start + i) % this.capacity;
  }
  last() {
    if (!this.length) return null;
    const at = this.index(this.length - 1);
    return { t: this.t[at], value: this.v[at] };
  }
}

// Packets per second of one source over the last `seconds` whole seconds; one bucket more
// counts the second under way.
export class RateCounter {
  constructor(seconds = 60) {
    this.seconds = seconds;
    this.counts = new Uint32Array(seconds + 1);
    this.second = null; // the second the newest bucket counts
  }
  advance(second) {
    const n = this.counts.length;
    if (this.second === null) this.second = second;
    if (second <= this.second) return;
    if (second - this.second >= n) this.counts.fill(0);
    else for (let s = this.second + 1; s <= second; s++) this.counts[s % n] = 0;
    this.second = second;
  }
  add(ms) {
    const s = Math.floor(ms / 1000);
    this.advance(s);
    if (s > this.second - this.counts.length) this.counts[s % this.counts.length]++;
  }
  // Counts oldest first, ending with the last whole second before `ms`.
  series(ms) {
    this.advance(Math.floor(ms / 1000));
    const n = this.counts.length;
    const out = new Array(this.seconds);
    for (let i = 0; i < this.seconds; i++) out[i] = this.counts[(this.second + 1 + i) % n];
    return out;
  }
  // Packets in the last whole second before `ms`.
  rate(ms) {
    return this.series(ms)[this.seconds - 1];
  }
}

// ---- drawing ----

export const WINDOW_MS = 5 * 60 * 1000;
// Five minutes at the link's full rate (about 118 frames a second), with room to spare.
export const CAPACITY = 40000;

// Canvas sizes in CSS pixels, kept by a ResizeObserver: reading clientWidth while drawing
// would force a layout of the whole page (the console's table grows every packet) each frame.
const sizes = new WeakMap();
let observer = null;
function watchSize(canvas) {
  if (!observer && typeof ResizeObserver !== 'undefined') {
    observer = new ResizeObserver((list) => {
      for (const e of list) sizes.set(e.target, [e.contentRect.width, e.contentRect.height]);
    });
  }
  if (observer) observer.observe(canvas);
}

function fitCanvas(canvas) {
  const ratio = (typeof devicePixelRatio === 'number' && devicePixelRatio) || 1;
  const [cw, ch] = sizes.get(canvas) || [canvas.width / ratio, canvas.height / ratio];
  const w = Math.max(1, Math.round(cw * ratio));
  const h = Math.max(1, Math.round(ch * ratio));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const g = canvas.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, w, h);
  return { g, w, h, ratio };
}

function drawSparkline(canvas, series) {
  const { g, w, h, ratio } = fitCanvas(canvas);
  const top = Math.max(1, ...series);
  g.strokeStyle = '#2459c9';
  g.lineWidth = ratio;
  g.beginPath();
  series.forEach((n, i) => {
    const x = (i / (series.length - 1)) * (w - 1);
    const y = h - 1 - (n / top) * (h - 2);
    if (i) g.lineTo(x, y);
    else g.moveTo(x, y);
  });
  g.stroke();
}

function label(v) {
  const a = Math.abs(v);
  return a !== 0 && (a >= 1e6 || a < 1e-3) ? v.toExponential(3) : String(+v.toPrecision(6));
}

// The last five minutes of the ring: per pixel column the lowest and highest value, so the
// cost of a frame is one pass over the points whatever the canvas's width.
function drawValues(canvas, ring, nowMs) {
  const { g, w, h, ratio } = fitCanvas(canvas);
  const pad = 4 * ratio;
  const from = nowMs - WINDOW_MS;
  const lo = new Float64Array(w).fill(Infinity);
  const hi = new Float64Array(w).fill(-Infinity);
  let min = Infinity;
  let max = -Infinity;
  for (let i = 0; i < ring.length; i++) {
    const k = ring.index(i);
    const t = ring.t[k];
    const v = ring.v[k];
    if (t < from || !Number.isFinite(v)) continue;
    const x = Math.min(w - 1, Math.floor(((t - from) / WINDOW_MS) * w));
    if (v < lo[x]) lo[x] = v;
    if (v > hi[x]) hi[x] = v;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  g.fillStyle = '#6a7383';
  g.font = `${11 * ratio}px system-ui, sans-serif`;
  if (min === Infinity) {
    g.fillText('no points in the last five minutes', pad, h / 2);
    return;
  }
  if (min === max) {
    min -= 1;
    max += 1;
  }
  const y = (v) => h - pad - ((v - min) / (max - min)) * (h - 2 * pad);
  g.strokeStyle = '#2459c9';
  g.lineWidth = ratio;
  g.beginPath();
  let started = false;
  for (let x = 0; x < w; x++) {
    if (lo[x] === Infinity) continue;
    if (started) g.lineTo(x, y(lo[x]));
    else g.moveTo(x, y(lo[x]));
    started = true;
    if (hi[x] !== lo[x]) g.lineTo(x, y(hi[x]));
  }
  g.stroke();
  g.fillText(label(max), pad, pad + 10 * ratio);
  g.fillText(label(min), pad, h - pad);
  g.fillText('-5 min', w / 2 - 20 * ratio, h - pad);
}

// ---- the page ----

/*
 * Builds the charts' card at the end of `container` and draws the packets `gateway` (a
 * quillgate.js Gateway) gets from the board. Returns the card's handle:
 *   choose({from, offset, type})  the value chart's source, byte offset and type (any of them)
 *   chosen()                      the same, as it stands
 *   lastValue(), lastPoint()      the newest point's value, or {t, value, from, payload hex}
 *   points()                      points in the value chart
 *   rates()                       {from: packets in the last whole second} per source
 *   stats()                       {points, draws, drawMs, maxDrawMs} of the drawing so far
 */
export function attach(gateway, container) {
  const doc = container.ownerDocument;
  const sources = new Map(); // "01.02.10.05" -> {rate: RateCounter, canvas, text}
  const ring = new Ring(CAPACITY);
  let chosen = { from: '', offset: 0, type: 'u8' };
  let last = null; // {t, value, from, payload hex} of the newest point
  const stats = { points: 0, draws: 0, drawMs: 0, maxDrawMs: 0 };
  let queued = false;

  const rates = element(doc, 'tbody');
  const fromSel = element(doc, 'select', { id: 'chart-from', 'aria-label': 'source address' });
  const offset = element(doc, 'input', { id: 'chart-offset', type: 'number', min: 0, max: 254, value: 0 });
  const typeSel = element(doc, 'select', { id: 'chart-type' }, TYPES.map((k) => element(doc, 'option', { value: k, textContent: k })));
  const canvas = element(doc, 'canvas', { id: 'chart-value', className: 'qg-chart' });
  const lastText = element(doc, 'p', { id: 'chart-last', className: 'hint', textContent: 'no point yet' });

  const card = element(doc, 'section', { id: 'charts', className: 'card qg-charts' }, [
    element(doc, 'h2', { textContent: 'Packet rate by source' }),
    element(doc, 'table', { id: 'rates', className: 'qg-rates' }, [
      element(doc, 'thead', {}, [element(doc, 'tr', {}, ['from', 'last minute', 'per s'].map((t) => element(doc, 'th', { textContent: t })))]),
      rates,
    ]),
    element(doc, 'h2', { textContent: 'Value over the last five minutes' }),
    element(doc, 'form', { id: 'chart-form', className: 'qg-chart-form' }, [
      element(doc, 'label', {}, ['from', fromSel]),
      element(doc, 'label', {}, ['byte offset', offset]),
      element(doc, 'label', {}, ['type', typeSel]),
    ]),
    canvas,
    lastText,
  ]);
  container.append(card);
  watchSize(canvas);

  const choose = () => {
    chosen = { from: fromSel.value, offset: Number(offset.value) || 0, type: typeSel.value };
    ring.clear();
    last = null;
    lastText.textContent = 'no point yet';
    redraw();
  };
  card.querySelector('form').addEventListener('submit', (e) => e.preventDefault());
  for (const el of [fromSel, offset, typeSel]) el.addEventListener('change', choose);
  offset.addEventListener('input', choose);

  const addSource = (from) => {
    const c = element(doc, 'canvas', { className: 'qg-spark' });
    const text = element(doc, 'td', { className: 'num' });
    const row = element(doc, 'tr', { dataset: { from } }, [element(doc, 'td', { className: 'addr', textContent: from }), element(doc, 'td', {}, [c]), text]);
    rates.append(row);
    watchSize(c);
    fromSel.append(element(doc, 'option', { value: from, textContent: from }));
    if (!chosen.from) {
      fromSel.value = from;
      choose();
    }
    return { rate: new RateCounter(60), canvas: c, text };
  };

  gateway.feed((p) => {
    if (p.dir !== 'rx') return;
    const from = formatAddress(p.from);
    let s = sources.get(from);
    if (!s) sources.set(from, (s = addSource(from)));
    s.rate.add(p.t);
    if (from !== chosen.from) return;
    const v = decodeValue(p.payload, chosen.offset, chosen.type);
    if (v === null) return;
    ring.push(p.t, v);
    stats.points++;
    last = { t: p.t, value: v, from, payload: toHex(p.payload) };
    redraw();
  });

  function draw() {
    queued = false;
    const began = performance.now();
    const now = Date.now();
    for (const [, s] of sources) {
      drawSparkline(s.canvas, s.rate.series(now));
      s.text.textContent = s.rate.rate(now);
    }
    drawValues(canvas, ring, now);
    if (last) lastText.textContent = `last ${label(last.value)} (${chosen.type} at byte ${chosen.offset} of ${last.from}), ${ring.length} points`;
    const took = performance.now() - began;
    stats.draws++;
    stats.drawMs += took;
    stats.maxDrawMs = Math.max(stats.maxDrawMs, took);
  }
  // At most one drawing per frame, however many packets came since the last one.
  function redraw() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(draw);
  }
  // The sparklines move on as time passes, also when nothing arrives.
  setInterval(redraw, 1000);

  return {
    choose(c) {
      if (c.from !== undefined) {
        if (![...fromSel.options].some((o) => o.value === c.from)) fromSel.append(element(doc, 'option', { value: c.from, textContent: c.from }));
        fromSel.value = c.from;
      }
      if (c.offset !== undefined) offset.value = c.offset;
      if (c.type !== undefined) typeSel.value = c.type;
      choose();
    },
    chosen: () => ({ ...chosen }),
    lastValue: () => (last ? last.value : null),
    lastPoint: () => (last ? { ...last } : null),
    points: () => ring.length,
    rates: () => {
      const now = Date.now();
      return Object.fromEntries([...sources].map(([from, s]) => [from, s.rate.rate(now)]));
    },
    stats: () => ({ ...stats }),
  };
}
