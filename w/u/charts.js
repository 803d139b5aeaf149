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
  // Replaces the newest point.
  setLast(t, v) {
    const at = this.index(this.length - 1);
    this.t[at] = t;
    this.v[at] = v;
  }
  // Forgets the points older than `t`.
  dropBefore(t) {
    while (this.length && this.t[this.start] < t) {
      this.start = (this.start + 1) % this.capacity;
      this.length--;
    }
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

// ---- named values ----

// The windows the named-values chart shows; the longest is the gateway's history.
export const WINDOWS = [
  { label: '1 min', ms: 60 * 1000 },
  { label: '5 min', ms: 5 * 60 * 1000 },
  { label: '1 h', ms: 60 * 60 * 1000 },
];
export const HISTORY_MS = 60 * 60 * 1000;
// Points of one second each over the hour, with room for a late second or two.
const SECONDLY = 3700;
// Series colours, in the order the series are chosen.
export const COLOURS = ['#2459c9', '#c2372e', '#1f8a4c', '#b26b00', '#7a3db8', '#00838f', '#5d6b82'];

// The key of one named field: "01.02.10.05 temperature" (names hold no blank).
export const fieldKey = (from, field) => `${from} ${field}`;

// A field's value as a chart point: numbers as they are, booleans as 0 and 1, the rest none.
function pointValue(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : null;
  if (typeof v === 'boolean') return v ? 1 : 0;
  return null;
}

/*
 * One named field over time, in bounded memory: `secondly` holds one point a second (the
 * newest value of that second) over the last hour, from the gateway's history and then from
 * the live values; `recent` every live point of the last five minutes, for the short windows.
 * Times in ms since the epoch.
 */
export class Series {
  constructor(from, field, unit = '') {
    this.from = from;
    this.field = field;
    this.unit = unit;
    this.secondly = new Ring(SECONDLY);
    this.recent = new Ring(CAPACITY);
  }
  // A live point.
  add(t, v) {
    const s = this.secondly.last();
    if (s && Math.floor(s.t / 1000) === Math.floor(t / 1000)) this.secondly.setLast(t, v);
    else if (!s || t > s.t) this.secondly.push(t, v);
    const r = this.recent.last();
    if (!r || t >= r.t) this.recent.push(t, v);
  }
  // The gateway's history, [[seconds, value], ...] oldest first: the points older than those
  // already here go before them (live values can come before the history does).
  fill(points) {
    const kept = [];
    for (let i = 0; i < this.secondly.length; i++) {
      const k = this.secondly.index(i);
      kept.push([this.secondly.t[k], this.secondly.v[k]]);
    }
    const before = kept.length ? kept[0][0] : Infinity;
    this.secondly.clear();
    for (const p of points) {
      const v = Array.isArray(p) ? pointValue(p[1]) : null;
      const t = Array.isArray(p) && typeof p[0] === 'number' ? p[0] * 1000 : NaN;
      if (v === null || !(t < before)) continue;
      const s = this.secondly.last();
      if (s && Math.floor(s.t / 1000) === Math.floor(t / 1000)) this.secondly.setLast(t, v);
      else if (!s || t > s.t) this.secondly.push(t, v);
    }
    for (const [t, v] of kept) this.secondly.push(t, v);
  }
  // Forgets what no window shows any more at `now` (ms).
  trim(now) {
    this.secondly.dropBefore(now - HISTORY_MS);
    this.recent.dropBefore(now - WINDOWS[1].ms);
  }
  // Calls fn(t, v) for the points from `from` (ms) on, oldest first: the secondly ones until
  // the live points of `recent` take over, then those.
  forEach(from, fn) {
    const switchAt = this.recent.length ? this.recent.t[this.recent.index(0)] : Infinity;
    for (let i = 0; i < this.secondly.length; i++) {
      const k = this.secondly.index(i);
      const t = this.secondly.t[k];
      if (t >= switchAt) break;
      if (t >= from) fn(t, this.secondly.v[k]);
    }
    for (let i = 0; i < this.recent.length; i++) {
      const k = this.recent.index(i);
      if (this.recent.t[k] >= from) fn(this.recent.t[k], this.recent.v[k]);
    }
  }
  // The value of the newest point at or before `t` (ms), or null.
  at(t) {
    let v = null;
    this.forEach(-Infinity, (pt, pv) => {
      if (pt <= t) v = pv;
    });
    return v;
  }
  // The newest point {t, value}, or null.
  last() {
    const r = this.recent.last();
    const s = this.secondly.last();
    if (r && (!s || r.t >= s.t)) return r;
    return s;
  }
  // Points held, both rings.
  size() {
    return this.secondly.length + this.recent.length;
  }
}

/*
 * The named values of a gateway with a board description: the fields it knows (from GET
 * /values/history and as live messages bring new ones), the chosen ones as Series filled from
 * their history and extended by gateway.onValues. The gateway is asked only once its live
 * view brought named values (or load() is called): one without a description would answer
 * 404, which a browser logs as an error. Until then, and without a description, `described`
 * stays false and the chart keeps reading bytes from payloads.
 *   opts.onChange()  after anything that changes what to draw or list
 *   opts.now()       the clock, in ms
 */
export class NamedValues {
  constructor(gateway, opts = {}) {
    this.gateway = gateway;
    this.onChange = opts.onChange || (() => {});
    this.now = opts.now || (() => Date.now());
    this.described = false;
    this.listed = false; // the gateway's list of fields came (or could not)
    this.fields = new Map(); // key -> {from, field, unit}
    this.series = new Map(); // key -> Series, of the chosen fields in their order
    this.windowMs = WINDOWS[1].ms;
    this.userChose = false;
    this._loading = null;
    if (gateway.onValues) gateway.onValues((m) => this._live(m));
  }

  // Asks the gateway for its fields, once; resolves to `described`. The first load shows the
  // `temperature` field (else the first one) without waiting for a choice, its history in.
  load() {
    if (!this._loading) this._loading = this._load();
    return this._loading;
  }

  async _load() {
    let list = null;
    try {
      list = this.gateway.valueFields ? await this.gateway.valueFields() : null;
    } catch (e) {
      list = null; // unreachable now: the live values list the fields then
    }
    if (list !== null) this.described = true;
    for (const f of list || []) if (f && typeof f.from === 'string' && typeof f.field === 'string') this._know(f.from, f.field, f.unit || '');
    this.listed = true;
    if (!this.described) return false;
    this.onChange();
    await this._auto();
    return true;
  }

  _know(from, field, unit) {
    const key = fieldKey(from, field);
    const f = this.fields.get(key);
    if (!f) this.fields.set(key, { from, field, unit });
    else if (unit && !f.unit) f.unit = unit;
    return !f;
  }

  // The field shown before anyone chooses: the first `temperature`, else the first field.
  defaultKey() {
    for (const [key, f] of this.fields) if (f.field === 'temperature') return key;
    return this.fields.size ? this.fields.keys().next().value : null;
  }

  // Shows the default field while no one chose; resolves once its history is in.
  _auto() {
    if (this.userChose) return Promise.resolve();
    const d = this.defaultKey();
    if (!d || (this.series.size === 1 && this.series.has(d))) return Promise.resolve();
    return this._select([d]);
  }

  // Shows the fields of `keys` (in that order), as a person chose them.
  choose(keys) {
    this.userChose = true;
    return this._select(keys);
  }

  _select(keys) {
    const old = this.series;
    this.series = new Map();
    const loads = [];
    for (const key of keys) {
      const f = this.fields.get(key);
      if (!f || this.series.has(key)) continue;
      let s = old.get(key);
      if (!s) {
        s = new Series(f.from, f.field, f.unit);
        loads.push(this._history(s));
      }
      this.series.set(key, s);
    }
    this.onChange();
    return Promise.all(loads);
  }

  async _history(s) {
    let h = null;
    try {
      h = await this.gateway.valueHistory(s.from, s.field);
    } catch (e) {
      h = null; // the live values fill it then
    }
    if (!h || !Array.isArray(h.points)) return;
    if (h.unit && !s.unit) s.unit = h.unit;
    s.fill(h.points);
    this.onChange();
  }

  setWindow(ms) {
    this.windowMs = ms;
    this.onChange();
  }

  _live(m) {
    let added = false;
    for (const [field, raw] of Object.entries(m.fields)) {
      if (pointValue(raw) !== null && this._know(m.from, field, m.units[field] || '')) added = true;
    }
    this.described = true;
    // The first field shown waits for the gateway's list, which may name a temperature.
    if (!this.listed) this.load();
    else if (added) this._auto(); // before the points, so that a field shown gets this one too
    for (const [field, raw] of Object.entries(m.fields)) {
      const s = this.series.get(fieldKey(m.from, field));
      const v = pointValue(raw);
      if (s && v !== null) s.add(m.t * 1000, v);
    }
    this.onChange();
  }

  // Forgets what no window shows any more.
  trim(now = this.now()) {
    for (const s of this.series.values()) s.trim(now);
  }

  // What the hover read-out tells at `t` (ms): [{key, field, from, unit, value}], value null
  // for a series without a point by then.
  readout(t) {
    return [...this.series].map(([key, s]) => ({ key, field: s.field, from: s.from, unit: s.unit, value: s.at(t) }));
  }
}

// The time at pixel column `x` of a chart `width` pixels wide showing `windowMs` up to `now`.
export function timeAt(x, width, windowMs, now) {
  return now - windowMs + (Math.min(Math.max(x, 0), width) / width) * windowMs;
}

// "21.5 °C", "3.3 V", "7": a value with its unit, as the chart labels it.
export function withUnit(v, unit) {
  return v === null ? '–' : label(v) + (unit ? ' ' + unit : '');
}

// The read-out line: "12:00:01  temperature 21.5 °C  voltage 3.3 V".
export function readoutText(t, rows) {
  const d = new Date(t);
  const two = (n) => String(n).padStart(2, '0');
  const time = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
  return [time, ...rows.map((r) => `${r.field} ${withUnit(r.value, r.unit)}`)].join('  ');
}

// The chosen series over the window: each unit its own scale (left axis the first, right the
// second), per pixel column the lowest and highest value of each series. Returns what it
// drew: [{key, field, unit, colour, points, last: [t, value] | null}].
function drawNamed(canvas, named, nowMs, cursorX) {
  const { g, w, h, ratio } = fitCanvas(canvas);
  const pad = 4 * ratio;
  const span = named.windowMs;
  const from = nowMs - span;
  const scales = new Map(); // unit (or key) -> {min, max}
  const cols = [];
  let i = 0;
  for (const [key, s] of named.series) {
    const lo = new Float64Array(w).fill(Infinity);
    const hi = new Float64Array(w).fill(-Infinity);
    const c = { key, s, lo, hi, colour: COLOURS[i++ % COLOURS.length], points: 0, last: null, scale: s.unit || key };
    let min = Infinity;
    let max = -Infinity;
    s.forEach(from, (t, v) => {
      if (t > nowMs) t = nowMs; // a gateway's clock a little ahead of the page's
      const x = Math.min(w - 1, Math.floor(((t - from) / span) * w));
      if (v < lo[x]) lo[x] = v;
      if (v > hi[x]) hi[x] = v;
      if (v < min) min = v;
      if (v > max) max = v;
      c.points++;
      c.last = [t, v];
    });
    const sc = scales.get(c.scale) || { min: Infinity, max: -Infinity, unit: s.unit, colour: c.colour };
    sc.min = Math.min(sc.min, min);
    sc.max = Math.max(sc.max, max);
    scales.set(c.scale, sc);
    cols.push(c);
  }
  g.font = `${11 * ratio}px system-ui, sans-serif`;
  g.fillStyle = '#6a7383';
  const windowLabel = (WINDOWS.find((x) => x.ms === span) || { label: span / 1000 + ' s' }).label;
  if (!cols.some((c) => c.points)) {
    g.fillText(cols.length ? `no points in the last ${windowLabel}` : 'no field chosen', pad, h / 2);
    return cols.map(drawn);
  }
  for (const sc of scales.values()) {
    if (sc.min === sc.max) {
      sc.min -= 1;
      sc.max += 1;
    }
  }
  // The lines between a row of labels at the top and one at the bottom.
  const top = 16 * ratio;
  const bottom = h - 18 * ratio;
  for (const c of cols) {
    const sc = scales.get(c.scale);
    const y = (v) => bottom - ((v - sc.min) / (sc.max - sc.min)) * (bottom - top);
    g.strokeStyle = c.colour;
    g.lineWidth = 1.5 * ratio;
    g.beginPath();
    let started = false;
    for (let x = 0; x < w; x++) {
      if (c.lo[x] === Infinity) continue;
      if (started) g.lineTo(x, y(c.lo[x]));
      else g.moveTo(x, y(c.lo[x]));
      started = true;
      if (c.hi[x] !== c.lo[x]) g.lineTo(x, y(c.hi[x]));
    }
    g.stroke();
    // The newest point as a dot: with few points a line alone hides where they are.
    if (c.last) {
      g.fillStyle = c.colour;
      g.beginPath();
      g.arc(Math.min(w - 1, Math.floor(((c.last[0] - from) / span) * w)), y(c.last[1]), 2.5 * ratio, 0, 2 * Math.PI);
      g.fill();
    }
  }
  // Axis labels: the first scale on the left, the second on the right, each in its colour.
  [...scales.values()].slice(0, 2).forEach((sc, k) => {
    g.fillStyle = sc.colour;
    g.textAlign = k ? 'right' : 'left';
    const x = k ? w - pad : pad;
    if (Number.isFinite(sc.max)) {
      g.fillText(withUnit(sc.max, sc.unit), x, top - 4 * ratio);
      g.fillText(withUnit(sc.min, sc.unit), x, h - pad);
    }
  });
  g.textAlign = 'center';
  g.fillStyle = '#6a7383';
  g.fillText(`last ${windowLabel} to now`, w / 2, h - pad);
  g.textAlign = 'left';
  if (cursorX !== null) {
    g.strokeStyle = '#9aa3b2';
    g.lineWidth = ratio;
    g.beginPath();
    g.moveTo(cursorX * ratio, 0);
    g.lineTo(cursorX * ratio, h);
    g.stroke();
  }
  return cols.map(drawn);
}

const drawn = (c) => ({ key: c.key, from: c.s.from, field: c.s.field, unit: c.s.unit, colour: c.colour, points: c.points, last: c.last });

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
 *   named                         the NamedValues behind the chart when the gateway has a
 *                                 board description (named.described): then the chart shows
 *                                 the chosen fields by name, and the canvas's data-lines
 *                                 tells what its last drawing showed, series by series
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
  const title = element(doc, 'h2', { textContent: 'Value over the last five minutes' });
  const bytesForm = element(doc, 'form', { id: 'chart-form', className: 'qg-chart-form' }, [
    element(doc, 'label', {}, ['from', fromSel]),
    element(doc, 'label', {}, ['byte offset', offset]),
    element(doc, 'label', {}, ['type', typeSel]),
  ]);
  // The chart by name, shown once the gateway tells it has a board description.
  const fieldList = element(doc, 'div', { id: 'chart-fields', className: 'qg-fields', role: 'group', 'aria-label': 'fields to show' });
  const windowSel = element(doc, 'select', { id: 'chart-window', 'aria-label': 'time window' },
    WINDOWS.map((x) => element(doc, 'option', { value: x.ms, textContent: x.label })));
  const namedForm = element(doc, 'form', { id: 'chart-named', className: 'qg-chart-form qg-named', hidden: true }, [
    fieldList,
    element(doc, 'label', {}, ['window', windowSel]),
  ]);
  const legend = element(doc, 'ul', { id: 'chart-legend', className: 'qg-legend', hidden: true });
  const readout = element(doc, 'p', { id: 'chart-readout', className: 'hint qg-readout', hidden: true });

  const card = element(doc, 'section', { id: 'charts', className: 'card qg-charts' }, [
    element(doc, 'h2', { textContent: 'Packet rate by source' }),
    element(doc, 'table', { id: 'rates', className: 'qg-rates' }, [
      element(doc, 'thead', {}, [element(doc, 'tr', {}, ['from', 'last minute', 'per s'].map((t) => element(doc, 'th', { textContent: t })))]),
      rates,
    ]),
    title,
    bytesForm,
    namedForm,
    legend,
    canvas,
    readout,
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
  for (const f of [bytesForm, namedForm]) f.addEventListener('submit', (e) => e.preventDefault());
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

  // ---- by name ----
  const named = new NamedValues(gateway, { onChange: () => redraw() });
  windowSel.value = String(named.windowMs);
  windowSel.addEventListener('change', () => named.setWindow(Number(windowSel.value)));
  let listed = ''; // the fields the list shows, to rebuild it only when they change
  let cursorX = null; // the pointer over the chart, CSS pixels from its left
  let legendShows = ''; // the series the legend lists, to rebuild it only when they change
  const pointAt = (e) => {
    cursorX = e.clientX - canvas.getBoundingClientRect().left;
    redraw();
  };
  canvas.addEventListener('pointermove', pointAt);
  canvas.addEventListener('pointerdown', pointAt);
  canvas.addEventListener('pointerleave', () => {
    cursorX = null;
    redraw();
  });
  fieldList.addEventListener('change', () => {
    named.choose([...fieldList.querySelectorAll('input:checked')].map((i) => i.value));
  });

  // The card as the mode asks: the field list, legend and read-out by name, or the byte form.
  function showMode(on) {
    title.textContent = on ? 'Board values' : 'Value over the last five minutes';
    bytesForm.hidden = on;
    namedForm.hidden = !on;
    legend.hidden = !on;
    readout.hidden = !on;
    lastText.hidden = on;
    canvas.dataset.mode = on ? 'named' : 'bytes';
  }
  // The mode when it changed, and the field list when the fields or the choice did.
  function showNamed() {
    const on = named.described;
    if (canvas.dataset.mode !== (on ? 'named' : 'bytes')) showMode(on);
    if (!on) return;
    const keys = [...named.fields.keys()].join('|') + '/' + [...named.series.keys()].join('|');
    if (keys === listed) return;
    listed = keys;
    const names = [...named.fields.values()].map((f) => f.field);
    // A name that two sources share is told apart by its source.
    const shared = new Set(names.filter((n, i) => names.indexOf(n) !== i));
    fieldList.replaceChildren(
      ...[...named.fields].map(([key, f]) =>
        element(doc, 'label', { className: 'check', title: f.from }, [
          element(doc, 'input', { type: 'checkbox', value: key, checked: named.series.has(key) }),
          f.field + (f.unit ? ` (${f.unit})` : '') + (shared.has(f.field) ? ` ${f.from}` : ''),
        ]),
      ),
    );
  }

  function drawNamedCard(now) {
    named.trim(now);
    const lines = drawNamed(canvas, named, now, cursorX);
    canvas.dataset.lines = JSON.stringify(lines);
    const shown = lines.map((l) => `${l.key}:${l.unit}`).join('|');
    if (shown !== legendShows) {
      legendShows = shown;
      legend.replaceChildren(
        ...lines.map((l) =>
          element(doc, 'li', { dataset: { key: l.key } }, [
            element(doc, 'span', { className: 'swatch', style: `background:${l.colour}` }),
            `${l.field}${l.unit ? ` (${l.unit})` : ''} `,
            element(doc, 'span', { className: 'from', textContent: l.from }),
          ]),
        ),
      );
    }
    if (cursorX !== null) {
      const width = (sizes.get(canvas) || [canvas.clientWidth])[0] || 1;
      const t = timeAt(cursorX, width, named.windowMs, now);
      readout.textContent = readoutText(t, named.readout(t));
    } else {
      readout.textContent = lines.length ? 'last  ' + lines.map((l) => `${l.field} ${withUnit(l.last ? l.last[1] : null, l.unit)}`).join('  ') : 'choose a field';
    }
  }

  function draw() {
    queued = false;
    const began = performance.now();
    const now = Date.now();
    for (const [, s] of sources) {
      drawSparkline(s.canvas, s.rate.series(now));
      s.text.textContent = s.rate.rate(now);
    }
    showNamed();
    if (named.described) drawNamedCard(now);
    else drawValues(canvas, ring, now);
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
    named,
  };
}
