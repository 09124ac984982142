// The live page: a snapshot of the run when it connects, then an update
// ten times a second, as server-sent events already thinned by the tool.
'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const token = new URLSearchParams(location.search).get('token') || '';
  let windowS = 10;
  let rows = [];  // [time, value, flagged value or null]
  let chart = null;
  let source = null;
  let unit = '';

  const number = (v, digits) => (v === null || v === undefined ? '–' : Number(v).toLocaleString('en', digits));

  function addPoints(points) {
    for (const [t, v, flagged, penUp] of points) {
      const last = rows.length ? rows[rows.length - 1][0] : -Infinity;
      if (t <= last) continue;
      if (penUp && rows.length) rows.push([t - 1e-9, null, null]);
      rows.push([t, v, flagged ? v : null]);
    }
    if (rows.length) {
      const from = rows[rows.length - 1][0] - windowS;
      let cut = 0;
      while (cut < rows.length && rows[cut][0] < from) cut++;
      if (cut) rows = rows.slice(cut);
    }
  }

  function draw() {
    if (!rows.length) return;
    // The whole window on the axis, the newest sample at its right end.
    const first = rows[0][0];
    const from = Math.max(first, rows[rows.length - 1][0] - windowS);
    const range = [from, from + windowS];
    if (!chart) {
      chart = new Dygraph($('chart'), rows, {
        labels: ['time (s)', 'value', 'flagged'], legend: 'never', connectSeparatedPoints: false,
        series: { flagged: { strokeWidth: 0, drawPoints: true, pointSize: 2, color: '#c33' } },
        colors: ['#2a5db0', '#c33'], animatedZooms: false, ylabel: unit, dateWindow: range,
      });
    } else {
      chart.updateOptions({ file: rows, ylabel: unit, dateWindow: range });
    }
  }

  function showStatus(s, data) {
    const state = $('state');
    state.textContent = s.state;
    state.className = 'state ' + s.state;
    $('reason').textContent = s.reason || '';
    $('c-rate').textContent = number(s.rate) + ' Hz';
    for (const k of ['samples', 'queued', 'dropped', 'gaps', 'invalid', 'outages'])
      $('c-' + k).textContent = number(s[k], { useGrouping: false });
    if (data.value !== undefined)
      $('value').textContent = data.value === null ? 'no value' : Number(data.value).toPrecision(6);
  }

  function showRun(run, control) {
    if (!run) return;
    unit = run.unit;
    $('unit').textContent = unit;
    $('identity').textContent = `${run.model} ${run.serial} (${run.uri}), firmware ${run.firmware}`;
    $('nameplate').textContent = run.sensor
      ? `${run.sensor.sensitivity} mV/V, rated ${run.sensor.range} ${run.sensor.unit} (${run.sensor.origin})`
      : 'none';
    const controls = $('controls');
    controls.hidden = !(control && token);
    const rate = $('rate');
    rate.disabled = run.rateFixed;
    rate.replaceChildren(...run.rates.map((r) => new Option(r + ' Hz', r, false, r === run.rate)));
  }

  function connect() {
    if (source) source.close();
    source = new EventSource('events?window=' + windowS);
    source.addEventListener('snapshot', (e) => {
      const data = JSON.parse(e.data);
      $('link').textContent = '';
      rows = [];
      showRun(data.run, data.control);
      showStatus(data.status, data);
      addPoints(data.points);
      draw();
    });
    source.addEventListener('update', (e) => {
      const data = JSON.parse(e.data);
      showStatus(data.status, data);
      addPoints(data.points);
      draw();
    });
    source.onerror = () => { $('link').textContent = 'not connected to the tool'; };
  }

  function windows() {
    const box = $('windows');
    for (const w of [5, 10, 30, 60, 300]) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = w + ' s';
      b.dataset.window = w;
      b.setAttribute('aria-pressed', String(w === windowS));
      b.addEventListener('click', () => {
        windowS = w;
        for (const other of box.children) other.setAttribute('aria-pressed', String(other === b));
        connect();
      });
      box.append(b);
    }
  }

  async function control(action, query) {
    const message = $('control-message');
    try {
      const r = await fetch('api/' + action + (query || ''), { method: 'POST', headers: { 'X-Token': token } });
      message.textContent = (await r.json()).message;
    } catch (err) {
      message.textContent = 'no answer: ' + err;
    }
  }

  $('stop').addEventListener('click', () => control('stop'));
  $('start').addEventListener('click', () => control('start'));
  $('tare').addEventListener('click', () => control('tare', '?seconds=' + $('tare-seconds').value));
  $('rate').addEventListener('change', (e) => control('rate', '?hz=' + e.target.value));
  // For tests and the curious: how many points the trace holds.
  window.liveView = { points: () => rows.filter((r) => r[1] !== null).length };
  windows();
  connect();
})();
