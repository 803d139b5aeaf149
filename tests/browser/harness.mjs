// What the browser tests share: their arguments, the skip when Chromium or playwright-core is
// missing, child processes, waits, free loopback ports, a headless Chromium with a profile of
// its own, plain requests from Node.js and the console's send-and-see-the-echo step.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const SKIP = 77;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const step = (text) => console.log(`-- ${text}`);
export const toHex = (text) => Buffer.from(text).toString('hex').match(/../g).join(' ');

// "--name value" pairs; every name in `required` must be there, and those in `paths` become
// absolute paths.
export function parseArgs(required, paths = required) {
  const args = Object.fromEntries(
    process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
  );
  for (const k of required) {
    if (!args[k]) {
      console.error(`missing --${k}`);
      process.exit(2);
    }
  }
  for (const k of paths) args[k] = path.resolve(args[k]);
  return args;
}

export const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

// playwright-core's chromium, or the end of the test as skipped.
export function loadChromium() {
  if (!fs.existsSync(chromiumPath)) {
    console.log(`SKIP: no Chromium at ${chromiumPath} (apt-get install chromium)`);
    process.exit(SKIP);
  }
  try {
    return createRequire(import.meta.url)('playwright-core').chromium;
  } catch {
    console.log('SKIP: playwright-core is not installed (npm ci in tests/browser)');
    process.exit(SKIP);
  }
}

const children = [];
const cleanups = [];

// A child process whose output (both streams) collects in child.out.
export function start(bin, argv, { cwd, env } = {}) {
  const child = spawn(bin, argv, { cwd, env: env && { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  child.on('error', (e) => (child.out += `cannot start: ${e.message}\n`));
  child.exited = new Promise((r) => child.on('close', (code, sig) => r({ code, sig })));
  children.push(child);
  return child;
}

// Ends a child with SIGTERM (SIGKILL when it takes over 5 s) and waits for it.
export async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  if (await Promise.race([child.exited.then(() => true), sleep(5000)])) return;
  child.kill('SIGKILL');
  await child.exited;
}

// A folder under the system's temporary one, removed when the test ends.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

export async function waitFor(what, test, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One request from Node.js: {status, headers, body}. `ca` is the certificate an https URL
// must present.
export function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const req = (url.startsWith('https:') ? https : http).request(url, { method, headers, ca, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Runs `use(context)` in a headless Chromium with a fresh profile, closed and removed after.
export async function withBrowser(chromium, options, use) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qg-chromium-'));
  try {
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
      ...options,
    });
    try {
      return await use(context);
    } finally {
      await context.close();
    }
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// Sends `text` from the console page with `button` (#send-post, #send-ws) to 01.02.10.05 and
// waits for the board's echo, marked as one, in the packet table.
export async function sendAndSeeEcho(page, button, text) {
  await page.selectOption('#payload-kind', 'text');
  await page.fill('#payload', text);
  await page.click(button);
  const row = await page.waitForSelector(`#packets tbody tr.echo[data-payload="${toHex(text)}"]`, { timeout: 15000 });
  const cells = await row.$$eval('td', (tds) => tds.map((td) => td.textContent));
  if (cells[1] !== '01.02.10.05' || cells[2] !== '01.02.10.05' || cells[3] !== String(text.length) || cells[5] !== text) {
    throw new Error(`echo row of "${text}" reads ${JSON.stringify(cells)}`);
  }
}

// Stops the board simulator and reads its summary line: {good, bad, echo, telemetry}.
export async function boardSummary(sim) {
  await stop(sim);
  const line = (sim.out.match(/^summary: .*$/m) || [''])[0];
  console.log(line);
  const m = line.match(/good (\d+), bad (\d+).*echo (\d+).*telemetry (\d+)/);
  if (!m) throw new Error('no summary from the board simulator');
  return { good: Number(m[1]), bad: Number(m[2]), echo: Number(m[3]), telemetry: Number(m[4]) };
}

// Runs the test: on failure the output of every child; in any case the children end and the
// temporary folders go. Exits with the test's status.
export async function run(name, main) {
  let failed = false;
  try {
    await main();
    console.log(`${name} passed`);
  } catch (e) {
    failed = true;
    console.error(`FAILED: ${e.message}`);
    for (const c of children) console.error(`--- output of ${c.spawnargs.join(' ')}:\n${c.out.slice(-3000)}`);
  } finally {
    await Promise.all(children.map(stop));
    for (const clean of cleanups) clean();
  }
  process.exit(failed ? 1 : 0);
}
