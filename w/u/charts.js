/*
 * charts.js: the console's charts. A packet-rate sparkline for every source address, and a
 * value chart: one number read from the payloads of one source (byte offset and type) over the
 * last five minutes. No dependencies beyond quillgate.js; drawn on canvases of its own.
 *
 * It also holds the page's packet feed (quillgateCharts.feed), which capture.js shares: the
 * packets the console's gateway object gets (its tap: the page keeps one live-view place, and
 * no second poller splits the board's packets) and the records it sends, both as packets
 * {t, dir, length, to, from, payload}. A page without that object gets a live view of its own.
 *
 * In a page it defines `quillgateCharts` and builds its cards behind the console's <main>;
 * under Node.js it is a CommonJS module of the parts that need no page.
 */
(function (root, factory) {
  const lib = factory();
  if (typeof module === 'object' && module.exports) module.exports = lib;
  else if (!root.quillgateCharts) {
    // Once per page, however many times the script is included.
    root.quillgateCharts = lib;
    if (typeof document !== 'undefined') lib.attach(root, document);
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // ---- values in payloads ----

  // name -> [bytes, DataView getter, little endian]
  const TYPES = {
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

  // The number of `type` at byte `offset` of `payload`, or null when the payload ends before
  // it (or the type is unknown): such a packet adds no point rather than a made-up one.
  function decodeValue(payload, offset, type) {
    const t = TYPES[type];
    if (!t || !Number.isInteger(offset) || offset < 0 || offset + t[0] > payload.length) return null;
    const view = new DataView(payload.buffer, payload.byteOffset + offset, t[0]);
    return view[t[1]](0, t[2]);
  }

  // A fixed number of (time, value) points, the oldest overwritten first, so five minutes at
  // the link's full rate cost the same memory at any hour.
  class Ring {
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
  class RateCounter {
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

  // ---- the packet feed ----

  function bytesOf(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return new Uint8Array(0);
  }

  // The packets that input records become: a record's address is both `to` and `from`, and
  // one with L below 4 fills only the last L address bytes, as the gateway reads it.
  function inputPackets(records) {
    const b = bytesOf(records);
    const out = [];
    for (let at = 0; at < b.length; ) {
      const L = b[at];
      if (at + 1 + L > b.length) break; // the gateway drops a record cut off at the end
      const a = [0, 0, 0, 0];
      const n = Math.min(L, 4);
      for (let k = 0; k < n; k++) a[4 - n + k] = b[at + 1 + k];
      const addr = { box: a[0], module: a[1], command: a[2], protocol: a[3] };
      const payload = b.slice(at + 1 + n, at + 1 + L);
      out.push({ length: payload.length, to: addr, from: { ...addr }, payload });
      at += 1 + L;
    }
    return out;
  }

  /*
   * One live-view subscription and a tap on the console's sends, fanned out to listeners:
   *   feed.listen((packet) => ...)  every packet both ways, in arrival order
   * A packet sent by the console is passed when it leaves (before the board can answer it)
   * and gets `failed = true` later if the gateway did not take it.
   */
  function createFeed({ WebSocket, location, lib, now = () => Date.now(), sleep = (ms) => new Promise((r) => setTimeout(r, ms)) }) {
    const listeners = new Set();
    const feed = {
      state: 'closed', // closed, connecting, live
      dropped: 0, // packets the gateway dropped for this subscription, as it told
      listen(fn) {
        listeners.add(fn);
        return () => listeners.delete(fn);
      },
      emit(p) {
        for (const fn of listeners) {
          try {
            fn(p);
          } catch (e) {
            console.error(e); // one failing listener must not starve the others
          }
        }
      },
      // Passes the records `gateway` sends by POST and WebSocket through the feed.
      tap(gateway) {
        for (const method of ['post', 'sendSocket']) {
          const send = gateway[method].bind(gateway);
          gateway[method] = (records) => {
            const sent = inputPackets(records).map((p) => Object.assign(p, { t: now(), dir: 'tx', via: method }));
            sent.forEach((p) => feed.emit(p));
            return send(records).catch((e) => {
              sent.forEach((p) => (p.failed = true));
              throw e;
            });
          };
        }
      },
      // Shares the page's own subscription (the library's tap): one live-view place a page.
      share(gateway) {
        feed.state = 'shared';
        Object.defineProperty(feed, 'dropped', { get: () => gateway.state.dropped });
        gateway.tap((packets) => {
          const t = now();
          // Packets that waited in the gateway before the page came have no time of their own.
          for (const p of packets) if (!p.backlog) feed.emit(Object.assign({}, p, { t, dir: 'rx' }));
        });
      },
      // A live view of the feed's own, for a page without the library's Gateway.
      start(url) {
        let backoff = 0;
        const open = () => {
          feed.state = 'connecting';
          let ws;
          try {
            ws = new WebSocket(url, lib.LIVE_PROTOCOL);
          } catch (e) {
            return retry();
          }
          ws.binaryType = 'arraybuffer';
          ws.onopen = () => {
            if (ws.protocol !== lib.LIVE_PROTOCOL) return ws.close();
            backoff = 0;
            feed.state = 'live';
          };
          ws.onmessage = (ev) => {
            if (typeof ev.data === 'string') {
              const n = Number((/^\{"dropped":(\d+)\}$/.exec(ev.data) || [])[1]);
              if (n) feed.dropped += n;
              return;
            }
            const t = now();
            for (const p of lib.decodeResponses(ev.data)) feed.emit(Object.assign(p, { t, dir: 'rx' }));
          };
          ws.onclose = () => retry();
        };
        // Live only: polling GET /s beside the console's own poll would split its packets.
        const retry = async () => {
          feed.state = 'closed';
          backoff = Math.min(8000, backoff ? backoff * 2 : 250);
          await sleep(backoff);
          open();
        };
        open();
      },
    };
    return feed;
  }

  // ---- drawing ----

  const WINDOW_MS = 5 * 60 * 1000;
  // Five minutes at the link's full rate (about 118 frames a second), with room to spare.
  const CAPACITY = 40000;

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

  function element(doc, tag, props = {}, children = []) {
    const el = doc.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k in el) el[k] = v;
      else el.setAttribute(k, v);
    }
    for (const c of children) el.append(c);
    return el;
  }

  // The cards' container behind <main>, shared with capture.js.
  function toolsArea(doc) {
    let area = doc.getElementById('qg-tools');
    if (!area) {
      area = element(doc, 'div', { id: 'qg-tools' });
      const main = doc.querySelector('main');
      if (main) main.after(area);
      else doc.body.append(area);
    }
    return area;
  }

  function attach(win, doc) {
    const lib = win.quillgate;
    const here = doc.currentScript && doc.currentScript.src;
    if (here) doc.head.append(element(doc, 'link', { rel: 'stylesheet', href: here.replace(/charts\.js(\?.*)?$/, 'charts.css') }));

    const feed = createFeed({ WebSocket: win.WebSocket, location: win.location, lib });
    api.feed = feed;
    if (win.gateway) feed.tap(win.gateway);
    if (win.gateway && typeof win.gateway.tap === 'function') {
      feed.share(win.gateway);
    } else {
      const base = (win.gateway && win.gateway.base) || win.location.origin;
      feed.start(base.replace(/^http/, 'ws') + '/s');
    }

    const sources = new Map(); // "01.02.10.05" -> {rate: RateCounter, row, canvas, text}
    const ring = new Ring(CAPACITY);
    let chosen = { from: '', offset: 0, type: 'u8' };
    let last = null; // {t, value, from, payload hex} of the newest point
    const stats = { points: 0, draws: 0, drawMs: 0, maxDrawMs: 0 };
    let queued = false;

    const ready = () => {
      const rates = element(doc, 'tbody');
      const fromSel = element(doc, 'select', { id: 'chart-from', 'aria-label': 'source address' });
      const offset = element(doc, 'input', { id: 'chart-offset', type: 'number', min: 0, max: 254, value: 0 });
      const typeSel = element(doc, 'select', { id: 'chart-type' }, Object.keys(TYPES).map((k) => element(doc, 'option', { value: k, textContent: k })));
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
      toolsArea(doc).prepend(card);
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

      feed.listen((p) => {
        if (p.dir !== 'rx') return;
        const from = lib.formatAddress(p.from);
        let s = sources.get(from);
        if (!s) sources.set(from, (s = addSource(from)));
        s.rate.add(p.t);
        if (from !== chosen.from) return;
        const v = decodeValue(p.payload, chosen.offset, chosen.type);
        if (v === null) return;
        ring.push(p.t, v);
        stats.points++;
        last = { t: p.t, value: v, from, payload: lib.toHex(p.payload) };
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
        win.requestAnimationFrame(draw);
      }
      // The sparklines move on as time passes, also when nothing arrives.
      win.setInterval(redraw, 1000);
      api.choose = (c) => {
        if (c.from !== undefined) {
          if (![...fromSel.options].some((o) => o.value === c.from)) fromSel.append(element(doc, 'option', { value: c.from, textContent: c.from }));
          fromSel.value = c.from;
        }
        if (c.offset !== undefined) offset.value = c.offset;
        if (c.type !== undefined) typeSel.value = c.type;
        choose();
      };
    };
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', ready);
    else ready();

    api.lastValue = () => (last ? last.value : null);
    api.lastPoint = () => (last ? { ...last } : null);
    api.chosen = () => ({ ...chosen });
    api.points = () => ring.length;
    api.rates = () => {
      const now = Date.now();
      return Object.fromEntries([...sources].map(([from, s]) => [from, s.rate.rate(now)]));
    };
    api.stats = () => ({ ...stats });
  }

  const api = {
    TYPES: Object.keys(TYPES),
    WINDOW_MS,
    CAPACITY,
    decodeValue,
    inputPackets,
    Ring,
    RateCounter,
    createFeed,
    toolsArea,
    attach,
  };
  return api;
});
