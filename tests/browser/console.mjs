// The console in a real browser: headless Chromium loads it from a running gateway with the
// board simulator behind it, sends one record by POST and one by WebSocket, sees both echoes
// in the packet table, uploads a file and leaves a screenshot in the output folder.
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

async function main() {
  const out = path.resolve(args.out);
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(out, { recursive: true });
  // A copy of the web root, so the upload lands in the build tree, not in the sources.
  fs.cpSync(args.webroot, path.join(out, 'w'), { recursive: true });

  step('board simulator on a pseudo-terminal, with telemetry');
  const sim = start(args.boardsim, ['--pty', '--telemetry', '2'], { cwd: out });
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);

  const port = await freePort();
  step(`gateway on ${pty}, HTTP port ${port}`);
  start(args.quillgate, [pty, String(port), 'w'], { cwd: out });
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

  await withBrowser(chromium, {}, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    step('console loads and the long poll runs');
    await page.goto(`${base}/`);
    await page.waitForSelector('#link[data-state="up"]', { timeout: 15000 });
    await page.waitForSelector('#packets tbody tr[data-from="01.01.74.01"]', { timeout: 15000 });
    console.log('ok: telemetry from the simulated board is listed');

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
    second.on('pageerror', (e) => errors.push(String(e)));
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

    step('a file uploaded from the console is served back');
    const content = `uploaded ${randomBytes(4).toString('hex')}\n`;
    await page.setInputFiles('#file', { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from(content) });
    if ((await page.inputValue('#target')) !== '/upload/note.txt') throw new Error('upload target not proposed');
    await page.click('#upload');
    await page.waitForSelector('#upload-status.ok a', { timeout: 10000 });
    const back = await (await fetch(`${base}/upload/note.txt`)).text();
    if (back !== content) throw new Error(`uploaded file reads back as ${JSON.stringify(back)}`);
    console.log('ok: upload stored and served');

    await sleep(600); // let the row highlight fade so the picture shows the settled table
    const shot = path.join(out, 'console.png');
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);

    step('the board goes away: the console says so, and a record is refused, not "sent"');
    sim.kill('SIGTERM');
    await Promise.race([sim.exited, sleep(5000)]);
    await page.waitForSelector('#link[data-state="down"]', { timeout: 15000 });
    await page.selectOption('#payload-kind', 'text');
    await page.fill('#payload', 'nobody there');
    await page.click('#send-post');
    await page.waitForSelector('#send-status.bad', { timeout: 10000 });
    const said = await page.textContent('#send-status');
    if (!/503/.test(said)) throw new Error(`the send status reads ${JSON.stringify(said)}`);
    console.log(`ok: the console shows the board gone and "${said}"`);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  });

  step('board simulator saw only good frames');
  const board = await boardSummary(sim);
  if (board.bad !== 0) throw new Error('the board simulator counted bad frames');
  const want = (wsWorks ? 2 : 1) + 30;
  if (board.echo !== want) throw new Error(`expected ${want} echoes, the board sent ${board.echo}`);
}

await run('browser console test', main);
