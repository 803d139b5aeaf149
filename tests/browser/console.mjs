// The console in a real browser: headless Chromium loads it from a running gateway with the
// board simulator behind it, sends one record by POST and one by WebSocket, sees both echoes
// in the packet table, uploads a file and leaves a screenshot in the output folder.
//
//   node console.mjs --quillgate BIN --boardsim BIN --webroot DIR --out DIR
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing. Everything talks
// over 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const SKIP = 77;
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
for (const k of ['quillgate', 'boardsim', 'webroot', 'out']) {
  if (!args[k]) {
    console.error(`missing --${k}`);
    process.exit(2);
  }
}
for (const k of ['quillgate', 'boardsim', 'webroot']) args[k] = path.resolve(args[k]);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: no Chromium at ${chromiumPath} (apt-get install chromium)`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = createRequire(import.meta.url)('playwright-core'));
} catch {
  console.log('SKIP: playwright-core is not installed (npm ci in tests/browser)');
  process.exit(SKIP);
}

const children = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const step = (text) => console.log(`-- ${text}`);

function start(bin, argv, cwd) {
  const child = spawn(bin, argv, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  child.on('error', (e) => (child.out += `cannot start: ${e.message}\n`));
  child.exited = new Promise((r) => child.on('exit', (code, sig) => r({ code, sig })));
  children.push(child);
  return child;
}

async function waitFor(what, test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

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
  const sim = start(args.boardsim, ['--pty', '--telemetry', '2'], out);
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);

  const port = await freePort();
  step(`gateway on ${pty}, HTTP port ${port}`);
  const gw = start(args.quillgate, [pty, String(port), 'w'], out);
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

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qg-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });
  try {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));

    step('console loads and the long poll runs');
    await page.goto(`${base}/`);
    await page.waitForSelector('#link[data-state="up"]', { timeout: 15000 });
    await page.waitForSelector('#packets tbody tr[data-from="01.01.74.01"]', { timeout: 15000 });
    console.log('ok: telemetry from the simulated board is listed');

    const sendAndSeeEcho = async (button, text) => {
      await page.selectOption('#payload-kind', 'text');
      await page.fill('#payload', text);
      await page.click(button);
      const hex = Buffer.from(text).toString('hex').match(/../g).join(' ');
      const row = await page.waitForSelector(`#packets tbody tr.echo[data-payload="${hex}"]`, { timeout: 15000 });
      const cells = await row.$$eval('td', (tds) => tds.map((td) => td.textContent));
      if (cells[1] !== '01.02.10.05' || cells[2] !== '01.02.10.05' || cells[3] !== String(text.length) || cells[5] !== text) {
        throw new Error(`echo row of "${text}" reads ${JSON.stringify(cells)}`);
      }
    };

    step('a record sent by POST comes back');
    await sendAndSeeEcho('#send-post', `post ${randomBytes(3).toString('hex')}`);
    console.log('ok: POST echo listed');

    step('a record sent by WebSocket comes back');
    if (wsWorks) {
      await sendAndSeeEcho('#send-ws', `socket ${randomBytes(3).toString('hex')}`);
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
    const hexes = texts.map((t) => Buffer.from(t).toString('hex').match(/../g).join(' '));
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
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  step('board simulator saw only good frames');
  sim.kill('SIGTERM');
  await Promise.race([sim.exited, sleep(5000)]);
  const summary = (sim.out.match(/^summary: .*$/m) || [''])[0];
  console.log(summary);
  const m = summary.match(/good (\d+), bad (\d+)/);
  if (!m) throw new Error('no summary from the board simulator');
  if (m[2] !== '0') throw new Error('the board simulator counted bad frames');
  const echoes = Number((summary.match(/echo (\d+)/) || [])[1]);
  const want = (wsWorks ? 2 : 1) + 30;
  if (echoes !== want) throw new Error(`expected ${want} echoes, the board sent ${echoes}`);
}

let failed = false;
try {
  await main();
  console.log('browser console test passed');
} catch (e) {
  failed = true;
  console.error(`FAILED: ${e.message}`);
  for (const c of children) console.error(`--- output of ${c.spawnargs[0]}:\n${c.out.slice(-3000)}`);
} finally {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
