/*
 * quillgate.js: client library for the quillgate board gateway. No dependencies.
 *
 * Web to board: POST "/s" with input records in the body, or WebSocket binary messages
 * carrying the same records. Input record: L (bytes that follow), box, module, command,
 * protocol, then L - 4 payload bytes; the board sees the address as both `to` and `from`.
 *
 * Board to web: GET "/s" waits up to about two seconds and answers every waiting packet as
 * response records: n (payload length), to (4 bytes), from (4 bytes), n payload bytes; or
 * "502 Bad Gateway" when nothing came. Or live: a WebSocket opened with the subprotocol
 * "quillgate.v1" receives every packet as one binary message holding its response record,
 * a text message {"dropped":N} when N packets had to be dropped because it fell behind, and
 * {"link":"up"} or {"link":"down"} when it subscribes and whenever the gateway's link to the
 * board changes. While the link is down, POST "/s" answers "503 Service Unavailable".
 *
 * Named values: a gateway given a board description also sends, on the live view, a text
 * message per packet it decoded: {"values":"01.02.10.05","t":seconds,"fields":{...},
 * "units":{...}}; GET /values answers the last value of every field, GET /values/history the
 * fields with a history and, with ?from=&field=, the last hour of one field. Both answer 404
 * when the gateway has no description.
 *
 * An ES module: the page and Node.js import what they use from it.
 */
export const MAX_PAYLOAD = 251; // the record's length byte also counts the four address bytes
export const LIVE_PROTOCOL = 'quillgate.v1'; // the WebSocket subprotocol of the live view
// A poll answered sooner than this was answered from what already waited.
const BACKLOG_MS = 150;

// Bytes as a Uint8Array, from bytes, an ArrayBuffer, another view, text (UTF-8) or an array
// of byte values.
function byteArray(data) {
  if (data == null) return new Uint8Array(0);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof data === 'string') return new TextEncoder().encode(data);
  if (Array.isArray(data)) {
    data.forEach((b) => {
      if (!Number.isInteger(b) || b < 0 || b > 255) throw new RangeError('not a byte: ' + b);
    });
    return Uint8Array.from(data);
  }
  throw new TypeError('payload must be bytes, an array of bytes or a string');
}

// An address as {box, module, command, protocol}, from that object, four bytes, or a text
// of four hexadecimal bytes ("01.02.10.05", "01 02 10 05", "0x01,0x02,0x10,0x05").
export function address(a) {
  let b;
  if (typeof a === 'string') b = parseAddress(a);
  else if (Array.isArray(a) || a instanceof Uint8Array) b = Array.from(a);
  else if (a && typeof a === 'object') b = [a.box, a.module, a.command, a.protocol];
  else throw new TypeError('address must be an object, four bytes or a text');
  if (b.length !== 4 || !b.every((x) => Number.isInteger(x) && x >= 0 && x <= 255)) {
    throw new RangeError('an address is four bytes (box, module, command, protocol)');
  }
  return { box: b[0], module: b[1], command: b[2], protocol: b[3] };
}

function parseAddress(text) {
  return text
    .trim()
    .split(/[\s.:,]+/)
    .map((p) => (/^(0x)?[0-9a-f]{1,2}$/i.test(p) ? parseInt(p.replace(/^0x/i, ''), 16) : NaN));
}

function addressBytes(a) {
  a = address(a);
  return [a.box, a.module, a.command, a.protocol];
}

// "01.02.10.05", or with `sep` "" the address as one word of hex ("01021005").
export function formatAddress(a, sep = '.') {
  return addressBytes(a).map(hex2).join(sep);
}

// One byte as two lower-case hexadecimal digits.
export function hex2(b) {
  return (b < 16 ? '0' : '') + b.toString(16);
}

// "48 65 6c" for bytes 0x48 0x65 0x6c.
export function toHex(bytes, sep = ' ') {
  return Array.from(byteArray(bytes), hex2).join(sep);
}

// Bytes from hexadecimal text; blanks, commas, colons and "0x" prefixes are allowed
// between the bytes ("48656c", "48 65 6c", "0x48,0x65").
export function fromHex(text) {
  const digits = text.replace(/0x/gi, '').replace(/[\s,:;-]+/g, '');
  if (!/^[0-9a-f]*$/i.test(digits) || digits.length % 2) {
    throw new SyntaxError('hexadecimal bytes expected: ' + text);
  }
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.substr(2 * i, 2), 16);
  return out;
}

