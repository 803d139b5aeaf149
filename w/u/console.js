// The console page: sends records, lists the board's packets and shows the link's health,
// with the charts and the capture below. The page's one ES module entry: it imports the rest.
import * as q from './quillgate.js';
import { attach as attachCharts } from './charts.js';
import { attach as attachCapture } from './capture.js';

const $ = (id) => document.getElementById(id);

const tbody = $('packets').tBodies[0];
// Payloads sent from this page, so their echoes stand out in the table.
const sent = new Map(); // hex payload -> how the packet was sent
// Packets that came while paused, oldest first, and how many came in all meanwhile.
let held = [];
let heldCount = 0;

const pad = (n, w = 2) => String(n).padStart(w, '0');
const hms = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
const clock = (d) => `${hms(d)}.${pad(d.getMilliseconds(), 3)}`;

function cell(tr, text, cls) {
  const td = tr.insertCell();
  td.textContent = text;
  if (cls) td.className = cls;
  return td;
}

function rowCap() {
  const n = parseInt($('row-cap').value, 10);
  return Number.isFinite(n) ? Math.min(10000, Math.max(10, n)) : 500;
}

// The filters as the user typed them: part of an address, and text or hex bytes of a payload.
function filters() {
  const addr = $('filter-addr').value.trim().toLowerCase().replace(/[\s:,]+/g, '.');
  const text = $('filter-text').value.trim();
  let hex = '';
  try {
    hex = q.toHex(q.fromHex(text), '');
  } catch (e) {
    /* not hex bytes: the text alone filters */
  }
  return { addr, text: text.toLowerCase(), hex };
}

function matches(tr, f) {
  const d = tr.dataset;
  if (f.addr && !d.to.includes(f.addr) && !d.from.includes(f.addr)) return false;
  if (f.text && !d.ascii.toLowerCase().includes(f.text) && !(f.hex && d.payload.replace(/ /g, '').includes(f.hex))) return false;
  return true;
}

function makeRow(p) {
  const hex = q.toHex(p.payload);
  const tr = document.createElement('tr');
  tr.dataset.to = q.formatAddress(p.to);
  tr.dataset.from = q.formatAddress(p.from);
  tr.dataset.payload = hex;
  tr.dataset.ascii = q.toAscii(p.payload);
  const via = sent.get(hex);
  if (p.backlog) {
    tr.className = 'backlog';
    tr.title = 'backlog: it waited in the gateway before this page opened; its time is when it came here';
  } else if (via) {
    tr.className = 'echo';
    tr.dataset.echoOf = via;
    tr.title = 'echo of a packet sent by ' + via;
  }
  const time = cell(tr, hms(p.time), 'time');
  const ms = document.createElement('span');
  ms.className = 'ms';
  ms.textContent = clock(p.time).slice(8);
  time.appendChild(ms);
  cell(tr, tr.dataset.to, 'addr to');
  cell(tr, tr.dataset.from, 'addr');
  cell(tr, p.length, 'num len');
  cell(tr, hex || '\u2014', 'hex');
  cell(tr, tr.dataset.ascii, 'ascii');
  return tr;
}

// New rows go on top; the oldest go once there are more than the cap.
function addRows(packets) {
  const f = filters();
  const frag = document.createDocumentFragment();
  for (let i = packets.length - 1; i >= 0; i--) {
    const tr = makeRow(packets[i]);
    tr.hidden = !matches(tr, f);
    frag.appendChild(tr);
  }
  tbody.insertBefore(frag, tbody.firstChild);
  trim();
}

function trim() {
  const cap = rowCap();
  while (tbody.rows.length > cap) tbody.deleteRow(-1);
  showCounts();
}

function showCounts() {
  const rows = tbody.rows.length;
  const shown = tbody.querySelectorAll('tr:not([hidden])').length;
  $('row-count').textContent = rows;
  $('no-packets').hidden = rows > 0;
  const notes = [];
  if (shown !== rows) notes.push(`${shown} of ${rows} rows match the filter`);
  if ($('pause').checked) notes.push(`paused: ${heldCount} packet${heldCount === 1 ? '' : 's'} arrived meanwhile`);
  notes.push(`keeps the newest ${rowCap()}`);
  $('table-note').textContent = notes.join(' \u00b7 ');
  $('table-note').classList.toggle('paused', $('pause').checked);
}

function showPackets(packets) {
  const now = new Date();
  packets = packets.map((p) => ({ ...p, time: now }));
  if ($('pause').checked) {
    heldCount += packets.length;
    held.push(...packets);
    if (held.length > rowCap()) held = held.slice(-rowCap());
    showCounts();
    return;
  }
  addRows(packets);
}

function applyFilter() {
  const f = filters();
  for (const tr of tbody.rows) tr.hidden = !matches(tr, f);
  showCounts();
}

