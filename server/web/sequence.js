// The page's Sequence section: the server's running list or sequence (step n of m, pass, time left, waiting for
// a trigger) from /api/sequence, once a second while the page is visible, and with changes on, its abort.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content || '';
  const kRefreshMs = 1000;
  const token = meta('tavlo-token');
  const writable = meta('tavlo-write') === '1';

  function timeText(s) {
    if (s === null) return '\u2014';
    if (s < 60) return `${s.toFixed(1)} s`;
    const m = Math.floor(s / 60);
    return m < 60 ? `${m} min ${Math.floor(s % 60)} s` : `${Math.floor(m / 60)} h ${m % 60} min`;
  }

  function lastText(last) {
    if (!last || (last.steps_run === 0 && !last.aborted)) return 'No sequence runs.';
    const how = last.aborted ? 'aborted' : 'ended';
    const steps = `${last.steps_run} step${last.steps_run === 1 ? '' : 's'}`;
    return `No sequence runs. The last one ${how} after ${steps}` +
      (last.restored ? ', its settings put back.' : '.');
  }

  function show(seq) {
    const section = $('sequence');
    section.dataset.state = seq.running ? (seq.waiting_trigger ? 'waiting' : 'running') : 'idle';
    $('sequence-facts').hidden = !seq.running;
    $('sequence-abort').hidden = !(writable && seq.running);
    if (!seq.running) {
      $('sequence-state').textContent = lastText(seq.last);
      return;
    }
    $('sequence-state').textContent = seq.waiting_trigger ? 'Running, waiting for a trigger.' : 'Running.';
    $('sequence-step').textContent = seq.step ? `${seq.step} of ${seq.points}` : `none yet of ${seq.points}`;
    $('sequence-pass').textContent = seq.count === null ? `${seq.pass} (until aborted)` : `${seq.pass} of ${seq.count}`;
    $('sequence-left').textContent = seq.time_left_s === null
      ? (seq.count === null ? 'until aborted' : 'on triggers') : timeText(seq.time_left_s);
  }

  async function load() {
    try {
      const reply = await fetch('/api/sequence', { cache: 'no-store' });
      const doc = await reply.json();
      if (!reply.ok) throw new Error(doc.error ? doc.error.message : `HTTP ${reply.status}`);
      show(doc);
    } catch (err) {
      $('sequence-state').textContent = `The sequence's state could not be read: ${err.message}`;
    }
  }

  async function abort() {
    const status = $('sequence-status');
    try {
      const reply = await fetch('/api/sequence/abort', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tavlo-Token': token },
        body: '{}',
      });
      const answer = await reply.json().catch(() => ({}));
      if (!reply.ok) {
        status.textContent = `Aborting the sequence: ${(answer.error || {}).message || reply.statusText}`;
        status.dataset.kind = 'error';
        return;
      }
      show(answer.sequence);
      status.textContent = answer.aborted ? 'The sequence is aborted; its settings are put back.'
        : 'No sequence was running.';
      status.dataset.kind = 'ok';
    } catch (err) {
      status.textContent = `Aborting the sequence: ${err.message}`;
      status.dataset.kind = 'error';
    }
  }

  function start() {
    $('sequence-abort').addEventListener('click', abort);
    load();
    setInterval(() => { if (document.visibilityState === 'visible') load(); }, kRefreshMs);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
