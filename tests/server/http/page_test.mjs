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
// Channel names of these servers alone (each server reads the file at its start), never the user's.
process.env.TAVLO_NAMES = path.join(socketDir, 'names');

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
let still;  // a board whose clock keeps time with this computer's
let stillStarted;
let stillPage;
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

// The drift's text: [value, uncertainty] once settled, [null, uncertainty] while settling.
function driftOf(text) {
  const settled = text.match(/^([+-]\d+(?:\.\d+)?) \u00b1 (\d+(?:\.\d+)?) ppm$/);
  if (settled) return [Number(settled[1]), Number(settled[2])];
  const settling = text.match(/^settling\u2026 \u00b1(\d+(?:\.\d+)?) ppm$/);
  assert.ok(settling, `the drift reads "${text}"`);
  return [null, Number(settling[1])];
}

before(async () => {
  // Started first: its drift needs a minute to settle, which the other tests fill.
  stillStarted = Date.now();
  still = await startServer('sim:slot=2');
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

test('a channel named through SCPI shows its name on the page at once, and loses it again', async () => {
  const head = 'table#table-analog tbody tr:nth-child(3) th';
  assert.deepEqual(await scpi(board, 'ANAL:LAB "heater <b>bias</b>",(@3)', 'SYST:ERR?'), ['0,"No error"']);
  await page.waitForFunction((selector) => document.querySelector(selector)?.textContent === 'Channel 3heater <b>bias</b>',
    head, { timeout: 3000 });
  // The name is text, never markup.
  assert.equal(await page.locator(`${head} .channel-name`).textContent(), 'heater <b>bias</b>');
  assert.equal(await page.locator(`${head} b`).count(), 0);
  assert.deepEqual(await scpi(board, 'ANAL:LAB "",(@3)', 'SYST:ERR?'), ['0,"No error"']);
  await page.waitForFunction((selector) => document.querySelector(selector)?.textContent === 'Channel 3',
    head, { timeout: 3000 });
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

test('a board without drift shows its drift as settling, not as a figure, over the first seconds', async () => {
  stillPage = await context.newPage();
  stillPage.on('pageerror', (e) => pageErrors.push(e.message));
  await stillPage.goto(still.url);
  await stillPage.waitForFunction(() => /^settling/.test(document.querySelector('#drift').textContent), null,
    { timeout: 5000 });
  const [value, uncertainty] = driftOf(await stillPage.locator('#drift').textContent());
  assert.equal(value, null);
  assert.ok(uncertainty > 20, `±${uncertainty} ppm after ${(Date.now() - stillStarted) / 1000} s`);
});

test('the plots draw the drift and the temperature; screenshots kept', async () => {
  // A clock 5000 ppm fast is clear within seconds: the drift shows with its uncertainty.
  await page.waitForFunction(() => / ppm$/.test(document.querySelector('#drift').textContent) &&
    !/^settling/.test(document.querySelector('#drift').textContent), null, { timeout: 20000 });
  const [ppm, uncertainty] = driftOf(await page.locator('#drift').textContent());
  assert.ok(Math.abs(ppm - 5000) <= uncertainty && uncertainty <= ppm / 10,
    `drift ${ppm} ± ${uncertainty} ppm, the simulated board runs 5000 ppm fast`);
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
  const [legendPpm, legendUncertainty] = driftOf(driftValue);
  assert.ok(Math.abs(legendPpm - 5000) <= legendUncertainty && legendUncertainty <= legendPpm / 10, driftValue);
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

test('the protection\'s settings from the page, as SCPI reads them; a value out of range changes nothing', async () => {
  const status = () => page.locator('#write-status').textContent();
  const said = async (text) => {
    await page.waitForFunction((want) => document.querySelector('#write-status').textContent === want, text,
      { timeout: 3000 });
  };
  await page.waitForSelector('#protection-controls:not([hidden])');
  await page.fill('#watchdog-delay-input', '30');
  await page.press('#watchdog-delay-input', 'Enter');
  await said('The watchdog\'s delay is 30 s.');
  assert.equal(await page.locator('#watchdog-toggle').textContent(), 'Switch the watchdog on');
  await page.click('#watchdog-toggle');
  await said('The watchdog is on (30 s).');
  assert.equal(await page.locator('#watchdog').textContent(), 'on, 30 s');
  assert.equal(await page.locator('#watchdog-toggle').textContent(), 'Switch the watchdog off');
  await page.fill('#temperature-limit-input', '60.5');
  await page.click('#temperature-limit-form button[type="submit"]');
  await said('The over-temperature level is 60.5 \u00b0C.');
  assert.equal(await page.locator('#temperature-limit').textContent(), '60.5 \u00b0C');
  assert.deepEqual(await scpi(board, 'OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?'), ['1;30;60.50']);

  // Out of range: the server's words, nothing changed; a field that is no number never leaves the page.
  await page.fill('#watchdog-delay-input', '0');
  await page.press('#watchdog-delay-input', 'Enter');
  await said('Watchdog delay: "delay_s" must be seconds from 1 to 3600');
  assert.equal(await page.locator('#write-status').getAttribute('data-kind'), 'error');
  await page.fill('#temperature-limit-input', 'warm');
  await page.press('#temperature-limit-input', 'Enter');
  await said('Over-temperature level: "warm" is not a number.');
  assert.deepEqual(await scpi(board, 'OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?'), ['1;30;60.50']);
  // Once sent and left, the fields show the settings again.
  await page.locator('#temperature-limit-input').blur();
  await page.waitForFunction(() => document.querySelector('#watchdog-delay-input').value === '30' &&
    document.querySelector('#temperature-limit-input').value === '60.5', null, { timeout: 3000 });

  await page.click('#temperature-limit-off');
  await said('The over-temperature level is off.');
  await page.click('#watchdog-toggle');
  await said('The watchdog is off.');
  assert.deepEqual(await scpi(board, 'OUTP:PROT:WDOG?;WDOG:DEL?;:OUTP:PROT:TEMP?'), ['0;30;OFF']);
  assert.equal(await status(), 'The watchdog is off.');
});

test('the administrator\'s watchdog cannot be switched off from the page: the refusal says why', async () => {
  const administered = await startServer('sim:slot=6', '--http-write', '--watchdog', '600');
  const other = await context.newPage();
  other.on('pageerror', (e) => pageErrors.push(e.message));
  await other.goto(administered.url);
  await other.waitForFunction(() => document.querySelector('#watchdog-toggle').textContent === 'Switch the watchdog off',
    null, { timeout: 5000 });
  await other.click('#watchdog-toggle');
  await other.waitForFunction(() => document.querySelector('#write-status').dataset.kind === 'error', null,
    { timeout: 3000 });
  assert.equal(await other.locator('#write-status').textContent(),
    'Watchdog: the watchdog was set by the administrator (the command line): a client may shorten its delay, ' +
    'not switch it off or make it longer than 600 s');
  assert.equal(await other.locator('#watchdog').textContent(), 'on, 600 s');
  assert.deepEqual(await scpi(administered, 'OUTP:PROT:WDOG?'), ['1']);
  await other.close();
});

test('the history plots the outputs beside housekeeping; "All outputs off" switches every output off', async () => {
  await page.waitForFunction(() => document.getElementById('history-analog')?.uplot?.data[0].length > 0,
    null, { timeout: 15000 });
  const labels = await page.evaluate(() => document.getElementById('history-analog').uplot.series.map((s) => s.label));
  assert.deepEqual(labels.slice(1), ['analog1.volt', 'analog2.volt', 'analog3.volt']);
  assert.ok(await page.evaluate(() => document.getElementById('history-temperature').uplot.data[1].length > 0));
  assert.match(await page.locator('#history-policy').textContent(), /^Kept by the server: every sample for the last 10 min/);
  assert.match(await page.getAttribute('#history-download', 'href'), /^\/api\/history\?format=csv&from=[\d.]+&to=[\d.]+$/);
  await scpi(board, 'POW:STAT ON,(@1:2)', 'ANAL:STAT ON,(@2)');
  await cellText('power', 1, 'on', 'on ');
  assert.ok(await page.locator('#all-off').isVisible());
  await page.click('#all-off');
  await page.waitForFunction(() => document.getElementById('all-off-status').textContent === 'Every output is off.');
  await cellText('power', 1, 'on', 'off');
  await cellText('analog', 2, 'on', 'off');
  assert.deepEqual(await scpi(board, 'POW:STAT? (@1:2)', 'ANAL:STAT? (@1:3)', 'ROUT:CLOS? (@1:5)'),
    ['0,0', '0,0,0', '0,0,0,0,0']);
});

test('a list waiting for a trigger shows its step and pass; "Abort sequence" puts the settings back', async () => {
  const text = (id, want) => page.waitForFunction(([i, w]) => document.getElementById(i).textContent === w,
    [id, want], { timeout: 5000 });
  await text('sequence-state', 'No sequence runs.');
  assert.equal(await page.locator('#sequence-abort').isVisible(), false);
  assert.deepEqual(await scpi(board, 'ANAL:VOLT 1,(@3)', 'ANAL:LIST:VOLT 2,3,4,(@3)', 'LIST:DWEL 0.02;COUN 2;STEP ONCE',
    'TRIG:SOUR BUS', 'INIT', '*TRG', 'SYST:ERR?'), ['0,"No error"']);
  await text('sequence-step', '1 of 3');
  await text('sequence-state', 'Running, waiting for a trigger.');
  assert.equal(await page.locator('#sequence-pass').textContent(), '1 of 2');
  assert.equal(await page.locator('#sequence-left').textContent(), 'on triggers');
  await page.click('#sequence-abort');
  await text('sequence-status', 'The sequence is aborted; its settings are put back.');
  await text('sequence-state', 'No sequence runs. The last one aborted after 1 step, its settings put back.');
  assert.equal(await page.locator('#sequence-abort').isVisible(), false);
  assert.deepEqual(await scpi(board, 'ANAL:VOLT? (@3)', 'STAT:OPER:COND?'), ['1.00', '0']);
});

test('a change made on the page shows in its Journal section, with who made it', async () => {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavlo-journal-'));
  const kept = await startServer('sim:slot=4', '--http-write', '--state-dir', stateDir);
  const other = await context.newPage();
  try {
    await other.goto(kept.url);
    await other.waitForSelector('#journal:not([hidden])', { timeout: 5000 });
    await other.waitForSelector(control('digital', 3, 'on'), { timeout: 5000 });
    await other.click(control('digital', 3, 'on'));
    const row = other.locator('#journal-table tbody tr', { hasText: 'digital 3 on off \u2192 on' });
    await row.waitFor({ timeout: 10000 });
    assert.match(await row.locator('td').nth(1).textContent(), /^http 127\.0\.0\.1/);
  } finally {
    await other.close();
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
  // Without --state-dir the section stays hidden and the page asks for no journal.
  assert.equal(await page.isHidden('#journal'), true);
});

test('no script errors and nothing refused by the browser', () => {
  // Refused requests (400, 409, 422) are the only errors the browser logs, as it does for every failed request.
  assert.deepEqual(pageErrors.filter((e) => !/status of (400|409|422)\b/.test(e)), []);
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
  await other.waitForSelector('#protection:not([hidden])');
  assert.equal(await other.locator('#protection-controls').isHidden(), true);
  assert.equal(await other.locator('#watchdog-toggle').isVisible(), false);
  assert.equal(await other.locator('meta[name="tavlo-token"]').getAttribute('content'), '');
  assert.equal(await other.locator(cell('digital', 8, 'on')).textContent(), 'off = a-c');
  assert.equal(await other.locator('#port').textContent(), 'simulated private bus (the server\'s own)');
  assert.ok(await other.locator('#port-badge').isVisible());
  await other.close();
});

test('a board without drift shows a figure within its uncertainty of 0 after a minute', async () => {
  const settled = () => /^[+-]/.test(document.querySelector('#drift').textContent);
  await stillPage.waitForFunction(settled, null, { timeout: Math.max(1000, stillStarted + 90000 - Date.now()) });
  const after = (Date.now() - stillStarted) / 1000;
  const text = await stillPage.locator('#drift').textContent();
  const [value, uncertainty] = driftOf(text);
  console.log(`the board without drift reads "${text}" ${after.toFixed(1)} s after its server started`);
  assert.ok(Math.abs(value) <= uncertainty, text);
  // Settled at 20 ppm; the page's bound also takes in the rounding of the figure it shows.
  assert.ok(uncertainty <= 21, text);
  await stillPage.close();
});
