// The live page's logic: server-sent events in, console-style texts and two plots out, changes posted back.
'use strict';
(() => {
  const meta = (name) => (document.querySelector(`meta[name="${name}"]`) || {}).content || '';
  const token = meta('tavlo-token');
  const writable = meta('tavlo-write') === '1';
  const WINDOW_S = 600;

  // Columns of each kind's table, in the command-line tool's names, with the console's headings.
  const KINDS = {
    analog: { title: 'Analog outputs', cols: [['volt', 'Voltage'], ['min', 'Minimum'], ['max', 'Maximum'], ['on', 'State']] },
    power: {
      title: 'Power outputs',
      cols: [['volt', 'Voltage'], ['curr', 'Current'], ['min', 'Minimum'], ['max', 'Maximum'],
        ['currmax', 'Max. current'], ['on', 'State']],
    },
    digital: { title: 'Digital outputs', cols: [['on', 'State']] },
  };
  const CURRENT = new Set(['curr', 'currmax']);

  // The console's formats: "%6.2lfV", "%5.0lfmA" (amperes times 1000), "on "/"off", the changeover contacts.
  function valueText(kind, name, v) {
    if (v === null || v === undefined) return 'n/a';
    if (name === 'on') {
      if (kind === 'digital') return v ? 'on  = b-c' : 'off = a-c';
      return v ? 'on ' : 'off';
    }
    if (CURRENT.has(name)) return (v * 1000).toFixed(0).padStart(5) + 'mA';
    return v.toFixed(2).padStart(6) + 'V';
  }
  const supplyText = (v) => (v === null || v === undefined ? 'n/a' : (v < 0 ? '' : '+') + v.toFixed(3) + 'V');
  const temperatureText = (c) => (c === null || c === undefined ? 'n/a' : (c < 0 ? '' : '+') + c.toFixed(2) + '\u00b0C');
  // The drift with its uncertainty: digits as far as the uncertainty allows, and a bound still honest after
  // rounding. Until the figure has settled (the server says when) only the uncertainty so far.
  function driftText(p, u) {
    if (u === null || u === undefined) return 'measuring\u2026';
    const unit = u >= 10 ? 1 : u >= 1 ? 0.1 : 0.01;
    const digits = unit === 1 ? 0 : unit === 0.1 ? 1 : 2;
    if (p === null || p === undefined) return `settling\u2026 \u00b1${(Math.ceil(u / unit - 1e-9) * unit).toFixed(digits)} ppm`;
    const shown = Number(p.toFixed(digits));
    const bound = Math.ceil((u + Math.abs(shown - p)) / unit - 1e-9) * unit;
    return `${shown < 0 ? '' : '+'}${shown.toFixed(digits)} \u00b1 ${bound.toFixed(digits)} ppm`;
  }
  // The console's uptime layout: seconds, minutes or hours first, hundredths always.
  function uptimeText(s) {
    if (s === null || s === undefined) return 'n/a';
    const h100 = Math.floor(s * 100 + 0.5);
    const total = Math.floor(h100 / 100);
    const hundredths = String(h100 - total * 100).padStart(2, '0');
    const hours = Math.floor(total / 3600);
    const minutes = Math.floor(total / 60) % 60;
    const secs = total % 60;
    const two = (n) => String(n).padStart(2, '0');
    if (hours) return `${hours}:${two(minutes)}:${two(secs)}.${hundredths}`;
    if (minutes) return `${minutes}:${two(secs)}.${hundredths}`;
    return `${secs}.${hundredths}s`;
  }

  const $ = (id) => document.getElementById(id);
  const setText = (id, text) => { const el = $(id); if (el.textContent !== text) el.textContent = text; };
  const channelNames = new Map(); // "kind/channel" -> the lab's name of the channel
  const label = (kind, channel, name) => {
    const col = KINDS[kind].cols.find((c) => c[0] === name);
    const named = channelNames.get(`${kind}/${channel}`);
    return `${KINDS[kind].title.replace(' outputs', '')} ${channel}${named ? ` (${named})` : ''} ${(col ? col[1] : name).toLowerCase()}`;
  };

  // ---- Tables -------------------------------------------------------------------------------------------------

  let layoutKey = '';
  const cells = new Map(); // "kind/channel/name" -> td
  const heads = new Map(); // "kind/channel" -> the row's th
  let editing = null; // the td whose input is open

  function addressOf(el, node) {
    node.dataset.kind = el.dataset.kind;
    node.dataset.channel = el.dataset.channel;
    node.dataset.name = el.dataset.name;
    return node;
  }

  function buildTables(board) {
    const outputs = $('outputs');
    outputs.replaceChildren();
    cells.clear();
    heads.clear();
    for (const [kind, layout] of Object.entries(KINDS)) {
      const channels = board[kind] || [];
      const section = document.createElement('section');
      const wrap = document.createElement('div');
      wrap.className = 'table-wrap';
      const table = document.createElement('table');
      table.id = `table-${kind}`;
      const caption = table.createCaption();
      caption.textContent = `${layout.title} (${channels.length})`;
      const head = table.createTHead().insertRow();
      const corner = document.createElement('th');
      corner.scope = 'col';
      corner.textContent = 'Channel';
      head.append(corner);
      for (const [, title] of layout.cols) {
        const th = document.createElement('th');
        th.scope = 'col';
        th.textContent = title;
        head.append(th);
      }
      const body = table.createTBody();
      for (const ch of channels) {
        const row = body.insertRow();
        const th = document.createElement('th');
        th.scope = 'row';
        th.textContent = `Channel ${ch.channel}`;
        heads.set(`${kind}/${ch.channel}`, th);
        showName(kind, ch);
        row.append(th);
        for (const [name] of layout.cols) {
          const td = row.insertCell();
          td.className = 'val';
          td.dataset.kind = kind;
          td.dataset.channel = String(ch.channel);
          td.dataset.name = name;
          if (writable) {
            const button = addressOf(td, document.createElement('button'));
            button.type = 'button';
            if (name === 'on') button.setAttribute('role', 'switch');
            button.addEventListener('click', () => (name === 'on' ? toggle(td) : startEdit(td)));
            td.append(button);
          }
          cells.set(`${kind}/${ch.channel}/${name}`, td);
        }
      }
      wrap.append(table);
      section.append(wrap);
      outputs.append(section);
    }
  }

  function showValue(td, v, flash) {
    const text = valueText(td.dataset.kind, td.dataset.name, v);
    td.dataset.value = v === null || v === undefined ? '' : String(v);
    if (td.dataset.name === 'on') {
      td.classList.toggle('state-on', !!v);
      td.classList.toggle('state-off', !v);
    }
    if (td === editing) return; // the user is typing; the read-back shows once the edit ends
    const target = writable ? td.querySelector('button') : td;
    if (target.textContent === text) return;
    target.textContent = text;
    if (writable) {
      target.setAttribute('aria-label', `${label(td.dataset.kind, td.dataset.channel, td.dataset.name)}: ${text.trim()}`);
      if (td.dataset.name === 'on') target.setAttribute('aria-checked', v ? 'true' : 'false');
    }
    if (flash) {
      td.classList.remove('changed');
      void td.offsetWidth; // restart the animation
      td.classList.add('changed');
    }
  }

  // The channel's name under its number, as text (a name is the lab's, never markup).
  function showName(kind, ch) {
    const key = `${kind}/${ch.channel}`;
    const th = heads.get(key);
    const name = typeof ch.name === 'string' ? ch.name : '';
    if (name) channelNames.set(key, name); else channelNames.delete(key);
    if (!th || (th.dataset.channelName || '') === name) return;
    th.dataset.channelName = name;
    th.textContent = `Channel ${ch.channel}`;
    if (name) {
      const span = document.createElement('span');
      span.className = 'channel-name';
      span.textContent = name;
      th.append(document.createElement('br'), span);
    }
  }

  function showChannel(kind, ch, flash) {
    showName(kind, ch);
    for (const [name] of KINDS[kind].cols) {
      const td = cells.get(`${kind}/${ch.channel}/${name}`);
      if (td && name in ch) showValue(td, ch[name], flash);
    }
  }

  let seenBoard = false;
  function showBoard(board) {
    const key = Object.keys(KINDS).map((k) => (board[k] || []).length).join('/');
    if (key !== layoutKey) {
      buildTables(board);
      layoutKey = key;
    }
    for (const kind of Object.keys(KINDS)) for (const ch of board[kind] || []) showChannel(kind, ch, seenBoard);
    seenBoard = true;
    const id = board.identity || {};
    setText('product-id', id.product_id ?? '');
    setText('product-number', id.product_number === undefined ? '' : String(id.product_number));
    setText('firmware-version', id.firmware_version ?? '');
    setText('firmware-date', id.firmware_date ?? '');
    setText('slot', String(board.slot));
    setText('slot-title', `in slot ${board.slot}`);
    document.title = `TAVLO board, slot ${board.slot}`;
    if (board.housekeeping) showHousekeeping(board.housekeeping);
    if ('uptime_s' in board) setText('uptime', uptimeText(board.uptime_s));
    if (board.port) showPort(board.port);
    if (board.protection) showProtection(board.protection);
    $('board-error').hidden = true;
    document.querySelector('main').classList.remove('stale');
  }

  // A simulated board looks like hardware otherwise; a shared bus keeps what earlier sessions set on it.
  function showPort(port) {
    const simulated = port.kind !== 'i2c-dev';
    const badge = $('port-badge');
    badge.hidden = !simulated;
    let text;
    if (port.kind === 'simulated-shared') {
      const since = port.created ? new Date(port.created) : null;
      text = `simulated shared bus '${port.name}'` + (since ? ` (since ${timeOfDay(since, false)})` : '');
    } else if (port.kind === 'simulated-private') {
      text = 'simulated private bus (the server\'s own)';
    } else {
      text = `i2c-dev bus ${port.name}`;
    }
    badge.title = text;
    setText('port', text);
  }

  function showHousekeeping(hk) {
    setText('supply-5v', supplyText(hk.supply_5v));
    setText('supply-3v', supplyText(hk.supply_3v));
    setText('temperature', temperatureText(hk.temperature_c));
  }

  function showBoardError(err) {
    const e = err.error || err;
    const el = $('board-error');
    el.textContent = `The board does not answer: ${e.message || 'no reply'}` +
      (e.function ? ` (${e.function}${e.io_message ? ': ' + e.io_message : ''})` : '') +
      '. The values below are the last ones read.';
    el.hidden = false;
    document.querySelector('main').classList.add('stale');
  }

  // ---- Protection: the server's watchdog, over-temperature level and trip -------------------------------------

  let protection = null;
  let protectionAt = 0;

  function showProtection(p) {
    protection = p;
    protectionAt = performance.now();
    $('protection').hidden = false;
    const w = p.watchdog;
    setText('watchdog', w.on ? `on, ${w.delay_s} s` : 'off');
    setText('temperature-limit', p.temperature_limit_c === null ? 'off' : `${p.temperature_limit_c.toFixed(1)} \u00b0C`);
    const trip = $('trip');
    trip.textContent = p.tripped
      ? `Tripped (${p.cause === 'WDOG' ? 'watchdog' : 'over-temperature'}): every output was put off. ${p.message || ''}`
      : 'Not tripped.';
    trip.dataset.state = p.tripped ? 'tripped' : 'ok';
    $('clear-trip').hidden = !(writable && p.tripped);
    if (writable) showProtectionControls(p);
    showTimeLeft();
  }

  // The controls show the settings as they are, except in a field somebody has typed in and not yet sent.
  function showProtectionControls(p) {
    $('protection-controls').hidden = false;
    const toggle = $('watchdog-toggle');
    toggle.textContent = p.watchdog.on ? 'Switch the watchdog off' : 'Switch the watchdog on';
    toggle.dataset.on = p.watchdog.on ? '1' : '0';
    const fill = (id, value) => {
      const input = $(id);
      if (document.activeElement !== input && !input.dataset.typed) input.value = value;
    };
    fill('watchdog-delay-input', String(p.watchdog.delay_s));
    fill('temperature-limit-input', p.temperature_limit_c === null ? '' : String(p.temperature_limit_c));
  }

  const protectionText = (p) => ({
    watchdog: p.watchdog.on ? `The watchdog is on (${p.watchdog.delay_s} s).` : 'The watchdog is off.',
    delay: `The watchdog's delay is ${p.watchdog.delay_s} s.`,
    temperature: p.temperature_limit_c === null ? 'The over-temperature level is off.'
      : `The over-temperature level is ${p.temperature_limit_c.toFixed(1)} \u00b0C.`,
  });

  // One protection setting; what: "watchdog", "delay" or "temperature", as the messages name it.
  async function postProtection(path, body, what, title) {
    try {
      const reply = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tavlo-Token': token },
        body: JSON.stringify(body),
      });
      const answer = await reply.json().catch(() => ({}));
      if (!reply.ok) {
        say(`${title}: ${(answer.error || {}).message || reply.statusText}`, true);
        return;
      }
      showProtection(answer.protection);
      say(protectionText(answer.protection)[what], false);
    } catch (e) {
      say(`${title}: ${e.message}`, true);
    }
  }

  // A typed number, or null with the reason said.
  function typedNumber(input, title) {
    delete input.dataset.typed;
    const text = input.value.trim().replace(',', '.');
    const n = Number(text);
    if (text === '' || !Number.isFinite(n)) {
      say(`${title}: "${input.value.trim()}" is not a number.`, true);
      return null;
    }
    return n;
  }

  function startProtectionControls() {
    for (const id of ['watchdog-delay-input', 'temperature-limit-input']) {
      $(id).addEventListener('input', () => { $(id).dataset.typed = '1'; });
    }
    $('watchdog-toggle').addEventListener('click', () => postProtection('/api/protection/watchdog',
      { on: $('watchdog-toggle').dataset.on !== '1' }, 'watchdog', 'Watchdog'));
    $('watchdog-delay-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const n = typedNumber($('watchdog-delay-input'), 'Watchdog delay');
      if (n !== null) postProtection('/api/protection/watchdog/delay', { delay_s: n }, 'delay', 'Watchdog delay');
    });
    $('temperature-limit-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const n = typedNumber($('temperature-limit-input'), 'Over-temperature level');
      if (n !== null) {
        postProtection('/api/protection/temperature', { temperature_limit_c: n }, 'temperature',
          'Over-temperature level');
      }
    });
    $('temperature-limit-off').addEventListener('click', () => postProtection('/api/protection/temperature',
      { temperature_limit_c: null }, 'temperature', 'Over-temperature level'));
  }

  // Counted down here between the server's reports (one a second).
  function showTimeLeft() {
    if (!protection) return;
    const w = protection.watchdog;
    if (!w.on || w.seconds_left === null) {
      setText('watchdog-left', '\u2013');
      return;
    }
    const left = Math.max(0, w.seconds_left - (performance.now() - protectionAt) / 1000);
    setText('watchdog-left', `${Math.ceil(left)} s`);
  }

  async function clearTrip() {
    try {
      const reply = await fetch('/api/protection/clear', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tavlo-Token': token },
        body: '{}',
      });
      const body = await reply.json().catch(() => ({}));
      if (!reply.ok) {
        say(`Clearing the trip: ${(body.error || {}).message || reply.statusText}`, true);
        return;
      }
      showProtection(body.protection);
      say('The trip is cleared: outputs may be switched on again.', false);
    } catch (e) {
      say(`Clearing the trip: ${e.message}`, true);
    }
  }

  // ---- Changes ------------------------------------------------------------------------------------------------

  function say(text, isError) {
    const el = $('write-status');
    el.textContent = text;
    el.dataset.kind = isError ? 'error' : 'ok';
  }

  async function post(td, value) {
    const kind = td.dataset.kind;
    const channel = Number(td.dataset.channel);
    const name = td.dataset.name;
    const what = label(kind, channel, name);
    try {
      const reply = await fetch('/api/set', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tavlo-Token': token },
        body: JSON.stringify({ kind, channel, name, value }),
      });
      const body = await reply.json().catch(() => ({}));
      if (!reply.ok) {
        const e = body.error || {};
        say(`${what}: ${e.message || reply.statusText}`, true);
        return;
      }
      const ch = (body[kind] || [])[0];
      if (ch) showChannel(kind, ch, true);
      say(`${what}: the board reads back ${valueText(kind, name, ch ? ch[name] : null).trim()}.`, false);
    } catch (e) {
      say(`${what}: ${e.message}`, true);
    }
  }

  function toggle(td) {
    post(td, !(td.dataset.value === 'true'));
  }

  function startEdit(td) {
    if (editing) endEdit(false);
    editing = td;
    const button = td.querySelector('button');
    const input = addressOf(td, document.createElement('input'));
    const current = CURRENT.has(td.dataset.name);
    const v = Number(td.dataset.value);
    input.type = 'text';
    input.inputMode = 'decimal';
    input.autocomplete = 'off';
    input.value = td.dataset.value === '' ? '' : current ? (v * 1000).toFixed(0) : v.toFixed(2);
    input.setAttribute('aria-label', `${label(td.dataset.kind, td.dataset.channel, td.dataset.name)} in ${current ? 'mA' : 'V'}`);
    input.title = current ? 'milliamperes' : 'volts';
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); endEdit(true); }
      else if (ev.key === 'Escape') { ev.preventDefault(); endEdit(false); }
    });
    input.addEventListener('blur', () => { if (editing === td) endEdit(false, true); });
    button.hidden = true;
    td.append(input);
    input.focus();
    input.select();
  }

  function endEdit(commit, keepFocus) {
    const td = editing;
    if (!td) return;
    const input = td.querySelector('input');
    const button = td.querySelector('button');
    const text = input.value.trim().replace(',', '.');
    editing = null;
    input.remove();
    button.hidden = false;
    showValue(td, td.dataset.value === '' ? null : Number(td.dataset.value), false);
    if (!keepFocus) button.focus();
    if (!commit) return;
    const n = Number(text);
    if (text === '' || !Number.isFinite(n)) {
      say(`${label(td.dataset.kind, td.dataset.channel, td.dataset.name)}: "${text}" is not a number.`, true);
      return;
    }
    post(td, CURRENT.has(td.dataset.name) ? n / 1000 : n);
  }

  // ---- Plots --------------------------------------------------------------------------------------------------

  const samples = { t: [], drift: [], driftU: [], temp: [] };
  const plots = {};

  // "20:16" (with seconds when the ticks are closer than a minute), in this computer's time zone; one label per
  // tick, so the labels of a 10-minute window never run into each other.
  function timeOfDay(date, seconds) {
    const two = (n) => String(n).padStart(2, '0');
    return `${two(date.getHours())}:${two(date.getMinutes())}` + (seconds ? `:${two(date.getSeconds())}` : '');
  }

  const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

  function timeTicks(u, splits) {
    const step = splits.length > 1 ? splits[1] - splits[0] : 60;
    return splits.map((t) => timeOfDay(new Date(t * 1000), step < 60));
  }

  // Not hovered, the legend shows the latest sample (uPlot's own shows "--" until the cursor is on the plot).
  function legendLatest(u) {
    if (u.cursor.idx != null) return;
    const cells = u.root.querySelectorAll('.u-legend .u-value');
    const t = u.data[0];
    if (cells.length < 2 || !t.length) return;
    let i = t.length - 1;
    while (i > 0 && u.data[1][i] == null) i--;
    cells[0].textContent = timeOfDay(new Date(t[i] * 1000), true);
    cells[1].textContent = u.series[1].value(u, u.data[1][i], 1, i);
  }

  // valueText(v, i): the legend's text of sample i, whose value v is not null.
  function makePlot(id, label, unit, color, values, valueText = (v) => `${v.toFixed(2)} ${unit}`) {
    const el = $(id);
    const opts = {
      width: Math.max(el.clientWidth, 200),
      height: 200,
      scales: { x: { time: true } },
      series: [
        { label: 'Time', value: (u, v) => (v == null ? '\u2014' : timeOfDay(new Date(v * 1000), true)) },
        { label, stroke: color, width: 2, spanGaps: false, value: (u, v, s, i) => (v == null ? '\u2014' : valueText(v, i)) },
      ],
      // Whole seconds at the least between ticks: the labels name seconds, so finer ticks would repeat them.
      axes: [{ space: 70, incrs: TIME_STEPS, values: timeTicks }, { label: unit, size: 60 }],
      legend: { live: true },
      hooks: { setLegend: [legendLatest], setData: [legendLatest] },
    };
    const plot = new uPlot(opts, [samples.t, values], el);
    el.uplot = plot;  // for the browser test: the axis labels as drawn
    plots[id] = { plot, values, el };
  }

  function redrawPlots() {
    for (const p of Object.values(plots)) p.plot.setData([samples.t, p.values]);
  }

  function addSample(s, redraw) {
    samples.t.push(s.t);
    samples.drift.push(s.drift_ppm ?? null);
    samples.driftU.push(s.drift_uncertainty_ppm ?? null);
    samples.temp.push(s.temperature_c ?? null);
    const oldest = s.t - WINDOW_S;
    let drop = 0;
    while (drop < samples.t.length && samples.t[drop] < oldest) drop++;
    if (drop) for (const a of Object.values(samples)) a.splice(0, drop);
    if (redraw) redrawPlots();
  }

  function showSample(s) {
    setText('uptime', uptimeText(s.uptime_s));
    setText('drift', driftText(s.drift_ppm, s.drift_uncertainty_ppm));
    showHousekeeping(s);
    addSample(s, true);
  }

  function startPlots() {
    if (typeof uPlot === 'undefined') return;
    makePlot('plot-drift', 'Drift', 'ppm', '#1d5fbf', samples.drift, (v, i) => driftText(v, samples.driftU[i]));
    makePlot('plot-temperature', 'Temperature', '\u00b0C', '#b5461d', samples.temp);
    const resize = () => {
      for (const p of Object.values(plots)) p.plot.setSize({ width: Math.max(p.el.clientWidth, 200), height: 200 });
    };
    if (typeof ResizeObserver !== 'undefined') new ResizeObserver(resize).observe($('plot-drift'));
    else window.addEventListener('resize', resize);
  }

  // ---- Events -------------------------------------------------------------------------------------------------

  function connect() {
    const link = $('link');
    const events = new EventSource('/events');
    const parse = (fn) => (ev) => { try { fn(JSON.parse(ev.data)); } catch (e) { console.error(e); } };
    events.addEventListener('board', parse(showBoard));
    events.addEventListener('board-error', parse(showBoardError));
    events.addEventListener('sample', parse(showSample));
    events.addEventListener('protection', parse(showProtection));
    events.addEventListener('history', parse((h) => {
      for (const a of Object.values(samples)) a.length = 0;
      for (const s of h.samples) addSample(s, false);
      redrawPlots();
      if (h.samples.length) {
        const last = h.samples[h.samples.length - 1];
        setText('drift', driftText(last.drift_ppm, last.drift_uncertainty_ppm));
      }
    }));
    events.onopen = () => { link.dataset.state = 'live'; link.textContent = 'Live'; };
    events.onerror = () => {
      link.dataset.state = 'lost';
      link.textContent = events.readyState === EventSource.CLOSED
        ? 'Not connected (the server refused: too many viewers, or it stopped). Reload to try again.'
        : 'Connection lost; reconnecting\u2026';
    };
  }

  if (writable) {
    $('write-hint').hidden = false;
    startProtectionControls();
  }
  $('clear-trip').addEventListener('click', clearTrip);
  setInterval(showTimeLeft, 250);
  startPlots();
  connect();
})();
