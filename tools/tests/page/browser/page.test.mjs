// The live page in a real browser: headless Chromium (the system's) loads
// the page from a collector polling the simulator, with a week of 5 s
// rounds in its history, and the test reads the rendered document through
// the DevTools protocol: every meter and its voltage, the alarm that the
// simulated values raise, the plots drawn; then the page over a site with
// hostile names (page_fixture_server) shows them as text. Every process is
// started on a free loopback port and stopped by its pid; every wait is
// bounded. A screenshot and the load time go to $DDS_ARTIFACTS.
//
//   DDS_BUILD=build node --test tools/tests/page/browser/page.test.mjs
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Browser, delay, findChromium } from './chromium.mjs';

const BUILD = path.resolve(process.env.DDS_BUILD || 'build');
const TOOLS = path.join(BUILD, 'tools');
const COLLECT = path.join(TOOLS, 'dds3366d-collect');
const SIM = path.join(TOOLS, 'dds3366d-sim');
const FILL = path.join(TOOLS, 'tests/page/page_history_fill');
const FIXTURE = path.join(TOOLS, 'tests/page/page_fixture_server');
const ARTIFACTS = path.resolve(process.env.DDS_ARTIFACTS || path.join(BUILD, 'artifacts'));
const WIDTH = 1280;
const WEEK_S = 7 * 86400;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dds3366d-page-'));
const children = [];
let browser = null;
let page = null;
let collectorUrl = '';
let weekRecords = 0;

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

// A process of the test, its output in <name>.out and <name>.err.
function start(name, argv) {
  const out = fs.openSync(path.join(dir, name + '.out'), 'w');
  const err = fs.openSync(path.join(dir, name + '.err'), 'w');
  const child = spawn(argv[0], argv.slice(1), { cwd: dir, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  child.exitedPromise = new Promise((resolve) => child.on('exit', resolve));
  child.label = name;
  children.push(child);
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  process.kill(child.pid, 'SIGTERM');
  const ended = await Promise.race([child.exitedPromise.then(() => true), delay(5000).then(() => false)]);
  if (!ended) {
    process.kill(child.pid, 'SIGKILL');
    await child.exitedPromise;
  }
}

function output(name, stream = 'err') {
  try { return fs.readFileSync(path.join(dir, name + '.' + stream), 'utf8'); } catch (e) { return ''; }
}

async function until(what, timeoutMs, check) {
  const end = Date.now() + timeoutMs;
  let last = null;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error('timed out after ' + timeoutMs + ' ms: ' + what + (last ? ' (' + last.message + ')' : ''));
    await delay(100);
  }
}

async function getJson(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(5000) });
  return { status: res.status, body: await res.json() };
}

// Records of a synthetic meter up to now: their count and the last forward energy (hundredths of a kWh).
function fill(dataId, seconds, step) {
  const r = spawnSync(FILL, [path.join(dir, 'site.db'), String(dataId), String(seconds), String(step)],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, 'page_history_fill: ' + r.stderr);
  const m = /^(\d+) records, forward energy at the end (\d+)/.exec(r.stdout);
  assert.ok(m, r.stdout);
  return { records: Number(m[1]), forward: Number(m[2]) };
}

// Registers 500-506, the meter's clock: the local time now, in BCD.
function clockRegisters() {
  const now = new Date();
  const bcd = (v) => parseInt(String(v), 16);
  return { 500: bcd(now.getSeconds()), 501: bcd(now.getMinutes()), 502: bcd(now.getHours()), 503: bcd(now.getDay()),
    504: bcd(now.getDate()), 505: bcd(now.getMonth() + 1), 506: bcd(now.getFullYear() % 100) };
}

// Registers 0-5 for the energy counters, so that the meter goes on from its history.
function energyRegisters(centiKwh) {
  return { 0: Math.floor(centiKwh / 65536), 1: centiKwh % 65536, 2: Math.floor(centiKwh / 65536), 3: centiKwh % 65536, 4: 0, 5: 0 };
}

