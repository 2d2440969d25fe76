// The page's history: the server's last 24 hours of the outputs' settings beside the housekeeping, plotted over
// a chosen range, its download as CSV, and the "All outputs off" button (with --http-write).
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const meta = (name) => (document.querySelector(`meta[name="${name}"]`) || {}).content || '';
  const token = meta('tavlo-token');
  const writable = meta('tavlo-write') === '1';
  const REFRESH_MS = 10000;

  // Each plot: its element, caption's unit, and which columns it draws (a test on the column's name).
  const PLOTS = [
    { id: 'history-analog', unit: 'V', pick: (c) => /^analog\d+\.volt$/.test(c) },
    { id: 'history-power-volt', unit: 'V', pick: (c) => /^power\d+\.volt$/.test(c) },
    { id: 'history-power-curr', unit: 'A', pick: (c) => /^power\d+\.curr$/.test(c) },
    { id: 'history-on', unit: 'outputs on', sum: true },
    { id: 'history-supplies', unit: 'V', pick: (c) => c === 'board.5v' || c === 'board.3v' },
    { id: 'history-temperature', unit: '\u00b0C', pick: (c) => c === 'board.temp' },
  ];
  const COLORS = ['#1d5fbf', '#b5461d', '#0b7a3b', '#8a5a00', '#6a3d9a', '#1f8a8a', '#b03060', '#555f6b'];
  const plots = {};

  const two = (n) => String(n).padStart(2, '0');
  const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

  function rangeSeconds() { return Number($('history-range').value) || 600; }

  // The range's ends in Unix seconds: the inputs when given, else the chosen span up to now.
  function range() {
    const now = Date.now() / 1000;
    const typed = (id) => { const v = $(id).value; return v ? new Date(v).getTime() / 1000 : null; };
    const to = typed('history-to') ?? now;
    const from = typed('history-from') ?? to - rangeSeconds();
    return { from: Math.max(0, from), to };
  }

  function query(format) {
    const r = range();
    return `/api/history?format=${format}&from=${r.from.toFixed(3)}&to=${r.to.toFixed(3)}`;
  }

  // Series of one plot: the chosen columns, or for the states' plot the outputs on per kind.
  function seriesOf(p, doc) {
    const cols = doc.columns;
    if (p.sum) {
      return ['analog', 'power', 'digital'].map((kind) => {
        const idx = cols.map((c, i) => (new RegExp(`^${kind}\\d+\\.on$`).test(c) ? i : -1)).filter((i) => i >= 0);
        const values = doc.rows.map((r) => (idx.some((i) => r[i] == null) ? null : idx.reduce((n, i) => n + r[i], 0)));
        return { label: kind, values };
      }).filter((s) => s.values.some((v) => v != null));
    }
    return cols.map((c, i) => ({ c, i })).filter(({ c }) => p.pick(c))
      .map(({ c, i }) => ({ label: c, values: doc.rows.map((r) => r[i]) }));
  }

  function draw(p, doc) {
    const el = $(p.id);
    if (!el) return;
    const series = seriesOf(p, doc);
    const data = [doc.rows.map((r) => r[0]), ...series.map((s) => s.values)];
    const key = series.map((s) => s.label).join(',');
    if (plots[p.id] && plots[p.id].key === key) {
      plots[p.id].plot.setData(data);
      return;
    }
    if (plots[p.id]) plots[p.id].plot.destroy();
    const stepped = uPlot.paths && uPlot.paths.stepped ? uPlot.paths.stepped({ align: 1 }) : undefined;
    const opts = {
      width: Math.max(el.clientWidth, 200),
      height: 180,
      scales: { x: { time: true } },
      series: [
        { label: 'Time', value: (u, v) => (v == null ? '\u2014' : clock(new Date(v * 1000))) },
        ...series.map((s, i) => ({ label: s.label, stroke: COLORS[i % COLORS.length], width: 1.5, paths: stepped })),
      ],
      axes: [{ space: 70 }, { label: p.unit, size: 60 }],
    };
    plots[p.id] = { plot: new uPlot(opts, data, el), key };
    el.uplot = plots[p.id].plot;
  }

  async function refresh() {
    $('history-download').href = query('csv');
    if (typeof uPlot === 'undefined') return;
    try {
      const res = await fetch(query('json'), { cache: 'no-store' });
      const doc = await res.json();
      if (!res.ok) throw new Error((doc.error && doc.error.message) || res.statusText);
      $('history-policy').textContent = `Kept by the server: ${doc.policy}.`;
      $('history-status').textContent = `${doc.rows.length} points`;
      for (const p of PLOTS) draw(p, doc);
    } catch (e) {
      $('history-status').textContent = `History not available: ${e.message}`;
    }
  }

  async function allOff() {
    const status = $('all-off-status');
    status.textContent = 'Switching every output off\u2026';
    try {
      const res = await fetch('/api/off', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tavlo-Token': token },
        body: '{}',
      });
      const doc = await res.json();
      if (!res.ok) throw new Error((doc.error && doc.error.message) || res.statusText);
      status.textContent = 'Every output is off.';
    } catch (e) {
      status.textContent = `Not switched off: ${e.message}`;
    }
  }

  // The plots follow the page's width (a phone turned, a window resized).
  const resize = () => {
    for (const [id, p] of Object.entries(plots)) p.plot.setSize({ width: Math.max($(id).clientWidth, 200), height: 180 });
  };
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(resize).observe($('history-analog'));
  else window.addEventListener('resize', resize);

  if (writable) {
    $('all-off').hidden = false;
    $('all-off').addEventListener('click', allOff);
  }
  $('history-form').addEventListener('submit', (e) => { e.preventDefault(); refresh(); });
  for (const id of ['history-range', 'history-from', 'history-to']) $(id).addEventListener('change', refresh);
  window.addEventListener('load', refresh);
  setInterval(refresh, REFRESH_MS);
})();
