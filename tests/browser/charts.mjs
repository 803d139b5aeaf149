// The console's charts and capture in a real browser: headless Chromium on a gateway whose
// simulated board sends telemetry at about the link's full rate. The value chart's last point
// is the value in the last packet for each type tried; a capture downloaded from the page,
// played by boardsim --replay into a second gateway, reaches that gateway's long poll byte
// for byte; the page logs no error.
//
//   node charts.mjs --quillgate BIN --boardsim BIN --webroot DIR
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing. Everything talks
// over 127.0.0.1 only.
import fs from 'node:fs';
import { freePort, loadChromium, parseArgs, request, run, start, step, waitFor, withBrowser } from './harness.mjs';

const args = parseArgs(['quillgate', 'boardsim', 'webroot']);
const chromium = loadChromium();

// A simulated board on a pseudo-terminal with a gateway on it: the gateway's base URL.
async function gatewayOn(boardArgs, dir) {
  const sim = start(args.boardsim, ['--pty', '--quiet', ...boardArgs]);
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);
  const port = await freePort();
  start(args.quillgate, [pty, String(port), dir], { env: { QUILLGATE_TRACE: 'off' } });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(`the gateway on ${pty}`, async () => {
    try {
      return (await fetch(`${base}/u/index.htm`)).status > 0; // the second one's root is empty
    } catch {
      return false;
    }
  }, 15000);
  return { sim, base };
}

// The console with the charts and capture. The charts' handle is the one the page's module
// exports; this test, not the page, keeps it as window.quillgateCharts for the steps below.
async function openConsole(page, base) {
  await page.goto(`${base}/`);
  await page.waitForSelector('#chart-value');
  await page.waitForSelector('#capture-record');
  await page.evaluate(async () => {
    window.quillgateCharts = (await import('/u/console.js')).charts;
  });
}

// Sends a payload in hex from the console's form to 01.02.20.05 (the board echoes it): an
// address of its own, as the simulated board's values come from 01.02.10.05 with each tick.
const ECHO_FROM = '01.02.20.05';
async function sendHex(page, hex) {
  await page.fill('#command', '20');
  await page.selectOption('#payload-kind', 'hex');
  await page.fill('#payload', hex);
  await page.click('#send-post');
  await page.waitForFunction((h) => (document.querySelector('#send-status.ok') || {}).textContent, hex, { timeout: 10000 });
}

async function download(page, button) {
  const [file] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click(button)]);
  return fs.readFileSync(await file.path(), 'utf8');
}