// The simulator's fixed registers: main-incomer at 253.4 V (above its 250 V
// threshold), workshop at 230.1 V; slave 3 is not served (offline).
const PROFILES = {
  'p1.json': { 6: 2534, 8: 10504, 10: 22615, 11: 973, 12: 5001, 507: 1, 550: 0x0140 },
  'p2.json': { 6: 2301, 8: 5012, 10: 11020, 11: 955, 12: 4998, 507: 2, 550: 0x0140 },
};
// Mode 5: an upper voltage threshold of 250 V, under an alarm id that is markup.
const HOSTILE_ALARM = '<script>window.__pwned=1</script>HV';
const SETTINGS = {
  appSetting: { b_mode: 5 },
  thresholdSetting: {
    v: { SignalName: '电压', ID: HOSTILE_ALARM, UpValue: '250', UpReconverValue: '245', UpAlarmLevel: '2' },
  },
};

before(async () => {
  for (const tool of [COLLECT, SIM, FILL, FIXTURE]) {
    assert.ok(fs.existsSync(tool), tool + ' not built');
  }
  const chromium = findChromium();
  assert.ok(chromium, 'chromium not found on PATH (set CHROMIUM, or run ./dev setup)');
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(dir, 'mode5.json'), JSON.stringify(SETTINGS));

  // A week of 5 s rounds for the plotted meter, a day for the other; the
  // simulated meters count on from there.
  const week = fill(101, WEEK_S, 5);
  const day = fill(102, 86400, 5);
  weekRecords = week.records;
  const counters = { 'p1.json': week.forward + 3, 'p2.json': day.forward + 2 };
  for (const [name, regs] of Object.entries(PROFILES)) {
    fs.writeFileSync(path.join(dir, name),
      JSON.stringify({ ...regs, ...energyRegisters(counters[name]), ...clockRegisters() }));
  }

  const sim = start('sim', [SIM, '--tcp', '127.0.0.1:0', '--meter', '1:profile=p1.json', '--meter', '2:profile=p2.json']);
  const simAddress = await until('the simulator listens', 10000, () => {
    assert.equal(sim.exitCode, null, 'simulator ended: ' + output('sim'));
    const m = /serving slaves .* on (\S+)/.exec(output('sim'));
    return m && m[1];
  });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'site.toml'), `history = "site.db"

[[bus]]
name = "line1"
kind = "tcp"
address = "${simAddress}"
interval_s = 1
timeout_ms = 300
retries = 0
offline_after = 1

  [[bus.meter]]
  name = "main-incomer"
  slave = 1
  data_id = 101
  settings = "mode5.json"

  [[bus.meter]]
  name = "workshop"
  slave = 2
  data_id = 102

  [[bus.meter]]
  name = "spare"
  slave = 3
  data_id = 103

[metrics]
address = "127.0.0.1:${port}"
`);
  const collector = start('collector', [COLLECT, 'site.toml']);
  collectorUrl = 'http://127.0.0.1:' + port;
  await until('the collector sees both meters, the alarm and the offline one', 20000, async () => {
    assert.equal(collector.exitCode, null, 'collector ended: ' + output('collector'));
    const { body } = await getJson(collectorUrl + '/api/state');
    const meters = Object.fromEntries(body.buses.flatMap((b) => b.meters).map((m) => [m.name, m]));
    return meters['main-incomer'].state === 'online' && meters['main-incomer'].alarms.standing.length === 1 &&
      meters.workshop.state === 'online' && meters.spare.state === 'offline';
  });

  browser = await Browser.launch(chromium);
  page = await browser.newPage(WIDTH, 900);
}, { timeout: 90000 });

