/*
 * capture.js: records every packet the console sees, both ways and in the order it saw them,
 * and saves the recording as CSV or as a replay file for the board simulator
 * (boardsim --replay FILE plays the board's packets back to a gateway).
 *
 * It takes its packets from charts.js's feed (load charts.js first). In a page it defines
 * `quillgateCapture` and adds its card to the console; under Node.js it is a CommonJS module
 * of the writers.
 */
(function (root, factory) {
  const lib = factory();
  if (typeof module === 'object' && module.exports) module.exports = lib;
  else if (!root.quillgateCapture) {
    // Once per page, however many times the script is included.
    root.quillgateCapture = lib;
    if (typeof document !== 'undefined') lib.attach(root, document);
  }
})(typeof self !== 'undefined' ? self : this, function () {
  'use strict';

  // The first line of a replay file; boardsim tells the format from a console log by it.
  const REPLAY_MAGIC = '# quillgate replay 1';
  // A bound on what one recording holds (about two and a half hours at the link's full rate).
  const MAX_ENTRIES = 1000000;

  const hex2 = (b) => (b < 16 ? '0' : '') + b.toString(16);
  const hex = (bytes, sep = ' ') => Array.from(bytes, hex2).join(sep);
  const addr = (a) => [a.box, a.module, a.command, a.protocol].map(hex2).join('.');
  const addrHex = (a) => [a.box, a.module, a.command, a.protocol].map(hex2).join('');

  // Packets that count: a send the gateway refused never crossed it.
  const crossed = (entries) => entries.filter((p) => !p.failed);

  // time (UTC, to the millisecond), direction (rx from the board, tx to it), to, from,
  // length, payload in hex.
  function toCsv(entries) {
    const lines = ['time,direction,to,from,length,payload'];
    for (const p of crossed(entries)) {
      lines.push([new Date(p.t).toISOString(), p.dir, addr(p.to), addr(p.from), p.payload.length, hex(p.payload)].join(','));
    }
    return lines.join('\n') + '\n';
  }

  // The board's packets, one a line: milliseconds since the first one, then its response
  // record (n, to, from, payload) in hex. boardsim rebuilds each frame with its CRC word.
  function toReplay(entries) {
    const rx = crossed(entries).filter((p) => p.dir === 'rx');
    const lines = [REPLAY_MAGIC, '# ms n to from payload: the packets the board sent, for boardsim --replay'];
    const t0 = rx.length ? rx[0].t : 0;
    for (const p of rx) {
      const fields = [Math.round(p.t - t0), hex2(p.payload.length), addrHex(p.to), addrHex(p.from)];
      if (p.payload.length) fields.push(hex(p.payload, ''));
      lines.push(fields.join(' '));
    }
    return lines.join('\n') + '\n';
  }

  function attach(win, doc) {
    const charts = win.quillgateCharts;
    const feed = charts && charts.feed;
    if (!feed) {
      console.warn('capture.js needs charts.js loaded before it');
      return;
    }
    let entries = [];
    let sent = []; // the tx entries too, so a refused send is counted out without a pass over all
    let recording = false;
    let full = false;
    feed.listen((p) => {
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

    const el = (tag, props = {}) => Object.assign(doc.createElement(tag), props);
    let button, count, csvButton, replayButton;
    const stamp = (d) => d.toISOString().replace(/[-:]/g, '').replace(/\..*$/, '').replace('T', '-');
    function download(text, name, type) {
      const url = URL.createObjectURL(new Blob([text], { type }));
      const a = el('a', { href: url, download: name });
      doc.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    }
    function show() {
      if (!button) return;
      const n = entries.length - sent.filter((p) => p.failed).length;
      button.textContent = recording ? 'Stop' : 'Record';
      button.dataset.recording = recording;
      count.textContent = `${n} packet${n === 1 ? '' : 's'}` + (recording ? ', recording' : '') + (full ? ' (full: recording stopped)' : '') +
        (feed.dropped ? `; the gateway dropped ${feed.dropped} for this page` : '');
      csvButton.disabled = replayButton.disabled = n === 0;
    }
    let showQueued = false;
    function queueShow() {
      if (showQueued) return;
      showQueued = true;
      win.requestAnimationFrame(() => {
        showQueued = false;
        show();
      });
    }

    const api = win.quillgateCapture;
    api.start = () => {
      entries = [];
      sent = [];
      full = false;
      recording = true;
      show();
    };
    api.stop = () => {
      recording = false;
      show();
    };
    api.recording = () => recording;
    api.entries = () => crossed(entries);
    api.csv = () => toCsv(entries);
    api.replay = () => toReplay(entries);

    const ready = () => {
      button = el('button', { type: 'button', id: 'capture-record', textContent: 'Record' });
      count = el('span', { id: 'capture-count', className: 'hint' });
      csvButton = el('button', { type: 'button', id: 'capture-csv', className: 'quiet', textContent: 'Download CSV' });
      replayButton = el('button', { type: 'button', id: 'capture-replay', className: 'quiet', textContent: 'Download replay' });
      const buttons = el('div', { className: 'buttons' });
      buttons.append(button, csvButton, replayButton);
      const note = el('p', {
        className: 'hint',
        textContent: 'Every packet both ways while recording. The replay file plays the board\u2019s side back: boardsim --replay FILE',
      });
      const card = el('section', { id: 'capture', className: 'card qg-capture' });
      card.append(el('h2', { textContent: 'Capture' }), note, buttons, count);
      charts.toolsArea(doc).append(card);
      button.addEventListener('click', () => (recording ? api.stop() : api.start()));
      csvButton.addEventListener('click', () => download(api.csv(), `capture-${stamp(new Date())}.csv`, 'text/csv'));
      replayButton.addEventListener('click', () => download(api.replay(), `capture-${stamp(new Date())}.replay`, 'text/plain'));
      show();
    };
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', ready);
    else ready();
  }

  return { REPLAY_MAGIC, MAX_ENTRIES, toCsv, toReplay, attach };
});
