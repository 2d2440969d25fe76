// The live page in a real browser: Debian's chromium, headless, driven by playwright-core.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const SKIP = 77;
const nodeDir = process.env.TAVLO_WEB_NODE ?? '';
const chromiumPath = process.env.TAVLO_CHROMIUM ?? '/usr/bin/chromium';
const artifacts = process.env.TAVLO_ARTIFACTS ?? path.join(os.tmpdir(), 'tavlo-web-artifacts');
let chromium;
try {
  ({ chromium } = createRequire(path.join(nodeDir, 'package.json'))('playwright-core'));
} catch {
  console.log(`SKIP: playwright-core is not installed in "${nodeDir}" (the web_npm_ci test installs it with npm)`);
  process.exit(SKIP);
}
if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: no chromium at ${chromiumPath} (Debian package chromium)`);
  process.exit(SKIP);
}

// ---- tavlo-scpid and its SCPI side ----------------------------------------------------------------------------

const servers = [];
// The servers' local sockets and the tavlo runs meet in a folder of this test's own.
const socketDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-socket-'));
process.env.TAVLO_SOCKET_DIR = socketDir;

function startServer(korvanPort, ...args) {
  return new Promise((resolve, reject) => {
    const proc = spawn(process.env.TAVLO_SCPID,
      ['--listen', '127.0.0.1:0', '--http', '127.0.0.1:0', ...args],
      { env: { ...process.env, KORVAN_PORT: korvanPort, TAVLO_SLOT: '' }, stdio: ['ignore', 'ignore', 'pipe'] });
    const server = { proc, log: '' };
    servers.push(server);
    const lines = readline.createInterface({ input: proc.stderr });
    lines.on('line', (line) => {
      server.log += line + '\n';
      const scpi = line.match(/listening on 127\.0\.0\.1:(\d+)/);
      if (scpi) server.scpiPort = Number(scpi[1]);
      const web = line.match(/web page on (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (web) {
        server.url = web[1];
        resolve(server);
      }
    });
    proc.on('exit', (code) => reject(new Error(`tavlo-scpid ended with ${code}:\n${server.log}`)));
  });
}

// Sends the lines on one SCPI connection and returns the replies of the queries.
function scpi(server, ...lines) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.scpiPort, '127.0.0.1');
    const queries = lines.filter((l) => l.includes('?')).length;
    const replies = [];
    let buffer = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        replies.push(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
      }
      if (replies.length === queries) socket.end();
    });
    socket.on('end', () => resolve(replies));
    socket.on('error', reject);
    socket.write(lines.join('\n') + '\n');
    if (queries === 0) socket.end();
  });
}

// ---- The browser ----------------------------------------------------------------------------------------------

const busName = `web-page-${process.pid}-${Date.now()}`;
const boardPort = `sim:shared=${busName},slot=7,analog=3,power=2,digital=5,drift=5000,uptime=3725,fwver=0x0a00`;
let board;
let context;
let page;
const pageErrors = [];
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-chromium-'));

const cell = (kind, channel, name) => `td[data-kind="${kind}"][data-channel="${channel}"][data-name="${name}"]`;
const control = (kind, channel, name) =>
  `button[data-kind="${kind}"][data-channel="${channel}"][data-name="${name}"]`;
async function cellText(kind, channel, name, text, timeout = 2000) {
  await page.waitForFunction(([selector, want]) => document.querySelector(selector)?.textContent === want,
    [cell(kind, channel, name), text], { timeout });
}

before(async () => {
  board = await startServer(boardPort, '--http-write');
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 900 },
  });
  page = context.pages()[0] ?? await context.newPage();
  // Script errors and what the browser refused (the page's own Content-Security-Policy included).
  page.on('pageerror', (e) => pageErrors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  await page.goto(board.url);
  await page.waitForSelector('#link[data-state="live"]', { timeout: 5000 });
});

after(async () => {
  await context?.close();
  fs.rmSync(userDataDir, { recursive: true, force: true });
  for (const s of servers) {
    if (s.proc.exitCode === null) {
      const ended = new Promise((r) => s.proc.on('exit', r));
      s.proc.kill('SIGTERM');
      assert.equal(await ended, 0, s.log);
    }
  }
  execFileSync(process.env.TAVLO_CLI, ['--port', boardPort, 'sim', 'remove']);
  fs.rmSync(socketDir, { recursive: true, force: true });
});

test('the page shows the board as the console does, a table per kind with the board\'s counts', async () => {
  const count = (kind) => page.locator(`td[data-kind="${kind}"][data-name="on"]`).count();
  assert.deepEqual([await count('analog'), await count('power'), await count('digital')], [3, 2, 5]);
  const text = (sel) => page.locator(sel).textContent();
  assert.equal(await text('#firmware-version'), '10.00');  // as tavlo and SCPI show it
  assert.equal(await text('#slot'), '7');
  assert.equal(await text('#supply-5v'), '+5.012V');
  assert.equal(await text('#supply-3v'), '+3.301V');
  assert.equal(await text('#temperature'), '+25.00\u00b0C');
  assert.match(await text('#uptime'), /^1:0[23]:\d\d\.\d\d$/);
  assert.equal(await text(cell('analog', 1, 'volt')), '  0.00V');
  assert.equal(await text(cell('analog', 1, 'min')), '-10.00V');
  assert.equal(await text(cell('power', 2, 'max')), ' 30.00V');
  assert.equal(await text(cell('power', 2, 'currmax')), ' 3000mA');
  assert.equal(await text(cell('power', 1, 'curr')), '    0mA');
  assert.equal(await text(cell('analog', 3, 'on')), 'off');
  assert.equal(await text(cell('digital', 5, 'on')), 'off = a-c');
});

test('the header marks the board as simulated and the port says which bus, since when', async () => {
  assert.ok(await page.locator('#port-badge').isVisible());
  assert.equal(await page.locator('#port-badge').textContent(), 'simulated');
  const made = new Date(fs.statSync(`/dev/shm/korvan-sim-${process.getuid()}-${busName}`).birthtimeMs);
  const two = (n) => String(n).padStart(2, '0');
  const port = `simulated shared bus '${busName}' (since ${two(made.getHours())}:${two(made.getMinutes())})`;
  assert.equal(await page.locator('#port').textContent(), port);
  assert.equal(await page.locator('#port-badge').getAttribute('title'), port);
});

test('a value set through SCPI appears on the page', async () => {
  assert.deepEqual(await scpi(board, 'ANAL:VOLT 1.5,(@2)', 'SYST:ERR?'), ['0,"No error"']);
  await cellText('analog', 2, 'volt', '  1.50V');
});

test('a value set by another program on the same bus appears on the page', async () => {
  execFileSync(process.env.TAVLO_CLI, ['--port', boardPort, '--slot', '7', 'set', 'power', '2', 'curr=250mA', 'on=1']);
  await cellText('power', 2, 'curr', '  250mA');
  await cellText('power', 2, 'on', 'on ');
});

test('a toggle on the page reaches the board and shows the read-back', async () => {
  await page.click(control('digital', 3, 'on'));
  await cellText('digital', 3, 'on', 'on  = b-c');
  assert.deepEqual(await scpi(board, 'ROUT:CLOS? (@3)'), ['1']);
  assert.equal(await page.getAttribute(control('digital', 3, 'on'), 'aria-checked'), 'true');
});

test('a value typed with the keyboard is set; one beyond the limits is refused and nothing changes', async () => {
  await page.focus(control('analog', 1, 'volt'));
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('-2.5');
  await page.keyboard.press('Enter');
  await cellText('analog', 1, 'volt', ' -2.50V');
  assert.deepEqual(await scpi(board, 'ANAL:VOLT? (@1)'), ['-2.50']);

  await page.focus(control('analog', 1, 'volt'));
  await page.keyboard.press('Enter');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('11');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('#write-status').dataset.kind === 'error');
  assert.equal(await page.locator('#write-status').textContent(),
    'Analog 1 voltage: analog channel 1: volt=11.00 V is outside the board\'s limits -10.00..10.00 V');
  assert.deepEqual(await scpi(board, 'ANAL:VOLT? (@1)'), ['-2.50']);
  assert.equal(await page.locator(cell('analog', 1, 'volt')).textContent(), ' -2.50V');
});

test('the plots draw the drift and the temperature; screenshots kept', async () => {
  // The drift shows once 10 s of samples make it more than the uptime's resolution.
  await page.waitForFunction(() => /ppm$/.test(document.querySelector('#drift').textContent), null,
    { timeout: 20000 });
  const ppm = Number((await page.locator('#drift').textContent()).replace(' ppm', ''));
  assert.ok(ppm > 4500 && ppm < 5500, `drift ${ppm} ppm, the simulated board runs 5000 ppm fast`);
  await page.waitForTimeout(1100);  // the next sample draws the drift line
  // Pixels in each series' own colour: the lines were drawn, not only the axes.
  const drawn = (id, rgb) => page.evaluate(([id, rgb]) => {
    const canvas = document.querySelector(`#${id} canvas`);
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.abs(data[i] - rgb[0]) + Math.abs(data[i + 1] - rgb[1]) + Math.abs(data[i + 2] - rgb[2]) < 30) n++;
    }
    return n;
  }, [id, rgb]);
  assert.ok(await drawn('plot-drift', [29, 95, 191]) > 20, 'drift line drawn');
  assert.ok(await drawn('plot-temperature', [181, 70, 29]) > 20, 'temperature line drawn');

  // Not hovered, the legends show the latest sample, not "--".
  await page.mouse.move(0, 0);
  const legend = (id) => page.evaluate((id) =>
    [...document.querySelectorAll(`#${id} .u-legend .u-value`)].map((e) => e.textContent), id);
  const [driftTime, driftValue] = await legend('plot-drift');
  assert.match(driftTime, /^\d\d:\d\d:\d\d$/);
  assert.match(driftValue, /^\d+\.\d\d ppm$/);
  assert.ok(Math.abs(Number(driftValue.replace(' ppm', '')) - 5000) < 500, driftValue);
  assert.match((await legend('plot-temperature'))[1], /^25\.00 \u00b0C$/);
  // The time axis: one short label per tick, at least 70 px apart, so they never run into each other.
  const axis = await page.evaluate(() => {
    const u = document.querySelector('#plot-drift').uplot;
    return { labels: u.axes[0]._values, width: u.bbox.width / devicePixelRatio };
  });
  assert.ok(axis.labels.length >= 1, JSON.stringify(axis));
  for (const label of axis.labels) assert.match(label, /^\d\d:\d\d(:\d\d)?$/);
  assert.equal(new Set(axis.labels).size, axis.labels.length, JSON.stringify(axis));
  assert.ok(axis.labels.length <= Math.floor(axis.width / 70) + 1, JSON.stringify(axis));

  fs.mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, 'page.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForTimeout(300);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'no sideways scrolling of the page on a phone (wide tables scroll in their own box)');
  await page.screenshot({ path: path.join(artifacts, 'page-phone.png'), fullPage: true });
});