async function main() {
  step('board simulator with telemetry at 100 Hz, and a gateway');
  const { base } = await gatewayOn(['--telemetry', '100'], args.webroot);

  let replayText;
  await withBrowser(chromium, { acceptDownloads: true }, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));

    step('the console with charts and capture');
    await openConsole(page, base);
    await page.click('#capture-record');
    const rate = await page.waitForFunction(() => (window.quillgateCharts.rates()['01.01.74.01'] || 0) >= 50, null, { timeout: 15000 });
    console.log(`ok: telemetry listed at ${await page.evaluate(() => window.quillgateCharts.rates()['01.01.74.01'])} packets/s`);
    await rate.dispose();
    // The charts share the console's subscription: one live-view place for the page.
    const live = JSON.parse((await request(`${base}/status`)).body).live.subscribers;
    if (live !== 1) throw new Error(`the page holds ${live} live-view places, not 1`);

    step("the value chart's last point is the value in the last packet, for each type");
    for (const [type, offset, payload, want] of [
      ['u8', 0, 'ff', 255],
      ['i8', 1, '00ff', -1],
      ['u16le', 0, '3412', 0x1234],
      ['i16be', 2, '0000fffe', -2],
      ['u32be', 0, 'deadbeef', 0xdeadbeef],
      ['i32le', 1, '00feffffff', -2],
      ['f32le', 0, '0000c03f', 1.5],
    ]) {
      await page.evaluate((c) => window.quillgateCharts.choose(c), { from: ECHO_FROM, offset, type });
      await sendHex(page, payload);
      const spaced = payload.match(/../g).join(' ');
      await page.waitForFunction((h) => (window.quillgateCharts.lastPoint() || {}).payload === h, spaced, { timeout: 10000 });
      const got = await page.evaluate(() => window.quillgateCharts.lastValue());
      if (got !== want) throw new Error(`${type} at ${offset} of ${spaced}: the chart's last value is ${got}, not ${want}`);
    }
    console.log('ok: u8, i8, u16le, i16be, u32be, i32le and f32le points as sent');

    step('the value chart keeps up with the telemetry');
    await page.evaluate(() => window.quillgateCharts.choose({ from: '01.01.74.01', offset: 5, type: 'u8' }));
    await page.waitForTimeout(2000);
    const s = await page.evaluate(() => ({ ...window.quillgateCharts.stats(), points: window.quillgateCharts.points() }));
    const mean = s.drawMs / s.draws;
    console.log(`chart: ${s.points} points in 2 s, ${s.draws} drawings, ${mean.toFixed(2)} ms each, the longest ${s.maxDrawMs.toFixed(1)} ms`);
    if (s.points < 100) throw new Error(`only ${s.points} telemetry points in 2 s`);
    // A drawing must fit in a frame (16 ms at 60 Hz) with room, on a busy test machine too.
    if (mean > 8) throw new Error(`a drawing takes ${mean.toFixed(1)} ms on average`);

    step('the capture downloads as CSV and as a replay file');
    await page.click('#capture-record'); // stop
    const csv = await download(page, '#capture-csv');
    replayText = await download(page, '#capture-replay');
    const rows = csv.trim().split('\n');
    if (rows[0] !== 'time,direction,to,from,length,payload') throw new Error(`CSV head ${rows[0]}`);
    const tx = rows.filter((r) => r.split(',')[1] === 'tx');
    const rx = rows.filter((r) => r.split(',')[1] === 'rx');
    if (tx.length !== 7) throw new Error(`${tx.length} packets to the board in the CSV, 7 sent`);
    // Each send comes before its echo.
    for (const t of tx) {
      const echo = rows.findIndex((r, i) => i > rows.indexOf(t) && r.split(',').slice(1).join() === ['rx', ...t.split(',').slice(2)].join());
      if (echo < 0) throw new Error(`no echo behind ${t}`);
    }
    // The replay file holds exactly the CSV's packets from the board, as response records.
    const records = rx.map((r) => {
      const [, , to, from, n, payload] = r.split(',');
      return [Number(n).toString(16).padStart(2, '0'), to.replaceAll('.', ''), from.replaceAll('.', ''), payload.replaceAll(' ', '')].join('');
    });
    const lines = replayText.trim().split('\n');
    if (lines[0] !== '# quillgate replay 1') throw new Error(`replay head ${lines[0]}`);
    const replayed = lines.filter((l) => !l.startsWith('#')).map((l) => l.split(' ').slice(1).join(''));
    if (replayed.join('\n') !== records.join('\n')) throw new Error('the replay file and the CSV disagree');
    console.log(`ok: ${rows.length - 1} packets captured, ${rx.length} from the board`);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  });

  step('the replay into a second gateway reaches its long poll byte for byte');
  const dir = fs.mkdtempSync('/tmp/qg-charts-');
  try {
    const file = `${dir}/capture.replay`;
    fs.writeFileSync(file, replayText);
    const want = Buffer.from(
      replayText.split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.split(' ').slice(1).join('')).join(''),
      'hex',
    );
    const second = await gatewayOn(['--replay', file, '--speed', '2'], dir);
    const parts = [];
    let got = 0;
    const end = Date.now() + 60000;
    while (got < want.length && Date.now() < end) {
      const r = await request(`${second.base}/s`);
      if (r.status === 200) {
        parts.push(r.body);
        got += r.body.length;
      }
    }
    const all = Buffer.concat(parts);
    if (!all.equals(want)) {
      const at = [...want].findIndex((b, i) => all[i] !== b);
      throw new Error(`the second gateway delivered ${all.length} bytes of ${want.length}, first difference at ${at}`);
    }
    console.log(`ok: ${want.length} bytes of ${replayText.split('\n').length - 3} records, identical`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

run('browser charts test', main);
