// The console page: sends records, lists the board's packets and shows the link's health.
(function () {
  'use strict';
  const q = window.quillgate;
  const $ = (id) => document.getElementById(id);
  const MAX_ROWS = 500;

  const tbody = $('packets').tBodies[0];
  let rows = 0;
  // Payloads sent from this page, so their echoes stand out in the table.
  const sent = new Map(); // hex payload -> how the packet was sent

  const pad = (n, w = 2) => String(n).padStart(w, '0');
  const clock = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;

  function cell(tr, text, cls) {
    const td = tr.insertCell();
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }

  function showPacket(p) {
    if ($('pause').checked) return;
    const hex = q.toHex(p.payload);
    const tr = document.createElement('tr');
    tr.dataset.to = q.formatAddress(p.to);
    tr.dataset.from = q.formatAddress(p.from);
    tr.dataset.payload = hex;
    const via = sent.get(hex);
    if (via) {
      tr.className = 'echo';
      tr.dataset.echoOf = via;
      tr.title = 'echo of a packet sent by ' + via;
    }
    cell(tr, clock(new Date()), 'time');
    cell(tr, tr.dataset.to, 'addr');
    cell(tr, tr.dataset.from, 'addr');
    cell(tr, p.length, 'num');
    cell(tr, hex || '\u2014', 'hex');
    cell(tr, q.toAscii(p.payload), 'ascii');
    tbody.insertBefore(tr, tbody.firstChild);
    if (++rows > MAX_ROWS) {
      tbody.deleteRow(-1);
      rows--;
    }
    $('row-count').textContent = rows;
    $('no-packets').hidden = true;
  }

  function showState(s) {
    $('st-polls').textContent = s.polls;
    $('st-answered').textContent = s.answered;
    $('st-empty').textContent = s.empty;
    $('st-errors').textContent = s.errors;
    $('st-packets').textContent = s.packets;
    $('ws-state').textContent = s.socket;
    $('ws-state').dataset.state = s.socket;
    $('st-mode').textContent = s.mode;
    $('st-mode').dataset.mode = s.mode;
    $('st-dropped').textContent = s.dropped;
    let state, text;
    if (s.mode === 'live' && s.board === 'down') [state, text] = ['down', 'live, but the gateway has no board: nothing can be sent'];
    else if (s.mode === 'live') [state, text] = ['up', 'live: the gateway pushes every packet'];
    else if (s.mode === 'off') [state, text] = ['stopped', 'stopped'];
    else if (s.backoff) [state, text] = ['down', `no answer (${s.lastError || 'retrying'}); next try in ${(s.backoff / 1000).toFixed(1)} s`];
    else if (s.polls === 0) [state, text] = ['starting', 'waiting for the first answer'];
    else [state, text] = ['up', 'polling: gateway answering'];
    $('link').dataset.state = state;
    $('link-text').textContent = text;
    lastPacket = s.lastPacketTime;
    showAge();
  }

  let lastPacket = null;
  function showAge() {
    if (!lastPacket) return;
    const ago = (Date.now() - lastPacket.getTime()) / 1000;
    $('st-last').textContent = `${clock(lastPacket)} (${ago < 1 ? 'just now' : Math.round(ago) + ' s ago'})`;
  }
  setInterval(showAge, 1000);

  const gw = new q.Gateway({ onPacket: showPacket, onState: showState });
  window.gateway = gw; // for the browser's developer tools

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
      setStatus(status, `${how} failed: ${e.message}`, false);
    }
  }

  $('send-form').addEventListener('submit', (e) => {
    e.preventDefault();
    send('post');
  });
  $('send-ws').addEventListener('click', () => send('ws'));
  $('payload').addEventListener('input', updateHint);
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
    rows = 0;
    $('row-count').textContent = 0;
    $('no-packets').hidden = false;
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

  updateHint();
  // Live when the gateway pushes; the library polls meanwhile when it cannot.
  gw.subscribe((packets) => packets.forEach(showPacket));
})();