after(async () => {
  if (browser) await browser.close();
  for (const child of children.reverse()) await stop(child);
  if (process.exitCode) {
    console.log('kept for a look: ' + dir);
  } else {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// What the page shows of each meter.
const READ_METERS = `[...document.querySelectorAll('article.meter')].map((card) => {
  const value = (metric) => {
    const row = card.querySelector('tr[data-metric="' + metric + '"]');
    return row ? row.querySelector('.value').textContent + ' ' + row.querySelector('.unit').textContent : null;
  };
  return {
    name: card.querySelector('.meter-name').textContent,
    bus: card.closest('section.bus').querySelector('.bus-name').textContent,
    state: card.querySelector('.state').textContent,
    voltage: value('voltage'),
    frequency: value('frequency'),
    lastGood: card.querySelector('.last-good').textContent,
    standing: [...card.querySelectorAll('.alarm-standing')].map((a) => ({
      id: a.querySelector('.alarm-id').textContent,
      signal: a.querySelector('.alarm-signal').textContent,
      text: a.querySelector('.alarm-text') ? a.querySelector('.alarm-text').textContent : '',
      time: a.querySelector('.alarm-time').textContent,
    })),
    raised: [...card.querySelectorAll('.alarm-raised .alarm-id')].map((a) => a.textContent),
  };
})`;

test('every meter and its current voltage are shown', { timeout: 30000 }, async () => {
  await page.navigate(collectorUrl + '/#window=week');
  await page.waitFor(`document.querySelectorAll('article.meter').length === 3 &&
    document.querySelector('#status').classList.contains('live')`, 15000, 'three meters on a live page');
  const meters = await page.evaluate(READ_METERS);
  const byName = Object.fromEntries(meters.map((m) => [m.name, m]));
  assert.deepEqual(meters.map((m) => m.name), ['main-incomer', 'workshop', 'spare']);
  assert.ok(meters.every((m) => m.bus === 'line1'));
  assert.equal(byName['main-incomer'].voltage, '253.4 V');
  assert.equal(byName['main-incomer'].frequency, '50.01 Hz');
  assert.equal(byName.workshop.voltage, '230.1 V');
  assert.equal(byName['main-incomer'].state, 'online');
  assert.equal(byName.spare.state, 'offline');
  assert.match(byName['main-incomer'].lastGood, /^last good round: .+ \(\d+ s ago\)$/);
  assert.equal(byName.spare.lastGood, 'last good round: none yet');
  // The same texts as the collector's own state.
  const { body } = await getJson(collectorUrl + '/api/state');
  const served = body.buses[0].meters.find((m) => m.name === 'workshop').values.find((v) => v.metric === 'voltage');
  assert.equal(served.text + ' ' + served.unit, byName.workshop.voltage);
});

test('the alarm raised by the simulated values appears, as text', { timeout: 30000 }, async () => {
  await page.waitFor(`document.querySelectorAll('.alarm-standing').length > 0`, 10000, 'a standing alarm');
  const main = (await page.evaluate(READ_METERS)).find((m) => m.name === 'main-incomer');
  assert.equal(main.standing.length, 1);
  const alarm = main.standing[0];
  assert.equal(alarm.id, HOSTILE_ALARM + '001');
  assert.equal(alarm.signal, '电压');
  assert.match(alarm.text, /253\.39\d*高于阈值:250/);
  assert.match(alarm.time, /\(\d+ (s|min) ago\)$/);
  assert.deepEqual(main.raised, [HOSTILE_ALARM + '001']);
  // The markup in the alarm id stayed text: no script of it ran or was made.
  assert.equal(await page.evaluate('typeof window.__pwned'), 'undefined');
  assert.equal(await page.evaluate('document.scripts.length'), 2);
});

test('the plots are drawn from a week of history', { timeout: 60000 }, async () => {
  await page.waitFor(`document.documentElement.dataset.plots === 'drawn'`, 30000, 'the plots');
  const plots = await page.evaluate(`[...document.querySelectorAll('figure.plot')].map((f) => {
    const canvas = f.querySelector('canvas');
    let inked = 0;
    if (canvas) {
      const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) inked++;
    }
    return { metric: f.dataset.metric, points: Number(f.dataset.points), width: canvas ? canvas.width : 0, inked };
  })`);
  assert.deepEqual(plots.map((p) => p.metric), ['voltage', 'current', 'active_power', 'frequency', 'energy']);
  for (const p of plots) {
    assert.ok(p.width >= 300, p.metric + ': canvas ' + p.width + ' wide');
    assert.ok(p.inked > 2000, p.metric + ': ' + p.inked + ' pixels drawn');
  }
  // A week thinned on the server: about a point per pixel, not 120,000.
  assert.ok(plots[0].points >= 500 && plots[0].points <= 1000, 'voltage points: ' + plots[0].points);
  assert.ok(plots[4].points >= 168 && plots[4].points <= 170, 'energy per hour over a week: ' + plots[4].points);

  const loadMs = await page.evaluate(`performance.getEntriesByName('dds-plots-drawn')[0].startTime`);
  const note = await page.evaluate(`document.querySelector('#plot-note').textContent`);
  const line = `live page with a week of history (${weekRecords} records of 5 s rounds for the plotted meter): ` +
    `plots drawn ${Math.round(loadMs)} ms after the navigation started; ${note}`;
  console.log(line);
  fs.writeFileSync(path.join(ARTIFACTS, 'live-page-load.txt'), line + '\n');
  await page.screenshot(path.join(ARTIFACTS, 'live-page.png'), WIDTH);
  console.log('screenshot: ' + path.join(ARTIFACTS, 'live-page.png'));
  assert.deepEqual(page.exceptions, [], 'errors in the page');
});

test('a meter named with <script> is shown as text', { timeout: 30000 }, async () => {
  const fixture = start('fixture', [FIXTURE, '0']);
  const port = await until('the fixture server listens', 10000, () => {
    assert.equal(fixture.exitCode, null, 'fixture server ended: ' + output('fixture'));
    const m = /listening on (\d+)/.exec(output('fixture', 'out'));
    return m && m[1];
  });
  const hostile = await browser.newPage(WIDTH, 900);
  await hostile.navigate('http://127.0.0.1:' + port + '/');
  await hostile.waitFor(`document.querySelectorAll('article.meter').length === 2`, 15000, 'two meters');
  const seen = await hostile.evaluate(`({
    names: [...document.querySelectorAll('.meter-name')].map((e) => e.textContent),
    bus: document.querySelector('.bus-name').textContent,
    alarm: document.querySelector('.alarm-standing .alarm-id').textContent,
    alarmText: document.querySelector('.alarm-standing .alarm-text').textContent,
    signal: document.querySelector('.alarm-standing .alarm-signal').textContent,
    reason: document.querySelector('.last-failure .reason').textContent,
    options: [...document.querySelectorAll('#plot-meter option')].map((o) => o.textContent),
    markup: document.querySelectorAll('img, svg, b, i, script:not([src])').length,
    scripts: document.scripts.length,
    pwned: typeof window.__pwned,
  })`);
  assert.deepEqual(seen.names, ['<script>window.__pwned=1</script>meter', 'plain-meter']);
  assert.equal(seen.bus, '<img src=x onerror="window.__pwned=2">');
  assert.equal(seen.alarm, '<svg onload="window.__pwned=3">U001');
  assert.equal(seen.alarmText, '<i>over</i> & "above"');
  assert.equal(seen.signal, '<b>电压</b>');
  assert.equal(seen.reason, '<script>window.__pwned=4</script>no reply');
  assert.deepEqual(seen.options, seen.names);
  assert.equal(seen.markup, 0);
  assert.equal(seen.scripts, 2);
  assert.equal(seen.pwned, 'undefined');
  assert.deepEqual(hostile.exceptions, [], 'errors in the page');
  await stop(fixture);
});