const QUIET = {
  silent: ['device open, board silent', 'the device is open but no frame or heartbeat came for 5 s'],
  noframes: ['bytes but no frames', 'bytes arrive but no valid frame: wrong baud rate, or the board does not speak the frame protocol'],
};
const DOCTOR = ' \u2014 run quillgate-doctor on the gateway\'s machine to see what the board sends';

// Heard (green), open but not speaking frames (amber, with why), or lost (red).
function showBoard(s) {
  const since = s.boardSince ? ` since ${hms(s.boardSince)}` : '';
  const quiet = s.board === 'up' && s.heard === false ? QUIET[s.quiet] || QUIET.silent : null;
  const [state, text] =
    quiet ? ['quiet', quiet[0]] :
    s.board === 'up' ? ['up', s.heard ? 'board heard' : 'board connected'] :
    s.board === 'down' ? ['down', `board lost${since}`] :
    ['unknown', s.mode === 'off' ? 'board: not known yet' : 'board: not known'];
  $('board').dataset.state = state;
  $('board-text').textContent = text;
  $('board').title = quiet ? quiet[1] + DOCTOR :
    s.board === 'up' && since ? `the gateway's link to the board, up${since}` : "the gateway's link to the board";
  $('board-hint').hidden = !quiet;
  $('board-hint').textContent = quiet ? quiet[1] + DOCTOR : '';
}

// A viewer's login may watch but not send or upload: the forms say so instead of failing.
function showRole(role) {
  const viewOnly = role === 'view';
  for (const id of ['send-card', 'upload-card']) {
    const card = $(id);
    card.classList.toggle('view-only', viewOnly);
    for (const el of card.querySelectorAll('input, select, button')) el.disabled = viewOnly;
    card.querySelector('.view-only-note').hidden = !viewOnly;
  }
}

function showState(s) {
  $('st-polls').textContent = s.polls;
  $('st-answered').textContent = s.answered;
  $('st-empty').textContent = s.empty;
  $('st-errors').textContent = s.errors;
  $('st-packets').textContent = s.packets;
  $('ws-state').textContent = s.socket;
  $('ws-state').dataset.state = s.socket;
  // The sending socket is apart from the live view: "closed" beside "live" would mislead.
  $('ws-state').parentElement.hidden = s.socket === 'closed';
  $('st-mode').textContent = s.mode;
  $('st-mode').dataset.mode = s.mode;
  $('st-dropped').textContent = s.dropped;
  $('st-dropped').classList.toggle('bad', s.dropped > 0);
  showBoard(s);
  showRole(s.role);
  let state, text;
  if (s.mode === 'live') [state, text] = ['up', 'live'];
  else if (s.mode === 'off') [state, text] = ['stopped', 'stopped'];
  else if (s.backoff) [state, text] = ['down', `no answer (${s.lastError || 'retrying'}); next try in ${(s.backoff / 1000).toFixed(1)} s`];
  else if (s.polls === 0) [state, text] = ['starting', 'waiting for the gateway'];
  else [state, text] = ['up', 'polling'];
  $('link').dataset.state = state;
  $('link-text').textContent = text;
  $('link').title = s.mode === 'live' ? 'live: the gateway pushes every packet' : s.mode === 'polling' ? 'polling GET /s: the live view is not available' : "this page's link to the gateway";
  lastPacket = s.lastPacketTime;
  showAge();
}

let lastPacket = null;
function showAge() {
  if (!lastPacket) return;
  const ago = (Date.now() - lastPacket.getTime()) / 1000;
  $('st-last').textContent = `${clock(lastPacket)} (${ago < 1 ? 'just now' : Math.round(ago) + ' s ago'})`;
}

// Packets a second over the last five seconds, from the count the library keeps.
const samples = [];
function showRate() {
  samples.push([Date.now(), gw.state.packets]);
  while (samples.length > 6) samples.shift();
  const [t0, n0] = samples[0];
  const [t1, n1] = samples[samples.length - 1];
  $('st-rate').textContent = t1 > t0 ? ((n1 - n0) * 1000 / (t1 - t0)).toFixed(1) : '0.0';
}
setInterval(() => {
  showAge();
  showRate();
}, 1000);

const gw = new q.Gateway({ onState: showState });
// A handle for the browser's developer tools only: nothing on the page reads it.
window.gateway = gw;

function payloadBytes() {
  const text = $('payload').value;
  return $('payload-kind').value === 'hex' ? q.fromHex(text) : new TextEncoder().encode(text);
}

function addressInput() {
  return ['box', 'module', 'command', 'protocol'].map((id) => {
    const v = $(id).value.trim();
    if (!/^[0-9a-f]{1,2}$/i.test(v)) throw new Error(`${id}: one byte in hexadecimal, 00 to ff`);
    return parseInt(v, 16);
  });
}

