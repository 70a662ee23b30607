// The collector's live page: polls /api/state for every bus and meter, and
// draws the history of one meter with uPlot from /api/history and
// /api/energy. Every text from the collector (names, values, alarm texts,
// reasons) goes into the document as text (textContent), never as markup.
'use strict';

(function () {
  const POLL_MS = 2000;           // the state
  const REQUEST_TIMEOUT_MS = 10000;
  const PLOT_REFRESH_MS = { hour: 15000, day: 60000, week: 300000 };
  const PLOT_HEIGHT = 190;

  // The page's names of the record's values; a metric not listed shows its own name.
  const LABELS = {
    combined_active_energy: 'Combined active energy',
    forward_active_energy: 'Forward active energy',
    reverse_active_energy: 'Reverse active energy',
    voltage: 'Voltage',
    current: 'Current',
    active_power: 'Active power',
    power_factor: 'Power factor',
    frequency: 'Frequency',
    reactive_power: 'Reactive power',
    apparent_power: 'Apparent power',
    comm_address: 'Address',
    baud_parity: 'Line settings',
    program_enable: 'Programming',
  };
  const STATE_TEXT = { online: 'online', offline: 'offline', waiting: 'waiting for its first round' };
  const COLORS = ['#1f6fb2', '#c2571a', '#2d8a3e', '#8a3ea8'];

  const view = {
    meter: null,     // the plotted meter's name
    window: 'hour',
    per: 'hour',
    meters: [],      // names, in the order of the state
    plots: [],       // uPlot instances
    plotTimer: null,
    drawnOnce: false,
    seq: 0,          // the latest plot request: an older answer is dropped
    history: null,   // the state says whether there is one
  };

  // ---- small helpers -------------------------------------------------------

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function byId(id) { return document.getElementById(id); }

  async function getJson(url) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), REQUEST_TIMEOUT_MS);
    try {
      const res = await fetch(url, { signal: ctl.signal, cache: 'no-store' });
      let body = null;
      try { body = await res.json(); } catch (e) { body = null; }
      if (!res.ok) {
        const reason = body && typeof body.error === 'string' ? body.error : res.status + ' ' + res.statusText;
        throw new Error(reason);
      }
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  function clockText(epoch) {
    return new Date(epoch * 1000).toLocaleString(undefined, { hour12: false });
  }

  function ageText(seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 90) return Math.round(seconds) + ' s ago';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 129600) return Math.round(seconds / 3600) + ' h ago';
    return Math.round(seconds / 86400) + ' days ago';
  }

  // "12:00:01 (3 s ago)", the age against the collector's own clock.
  function whenText(t, now) {
    return clockText(t.epoch) + ' (' + ageText(now - t.epoch) + ')';
  }

  function readHash() {
    const p = new URLSearchParams(location.hash.slice(1));
    if (PLOT_REFRESH_MS[p.get('window')]) view.window = p.get('window');
    if (p.get('per') === 'hour' || p.get('per') === 'day') view.per = p.get('per');
    if (p.get('meter')) view.meter = p.get('meter');
  }

  function writeHash() {
    const p = new URLSearchParams();
    p.set('meter', view.meter || '');
    p.set('window', view.window);
    p.set('per', view.per);
    history.replaceState(null, '', '#' + p.toString());
  }

  // ---- the site: buses and meters ---------------------------------------

  function alarmLine(className, prefix, a, now) {
    const line = el('li', className);
    line.append(el('span', 'alarm-prefix', prefix));
    line.append(el('span', 'alarm-id', a.id));
    if (a.signal) line.append(el('span', 'alarm-signal', a.signal));
    if (a.text) line.append(el('span', 'alarm-text', a.text));
    if (a.value) line.append(el('span', 'alarm-value', 'value ' + a.value));
    line.append(el('span', 'alarm-level', 'level ' + a.level));
    line.append(el('time', 'alarm-time', whenText(a, now)));
    return line;
  }

  function meterCard(m, now) {
    const card = el('article', 'meter');
    card.dataset.state = m.state;
    const head = el('div', 'meter-head');
    head.append(el('h3', 'meter-name', m.name));
    head.append(el('span', 'state state-' + m.state, STATE_TEXT[m.state] || m.state));
    card.append(head);
    card.append(el('p', 'meta', 'slave ' + m.slave + ' · data id ' + m.data_id + ' · rounds ' +
      m.rounds.completed + ' completed, ' + m.rounds.failed + ' failed'));
    card.append(el('p', 'last-good', 'last good round: ' + (m.last_good ? whenText(m.last_good, now) : 'none yet')));
    if (m.last_failure) {
      const f = el('p', 'last-failure');
      f.append(el('span', null, 'last failure: ' + whenText(m.last_failure, now) + ', ' + m.last_failure.end + ': '));
      f.append(el('span', 'reason', m.last_failure.reason));
      card.append(f);
    }
    if (m.values.length > 0) {
      const table = el('table', 'values');
      for (const v of m.values) {
        const row = el('tr', 'value-row');
        row.dataset.metric = v.metric;
        row.append(el('th', null, LABELS[v.metric] || v.metric));
        row.append(el('td', 'value', v.text === null ? '—' : v.text));
        row.append(el('td', 'unit', v.unit || ''));
        table.append(row);
      }
      card.append(table);
    }
    if (m.meter_clock) card.append(el('p', 'meter-clock', 'meter clock: ' + m.meter_clock));

    const alarms = el('div', 'alarms');
    alarms.append(el('h4', null, 'Alarms'));
    const list = el('ul', 'standing');
    for (const a of m.alarms.standing) list.append(alarmLine('alarm alarm-standing', 'standing since', a, now));
    if (m.alarms.standing.length === 0) list.append(el('li', 'none', 'none standing'));
    alarms.append(list);
    const past = el('ul', 'past');
    if (m.alarms.last_raised) past.append(alarmLine('alarm alarm-raised', 'last raised', m.alarms.last_raised, now));
    if (m.alarms.last_cleared) past.append(alarmLine('alarm alarm-cleared', 'last cleared', m.alarms.last_cleared, now));
    if (past.children.length > 0) alarms.append(past);
    card.append(alarms);
    return card;
  }

  function renderSite(state) {
    const site = byId('site');
    const parts = [];
    const names = [];
    for (const bus of state.buses) {
      const section = el('section', 'bus');
      const online = bus.meters.filter((m) => m.state === 'online').length;
      const head = el('div', 'bus-head');
      head.append(el('h2', 'bus-name', bus.name));
      head.append(el('span', 'bus-meta', online + ' of ' + bus.meters.length + ' meters online · requests ' +
        bus.requests + ', ' + bus.failed_requests + ' failed'));
      section.append(head);
      const grid = el('div', 'meters');
      for (const m of bus.meters) {
        grid.append(meterCard(m, state.epoch));
        names.push(m.name);
      }
      section.append(grid);
      parts.push(section);
    }
    site.replaceChildren(...parts);
    updateMeterChoice(names);
  }

  async function pollState() {
    const status = byId('status');
    try {
      const state = await getJson('/api/state');
      renderSite(state);
      status.textContent = 'live · collector time ' + clockText(state.epoch);
      status.className = 'status live';
      if (view.history === null) {
        view.history = state.history;
        byId('history').hidden = !state.history;
        byId('no-history').hidden = state.history;
        if (state.history) refreshPlots();
      }
    } catch (e) {
      status.textContent = 'no answer from the collector (' + e.message + '); trying again';
      status.className = 'status lost';
    }
    setTimeout(pollState, POLL_MS);
  }

  // ---- plots -------------------------------------------------------------

  function updateMeterChoice(names) {
    const same = names.length === view.meters.length && names.every((n, i) => n === view.meters[i]);
    if (!same) {
      view.meters = names;
      const select = byId('plot-meter');
      select.replaceChildren(...names.map((n) => {
        const o = el('option', null, n);
        o.value = n;
        return o;
      }));
    }
    if (names.length > 0 && (view.meter === null || !names.includes(view.meter))) {
      view.meter = names[0];
      if (view.history) refreshPlots();
    }
    byId('plot-meter').value = view.meter || '';
  }

  function markChoices() {
    for (const b of byId('plot-window').querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String(b.dataset.window === view.window));
    }
    for (const b of byId('energy-per').querySelectorAll('button')) {
      b.setAttribute('aria-pressed', String(b.dataset.per === view.per));
    }
  }

  function plotWidth() {
    return Math.max(300, Math.min(byId('plots').clientWidth - 4, 1400));
  }

  function clearPlots() {
    for (const p of view.plots) p.destroy();
    view.plots = [];
    byId('plots').replaceChildren();
  }

  function plotBox(metric, title) {
    const box = el('figure', 'plot');
    box.dataset.metric = metric;
    box.append(el('figcaption', 'plot-title', title));
    byId('plots').append(box);
    return box;
  }

  function seriesPlot(h, s, i) {
    const box = plotBox(s.metric, s.label + (s.unit ? ' (' + s.unit + ')' : ''));
    const color = COLORS[i % COLORS.length];
    const data = [h.time, s.min, s.avg, s.max];
    const opts = {
      width: plotWidth(),
      height: PLOT_HEIGHT,
      scales: { x: { time: true, range: [h.from, h.to] } },
      series: [
        {},
        { label: 'min', stroke: color + '55', width: 1 },
        { label: 'mean', stroke: color, width: 1.5 },
        { label: 'max', stroke: color + '55', width: 1 },
      ],
      bands: [{ series: [3, 1], fill: color + '22' }],
      axes: [{}, { size: 64 }],
      legend: { live: true },
    };
    const plot = new uPlot(opts, data, box);
    box.dataset.points = String(h.points);
    return plot;
  }

  function energyPlot(e) {
    const unit = e.unit;
    const box = plotBox('energy', 'Energy per ' + e.per + ' (' + unit + ')');
    const bars = uPlot.paths.bars({ size: [0.8, 60], align: 1 });
    const to = Number;
    const data = [e.start, e.forward.map((v) => (v === null ? null : to(v))),
      e.reverse.map((v) => (v === null ? null : to(v)))];
    const step = e.per === 'hour' ? 3600 : 86400;
    const opts = {
      width: plotWidth(),
      height: PLOT_HEIGHT,
      scales: { x: { time: true, range: [e.start.length ? e.start[0] : e.from, e.to + step / 2] } },
      series: [
        {},
        { label: 'forward', stroke: '#1f6fb2', fill: '#1f6fb2aa', paths: bars, points: { show: false } },
        { label: 'reverse', stroke: '#c2571a', fill: '#c2571aaa', paths: bars, points: { show: false } },
      ],
      axes: [{}, { size: 64 }],
    };
    const plot = new uPlot(opts, data, box);
    box.dataset.points = String(e.start.length);
    return plot;
  }

  async function refreshPlots() {
    clearTimeout(view.plotTimer);
    markChoices();
    const note = byId('plot-note');
    if (!view.meter) return;
    if (typeof uPlot === 'undefined') {
      note.textContent = 'this collector was built without uPlot: no plots';
      return;
    }
    writeHash();
    const meter = encodeURIComponent(view.meter);
    const limit = Math.max(100, Math.min(1000, plotWidth()));
    const started = performance.now();
    const seq = ++view.seq;
    try {
      const [h, e] = await Promise.all([
        getJson('/api/history?meter=' + meter + '&window=' + view.window + '&limit=' + limit),
        getJson('/api/energy?meter=' + meter + '&window=' + view.window + '&per=' + view.per),
      ]);
      if (seq !== view.seq) return; // another meter or window was chosen meanwhile
      clearPlots();
      h.series.forEach((s, i) => view.plots.push(seriesPlot(h, s, i)));
      view.plots.push(energyPlot(e));
      note.textContent = h.samples + ' records, ' + h.points + ' points' +
        (h.bucket_s > 1 ? ' (' + h.bucket_s + ' s each: min, mean, max)' : '') +
        ' · drawn in ' + Math.round(performance.now() - started) + ' ms';
      if (!view.drawnOnce) {
        view.drawnOnce = true;
        performance.mark('dds-plots-drawn');
        document.documentElement.dataset.plots = 'drawn';
      }
    } catch (err) {
      if (seq !== view.seq) return;
      note.textContent = 'history: ' + err.message;
    }
    view.plotTimer = setTimeout(refreshPlots, PLOT_REFRESH_MS[view.window]);
  }

  // ---- start ---------------------------------------------------------------

  function start() {
    readHash();
    byId('plot-meter').addEventListener('change', (ev) => {
      view.meter = ev.target.value;
      refreshPlots();
    });
    byId('plot-window').addEventListener('click', (ev) => {
      const w = ev.target.dataset && ev.target.dataset.window;
      if (w && PLOT_REFRESH_MS[w]) {
        view.window = w;
        refreshPlots();
      }
    });
    byId('energy-per').addEventListener('click', (ev) => {
      const p = ev.target.dataset && ev.target.dataset.per;
      if (p === 'hour' || p === 'day') {
        view.per = p;
        refreshPlots();
      }
    });
    let resizeTimer = null;
    window.addEventListener('resize', () => {
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        for (const p of view.plots) p.setSize({ width: plotWidth(), height: PLOT_HEIGHT });
      }, 200);
    });
    markChoices();
    pollState();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