test('a protection trip shows on the page and its button clears it', async () => {
  assert.deepEqual(await scpi(board, 'POW:STAT ON,(@1);:OUTP:PROT:WDOG:DEL 1;STAT ON;:OUTP:PROT:WDOG?'), ['1']);
  await page.waitForSelector('#protection:not([hidden])', { timeout: 3000 });
  assert.equal(await page.locator('#watchdog').textContent(), 'on, 1 s');
  assert.equal(await page.locator('#temperature-limit').textContent(), 'off');
  // Nobody sends a command (the page's reads are none): the watchdog trips and the page says so.
  await page.waitForSelector('#trip[data-state="tripped"]', { timeout: 5000 });
  assert.match(await page.locator('#trip').textContent(),
    /^Tripped \(watchdog\): every output was put off\. protection tripped, WDOG: no command from any client for 1 s/);
  await cellText('power', 1, 'on', 'off');
  assert.equal(await page.locator('#watchdog-left').textContent(), '0 s');
  assert.deepEqual(await scpi(board, 'OUTP:PROT:WDOG OFF;TRIP?'), ['1']);
  await page.click('#clear-trip');
  await page.waitForSelector('#trip[data-state="ok"]', { timeout: 3000 });
  assert.equal(await page.locator('#trip').textContent(), 'Not tripped.');
  assert.equal(await page.locator('#clear-trip').isHidden(), true);
  assert.equal(await page.locator('#write-status').textContent(),
    'The trip is cleared: outputs may be switched on again.');
  assert.deepEqual(await scpi(board, 'OUTP:PROT:TRIP?;CAUS?'), ['0;NONE']);
  await page.screenshot({ path: path.join(artifacts, 'page-protection.png') });
});

