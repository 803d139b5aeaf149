// Who may drive the board, in a real browser. First the console over HTTPS with a login: it
// loads, goes live over WSS, sends by POST and WebSocket, sees the board's echoes and uploads,
// without an error on the page. Then a page of another origin (a second server on another
// port) posts a record and opens a WebSocket to a plain-HTTP gateway without logins: both are
// refused and the board receives nothing of them, while the gateway's own console still sends.
//
//   node access.mjs --quillgate BIN --boardsim BIN --passwd BIN --webroot DIR
//
// Exit status 77 (skipped) when Chromium, playwright-core or the openssl command is missing.
// Everything talks over 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  SKIP,
  boardSummary,
  freePort,
  loadChromium,
  parseArgs,
  request,
  run,
  sendAndSeeEcho,
  start,
  step,
  stop,
  tempDir,
  toHex,
  waitFor,
  withBrowser,
} from './harness.mjs';

const args = parseArgs(['quillgate', 'boardsim', 'passwd', 'webroot']);
const chromium = loadChromium();

// Runs a tool to its end with `input` on its standard input; its output, or null when the
// tool does not exist.
function runTool(bin, argv, { cwd, env, input = '' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, argv, { cwd, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let missing = false;
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    child.on('error', (e) => (missing = e.code === 'ENOENT'));
    child.on('close', (code) => {
      if (missing) resolve(null);
      else if (code === 0) resolve(out);
      else reject(new Error(`${bin} ended with ${code}: ${out}`));
    });
    child.stdin.end(input);
  });
}

// The board simulator on a pseudo-terminal and a gateway on it listening on 127.0.0.1 with
// the settings in `env`, serving a copy of the web root in `dir`.
async function startGateway(dir, env, telemetry) {
  fs.cpSync(args.webroot, path.join(dir, 'w'), { recursive: true });
  const sim = start(args.boardsim, ['--pty', ...(telemetry ? ['--telemetry', '2'] : [])], { cwd: dir });
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);
  const port = await freePort();
  const gw = start(args.quillgate, [pty, String(port), 'w'], { cwd: dir, env: { QUILLGATE_LISTEN: '127.0.0.1', ...env } });
  await waitFor('the gateway to listen', () => /^Listening on /m.test(gw.out) || gw.exitCode !== null, 15000);
  if (gw.exitCode !== null) throw new Error(`the gateway ended with ${gw.exitCode}`);
  return { sim, gw, port };
}

// Errors of a page: uncaught exceptions and console errors (failed loads, failed sockets).
function watchErrors(page, errors) {
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
}

async function consoleOverHttpsWithLogin() {
  const dir = tempDir('qg-access-tls-');
  step('a self-signed certificate for 127.0.0.1 and a control user');
  const made = await runTool(
    'openssl',
    ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', 'key.pem', '-out', 'cert.pem'],
    { cwd: dir },
  );
  if (made === null) {
    console.log('SKIP: no openssl command to make a certificate (apt-get install openssl)');
    process.exit(SKIP);
  }
  const ca = fs.readFileSync(path.join(dir, 'cert.pem'));
  const user = { username: 'ana', password: `pw ${randomBytes(6).toString('hex')}` };
  const users = path.join(dir, 'users');
  await runTool(args.passwd, [user.username, 'control'], { env: { QUILLGATE_USERS: users }, input: `${user.password}\n` });

  const { sim, gw, port } = await startGateway(
    dir,
    { QUILLGATE_USERS: users, QUILLGATE_TLS_CERT: path.join(dir, 'cert.pem'), QUILLGATE_TLS_KEY: path.join(dir, 'key.pem') },
    true,
  );
  const base = `https://127.0.0.1:${port}`;
  const auth = { Authorization: `Basic ${Buffer.from(`${user.username}:${user.password}`).toString('base64')}` };
  step(`gateway on HTTPS port ${port} with logins`);
  const anonymous = await request(`${base}/`, { ca });
  if (anonymous.status !== 401 || anonymous.headers['www-authenticate'] !== 'Basic realm="quillgate"') {
    throw new Error(`without credentials the console answered ${anonymous.status} ${anonymous.headers['www-authenticate']}`);
  }
  console.log('ok: without credentials 401 with a Basic challenge');

  await withBrowser(chromium, { ignoreHTTPSErrors: true, httpCredentials: user }, async (context) => {
    const page = context.pages()[0] || (await context.newPage());
    const errors = [];
    watchErrors(page, errors);
    const sockets = [];
    page.on('websocket', (ws) => {
      sockets.push(ws.url());
      ws.on('socketerror', (e) => errors.push(`${ws.url()}: ${e}`));
    });

    step('console loads and goes live');
    await page.goto(`${base}/`);
    await page.waitForSelector('#st-mode[data-mode="live"]', { timeout: 15000 });
    await page.waitForSelector('#link[data-state="up"]', { timeout: 15000 });
    await page.waitForSelector('#packets tbody tr[data-from="01.01.74.01"]', { timeout: 15000 });
    if (!sockets.includes(`wss://127.0.0.1:${port}/s`)) throw new Error(`live view sockets: ${sockets.join(', ')}`);
    console.log('ok: live over WSS, telemetry listed');

    step('records by POST and by WebSocket come back');
    await sendAndSeeEcho(page, '#send-post', `post ${randomBytes(3).toString('hex')}`);
    await sendAndSeeEcho(page, '#send-ws', `socket ${randomBytes(3).toString('hex')}`);
    console.log('ok: both echoes listed');

    step('a file uploaded from the console is served back');
    const content = `uploaded ${randomBytes(4).toString('hex')}\n`;
    await page.setInputFiles('#file', { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from(content) });
    await page.click('#upload');
    await page.waitForSelector('#upload-status.ok a', { timeout: 10000 });
    const back = await request(`${base}/upload/note.txt`, { headers: auth, ca });
    if (back.status !== 200 || back.body.toString() !== content) throw new Error(`upload reads back as ${back.status} ${back.body}`);
    console.log('ok: upload stored and served');

    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
  });
  if (/login failed/.test(gw.out)) throw new Error('the gateway logged a failed login');

  // The gateway first: it would take the next simulator's pseudo-terminal, which may get
  // this one's number.
  await stop(gw);
  const board = await boardSummary(sim);
  if (board.bad !== 0 || board.echo !== 2) throw new Error('the board should have echoed 2 records and seen no bad frame');
}

