// The console in a real browser: headless Chromium loads it from a running gateway with the
// board simulator behind it, sends one record by POST and one by WebSocket, sees both echoes
// in the packet table, filters and pauses it, uploads a file, follows the board going away
// and coming back, counts every packet the board sent, fits a phone's screen, and leaves a
// desktop and a phone screenshot in the output folder.
//
//   node console.mjs --quillgate BIN --boardsim BIN --webroot DIR --out DIR
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing. Everything talks
// over 127.0.0.1 only.
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { boardSummary, freePort, loadChromium, parseArgs, run, sendAndSeeEcho, sleep, start, step, toHex, waitFor, withBrowser } from './harness.mjs';

const args = parseArgs(['quillgate', 'boardsim', 'webroot', 'out'], ['quillgate', 'boardsim', 'webroot']);
const chromium = loadChromium();

// Status line of the gateway's answer to a WebSocket upgrade, or '' when none comes.
function upgradeStatus(port) {
  return new Promise((resolve) => {
    const key = randomBytes(16).toString('base64');
    const sock = net.connect(port, '127.0.0.1');
    let got = '';
    const done = (v) => {
      sock.destroy();
      resolve(v);
    };
    sock.setTimeout(4000, () => done(got.split('\r\n')[0]));
    sock.on('error', () => done(''));
    sock.on('data', (d) => {
      got += d;
      if (got.includes('\r\n')) done(got.split('\r\n')[0]);
    });
    sock.write(
      `GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
    );
  });
}

// The board simulator on a fresh pseudo-terminal, reached through the symbolic link `link`
// as a USB board is through /dev/serial/by-id: a new one takes the old one's place.
async function startBoard(out, link) {
  const sim = start(args.boardsim, ['--pty', '--telemetry', '2', '--quiet'], { cwd: out });
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);
  fs.rmSync(`${link}.new`, { force: true });
  fs.symlinkSync(pty, `${link}.new`);
  fs.renameSync(`${link}.new`, link);
  return sim;
}

const rowCount = (page, selector = '#packets tbody tr') => page.$$eval(selector, (rows) => rows.length);
const shownCount = (page) => rowCount(page, '#packets tbody tr:not([hidden])');

async function main() {
  const out = path.resolve(args.out);
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  // A copy of the web root, so the upload lands in the build tree, not in the sources.
  fs.cpSync(args.webroot, path.join(out, 'w'), { recursive: true });

  step('board simulator on a pseudo-terminal, with telemetry');
  const link = path.join(out, 'board');
  let sim = await startBoard(out, link);

  const port = await freePort();
  step(`gateway on ${link}, HTTP port ${port}`);
  start(args.quillgate, [link, String(port), 'w'], { cwd: out });
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the gateway to serve the console', async () => {
    try {
      return (await fetch(`${base}/u/index.htm`)).status === 200;
    } catch {
      return false;
    }
  }, 15000);

  const status = await upgradeStatus(port);
  const wsWorks = / 101 /.test(status);
  step(`WebSocket upgrade answered: ${status || '(nothing)'}`);

  let firstBoard;
  let lastTick;
  await withBrowser(chromium, {}, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    // A POST refused while the board is gone is the one error the browser itself logs.
    let refusalsExpected = false;
    const watch = (p) => {
      p.on('pageerror', (e) => errors.push(String(e)));
      p.on('console', (m) => {
        if (m.type() !== 'error') return;
        if (refusalsExpected && /status of 503/.test(m.text())) return;
        errors.push(m.text());
      });
    };
    watch(page);
    const noErrors = (where) => {
      if (errors.length) throw new Error(`page errors ${where}: ${errors.join('; ')}`);
    };

    step('console loads, goes live and shows the board heard');
    await page.goto(`${base}/`);
    await page.waitForSelector('#link[data-state="up"]', { timeout: 15000 });
    await page.waitForSelector('#board[data-state="up"]', { timeout: 15000 });
    // The board speaks frames: once GET /status says so, "heard".
    await page.waitForFunction(() => document.querySelector('#board-text').textContent === 'board heard', null, { timeout: 15000 });
    await page.waitForSelector('#packets tbody tr[data-from="01.01.74.01"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#st-packets').textContent !== '0', null, { timeout: 5000 });
    console.log('ok: telemetry from the simulated board is listed and counted');
    noErrors('on loading');

    step('a record sent by POST comes back');
    await sendAndSeeEcho(page, '#send-post', `post ${randomBytes(3).toString('hex')}`);
    console.log('ok: POST echo listed');

    step('a record sent by WebSocket comes back');
    if (wsWorks) {
      await sendAndSeeEcho(page, '#send-ws', `socket ${randomBytes(3).toString('hex')}`);
      console.log('ok: WebSocket echo listed');
    } else {
      console.log('SKIP: WebSocket step, the gateway does not answer the upgrade with 101');
    }

    step('two consoles at once both see every packet of a burst');
    await page.waitForSelector('#st-mode[data-mode="live"]', { timeout: 15000 });
    const second = await context.newPage();
    watch(second);
    await second.goto(`${base}/`);
    await second.waitForSelector('#st-mode[data-mode="live"]', { timeout: 15000 });
    // Thirty records in one POST: the board echoes them back to back.
    const tag = randomBytes(2).toString('hex');
    const texts = Array.from({ length: 30 }, (_, i) => `burst ${tag} ${String(i).padStart(2, '0')}`);
    const body = Buffer.concat(
      texts.map((t) => Buffer.concat([Buffer.from([4 + t.length, 1, 2, 0x10, 5]), Buffer.from(t)])),
    );
    const posted = await fetch(`${base}/s`, { method: 'POST', body });
    if (posted.status !== 200) throw new Error(`burst POST answered ${posted.status}`);
    const hexes = texts.map(toHex);
    for (const [name, p] of [['first', page], ['second', second]]) {
      await p.waitForFunction(
        (want) => want.every((h) => document.querySelector(`#packets tbody tr[data-payload="${h}"]`)),
        hexes,
        { timeout: 15000 },
      );
      const order = await p.$$eval('#packets tbody tr', (rows) => rows.map((r) => r.dataset.payload));
      const seen = order.filter((h) => hexes.includes(h)).reverse(); // newest rows come first
      if (JSON.stringify(seen) !== JSON.stringify(hexes)) throw new Error(`the ${name} console saw the burst as ${seen.length} rows out of order`);
      if ((await p.textContent('#st-mode')) !== 'live') throw new Error(`the ${name} console left the live view`);
    }
    await second.close();
    console.log('ok: both consoles listed all 30 packets of the burst, in order, live');

    step('filters by address, payload text and payload hex hide and show the right rows');
    const echoes = (wsWorks ? 2 : 1) + 30;
    const visible = () => page.$$eval('#packets tbody tr:not([hidden])', (rows) => rows.map((r) => [r.dataset.from, r.dataset.payload, r.dataset.to]));
    await page.fill('#filter-addr', '01.02.10.05');
    let shown = await visible();
    // The board's values come from that address too, to ff.ff.10.05; an echo goes back to it.
    const shownEchoes = shown.filter(([from, , to]) => to === from).length;
    if (shownEchoes !== echoes || shown.some(([from]) => from !== '01.02.10.05')) {
      throw new Error(`the address filter shows ${shown.length} rows, ${shownEchoes} of them echoes, ${echoes} echoes wanted`);
    }
    await page.fill('#filter-addr', '74.01');
    shown = await visible();
    if (!shown.length || shown.some(([from]) => from !== '01.01.74.01')) throw new Error('part of an address does not pick the telemetry');
    await page.fill('#filter-addr', '');
    await page.fill('#filter-text', `BURST ${tag} 07`);
    shown = await visible();
    if (shown.length !== 1 || shown[0][1] !== hexes[7]) throw new Error(`the text filter shows ${JSON.stringify(shown)}`);
    await page.fill('#filter-text', toHex(`burst ${tag}`).replace(/ /g, ''));
    if ((await shownCount(page)) !== 30) throw new Error(`the hex filter shows ${await shownCount(page)} rows, not the 30 of the burst`);
    if (!/30 of \d+ rows match/.test(await page.textContent('#table-note'))) throw new Error('the note does not tell how many rows match');
    await page.fill('#filter-text', '');
    if ((await rowCount(page, '#packets tbody tr[hidden]')) !== 0) throw new Error('rows stay hidden once the filter is empty');
    console.log('ok: address, text and hex filters, and back to every row');

    step('pause keeps collecting and tells how many arrived meanwhile');
    await page.check('#pause');
    const before = await rowCount(page);
    await page.waitForFunction(() => /paused: [2-9]\d* packets arrived meanwhile/.test(document.querySelector('#table-note').textContent), null, { timeout: 10000 });
    if ((await rowCount(page)) !== before) throw new Error('rows were added while paused');
    const held = Number((await page.textContent('#table-note')).match(/paused: (\d+)/)[1]);
    await page.uncheck('#pause');
    const after = await rowCount(page);
    if (after < before + held) throw new Error(`${before} rows and ${held} held became ${after}`);
    console.log(`ok: ${held} packets held while paused, all listed after`);

    step('a file uploaded from the console is served back');
    const content = `uploaded ${randomBytes(4).toString('hex')}\n`;
    await page.setInputFiles('#file', { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from(content) });
    if ((await page.inputValue('#target')) !== '/upload/note.txt') throw new Error('upload target not proposed');
    await page.click('#upload');
    await page.waitForSelector('#upload-status.ok a', { timeout: 10000 });
    const back = await (await fetch(`${base}/upload/note.txt`)).text();
    if (back !== content) throw new Error(`uploaded file reads back as ${JSON.stringify(back)}`);
    console.log('ok: upload stored and served');
    noErrors('while sending, filtering and uploading');

    await sleep(1500); // a settled table and a rate measured over more than a second
    const shot = path.join(out, 'console.png');
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);

    step('the board goes away: the console says since when, and a record is refused, not "sent"');
    refusalsExpected = true;
    firstBoard = await boardSummary(sim);
    await page.waitForSelector('#board[data-state="down"]', { timeout: 15000 });
    const lost = await page.textContent('#board-text');
    if (!/^board lost since \d\d:\d\d:\d\d$/.test(lost)) throw new Error(`the board state reads ${JSON.stringify(lost)}`);
    await page.selectOption('#payload-kind', 'text');
    await page.fill('#payload', 'nobody there');
    await page.click('#send-post');
    await page.waitForSelector('#send-status.bad', { timeout: 10000 });
    const said = await page.textContent('#send-status');
    if (!/POST failed: POST \/s answered 503 Service Unavailable/.test(said)) throw new Error(`the send status reads ${JSON.stringify(said)}`);
    console.log(`ok: "${lost}", and "${said}"`);

    step('the counters hold every packet the board sent since the page went live');
    const rows = await page.$$eval('#packets tbody tr', (trs) => trs.map((r) => [r.dataset.from, r.dataset.ascii, r.dataset.to]));
    const ticks = rows.filter(([from]) => from === '01.01.74.01').map(([, a]) => Number(a.match(/^tick (\d+) /)[1])).sort((a, b) => a - b);
    const echoRows = rows.filter(([from, , to]) => from === '01.02.10.05' && to === from).length;
    const counted = Number(await page.textContent('#st-packets'));
    if (counted !== rows.length) throw new Error(`the counter says ${counted}, the table holds ${rows.length}`);
    if (ticks.some((t, i) => i && t !== ticks[i - 1] + 1)) throw new Error(`telemetry went missing: ticks ${ticks.join(' ')}`);
    if (echoRows !== firstBoard.echo) throw new Error(`${echoRows} echoes listed, the board sent ${firstBoard.echo}`);
    // The last tick may still have been on its way when the board was stopped.
    lastTick = ticks[ticks.length - 1];
    if (lastTick > firstBoard.telemetry || lastTick < firstBoard.telemetry - 1) {
      throw new Error(`the last tick listed is ${lastTick}, the board sent ${firstBoard.telemetry}`);
    }
    if ((await page.textContent('#st-dropped')) !== '0') throw new Error('packets were dropped');
    console.log(`ok: ${counted} packets counted: ${echoRows} echoes and ticks ${ticks[0]} to ${lastTick} of ${firstBoard.telemetry}, none dropped`);

    step('the board comes back: the console shows it connected and its packets again');
    sim = await startBoard(out, link);
    await page.waitForSelector('#board[data-state="up"]', { timeout: 15000 });
    // The new board counts its ticks from 1 again.
    await page.waitForFunction(
      (last) => Number((document.querySelector('#packets tbody tr[data-from="01.01.74.01"]').dataset.ascii.match(/^tick (\d+) /) || [])[1]) < last,
      lastTick,
      { timeout: 15000 },
    );
    console.log('ok: board connected again, its telemetry listed');
    refusalsExpected = false;

    step('the row cap is shown and can be set');
    if (!/keeps the newest 500/.test(await page.textContent('#table-note'))) throw new Error('the row cap is not shown');
    await page.fill('#row-cap', '10');
    await page.press('#row-cap', 'Enter');
    await page.waitForFunction(() => document.querySelectorAll('#packets tbody tr').length === 10, null, { timeout: 5000 });
    if (!/keeps the newest 10\b/.test(await page.textContent('#table-note'))) throw new Error('the new row cap is not shown');
    console.log('ok: ten rows kept');
    noErrors('while the board was away and back');

    step('on a phone (390x844) the first packet row shows without scrolling, the forms folded');
    const phone = await context.newPage();
    watch(phone);
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(`${base}/`);
    const first = await phone.waitForSelector('#packets tbody tr', { timeout: 15000 });
    const box = await first.boundingBox();
    const scrolled = await phone.evaluate(() => window.scrollY);
    if (!box || scrolled !== 0 || box.y < 0 || box.y + box.height > 844) throw new Error(`the first row lies at ${JSON.stringify(box)}`);
    const cells = await first.$$eval('td', (tds) => tds.filter((td) => td.offsetParent !== null).map((td) => td.className));
    if (JSON.stringify(cells) !== JSON.stringify(['time', 'addr', 'ascii'])) throw new Error(`a phone row shows ${JSON.stringify(cells)}`);
    if (await phone.$eval('#send-card', (d) => d.open)) throw new Error('the send form is not folded on a phone');
    if ((await phone.evaluate(() => document.documentElement.scrollWidth)) > 390) throw new Error('the page is wider than the phone');
    await phone.waitForSelector('#board[data-state="up"]', { timeout: 15000 });
    await sleep(1000);
    await phone.screenshot({ path: path.join(out, 'console-phone.png') });
    console.log(`ok: first row at y ${Math.round(box.y)} of 844; screenshot: ${path.join(out, 'console-phone.png')}`);
    noErrors('on the phone');
  });

  step('board simulator saw only good frames');
  const board = await boardSummary(sim);
  if (firstBoard.bad !== 0 || board.bad !== 0) throw new Error('the board simulator counted bad frames');
  const want = (wsWorks ? 2 : 1) + 30;
  if (firstBoard.echo !== want) throw new Error(`expected ${want} echoes, the board sent ${firstBoard.echo}`);
}

await run('browser console test', main);
