// The live page in a real browser: headless Chromium (the system's) loads
// the page from a collector polling the simulator, with a week of 5 s
// rounds in its history, and the test reads the rendered document through
// the DevTools protocol: every meter and its voltage, the alarm that the
// simulated values raise, the plots drawn with the alarm's threshold, the
// summary bar and the alarm card on top (also at a phone's size), offline
// meters first, the values of a meter gone away greyed with their time, one
// time format; then the page over a site with hostile names
// (page_fixture_server) shows them as text. Every process is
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
const PHONE = { width: 390, height: 844 };
// The page's one time format, alone or with the age behind it.
const TIME_RE = /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d( \(\d+ (s|min|h|days) ago\))?$/;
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
// threshold), workshop at 230.1 V; slave 3 is not served (offline). A second
// simulator serves feeder on a bus of its own, and goes away once the
// collector has seen it: its values turn stale.
const PROFILES = {
  'p1.json': { 6: 2534, 8: 10504, 10: 22615, 11: 973, 12: 5001, 507: 1, 550: 0x0140 },
  'p2.json': { 6: 2301, 8: 5012, 10: 11020, 11: 955, 12: 4998, 507: 2, 550: 0x0140 },
  'p4.json': { 6: 2410, 8: 2000, 10: 4800, 11: 990, 12: 5000, 507: 4, 550: 0x0240 },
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
  const counters = { 'p1.json': week.forward + 3, 'p2.json': day.forward + 2, 'p4.json': 100 };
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
  const sim2 = start('sim2', [SIM, '--tcp', '127.0.0.1:0', '--meter', '4:profile=p4.json']);
  const sim2Address = await until('the second simulator listens', 10000, () => {
    assert.equal(sim2.exitCode, null, 'simulator ended: ' + output('sim2'));
    const m = /serving slaves? .* on (\S+)/.exec(output('sim2'));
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

[[bus]]
name = "line2"
kind = "tcp"
address = "${sim2Address}"
interval_s = 1
timeout_ms = 300
retries = 0
offline_after = 1

  [[bus.meter]]
  name = "feeder"
  slave = 4
  data_id = 104

[metrics]
address = "127.0.0.1:${port}"
`);
  const collector = start('collector', [COLLECT, 'site.toml']);
  collectorUrl = 'http://127.0.0.1:' + port;
  const meterStates = async () => {
    assert.equal(collector.exitCode, null, 'collector ended: ' + output('collector'));
    const { body } = await getJson(collectorUrl + '/api/state');
    return Object.fromEntries(body.buses.flatMap((b) => b.meters).map((m) => [m.name, m]));
  };
  await until('the collector sees the meters, the alarm and the offline one', 20000, async () => {
    const meters = await meterStates();
    return meters['main-incomer'].state === 'online' && meters['main-incomer'].alarms.standing.length === 1 &&
      meters.workshop.state === 'online' && meters.spare.state === 'offline' && meters.feeder.state === 'online';
  });
  await stop(sim2);
  await until('feeder goes offline', 20000, async () => (await meterStates()).feeder.state === 'offline');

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
  const part = (metric, cls) => {
    const e = card.querySelector('tr[data-metric="' + metric + '"] .' + cls);
    return e ? e.textContent : null;
  };
  const voltageCell = card.querySelector('tr[data-metric="voltage"] .value');
  return {
    name: card.querySelector('.meter-name').textContent,
    stale: card.classList.contains('stale'),
    asOf: card.querySelector('.as-of') ? card.querySelector('.as-of').textContent : null,
    voltageColor: voltageCell ? getComputedStyle(voltageCell).color : null,
    baudEnglish: part('baud_parity', 'value-en'),
    baudOwn: part('baud_parity', 'value-own'),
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

test('every meter and its current voltage are shown, offline and in alarm first', { timeout: 30000 }, async () => {
  await page.navigate(collectorUrl + '/#window=week');
  await page.waitFor(`document.querySelectorAll('article.meter').length === 4 &&
    document.querySelector('#status').classList.contains('live')`, 15000, 'four meters on a live page');
  const meters = await page.evaluate(READ_METERS);
  const byName = Object.fromEntries(meters.map((m) => [m.name, m]));
  // On each bus: offline, then in alarm, then the others in their order.
  assert.deepEqual(meters.map((m) => m.name), ['spare', 'main-incomer', 'workshop', 'feeder']);
  assert.deepEqual(meters.map((m) => m.bus), ['line1', 'line1', 'line1', 'line2']);
  // A coded register in English, the meter's own text beside it.
  assert.equal(byName['main-incomer'].baudEnglish, '9600 bps, no parity');
  assert.equal(byName['main-incomer'].baudOwn, '9600bps,无校验');
  assert.equal(byName.feeder.baudEnglish, '9600 bps, odd parity');
  assert.equal(byName['main-incomer'].voltage, '253.4 V');
  assert.equal(byName['main-incomer'].frequency, '50.01 Hz');
  assert.equal(byName.workshop.voltage, '230.1 V');
  assert.equal(byName['main-incomer'].state, 'online');
  assert.equal(byName.spare.state, 'offline');
  assert.match(byName['main-incomer'].lastGood.replace('last good round: ', ''), TIME_RE);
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

test('the values of a meter gone away are greyed, as of their time', { timeout: 30000 }, async () => {
  const byName = Object.fromEntries((await page.evaluate(READ_METERS)).map((m) => [m.name, m]));
  const feeder = byName.feeder;
  assert.equal(feeder.state, 'offline');
  assert.equal(feeder.voltage, '241.0 V'); // still shown
  assert.ok(feeder.stale);
  assert.match(feeder.asOf, /^as of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.ok(!byName.workshop.stale && byName.workshop.asOf === null);
  assert.notEqual(feeder.voltageColor, byName.workshop.voltageColor);
  // The last good round is the time of the values.
  assert.equal(feeder.asOf.replace('as of ', ''), feeder.lastGood.replace('last good round: ', '').replace(/ \(.*\)$/, ''));
});

test('the summary bar and the alarm card stand on top, also on a phone', { timeout: 30000 }, async () => {
  const phone = await browser.newPage(PHONE.width, PHONE.height, true);
  await phone.navigate(collectorUrl + '/');
  await phone.waitFor(`document.querySelectorAll('article.meter').length === 4`, 15000, 'four meters');
  const seen = await phone.evaluate(`(() => {
    const rect = (e) => e.getBoundingClientRect();
    const bar = document.querySelector('#summary');
    const card = document.querySelector('#alarm-card');
    return {
      text: bar.querySelector('.summary-text').textContent,
      look: [...bar.querySelectorAll('button.attention')].map((b) => b.textContent),
      state: bar.dataset.state,
      barBottom: rect(bar).bottom,
      cardBottom: rect(card).bottom,
      alarms: [...card.querySelectorAll('.site-alarm')].map((a) => ({
        meter: a.querySelector('.alarm-meter').textContent,
        id: a.querySelector('.alarm-id').textContent,
        threshold: a.querySelector('.alarm-threshold') ? a.querySelector('.alarm-threshold').textContent : null,
        level: a.querySelector('.alarm-level').textContent,
        time: a.querySelector('.alarm-time').textContent,
      })),
      firstCard: document.querySelector('article.meter .meter-name').textContent,
      width: document.documentElement.scrollWidth,
    };
  })()`);
  assert.equal(seen.text, '4 meters: 2 online, 2 offline · 1 alarm standing');
  assert.deepEqual(seen.look, ['spare: offline', 'feeder: offline', 'main-incomer: alarm']);
  assert.equal(seen.state, 'bad');
  // Both on the phone's first screen, and nothing wider than it.
  assert.ok(seen.cardBottom <= PHONE.height, 'alarm card ends at ' + seen.cardBottom);
  assert.ok(seen.width <= PHONE.width, 'page ' + seen.width + ' wide');
  assert.equal(seen.alarms.length, 1);
  assert.deepEqual({ ...seen.alarms[0], time: undefined },
    { meter: 'main-incomer', id: HOSTILE_ALARM + '001', threshold: '≥ 250, clears at 245', level: 'level 2', time: undefined });
  assert.match(seen.alarms[0].time, TIME_RE);
  assert.equal(seen.firstCard, 'spare');
  // A button of the bar takes the phone to its meter's card.
  await phone.evaluate(`document.querySelector('#summary button[data-meter="feeder"]').click()`);
  await phone.waitFor(`(() => {
    const top = document.getElementById('meter-feeder').getBoundingClientRect().top;
    const bar = document.querySelector('#summary').getBoundingClientRect();
    return window.scrollY > 0 && bar.top === 0 && top >= bar.bottom && top < bar.bottom + 40;
  })()`, 5000, 'the feeder card just below the bar');
  assert.deepEqual(phone.exceptions, [], 'errors in the page');
});

test('one time format throughout', { timeout: 30000 }, async () => {
  const texts = await page.evaluate(`[...document.querySelectorAll('time')].map((t) => t.textContent)`);
  assert.ok(texts.length >= 4, texts.join(' | ')); // the alarms' and the stale values'
  for (const t of texts) assert.match(t, TIME_RE);
  const status = await page.evaluate(`document.querySelector('#status').textContent`);
  assert.match(status.replace('live · collector time ', ''), TIME_RE);
  const clock = await page.evaluate(`document.querySelector('.meter-clock').textContent`);
  assert.match(clock.replace('meter clock: ', ''), TIME_RE);
});

test('the plots are drawn from a week of history, with the threshold', { timeout: 60000 }, async () => {
  await page.send('Page.bringToFront'); // the phone's tab came in front of it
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

  // main-incomer's 250 V threshold on its voltage plot, and on no other.
  const thresholds = await page.evaluate(`[...document.querySelectorAll('figure.plot')].map((f) => {
    const canvas = f.querySelector('canvas');
    const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let red = 0; // the threshold's colour, #b3261e
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 200 && Math.abs(px[i] - 179) < 25 && Math.abs(px[i + 1] - 38) < 25 && Math.abs(px[i + 2] - 30) < 25) red++;
    }
    return { metric: f.dataset.metric, given: f.dataset.thresholds, drawn: f.dataset.thresholdsDrawn,
      title: f.querySelector('.plot-title').textContent, red };
  })`);
  assert.equal(thresholds[0].given, '1');
  assert.equal(thresholds[0].drawn, '1');
  assert.match(thresholds[0].title, /Up threshold 250 V \(level 2\)/);
  assert.ok(thresholds[0].red > 200, 'threshold pixels: ' + thresholds[0].red);
  for (const t of thresholds.slice(1)) assert.ok(!t.drawn || t.drawn === '0', t.metric);
  assert.ok(thresholds[1].red < 20, 'current plot: ' + thresholds[1].red);

  // The plot's legend: the same time format.
  const at = await page.evaluate(`(() => {
    const over = document.querySelector('figure.plot[data-metric="voltage"] .u-over');
    over.scrollIntoView({ block: 'center' });
    const r = over.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  })()`);
  for (const dx of [0, 5]) {
    await page.send('Input.dispatchMouseEvent', { type: 'mouseMoved', x: at.x + dx, y: at.y });
  }
  const legend = await page.waitFor(`(() => {
    const v = document.querySelector('figure.plot[data-metric="voltage"] .u-legend .u-series:first-child .u-value');
    return v && /^[0-9]{4}-/.test(v.textContent) && v.textContent;
  })()`, 5000, 'the legend shows the time under the cursor');
  assert.match(legend, TIME_RE);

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
    look: [...document.querySelectorAll('#summary button')].map((e) => e.textContent),
    cardAlarm: document.querySelector('#alarm-card .site-alarm .alarm-id').textContent,
    cardMeter: document.querySelector('#alarm-card .site-alarm .alarm-meter').textContent,
    cardThreshold: document.querySelector('#alarm-card .site-alarm .alarm-threshold').textContent,
    bus: document.querySelector('.bus-name').textContent,
    alarm: document.querySelector('.alarm-standing .alarm-id').textContent,
    alarmText: document.querySelector('.alarm-standing .alarm-text').textContent,
    signal: document.querySelector('.alarm-standing .alarm-signal').textContent,
    reason: document.querySelector('.last-failure .reason').textContent,
    options: [...document.querySelectorAll('#plot-meter option')].map((o) => o.textContent),
    markup: document.querySelectorAll('img, svg, b, i, u, script:not([src])').length,
    scripts: document.scripts.length,
    pwned: typeof window.__pwned,
    energy: document.querySelector('.energy-hour')?.textContent,
    energyMarks: document.querySelector('.energy-hour')?.dataset.marks,
  })`);
  // The offline meter first.
  assert.deepEqual(seen.names, ['plain-meter', '<script>window.__pwned=1</script>meter']);
  assert.deepEqual(seen.look, ['plain-meter: offline', '<script>window.__pwned=1</script>meter: alarm']);
  assert.equal(seen.cardAlarm, '<svg onload="window.__pwned=3">U001');
  assert.equal(seen.cardMeter, '<script>window.__pwned=1</script>meter');
  assert.equal(seen.cardThreshold, '≥ <u>250</u>, clears at 245');
  assert.equal(seen.bus, '<img src=x onerror="window.__pwned=2">');
  assert.equal(seen.alarm, '<svg onload="window.__pwned=3">U001');
  assert.equal(seen.alarmText, '<i>over</i> & "above"');
  assert.equal(seen.signal, '<b>电压</b>');
  assert.equal(seen.reason, '<script>window.__pwned=4</script>no reply');
  assert.deepEqual([...seen.options].sort(), [...seen.names].sort());
  assert.equal(seen.markup, 0);
  assert.equal(seen.scripts, 2);
  assert.equal(seen.pwned, 'undefined');
  // The last closed hour's energy, with its mark.
  assert.equal(seen.energyMarks, 'gap');
  assert.match(seen.energy, /^last closed hour \d{4}-\d\d-\d\d \d\d:\d\d:\d\d to .*: 0\.00 kWh forward, 0\.00 kWh reverse · gap \(\d+ rounds missing\)$/);
  assert.deepEqual(hostile.exceptions, [], 'errors in the page');

  // The collector gone: every value on the page greyed, the status says since when.
  const liveColor = await hostile.evaluate(`getComputedStyle(document.querySelector('td.value')).color`);
  await stop(fixture);
  await hostile.waitFor(`document.body.classList.contains('lost')`, 10000, 'the page marked lost');
  const lost = await hostile.evaluate(`({
    status: document.querySelector('#status').textContent,
    color: getComputedStyle(document.querySelector('td.value')).color,
  })`);
  assert.match(lost.status, /^no answer from the collector \(.*\); trying again · values as of \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.notEqual(lost.color, liveColor);
});
