// The page's Journal section: the server's latest journal entries, newest first, from /api/journal; refreshed
// every few seconds while the page is visible, older pages on request. Shown only where the server keeps one.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const kRefreshMs = 3000;
  const kPage = 50;
  let filter = '';
  let oldest = null;  // the id of the last entry shown, for the next older page

  function who(e) {
    let s = e.who.front_end;
    if (e.who.client) s += ' ' + e.who.client;
    if (e.who.link !== null) s += ' link ' + e.who.link;
    return s;
  }

  function value(e, v) {
    if (v === null) return e.quantity === 'temperature_limit' ? 'off' : '?';
    if (e.quantity === 'on' || e.quantity === 'watchdog') return v ? 'on' : 'off';
    if (e.quantity === 'watchdog_delay') return `${v} s`;
    if (e.quantity === 'temperature_limit') return `${v.toFixed(1)} \u00b0C`;
    if (e.kind === 'power' && (e.quantity === 'curr' || e.quantity === 'currmax')) return `${v.toFixed(3)} A`;
    return e.kind ? `${v.toFixed(2)} V` : String(v);
  }

  function what(e) {
    const parts = [];
    if (e.event !== 'change') parts.push(e.event);
    if (e.kind) parts.push(e.kind + (e.channel !== null ? ' ' + e.channel : ''));
    if (e.quantity) parts.push(`${e.quantity} ${value(e, e.before)} \u2192 ${value(e, e.after)}`);
    let s = parts.join(' ');
    if (e.detail) s += (s ? ': ' : '') + e.detail;
    return s;
  }

  function row(e) {
    const tr = document.createElement('tr');
    tr.dataset.event = e.event;
    for (const text of [e.time_utc.replace('T', ' ').replace('Z', ''), who(e), what(e)]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.appendChild(td);
    }
    return tr;
  }

  async function load(older) {
    let url = `/api/journal?order=newest&limit=${kPage}${filter}`;
    if (older && oldest !== null) url += `&before=${oldest}`;
    try {
      const reply = await fetch(url, { cache: 'no-store' });
      const doc = await reply.json();
      if (!reply.ok) {
        $('journal-status').textContent = doc.error ? doc.error.message : `HTTP ${reply.status}`;
        return;
      }
      const body = $('journal-table').tBodies[0];
      if (!older) body.replaceChildren();
      for (const e of doc.entries) body.appendChild(row(e));
      if (doc.entries.length) oldest = doc.entries[doc.entries.length - 1].id;
      $('journal-older').hidden = !doc.more;
      $('journal-status').textContent = body.rows.length ? '' : 'No entries.';
    } catch (err) {
      $('journal-status').textContent = `The journal could not be read: ${err.message}`;
    }
  }

  function start() {
    // A server without --state-dir keeps no journal: the section stays hidden.
    if (document.querySelector('meta[name="tavlo-journal"]')?.content !== '1') return;
    $('journal').hidden = false;
    $('journal-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const channel = $('journal-channel').value.trim();
      const since = $('journal-since').value.trim();
      filter = (channel ? '&channel=' + encodeURIComponent(channel) : '') +
        (since ? '&since=' + encodeURIComponent(since) : '');
      load(false);
    });
    $('journal-older').addEventListener('click', () => load(true));
    load(false);
    // Only the newest page refreshes, and only when older pages are not being read.
    setInterval(() => {
      if (document.visibilityState === 'visible' && $('journal-table').tBodies[0].rows.length <= kPage) load(false);
    }, kRefreshMs);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
