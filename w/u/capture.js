/*
 * capture.js: records every packet the console sees, both ways and in the order it saw them,
 * and saves the recording as CSV or as a replay file for the board simulator
 * (boardsim --replay FILE plays the board's packets back to a gateway).
 *
 * An ES module: attach(gateway, container) builds the card in the page and records what the
 * page's gateway object gets and sends (its feed); the writers are exported for Node.js too.
 */
import { formatAddress, hex2, toHex } from './quillgate.js';
import { element } from './dom.js';

// The first line of a replay file; boardsim tells the format from a console log by it.
export const REPLAY_MAGIC = '# quillgate replay 1';
// A bound on what one recording holds (about two and a half hours at the link's full rate).
export const MAX_ENTRIES = 1000000;

// Packets that count: a send the gateway refused never crossed it.
const crossed = (entries) => entries.filter((p) => !p.failed);

// time (UTC, to the millisecond), direction (rx from the board, tx to it), to, from,
// length, payload in hex.
export function toCsv(entries) {
  const lines = ['time,direction,to,from,length,payload'];
  for (const p of crossed(entries)) {
    lines.push([new Date(p.t).toISOString(), p.dir, formatAddress(p.to), formatAddress(p.from), p.payload.length, toHex(p.payload)].join(','));
  }
  return lines.join('\n') + '\n';
}

// The board's packets, one a line: milliseconds since the first one, then its response
// record (n, to, from, payload) in hex. boardsim rebuilds each frame with its CRC word.
export function toReplay(entries) {
  const rx = crossed(entries).filter((p) => p.dir === 'rx');
  const lines = [REPLAY_MAGIC, '# ms n to from payload: the packets the board sent, for boardsim --replay'];
  const t0 = rx.length ? rx[0].t : 0;
  for (const p of rx) {
    const fields = [Math.round(p.t - t0), hex2(p.payload.length), formatAddress(p.to, ''), formatAddress(p.from, '')];
    if (p.payload.length) fields.push(toHex(p.payload, ''));
    lines.push(fields.join(' '));
  }
  return lines.join('\n') + '\n';
}

/*
 * Builds the capture's card at the end of `container` and records the packets `gateway` (a
 * quillgate.js Gateway) gets and sends while asked to. Returns the card's handle:
 *   start(), stop(), recording()  a new recording, its end, whether one runs
 *   entries()                     the packets recorded that crossed the gateway
 *   csv(), replay()               the recording as toCsv() and toReplay() write it
 */
export function attach(gateway, container) {
  const doc = container.ownerDocument;
  let entries = [];
  let sent = []; // the tx entries too, so a refused send is counted out without a pass over all
  let recording = false;
  let full = false;
  gateway.feed((p) => {
    if (!recording) return;
    if (entries.length >= MAX_ENTRIES) {
      recording = false;
      full = true;
      return show();
    }
    entries.push(p);
    if (p.dir === 'tx') sent.push(p);
    queueShow();
  });

  const el = (tag, props = {}) => element(doc, tag, props);
  const stamp = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\..*$/, '').replace('T', '-');
  function download(text, name, type) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = el('a', { href: url, download: name });
    doc.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  const button = el('button', { type: 'button', id: 'capture-record', textContent: 'Record' });
  const count = el('span', { id: 'capture-count', className: 'hint' });
  const csvButton = el('button', { type: 'button', id: 'capture-csv', className: 'quiet', textContent: 'Download CSV' });
  const replayButton = el('button', { type: 'button', id: 'capture-replay', className: 'quiet', textContent: 'Download replay' });

  function show() {
    const n = entries.length - sent.filter((p) => p.failed).length;
    const dropped = gateway.state.dropped;
    button.textContent = recording ? 'Stop' : 'Record';
    button.dataset.recording = recording;
    count.textContent = `${n} packet${n === 1 ? '' : 's'}` + (recording ? ', recording' : '') + (full ? ' (full: recording stopped)' : '') +
      (dropped ? `; the gateway dropped ${dropped} for this page` : '');
    csvButton.disabled = replayButton.disabled = n === 0;
  }
  let showQueued = false;
  function queueShow() {
    if (showQueued) return;
    showQueued = true;
    requestAnimationFrame(() => {
      showQueued = false;
      show();
    });
  }

  const api = {
    start() {
      entries = [];
      sent = [];
      full = false;
      recording = true;
      show();
    },
    stop() {
      recording = false;
      show();
    },
    recording: () => recording,
    entries: () => crossed(entries),
    csv: () => toCsv(entries),
    replay: () => toReplay(entries),
  };

  const note = el('p', {
    className: 'hint',
    textContent: 'Every packet both ways while recording. The replay file plays the board\u2019s side back: boardsim --replay FILE',
  });
  const card = element(doc, 'section', { id: 'capture', className: 'card qg-capture' }, [
    el('h2', { textContent: 'Capture' }),
    note,
    element(doc, 'div', { className: 'buttons' }, [button, csvButton, replayButton]),
    count,
  ]);
  container.append(card);
  button.addEventListener('click', () => (recording ? api.stop() : api.start()));
  csvButton.addEventListener('click', () => download(api.csv(), `capture-${stamp(new Date())}.csv`, 'text/csv'));
  replayButton.addEventListener('click', () => download(api.replay(), `capture-${stamp(new Date())}.replay`, 'text/plain'));
  show();
  return api;
}