// Printable ASCII as itself, everything else as ".".
export function toAscii(bytes) {
  return Array.from(byteArray(bytes), (b) => (b >= 32 && b < 127 ? String.fromCharCode(b) : '.')).join('');
}

// One input record for the packet (address, payload).
export function encodeRecord(addr, payload) {
  const p = byteArray(payload);
  if (p.length > MAX_PAYLOAD) throw new RangeError('payload longer than ' + MAX_PAYLOAD + ' bytes');
  const out = new Uint8Array(5 + p.length);
  out[0] = 4 + p.length;
  out.set(addressBytes(addr), 1);
  out.set(p, 5);
  return out;
}

// Several records in one body: [{address, payload}, ...] or [[address, payload], ...].
export function encodeRecords(list) {
  const parts = list.map((r) => (Array.isArray(r) ? encodeRecord(r[0], r[1]) : encodeRecord(r.address, r.payload)));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The packets of a GET "/s" answer: [{length, to, from, payload}], addresses as objects,
// payload as a Uint8Array. A record cut short by the end of the body raises a RangeError.
export function decodeResponses(body) {
  const b = byteArray(body);
  const out = [];
  for (let at = 0; at < b.length; ) {
    const n = b[at];
    if (at + 9 + n > b.length) {
      throw new RangeError('response record at byte ' + at + ' needs ' + (9 + n) + ' bytes, ' + (b.length - at) + ' left');
    }
    out.push({
      length: n,
      to: address(b.subarray(at + 1, at + 5)),
      from: address(b.subarray(at + 5, at + 9)),
      payload: b.slice(at + 9, at + 9 + n),
    });
    at += 9 + n;
  }
  return out;
}

// The packets that input records become, as the gateway reads them: [{length, to, from,
// payload}] with a record's address both `to` and `from`; a record with L below 4 fills only
// the last L address bytes, and one cut off at the end is left out, as the gateway drops it.
export function decodeRecords(records) {
  const b = byteArray(records);
  const out = [];
  for (let at = 0; at < b.length; ) {
    const L = b[at];
    if (at + 1 + L > b.length) break;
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

const defaultSleep = (ms, signal) =>
  new Promise((resolve) => {
    const t = setTimeout(resolve, ms);
    if (signal) signal.addEventListener('abort', () => { clearTimeout(t); resolve(); }, { once: true });
  });

/*
 * A connection to one gateway.
 *   const gw = new quillgate.Gateway({ base: '', onPacket, onState });
 *   gw.start();                        // long poll; onPacket(packet) for each packet
 *   await gw.send(address, payload);   // by POST "/s"
 *   await gw.send(address, payload, { via: 'ws' });  // by WebSocket
 *   gw.stop();
 *   const stop = gw.subscribe(onRecords);  // live view; onRecords(packets) per message
 *   gw.tap(fn); gw.onSent(fn); gw.feed(fn);  // what this page gets and sends, for other parts
 * `base` is the gateway's address ("" for the page's own, or "http://host:8082").
 * onState(state) follows every change: each answer or live message, the board link, the socket.
 */
export class Gateway {
  constructor(opts = {}) {
    this.base = (opts.base || '').replace(/\/$/, '');
    this.onPacket = opts.onPacket || (() => {});
    this.onState = opts.onState || (() => {});
    this.minBackoff = opts.minBackoff || 250; // ms after the first failure
    this.maxBackoff = opts.maxBackoff || 8000;
    this.pollTimeout = opts.pollTimeout || 10000; // a poll is answered within ~2 s
    // While polling only GET /status tells the board link; it is cheap, but not per poll.
    this.statusInterval = opts.statusInterval || 5000;
    this._fetch = opts.fetch || ((...a) => fetch(...a));
    this._sleep = opts.sleep || defaultSleep;
    this._WebSocket = opts.WebSocket || (typeof WebSocket !== 'undefined' ? WebSocket : null);
    this._location = opts.location || (typeof location !== 'undefined' ? location : null);
    this._now = opts.now || (() => Date.now()); // the clock of the feed's times, in ms
    this.state = {
      polling: false,
      polls: 0, // answers of any kind
      answered: 0, // polls that brought packets
      empty: 0, // "502 Bad Gateway": nothing came within the wait
      errors: 0, // network errors and unexpected answers
      packets: 0,
      lastPacketTime: null, // Date of the last packet
      lastError: '',
      backoff: 0, // ms waited before the current poll
      socket: 'closed', // WebSocket: closed, connecting, open, failed
      mode: 'off', // subscribe(): off, connecting, live (pushed) or polling (fallback)
      dropped: 0, // packets the gateway dropped for this subscriber, as it told
      board: 'unknown', // the gateway's link to the board: up, down or unknown
      boardSince: null, // Date the board link last changed, as far as it is known
      // Whether the board spoke (a frame or heartbeat within 5 s) as GET /status last told;
      // null while not known (an older gateway does not say).
      heard: null,
      // Why a board whose device is open is not heard: 'silent' (no bytes) or 'noframes'
      // (bytes arrive, but no valid frame: another baud rate, or a board printing text).
      quiet: '',
      role: null, // this page's login as GET /status tells it: 'control' or 'view'
      backlog: 0, // packets that waited in the gateway before this page asked (not in `packets`)
    };
    this._skipped = null; // bytes_skipped at the last GET /status
    this._ws = null;
    this._abort = null;
    this._sub = null;
    this._taps = new Set();
    this._senders = new Set();
    this._valueFns = new Set();
  }

  /**
   * Calls fn({from, t, fields, units}) for every packet the gateway decoded by its board
   * description, as the live view tells it: `from` "01.02.10.05", `t` seconds since the epoch,
   * `fields` {name: number, string or boolean}, `units` {name: unit} for the fields that have
   * one. Returns a function that stops it.
   */
  onValues(fn) {
    this._valueFns.add(fn);
    return () => this._valueFns.delete(fn);
  }

  // A live-view text message that names values: true when it was one (passed on if well formed).
  _valuesMessage(data) {
    if (!data.startsWith('{"values":')) return false;
    let m;
    try {
      m = JSON.parse(data);
    } catch (e) {
      return true;
    }
    if (typeof m.values !== 'string' || typeof m.t !== 'number' || !m.fields || typeof m.fields !== 'object') return true;
    const units = m.units && typeof m.units === 'object' ? m.units : {};
    const v = { from: m.values, t: m.t, fields: m.fields, units };
    for (const fn of this._valueFns) this._deliver(fn, v);
    return true;
  }

  // GET `path` as JSON; null when the gateway answers 404 (it has no board description, or
  // no such field), an error with `status` for any other answer but 200.
  async _json(path, signal) {
    const res = await this._fetch(this.base + path, { cache: 'no-store', signal });
    if (res.status !== 200) {
      await res.text().catch(() => '');
      if (res.status === 404) return null;
      const e = new Error('GET ' + path + ' answered ' + res.status);
      e.status = res.status;
      throw e;
    }
    return res.json();
  }

  // GET /values: {"01.02.10.05": {t, field: value, ...}, ...}, or null without a description.
  values(signal) {
    return this._json('/values', signal);
  }

  // GET /values/history: [{from, field, unit}, ...] of the fields it keeps a history of, or
  // null without a description.
  async valueFields(signal) {
    const r = await this._json('/values/history', signal);
    return r === null ? null : Array.isArray(r.fields) ? r.fields : [];
  }

  // The last hour of one field: {from, field, unit, points: [[seconds, value], ...]} oldest
  // first, or null for a field the gateway never saw (or without a description).
  valueHistory(from, field, signal) {
    const q = '?from=' + encodeURIComponent(from) + '&field=' + encodeURIComponent(field);
    return this._json('/values/history' + q, signal);
  }

  /**
   * Calls fn(packets) with every packet this page gets from the board, whichever way it
   * came (live view or poll), so that other parts of the page share one subscription
   * rather than take a second live-view place or split the packets with a second poller.
   * Returns a function that stops it.
   */
  tap(fn) {
    this._taps.add(fn);
    return () => this._taps.delete(fn);
  }

  _tapped(packets) {
    for (const fn of this._taps) this._deliver(fn, packets);
  }

  /**
   * Calls fn(packets) with the packets of every record this page sends by post() or
   * sendSocket() (so also send()), as they leave, before the board can answer them: each
   * {length, to, from, payload} as decodeRecords() reads it, with `t` (ms), `dir` 'tx' and
   * `via` ('post' or 'sendSocket'). The same objects get `failed = true` once the gateway
   * did not take them. Returns a function that stops it.
   */
  onSent(fn) {
    this._senders.add(fn);
    return () => this._senders.delete(fn);
  }

  /**
   * The page's packet feed: calls fn(packet) with every packet both ways, one at a time, in
   * the order this page saw them: those it gets as tap() passes them (copies with `t` and
   * `dir` 'rx'), those it sends as onSent() passes them. Packets that waited in the gateway
   * before this page asked are left out: they have no time of their own. Returns a function
   * that stops it.
   */
  feed(fn) {
    const untap = this.tap((packets) => {
      const t = this._now();
      for (const p of packets) if (!p.backlog) this._deliver(fn, Object.assign({}, p, { t, dir: 'rx' }));
    });
    const unsend = this.onSent((packets) => {
      for (const p of packets) this._deliver(fn, p);
    });
    return () => {
      untap();
      unsend();
    };
  }

  // Runs send() for `records`, passing their packets to the onSent() listeners first and
  // marking them failed when it rejects.
  async _sending(records, via, send) {
    let sent = [];
    if (this._senders.size) {
      const t = this._now();
      sent = decodeRecords(records).map((p) => Object.assign(p, { t, dir: 'tx', via }));
      for (const fn of this._senders) this._deliver(fn, sent);
    }
    try {
      await send();
    } catch (e) {
      for (const p of sent) p.failed = true;
      throw e;
    }
  }

  _changed() {
    try {
      this.onState(this.state);
    } catch (e) {
      console.error(e); // a failing handler must not stop the poll or the socket
    }
  }

  // The board link as one of the gateway's answers tells it ('up', 'down' or 'unknown');
  // `since` is the gateway's own time of the change when it gave one.
  _board(link, since) {
    const was = this.state.board;
    if (link === was && !(since && link !== 'unknown')) return;
    this.state.board = link;
    if (since) this.state.boardSince = since;
    else if (link !== was) this.state.boardSince = link === 'unknown' ? null : new Date();
    if (link !== was && link !== 'unknown' && this._sub) this._deliver(this._sub.onLink, link === 'up');
    this._changed();
  }

  // GET /status: the gateway's figures as an object; the board link in state follows them.
  async status(signal) {
    const res = await this._fetch(this.base + '/status', { cache: 'no-store', signal });
    if (res.status !== 200) {
      await res.text().catch(() => '');
      const e = new Error('GET /status answered ' + res.status);
      e.status = res.status;
      throw e;
    }
    const s = await res.json();
    if (s && s.link && typeof s.link.up === 'boolean') {
      this._hearing(s.link);
      this._board(s.link.up ? 'up' : 'down', s.link.since ? new Date(s.link.since * 1000) : null);
    }
    if (s && (s.role === 'control' || s.role === 'view') && s.role !== this.state.role) {
      this.state.role = s.role;
      this._changed();
    }
    return s;
  }

  // Whether the board speaks, from /status's link: heard, and bytes skipped since the last
  // look (or ever, before the first frame) telling noise from silence.
  _hearing(link) {
    if (typeof link.heard !== 'boolean') return;
    const skipped = Number(link.bytes_skipped) || 0;
    const grew = this._skipped === null ? skipped > 0 && link.last_frame_ms == null : skipped > this._skipped;
    this._skipped = skipped;
    const quiet = link.heard ? '' : grew ? 'noframes' : 'silent';
    if (link.heard === this.state.heard && quiet === this.state.quiet) return;
    this.state.heard = link.heard;
    this.state.quiet = quiet;
    this._changed();
  }

  // Asks GET /status every statusInterval until `signal` aborts; a gateway without it
  // (404) is not asked again.
  async _statusLoop(signal) {
    while (!signal.aborted) {
      try {
        await this.status(signal);
      } catch (e) {
        if (signal.aborted) return;
        this._board('unknown');
        if (e.status === 404) return;
      }
      await this._sleep(this.statusInterval, signal);
    }
  }

  // Starts the long-poll loop; it runs until stop(), through 502 answers and failures.
  start() {
    if (this.state.polling) return;
    this.state.polling = true;
    this._abort = new AbortController();
    this._changed();
    this._loop(this._abort.signal);
  }

  stop() {
    this.state.polling = false;
    if (this._abort) this._abort.abort();
    this._abort = null;
    this.closeSocket();
    this._changed();
  }

  // One poll: resolves to the packets received ([] for "502 Bad Gateway"); rejects on
  // network errors and other answers.
  async poll(signal) {
    const timer = new AbortController();
    const t = setTimeout(() => timer.abort(), this.pollTimeout);
    if (signal) signal.addEventListener('abort', () => timer.abort(), { once: true });
    try {
      const res = await this._fetch(this.base + '/s', { cache: 'no-store', signal: timer.signal });
      if (res.status === 502) {
        await res.arrayBuffer().catch(() => {});
        return [];
      }
      if (res.status !== 200) throw new Error('GET /s answered ' + res.status);
      return decodeResponses(await res.arrayBuffer());
    } finally {
      clearTimeout(t);
    }
  }

  // `deliver(packets)` gets each answer's packets; by default onPacket gets them one by one.
  // The first answer of a run that comes at once holds what waited in the gateway before
  // this page asked: those packets carry `backlog: true` and count in state.backlog only.
  async _loop(signal, deliver) {
    if (!this._sub) this._statusLoop(signal); // a subscription runs its own
    let backoff = 0;
    let first = true;
    while (!signal.aborted) {
      const began = Date.now();
      let failed = false;
      try {
        const packets = await this.poll(signal);
        if (signal.aborted) break;
        this.state.polls++;
        const backlog = first && Date.now() - began < BACKLOG_MS;
        first = false;
        if (packets.length) {
          this.state.answered++;
          if (backlog) {
            for (const p of packets) p.backlog = true;
            this.state.backlog += packets.length;
          } else {
            this.state.packets += packets.length;
            this.state.lastPacketTime = new Date();
          }
          this._tapped(packets);
          if (deliver) this._deliver(deliver, packets);
          else for (const p of packets) this._deliver(this.onPacket, p);
        } else {
          this.state.empty++;
          // A 502 normally comes after the gateway's own wait; one that comes at once
          // (a proxy in front, say) must not turn the loop into a busy one.
          failed = Date.now() - began < 500;
        }
        if (!failed) backoff = 0;
      } catch (e) {
        if (signal.aborted) break;
        this.state.errors++;
        this.state.lastError = String((e && e.message) || e);
        failed = true;
      }
      if (failed) backoff = Math.min(this.maxBackoff, backoff ? backoff * 2 : this.minBackoff);
      this.state.backoff = backoff;
      this._changed();
      if (backoff) await this._sleep(backoff, signal);
    }
  }

  _deliver(handler, what) {
    try {
      handler(what);
    } catch (e) {
      console.error(e); // a failing handler must not stop the poll or the socket
    }
  }

  /*
   * Live view: every packet the board sends, as arrays of packets passed to
   * onRecords(packets). Uses a WebSocket with the "quillgate.v1" subprotocol; when the
   * gateway refuses it or the socket drops, falls back to the long poll and tries the socket
   * again after a back-off (minBackoff doubling up to maxBackoff), leaving the poll once it
   * is live again. state.mode tells "live" or "polling"; state.dropped adds up the packets
   * the gateway told it dropped, also passed to opts.onDropped(n); state.board tells the
   * gateway's link to the board as the live view reports it ("up", "down", or "unknown"
   * while polling), also passed to opts.onLink(up). Returns a function that ends the
   * subscription, as unsubscribe() does.
   */
  subscribe(onRecords, opts = {}) {
    this.unsubscribe();
    const sub = {
      onRecords,
      onDropped: opts.onDropped || (() => {}),
      onLink: opts.onLink || (() => {}),
      abort: new AbortController(),
      poll: null, // AbortController of the fallback poll while it runs
      ws: null,
      backoff: 0,
    };
    this._sub = sub;
    this.state.mode = 'connecting';
    this._changed();
    // The live view tells up and down; whether the board speaks, and this page's login,
    // only GET /status does, every statusInterval.
    this._statusLoop(sub.abort.signal);
    this._openLive(sub);
    return () => this.unsubscribe();
  }

  unsubscribe() {
    const sub = this._sub;
    if (!sub) return;
    this._sub = null;
    sub.abort.abort();
    if (sub.poll) sub.poll.abort();
    if (sub.ws) sub.ws.close();
    this.state.mode = 'off';
    this._changed();
  }

  _openLive(sub) {
    if (sub.abort.signal.aborted) return;
    let ws;
    try {
      if (!this._WebSocket) throw new Error('no WebSocket here');
      ws = new this._WebSocket(this._wsUrl(), LIVE_PROTOCOL);
    } catch (e) {
      this._fallBack(sub, e);
      return;
    }
    ws.binaryType = 'arraybuffer';
    sub.ws = ws;
    ws.onopen = () => {
      // A gateway without the live view answers the upgrade without the subprotocol.
      if (ws.protocol !== LIVE_PROTOCOL) {
        ws.close();
        return;
      }
      sub.backoff = 0;
      if (sub.poll) sub.poll.abort();
      sub.poll = null;
      this.state.mode = 'live';
      this._changed();
    };
    ws.onmessage = (ev) => this._liveMessage(sub, ev.data);
    ws.onerror = () => {}; // a close always follows
    ws.onclose = () => {
      if (sub.ws === ws) sub.ws = null;
      this._fallBack(sub, new Error('live socket closed'));
    };
  }

  _liveMessage(sub, data) {
    if (typeof data === 'string') {
      const link = (/^\{"link":"(up|down)"\}$/.exec(data) || [])[1];
      if (link) {
        this._board(link);
        // The live view tells the change, not since when: a board already gone when the
        // page came has been gone longer than that.
        if (link === 'down') this.status().catch(() => {});
        return;
      }
      if (this._valuesMessage(data)) return;
      const n = Number((/^\{"dropped":(\d+)\}$/.exec(data) || [])[1]);
      if (!n) return;
      this.state.dropped += n;
      this._deliver(sub.onDropped, n);
      this._changed();
      return;
    }
    const packets = decodeResponses(data);
    this.state.packets += packets.length;
    this.state.lastPacketTime = new Date();
    this._tapped(packets);
    this._deliver(sub.onRecords, packets);
    this._changed();
  }

  async _fallBack(sub, err) {
    if (sub.abort.signal.aborted) return;
    this.state.lastError = String((err && err.message) || err);
    this.state.mode = 'polling';
    this._changed();
    if (!sub.poll) {
      sub.poll = new AbortController();
      this._loop(sub.poll.signal, sub.onRecords);
    }
    sub.backoff = Math.min(this.maxBackoff, sub.backoff ? sub.backoff * 2 : this.minBackoff);
    await this._sleep(sub.backoff, sub.abort.signal);
    this._openLive(sub);
  }

  // Sends records by POST "/s"; resolves when the gateway has queued them all.
  post(records) {
    return this._sending(records, 'post', () => this._post(records));
  }

  async _post(records) {
    const res = await this._fetch(this.base + '/s', {
      method: 'POST',
      body: records,
      headers: { 'Content-Type': 'application/octet-stream' },
    });
    await res.text().catch(() => '');
    if (res.status === 503) this._board('down');
    else if (res.status === 200) this._board('up'); // it took them: the board link is up
    if (res.status !== 200) {
      const e = new Error(`POST /s answered ${res.status}${res.statusText ? ' ' + res.statusText : ''}`);
      e.status = res.status;
      throw e;
    }
  }

  _wsUrl() {
    const b = this.base || (this._location ? this._location.origin : '');
    return b.replace(/^http/, 'ws') + '/s';
  }

  // Opens the WebSocket (once; later calls share it). Resolves when it is open.
  openSocket() {
    if (this._ws && this._ws.readyState <= 1) return this._wsOpen;
    if (!this._WebSocket) return Promise.reject(new Error('no WebSocket here'));
    const ws = new this._WebSocket(this._wsUrl());
    ws.binaryType = 'arraybuffer';
    this._ws = ws;
    this.state.socket = 'connecting';
    this._changed();
    this._wsOpen = new Promise((resolve, reject) => {
      ws.onopen = () => {
        this.state.socket = 'open';
        this._changed();
        resolve(ws);
      };
      ws.onerror = () => {
        if (this.state.socket === 'connecting') {
          this.state.socket = 'failed';
          this._changed();
          reject(new Error('WebSocket could not be opened'));
        }
      };
      ws.onclose = () => {
        if (this._ws === ws) this._ws = null;
        if (this.state.socket !== 'failed') this.state.socket = 'closed';
        this._changed();
        reject(new Error('WebSocket closed'));
      };
    });
    return this._wsOpen;
  }

  closeSocket() {
    if (this._ws) this._ws.close();
    this._ws = null;
  }

  // Sends records in one WebSocket message, opening the socket first when needed.
  // While the board link is down the gateway drops what a WebSocket brings, without a word.
  sendSocket(records) {
    return this._sending(records, 'sendSocket', async () => {
      if (this.state.board === 'down') throw new Error('not sent: the gateway has no board (its link is down)');
      const ws = await this.openSocket();
      ws.send(records);
    });
  }

  // Sends one packet: by POST "/s" (the default) or, with { via: 'ws' }, by WebSocket.
  send(addr, payload, opts = {}) {
    const rec = encodeRecord(addr, payload);
    return opts.via === 'ws' ? this.sendSocket(rec) : this.post(rec);
  }
}