test('no script errors and nothing refused by the browser', () => {
  // The refused value's reply (422) is the one error the browser logs, as it does for every failed request.
  assert.deepEqual(pageErrors.filter((e) => !e.includes('422')), []);
});

test('the time axis of a page opened a moment after the server started: whole seconds, no label twice', async () => {
  const fresh = await startServer('sim:slot=3');
  const other = await context.newPage();
  await other.goto(fresh.url);
  await other.waitForFunction(() => document.querySelector('#plot-temperature').uplot?.data[0].length >= 2, null,
    { timeout: 5000 });
  const labels = await other.evaluate(() => document.querySelector('#plot-temperature').uplot.axes[0]._values);
  assert.ok(labels.length >= 1, JSON.stringify(labels));
  assert.equal(new Set(labels).size, labels.length, JSON.stringify(labels));
  await other.close();
});

test('without --http-write the page has no controls and holds no token', async () => {
  const readOnly = await startServer('sim:slot=4');
  const other = await context.newPage();
  await other.goto(readOnly.url);
  await other.waitForSelector(cell('digital', 8, 'on'));
  assert.equal(await other.locator('button[data-kind]').count(), 0);
  assert.equal(await other.locator('meta[name="tavlo-token"]').getAttribute('content'), '');
  assert.equal(await other.locator(cell('digital', 8, 'on')).textContent(), 'off = a-c');
  assert.equal(await other.locator('#port').textContent(), 'simulated private bus (the server\'s own)');
  assert.ok(await other.locator('#port-badge').isVisible());
  await other.close();
});