function updateHint() {
  try {
    const n = payloadBytes().length;
    $('payload-hint').textContent = `${n} byte${n === 1 ? '' : 's'}` + (n > q.MAX_PAYLOAD ? ` (at most ${q.MAX_PAYLOAD})` : '');
    $('payload-hint').classList.toggle('bad', n > q.MAX_PAYLOAD);
  } catch (e) {
    $('payload-hint').textContent = e.message;
    $('payload-hint').classList.add('bad');
  }
}

function setStatus(el, text, ok) {
  el.textContent = text;
  el.className = 'status ' + (ok ? 'ok' : 'bad');
}

async function send(via) {
  const status = $('send-status');
  let addr, payload;
  try {
    addr = addressInput();
    payload = payloadBytes();
    q.encodeRecord(addr, payload); // checks the length before anything leaves
  } catch (e) {
    setStatus(status, e.message, false);
    return;
  }
  const how = via === 'ws' ? 'WebSocket' : 'POST';
  sent.set(q.toHex(payload), how);
  if (sent.size > 100) sent.delete(sent.keys().next().value);
  try {
    await gw.send(addr, payload, { via });
    setStatus(status, `${clock(new Date())} sent ${payload.length} bytes to ${q.formatAddress(addr)} by ${how}`, true);
  } catch (e) {
    setStatus(status, `${clock(new Date())} ${how} failed: ${e.message}`, false);
  }
}

$('send-form').addEventListener('submit', (e) => {
  e.preventDefault();
  send('post');
});
$('send-ws').addEventListener('click', () => send('ws'));
$('payload').addEventListener('input', updateHint);
// An error about the fields goes once they are right again.
$('send-form').addEventListener('input', () => {
  const status = $('send-status');
  if (!status.classList.contains('bad')) return;
  try {
    q.encodeRecord(addressInput(), payloadBytes());
    setStatus(status, '', true);
  } catch (e) {
    /* still wrong: the message stays */
  }
});
$('upload-form').addEventListener('input', () => {
  if ($('upload-status').classList.contains('bad')) setStatus($('upload-status'), '', true);
});
$('payload-kind').addEventListener('change', () => {
  // Keep the same bytes when switching between text and hex.
  const el = $('payload');
  try {
    el.value = el.value && $('payload-kind').value === 'hex'
      ? q.toHex(new TextEncoder().encode(el.value))
      : new TextDecoder().decode(q.fromHex(el.value));
  } catch (e) {
    /* leave what cannot be converted as it is */
  }
  updateHint();
});

$('clear').addEventListener('click', () => {
  tbody.replaceChildren();
  held = [];
  heldCount = 0;
  showCounts();
});
$('filter-addr').addEventListener('input', applyFilter);
$('filter-text').addEventListener('input', applyFilter);
$('row-cap').addEventListener('change', () => {
  $('row-cap').value = rowCap();
  trim();
});
$('pause').addEventListener('change', () => {
  if (!$('pause').checked && held.length) addRows(held);
  held = [];
  heldCount = 0;
  showCounts();
});

$('file').addEventListener('change', () => {
  const f = $('file').files[0];
  if (f) $('target').value = '/upload/' + f.name;
});

$('upload-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const status = $('upload-status');
  const f = $('file').files[0];
  const target = $('target').value.trim();
  if (!f) return setStatus(status, 'choose a file first', false);
  if (!target.startsWith('/') || target.startsWith('/u/') || target.endsWith('/') || target.includes('../')) {
    return setStatus(status, 'store as a file name beginning with / and outside /u/', false);
  }
  try {
    const res = await fetch(target, { method: 'POST', body: f });
    await res.text();
    if (res.status !== 200) throw new Error(res.status === 404 ? 'the folder does not exist (404)' : `answer ${res.status}`);
    status.className = 'status ok';
    status.textContent = `${f.size} bytes stored as `;
    const a = document.createElement('a');
    a.href = target;
    a.textContent = target;
    a.target = '_blank';
    status.appendChild(a);
  } catch (err) {
    setStatus(status, 'upload failed: ' + err.message, false);
  }
});

// On a phone the packets come first and the forms wait folded until asked for.
if (window.matchMedia('(max-width: 640px)').matches) {
  for (const d of document.querySelectorAll('details.fold')) d.open = false;
}

updateHint();
showCounts();
// The charts and the capture share this page's gateway object: one live-view place a page.
const tools = $('qg-tools');
const charts = attachCharts(gw, tools);
const capture = attachCapture(gw, tools);
// Live when the gateway pushes; the library polls meanwhile when it cannot.
gw.subscribe(showPackets);

// The page's objects, for the browser tests and the developer tools (import('/u/console.js')).
export { gw as gateway, charts, capture };