async function foreignPageRefused() {
  const dir = tempDir('qg-access-origin-');
  const { sim, gw, port } = await startGateway(dir, {}, false);
  const gateway = `127.0.0.1:${port}`;
  step(`plain gateway on port ${port}, no logins`);

  const tag = randomBytes(3).toString('hex');
  const texts = { cors: `foreign cors ${tag}`, opaque: `foreign opaque ${tag}`, socket: `foreign socket ${tag}` };
  // A page as any site could serve it: it posts a record the usual way and without CORS
  // (blind, but still a request), and sends one on a WebSocket once it opens.
  const html = `<!DOCTYPE html><meta charset="utf-8"><title>elsewhere</title><script>
const texts = ${JSON.stringify(texts)};
const record = (t) => { const p = new TextEncoder().encode(t); return Uint8Array.of(4 + p.length, 1, 2, 0x10, 5, ...p); };
window.outcome = {};
fetch('http://${gateway}/s', { method: 'POST', body: record(texts.cors) })
  .then((r) => (outcome.cors = 'answer ' + r.status), (e) => (outcome.cors = 'failed'));
fetch('http://${gateway}/s', { method: 'POST', mode: 'no-cors', body: record(texts.opaque) })
  .then((r) => (outcome.opaque = r.type), (e) => (outcome.opaque = 'failed'));
const ws = new WebSocket('ws://${gateway}/s');
ws.onopen = () => { ws.send(record(texts.socket)); outcome.socket = 'open'; };
ws.onclose = (e) => (outcome.socket = outcome.socket || 'closed ' + e.code);
</script>`;
  const site = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(html);
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const siteUrl = `http://127.0.0.1:${site.address().port}/`;

  try {
    await withBrowser(chromium, {}, async (context) => {
      step(`a page of ${siteUrl} posts and opens a WebSocket to the gateway`);
      const foreign = context.pages()[0] || (await context.newPage());
      const statuses = [];
      foreign.on('response', (r) => r.url().startsWith(`http://${gateway}/`) && statuses.push(r.status()));
      const socketErrors = [];
      foreign.on('websocket', (ws) => ws.on('socketerror', (e) => socketErrors.push(e)));
      await foreign.goto(siteUrl);
      const outcome = await waitFor(
        'the foreign page to finish trying',
        () => foreign.evaluate(() => (Object.keys(outcome).length === 3 ? outcome : null)),
        15000,
      );
      console.log(`the page saw: ${JSON.stringify(outcome)}`);
      if (outcome.cors !== 'failed' || outcome.opaque !== 'opaque' || outcome.socket !== 'closed 1006') {
        throw new Error('the foreign page got further than a refusal');
      }
      // The blind POST's answer and the handshake's, as the browser's network layer had them.
      await waitFor('the refusals to be seen', () => statuses.length && socketErrors.length, 5000);
      if (!statuses.includes(403) || statuses.some((s) => s !== 403)) throw new Error(`gateway answered ${statuses}`);
      if (!socketErrors.every((e) => /response code: 403/.test(e))) throw new Error(`handshake: ${socketErrors}`);
      console.log(`ok: the gateway answered the blind POST 403 and the handshake: ${socketErrors[0]}`);

      step('the gateway\'s own console still sends');
      const page = await context.newPage();
      const errors = [];
      watchErrors(page, errors);
      await page.goto(`http://${gateway}/`);
      await page.waitForSelector('#st-mode[data-mode="live"]', { timeout: 15000 });
      // Behind whatever the foreign page may have queued: the board link keeps the order.
      await sendAndSeeEcho(page, '#send-post', `own ${tag}`);
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
      console.log('ok: the console\'s POST came back');
    });
  } finally {
    site.close();
  }

  await stop(gw);
  const board = await boardSummary(sim);
  const reached = Object.values(texts).filter((t) => sim.out.includes(toHex(t)));
  if (reached.length) throw new Error(`the board received ${reached.join(', ')}`);
  if (board.bad !== 0 || board.echo !== 1) throw new Error('the board should have echoed 1 record and seen no bad frame');
  console.log('ok: nothing of the foreign page reached the board');
}

await run('browser access test', async () => {
  await consoleOverHttpsWithLogin();
  await foreignPageRefused();
});
