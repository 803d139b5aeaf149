// The console's board states in a real browser: a device that is open but silent, one that
// sends text instead of frames, a lost one, and a board that speaks; then a viewer's login
// sees the send and upload forms disabled as view only.
//
//   node board.mjs --quillgate BIN --boardsim BIN --passwd BIN --webroot DIR
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing. Everything talks
// over 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, loadChromium, parseArgs, run, start, step, tempDir, waitFor, withBrowser } from './harness.mjs';

const args = parseArgs(['quillgate', 'boardsim', 'passwd', 'webroot']);
const chromium = loadChromium();

// A pseudo-terminal whose far end says nothing until the file `talk` exists, then prints a
// text line every 200 ms, as a board that does not speak frames does. Ends with the test.
const FAKE_DEVICE = `
import os, sys, time
m, s = os.openpty()
print('pty', os.ttyname(s), flush=True)
while True:
    time.sleep(0.2)
    if os.path.exists(sys.argv[1]):
        os.write(m, b'temp=21.5 humidity=41\\r\\n')
`;

function link(target, at) {
  fs.rmSync(`${at}.new`, { force: true });
  fs.symlinkSync(target, `${at}.new`);
  fs.renameSync(`${at}.new`, at);
}

async function ptyOf(child) {
  return waitFor('the pseudo-terminal path', () => (child.out.match(/^pty (\S+)$/m) || [])[1], 10000);
}

async function startGateway(dir, device, env = {}) {
  const port = await freePort();
  const gw = start(args.quillgate, [device, String(port), args.webroot], {
    cwd: dir,
    env: { QUILLGATE_LISTEN: '127.0.0.1', ...env },
  });
  await waitFor('the gateway to listen', () => /^Listening on /m.test(gw.out) || gw.exitCode !== null, 15000);
  if (gw.exitCode !== null) throw new Error(`the gateway ended with ${gw.exitCode}`);
  return { gw, port };
}

const boardState = (page) => page.$eval('#board', (b) => [b.dataset.state, b.textContent.trim()]);

async function waitForBoard(page, state, text) {
  try {
    await page.waitForFunction(
      ([st, tx]) => {
        const b = document.querySelector('#board');
        return b.dataset.state === st && b.textContent.includes(tx);
      },
      [state, text],
      { timeout: 20000 },
    );
  } catch (e) {
    const [was, shown] = await boardState(page);
    throw new Error(`the board shows ${was} "${shown}", not ${state} "${text}"`);
  }
}

async function boardStates() {
  const dir = tempDir('qg-board-states-');
  const device = path.join(dir, 'ttyBOARD');
  const talk = path.join(dir, 'talk');
  const fake = start('python3', ['-c', FAKE_DEVICE, talk]);
  link(await ptyOf(fake), device);
  const { port } = await startGateway(dir, device);
  step(`gateway on port ${port}, a device that is open and silent`);

  await withBrowser(chromium, {}, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector('#st-mode[data-mode="live"]', { timeout: 15000 });

    await waitForBoard(page, 'quiet', 'device open, board silent');
    const hint = await page.$eval('#board-hint', (h) => (h.hidden ? '' : h.textContent));
    if (!hint.includes('quillgate-doctor')) throw new Error(`the silent board's hint reads "${hint}"`);
    console.log('ok: open and silent shows amber with the doctor named');

    const socketShown = await page.$eval('#ws-state', (d) => !d.parentElement.hidden);
    if (socketShown) throw new Error('a closed sending socket is shown beside the live view');
    const fileBorder = await page.$eval('#file', (f) => getComputedStyle(f).borderColor);
    const badBorder = await page.$eval('#payload-hint', (h) => {
      h.classList.add('bad');
      const c = getComputedStyle(h).color;
      h.classList.remove('bad');
      return c;
    });
    if (fileBorder === badBorder) throw new Error('the empty file input is red before it was touched');
    console.log('ok: no closed socket beside the live view, the empty file input not red');

    step('a payload too long is refused, and the error goes once it is mended');
    await page.selectOption('#payload-kind', 'text');
    await page.fill('#payload', 'x'.repeat(300));
    await page.click('#send-post');
    await page.waitForSelector('#send-status.bad', { timeout: 5000 });
    await page.fill('#payload', 'x'.repeat(20));
    await page.waitForSelector('#send-status:not(.bad)', { timeout: 5000 });
    console.log('ok: the stale error cleared');

    step('the device now prints text lines');
    fs.writeFileSync(talk, '');
    await waitForBoard(page, 'quiet', 'bytes but no frames');
    console.log('ok: text instead of frames is told apart from silence');

    step('the device goes away');
    fake.kill('SIGKILL');
    await waitForBoard(page, 'down', 'board lost');
    console.log('ok: lost shows red');

    step('a board that speaks frames takes its place');
    const sim = start(args.boardsim, ['--pty', '--telemetry', '2', '--quiet'], { cwd: dir });
    link(await ptyOf(sim), device);
    await waitForBoard(page, 'up', 'board heard');
    console.log('ok: a board that speaks shows green');
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  });
}

// quillgate-passwd reads the password on its standard input.
function addUser(users, name, role, password) {
  return new Promise((resolve, reject) => {
    const p = spawn(args.passwd, [name, role], { env: { ...process.env, QUILLGATE_USERS: users } });
    p.on('error', reject);
    p.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`quillgate-passwd ended with ${code}`))));
    p.stdin.end(`${password}\n`);
  });
}

async function viewerForms() {
  const dir = tempDir('qg-board-viewer-');
  const users = path.join(dir, 'users');
  const viewer = { username: 'vera', password: `pw ${randomBytes(6).toString('hex')}` };
  await addUser(users, viewer.username, 'view', viewer.password);
  const sim = start(args.boardsim, ['--pty', '--telemetry', '2', '--quiet'], { cwd: dir });
  const { port } = await startGateway(dir, await ptyOf(sim), { QUILLGATE_USERS: users });
  step(`gateway on port ${port} with a viewer's login`);

  await withBrowser(chromium, { httpCredentials: viewer }, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.waitForSelector('#send-card.view-only', { timeout: 15000 });
    const forms = await page.$$eval('#send-card, #upload-card', (cards) =>
      cards.map((c) => ({
        note: c.querySelector('.view-only-note').hidden ? '' : c.querySelector('.view-only-note').textContent,
        enabled: [...c.querySelectorAll('input, select, button')].filter((e) => !e.disabled).map((e) => e.id),
      })),
    );
    for (const f of forms) {
      if (!f.note.startsWith('view only')) throw new Error(`a viewer's form says "${f.note}"`);
      if (f.enabled.length) throw new Error(`a viewer's form leaves ${f.enabled.join(', ')} enabled`);
    }
    await page.waitForSelector('#packets tbody tr', { timeout: 15000 });
    console.log("ok: a viewer watches the packets, and the forms are disabled as view only");
  });
}

run('browser board states', async () => {
  await boardStates();
  await viewerForms();
});
