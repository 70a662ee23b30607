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
  const THRESHOLD_COLOR = '#b3261e';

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
    thresholds: {},  // meter name -> its thresholds, from the state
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

  // The page's one time format, in the browser's local time: "2026-12-18 23:07:59"
  // (the meter clock's own format); a plot's ticks show parts of it.
  function two(n) { return String(n).padStart(2, '0'); }
  function dayText(d) { return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()); }
  function minuteText(d) { return two(d.getHours()) + ':' + two(d.getMinutes()); }
  // A closed period's energy with its quality marks: "complete", or what
  // makes it doubtful (rounds missing, a counter that went back, a jump of
  // the meter's clock).
  const MARK_TEXT = { complete: 'complete', gap: 'gap', reset: 'counter reset', clock: 'meter clock jumped' };
  function energyLine(key, title, p) {
    const line = el('p', 'energy energy-' + key);
    line.dataset.marks = p.marks.join(' ');
    line.append(el('span', null, title + ' ' + clockText(Date.parse(p.start) / 1000) + ' to ' +
      clockText(Date.parse(p.end) / 1000) + ': ' + p.forward_active_energy.value.toFixed(2) + ' kWh forward, ' +
      p.reverse_active_energy.value.toFixed(2) + ' kWh reverse · ')); // the meter counts hundredths of a kWh
    const marks = p.marks.map((k) => MARK_TEXT[k] || k).join(', ') +
      (p.missing_rounds > 0 ? ' (' + p.missing_rounds + ' rounds missing)' : '');
    line.append(el('span', p.marks.includes('complete') ? 'mark mark-complete' : 'mark mark-doubt', marks));
    return line;
  }

  function clockText(epoch) {
    const d = new Date(epoch * 1000);
    return dayText(d) + ' ' + minuteText(d) + ':' + two(d.getSeconds());
  }

  // A plot's time ticks: the time of day, with the date where the day
  // changes (and on the first tick); dates alone for ticks a day apart or more.
  function tickTexts(u, splits, axisIdx, space, incr) {
    let lastDay = null;
    return splits.map((t) => {
      const d = new Date(t * 1000);
      const day = dayText(d);
      if (incr >= 86400) return day;
      const text = day !== lastDay ? day + ' ' + minuteText(d) : minuteText(d);
      lastDay = day;
      return text;
    });
  }

  const TIME_AXIS = { values: tickTexts, space: 120 };
  const TIME_SERIES = { value: (u, t) => (t === null || t === undefined ? '—' : clockText(t)) };

  function ageText(seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 90) return Math.round(seconds) + ' s ago';
    if (seconds < 5400) return Math.round(seconds / 60) + ' min ago';
    if (seconds < 129600) return Math.round(seconds / 3600) + ' h ago';
    return Math.round(seconds / 86400) + ' days ago';
  }

  // "2026-12-18 12:00:01 (3 s ago)", the age against the collector's own clock.
  function whenText(t, now) {
    return clockText(t.epoch) + ' (' + ageText(now - t.epoch) + ')';
  }

  function readHash() {
    const p = new URLSearchParams(location.hash.slice(1));
    if (PLOT_REFRESH_MS[p.get('window')]) view.window = p.get('window');
    if (['hour', 'day', 'month'].includes(p.get('per'))) view.per = p.get('per');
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

  // What the operator looks at first: offline meters, then those with an
  // alarm standing, then those waiting; the others keep their order.
  function attentionRank(m) {
    if (m.state === 'offline') return 0;
    if (m.alarms.standing.length > 0) return 1;
    if (m.state === 'waiting') return 2;
    return 3;
  }

  function cardId(name) { return 'meter-' + encodeURIComponent(name); }

  // The value's text as shown: a coded register's English with the meter's own text beside it.
  function valueCell(v) {
    const cell = el('td', 'value');
    if (v.text === null) {
      cell.textContent = '—';
    } else if (v.text_en && v.text_en !== v.text) {
      cell.append(el('span', 'value-en', v.text_en), ' ', el('span', 'value-own', v.text));
    } else {
      cell.textContent = v.text;
    }
    return cell;
  }

  function meterCard(m, now) {
    const card = el('article', 'meter');
    card.id = cardId(m.name);
    card.dataset.state = m.state;
    // Values that no longer come from the meter: greyed, with their time.
    const stale = m.state !== 'online' && m.values.length > 0;
    card.classList.toggle('stale', stale);
    card.classList.toggle('in-alarm', m.alarms.standing.length > 0);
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
      if (stale && m.last_good) {
        const caption = el('caption', 'as-of', 'as of ');
        caption.append(el('time', null, clockText(m.last_good.epoch)));
        table.append(caption);
      }
      for (const v of m.values) {
        const row = el('tr', 'value-row');
        row.dataset.metric = v.metric;
        row.append(el('th', null, LABELS[v.metric] || v.metric));
        row.append(valueCell(v));
        row.append(el('td', 'unit', v.unit || ''));
        table.append(row);
      }
      card.append(table);
    }
    if (m.meter_clock) card.append(el('p', 'meter-clock', 'meter clock: ' + m.meter_clock));
    if (m.energy) {
      for (const [key, title] of [['hour', 'last closed hour'], ['day', 'last closed day']]) {
        const p = m.energy[key];
        if (p) card.append(energyLine(key, title, p));
      }
    }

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

  // The bar on top: how many meters are online, and a button for each one
  // that needs a look (offline, in alarm, waiting), which scrolls to its card.
  function renderSummary(state) {
    const meters = state.buses.flatMap((b) => b.meters);
    const count = (st) => meters.filter((m) => m.state === st).length;
    const standing = meters.reduce((n, m) => n + m.alarms.standing.length, 0);
    const bar = byId('summary');
    const states = [count('online') + ' online'];
    if (count('offline') > 0) states.push(count('offline') + ' offline');
    if (count('waiting') > 0) states.push(count('waiting') + ' waiting');
    const alarms = standing === 0 ? 'no alarm standing' : standing + (standing === 1 ? ' alarm' : ' alarms') + ' standing';
    const text = el('span', 'summary-text', meters.length + (meters.length === 1 ? ' meter: ' : ' meters: ') +
      states.join(', ') + ' · ' + alarms);
    const look = meters.filter((m) => attentionRank(m) < 3)
      .sort((a, b) => attentionRank(a) - attentionRank(b))
      .map((m) => {
        const b = el('button', 'attention attention-' + (m.state === 'online' ? 'alarm' : m.state),
          m.name + ': ' + (m.state === 'online' ? 'alarm' : STATE_TEXT[m.state] || m.state));
        b.type = 'button';
        b.dataset.meter = m.name;
        b.addEventListener('click', () => {
          // To just below the bar, which stays on top.
          const card = document.getElementById(cardId(m.name));
          if (card) {
            window.scrollTo({ top: card.getBoundingClientRect().top + window.scrollY - byId('summary').offsetHeight - 8 });
          }
        });
        return b;
      });
    bar.replaceChildren(text, ...look);
    bar.dataset.state = count('offline') > 0 || standing > 0 ? 'bad' : count('waiting') > 0 ? 'wait' : 'ok';
  }

  // Every standing alarm of the site, oldest first, with the threshold that raised it.
  function renderAlarmCard(state) {
    const card = byId('alarm-card');
    const rows = [];
    for (const bus of state.buses) {
      for (const m of bus.meters) {
        for (const a of m.alarms.standing) rows.push({ m, a });
      }
    }
    rows.sort((x, y) => x.a.epoch - y.a.epoch);
    const list = el('ul', 'alarm-list');
    for (const { m, a } of rows) {
      const line = el('li', 'site-alarm');
      line.dataset.meter = m.name;
      line.append(el('span', 'alarm-meter', m.name));
      line.append(el('span', 'alarm-id', a.id));
      if (a.signal) line.append(el('span', 'alarm-signal', a.signal));
      if (a.value) line.append(el('span', 'alarm-value', 'value ' + a.value));
      const t = (m.thresholds || []).find((x) => x.alarm_id === a.id);
      if (t) line.append(el('span', 'alarm-threshold', (t.upper ? '≥ ' : '≤ ') + t.value + ', clears at ' + t.recovery));
      line.append(el('span', 'alarm-level', 'level ' + a.level));
      const since = el('span', 'alarm-since', 'since ');
      since.append(el('time', 'alarm-time', whenText(a, state.epoch)));
      line.append(since);
      list.append(line);
    }
    const head = el('h2', null, rows.length === 0 ? 'No alarm standing' : 'Alarms standing (' + rows.length + ')');
    card.replaceChildren(head, ...(rows.length > 0 ? [list] : []));
    card.dataset.count = String(rows.length);
  }

  function renderSite(state) {
    const site = byId('site');
    const parts = [];
    const names = [];
    renderSummary(state);
    renderAlarmCard(state);
    for (const bus of state.buses) {
      const section = el('section', 'bus');
      const online = bus.meters.filter((m) => m.state === 'online').length;
      const head = el('div', 'bus-head');
      head.append(el('h2', 'bus-name', bus.name));
      head.append(el('span', 'bus-meta', online + ' of ' + bus.meters.length + ' meters online · requests ' +
        bus.requests + ', ' + bus.failed_requests + ' failed'));
      section.append(head);
      const grid = el('div', 'meters');
      const ordered = bus.meters.map((m, i) => ({ m, i }))
        .sort((x, y) => attentionRank(x.m) - attentionRank(y.m) || x.i - y.i);
      for (const { m } of ordered) grid.append(meterCard(m, state.epoch));
      for (const m of bus.meters) {
        names.push(m.name);
        view.thresholds[m.name] = m.thresholds || [];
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
      view.lastState = state.epoch;
      document.body.classList.remove('lost');
      if (view.history === null) {
        view.history = state.history;
        byId('history').hidden = !state.history;
        byId('no-history').hidden = state.history;
        if (state.history) refreshPlots();
      }
    } catch (e) {
      // Nothing on the page is current any more: all of it greyed, with its time.
      status.textContent = 'no answer from the collector (' + e.message + '); trying again' +
        (view.lastState ? ' · values as of ' + clockText(view.lastState) : '');
      status.className = 'status lost';
      document.body.classList.add('lost');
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

  // The meter's thresholds on a plot: a dashed line each, inside the y range.
  function thresholdHook(box, thresholds) {
    return (u) => {
      const ctx = u.ctx;
      let drawn = 0;
      ctx.save();
      ctx.strokeStyle = THRESHOLD_COLOR;
      ctx.fillStyle = THRESHOLD_COLOR;
      ctx.lineWidth = 2 * devicePixelRatio;
      ctx.setLineDash([8 * devicePixelRatio, 5 * devicePixelRatio]);
      ctx.font = 11 * devicePixelRatio + 'px sans-serif';
      ctx.textAlign = 'right';
      for (const t of thresholds) {
        const y = Math.round(u.valToPos(Number(t.value), 'y', true));
        if (y < u.bbox.top || y > u.bbox.top + u.bbox.height) continue;
        ctx.beginPath();
        ctx.moveTo(u.bbox.left, y);
        ctx.lineTo(u.bbox.left + u.bbox.width, y);
        ctx.stroke();
        ctx.fillText(t.group + ' ' + t.value, u.bbox.left + u.bbox.width - 4 * devicePixelRatio, y - 3 * devicePixelRatio);
        drawn++;
      }
      ctx.restore();
      box.dataset.thresholdsDrawn = String(drawn);
    };
  }

  function seriesPlot(h, s, i) {
    const thresholds = (view.thresholds[view.meter] || []).filter((t) => t.metric === s.metric);
    const box = plotBox(s.metric, s.label + (s.unit ? ' (' + s.unit + ')' : ''));
    for (const t of thresholds) {
      box.querySelector('.plot-title').append(el('span', 'plot-threshold',
        ' · ' + t.group + ' threshold ' + t.value + (s.unit ? ' ' + s.unit : '') + ' (level ' + t.level + ')'));
    }
    box.dataset.thresholds = String(thresholds.length);
    const color = COLORS[i % COLORS.length];
    const data = [h.time, s.min, s.avg, s.max];
    // The y range takes in the thresholds, so that their lines are seen.
    const levels = thresholds.map((t) => Number(t.value)).filter(Number.isFinite);
    const yRange = (u, min, max) => {
      let lo = min;
      let hi = max;
      for (const v of levels) { lo = lo === null ? v : Math.min(lo, v); hi = hi === null ? v : Math.max(hi, v); }
      if (lo === null || hi === null) return [0, 1];
      const pad = (hi - lo) * 0.08 || Math.abs(hi) * 0.02 || 1;
      return [lo - pad, hi + pad];
    };
    const opts = {
      width: plotWidth(),
      height: PLOT_HEIGHT,
      scales: { x: { time: true, range: [h.from, h.to] }, y: { range: yRange } },
      hooks: { draw: [thresholdHook(box, thresholds)] },
      series: [
        TIME_SERIES,
        { label: 'min', stroke: color + '55', width: 1 },
        { label: 'mean', stroke: color, width: 1.5 },
        { label: 'max', stroke: color + '55', width: 1 },
      ],
      bands: [{ series: [3, 1], fill: color + '22' }],
      axes: [TIME_AXIS, { size: 64 }],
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
    const step = e.per === 'hour' ? 3600 : e.per === 'day' ? 86400 : 31 * 86400;
    const opts = {
      width: plotWidth(),
      height: PLOT_HEIGHT,
      scales: { x: { time: true, range: [e.start.length ? e.start[0] : e.from, e.to + step / 2] } },
      series: [
        TIME_SERIES,
        { label: 'forward', stroke: '#1f6fb2', fill: '#1f6fb2aa', paths: bars, points: { show: false } },
        { label: 'reverse', stroke: '#c2571a', fill: '#c2571aaa', paths: bars, points: { show: false } },
      ],
      axes: [TIME_AXIS, { size: 64 }],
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
      if (p === 'hour' || p === 'day' || p === 'month') {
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
