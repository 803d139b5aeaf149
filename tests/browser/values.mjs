// The console's chart by name in a real browser: a gateway given the demo's board description
// (QUILLGATE_BOARD) on the simulated board as the demo runs it, whose sensor packets from
// 01.02.10.05 reach the gateway before any page is open. A console opened then, at desktop
// and at phone size, draws the temperature within 5 s of its load, its last point the last
// temperature GET /values tells, from the gateway's history first and from the live view
// after. The read-out under the pointer names the field with the description's unit; the page
// logs no error. A screenshot of each size goes to the output folder.
//
//   node values.mjs --quillgate BIN --boardsim BIN --webroot DIR --board FILE --out DIR
//
// Exit status 77 (skipped) when Chromium or playwright-core is missing. Everything talks
// over 127.0.0.1 only.
import fs from 'node:fs';
import path from 'node:path';
import { freePort, loadChromium, parseArgs, request, run, sleep, start, step, waitFor, withBrowser } from './harness.mjs';

const args = parseArgs(['quillgate', 'boardsim', 'webroot', 'board', 'out']);
const chromium = loadChromium();
const SENSOR = '01.02.10.05';

// The [[packet]] tables of a board description and their [[packet.field]] tables, as far as
// this test needs them (which field has which unit): `key = value`, comments after #.
function readDescription(text) {
  const kinds = [];
  let at = null;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/\s+#[^"']*$/, '').replace(/^#.*/, '').trim();
    if (!line) continue;
    if (line === '[[packet]]') kinds.push((at = { fields: [] }));
    else if (line === '[[packet.field]]') kinds.at(-1).fields.push((at = {}));
    else {
      const m = /^(\w+)\s*=\s*(?:"([^"]*)"|'([^']*)'|(\S+))$/.exec(line);
      if (m && at) at[m[1]] = m[4] !== undefined ? Number(m[4]) : (m[2] ?? m[3]);
    }
  }
  return kinds;
}

async function lastTemperature(base) {
  const r = await request(`${base}/values`);
  if (r.status !== 200) throw new Error(`GET /values answered ${r.status}`);
  const v = JSON.parse(r.body)[SENSOR];
  return v ? v.temperature : undefined;
}

// The chart's temperature line as the page last drew it: {points, last: [ms, value]}.
const drawnTemperature = (page) =>
  page.evaluate((from) => {
    const c = document.querySelector('#chart-value');
    const lines = c && c.dataset.lines ? JSON.parse(c.dataset.lines) : [];
    return lines.find((l) => l.from === from && l.field === 'temperature') || null;
  }, SENSOR);

// The chart labels six significant digits; the history keeps single precision.
const same = (a, b) => Math.abs(a - b) <= 5e-6 * Math.max(1, Math.abs(b));

// Waits until the chart's temperature line ends at the last temperature of GET /values,
// asking both again each time (the board may send more meanwhile): the line.
async function chartMatches(page, base, ms) {
  let seen = null;
  let want;
  try {
    return await waitFor('the temperature line to end at the last value of /values', async () => {
      want = await lastTemperature(base);
      seen = await drawnTemperature(page);
      return seen && seen.last && want !== undefined && same(seen.last[1], want) ? seen : null;
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}: the chart drew ${JSON.stringify(seen)}, /values tells ${want}`);
  }
}

async function main() {
  if (!fs.existsSync(args.board)) throw new Error(`no board description at ${args.board}`);
  const kinds = readDescription(fs.readFileSync(args.board, 'utf8'));
  const sensor = kinds.find((k) => k.from === SENSOR && k.format !== 'text');
  if (!sensor || !sensor.fields.some((f) => f.name === 'temperature')) throw new Error(`${args.board} has no temperature from ${SENSOR}`);
  const unit = sensor.fields.find((f) => f.name === 'temperature').unit || '';
  const out = path.resolve(args.out);
  fs.mkdirSync(out, { recursive: true });

  step('board simulator with telemetry at 1 Hz, as the demo runs it, and a gateway with the description');
  const sim = start(args.boardsim, ['--pty', '--quiet', '--telemetry', '1']);
  const pty = await waitFor('the pseudo-terminal path', () => (sim.out.match(/^pty (\S+)$/m) || [])[1], 10000);
  const port = await freePort();
  start(args.quillgate, [pty, String(port), args.webroot], { env: { QUILLGATE_TRACE: 'off', QUILLGATE_BOARD: args.board } });
  const base = `http://127.0.0.1:${port}`;
  await waitFor('the gateway', async () => {
    try {
      return (await request(`${base}/status`)).status === 200;
    } catch {
      return false;
    }
  }, 15000);

  step('temperatures in the history before any page');
  await waitFor('a temperature in /values', async () => (await lastTemperature(base)) !== undefined, 10000);
  await sleep(3000); // a history of three seconds and more
  for (const [name, options] of [
    ['desktop', { viewport: { width: 1280, height: 800 } }],
    ['phone', { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true }],
  ]) {
    await withBrowser(chromium, options, async (context) => {
      const page = context.pages()[0] || (await context.newPage());
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));

      step(`${name}: the console draws the temperature within 5 s of its load`);
      await page.goto(`${base}/`);
      const loaded = Date.now();
      const line = await chartMatches(page, base, 5000);
      const took = Date.now() - loaded;
      if (line.points < 3) throw new Error(`the chart shows ${line.points} points, not the history's 3 and more`);
      console.log(`ok: temperature drawn ${took} ms after the load, ${line.points} points, the last ${line.last[1]} ${unit}`);
      const checked = await page.$$eval('#chart-fields input:checked', (l) => l.map((i) => i.value));
      if (checked.join() !== `${SENSOR} temperature`) throw new Error(`the fields checked are ${checked.join()}`);
      const legend = await page.textContent('#chart-legend');
      if (!legend.includes(`temperature${unit ? ` (${unit})` : ''}`)) throw new Error(`legend "${legend}"`);

      step(`${name}: the temperatures that come after extend the line`);
      await waitFor('a newer temperature at the end of the line', async () => {
        const l = await chartMatches(page, base, 5000);
        return l.last[0] > line.last[0];
      }, 15000);

      step(`${name}: the read-out under the pointer`);
      const chart = page.locator('#chart-value');
      await chart.scrollIntoViewIfNeeded();
      const box = await chart.boundingBox();
      await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
      // The pointer's time moves on with the clock: the read-out follows at each drawing, and
      // at the right edge tells the line's newest point.
      let readout = '';
      let newest = null;
      await waitFor('the read-out to tell the newest temperature with its unit', async () => {
        readout = await page.textContent('#chart-readout');
        newest = (await drawnTemperature(page)).last[1];
        const m = /^\d\d:\d\d:\d\d {2}temperature (\S+)(?: (\S+))?/.exec(readout);
        return m && same(Number(m[1]), newest) && (m[2] || '') === unit;
      }, 5000).catch((e) => {
        throw new Error(`${e.message}: it reads "${readout}", the newest point ${newest} ${unit}`);
      });
      console.log(`ok: read-out "${readout}"`);

      const shot = path.join(out, `values-${name}.png`);
      await page.screenshot({ path: shot, fullPage: name === 'phone' });
      console.log(`screenshot: ${shot}`);
      if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    });
  }
}

run('browser values test', main);
