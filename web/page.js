'use strict';
// The live page of an auralith service: polls /status at the service's own
// refresh interval for the figures, the level meter and the peak trace, and
// /peaks about once a second for the overview of the whole ring. Every
// request waits for the one before it, so a page never has more than one of
// each in flight and a hidden page stops asking. A selection is held as
// sample positions (counted from the start of the run), so it stays on the
// same audio while the ring moves.
(() => {
  const $ = (id) => document.getElementById(id);
  const meta = document.querySelector('meta[name="auralith-status-ms"]');
  const statusMs = clamp(Number(meta && meta.content) || 125, 100, 5000);
  const peaksMs = Math.max(1000, statusMs);
  const TRACE_LENGTH = 240;

  let status = null;      // the latest status document
  let statusAt = 0;       // when it arrived, ms since the epoch
  let peaks = null;       // the latest overview: {start, end, min, max}
  let selection = null;   // {start, end} in positions
  let drag = null;        // {x0, x1} in CSS pixels while dragging
  let marks = [];         // the marks the ring holds, oldest first
  const trace = [];

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  // A service that wants an access token gets it from the page's address
  // as #token=…: the fragment never leaves the browser (it is no part of a
  // request), and the token goes out only in the Authorization header of
  // the page's own requests. The service sends the page itself without the
  // token; everything the page shows needs it. Read afresh on each request,
  // so a token typed into the address bar's fragment takes effect at once.
  function token() { return new URLSearchParams(location.hash.slice(1)).get('token'); }
  function request(path, method = 'GET') {
    const t = token();
    return fetch(path, { method, cache: 'no-store', headers: t ? { Authorization: `Bearer ${t}` } : {} });
  }

  class HttpError extends Error {
    constructor(path, status, text) {
      super(`${path}: ${status} ${text}`);
      this.status = status;
    }
  }

  async function getJson(path) {
    const r = await request(path);
    if (!r.ok) throw new HttpError(path, r.status, await r.text());
    return r.json();
  }

  function frameSamples() { return status ? Math.max(1, status.channels) : 1; }
  function samplesPerSecond() { return status ? status.channels * status.sample_rate : 1; }

  // Wall-clock time of a position. The ring runs at the nominal rate (lost
  // audio is filled with silence of its length), so one anchor places every
  // position: the service's own clock for the overview's last sample when it
  // sends one, otherwise the moment the newest sample's count arrived here.
  function anchor() {
    if (peaks && peaks.end_time) return { pos: peaks.end, ms: Date.parse(peaks.end_time) };
    return { pos: status.total_written, ms: statusAt };
  }
  function timeOf(pos) {
    const a = anchor();
    return a.ms - ((a.pos - pos) / samplesPerSecond()) * 1000;
  }
  function positionAt(ms) {
    const a = anchor();
    const pos = a.pos - ((a.ms - ms) / 1000) * samplesPerSecond();
    return Math.round(pos / frameSamples()) * frameSamples();
  }
  // Services that keep a sample clock also read windows by position and
  // keep a record of gaps; their overviews say so by listing the gaps.
  function knowsPositions() { return !!(peaks && Array.isArray(peaks.gaps)); }

  function two(n) { return String(n).padStart(2, '0'); }
  function clockText(ms, withMs) {
    const d = new Date(ms);
    const base = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    return withMs ? `${base}.${String(d.getMilliseconds()).padStart(3, '0')}` : base;
  }
  function durationText(seconds) {
    if (seconds < 60) return `${seconds.toFixed(3)} s`;
    const m = Math.floor(seconds / 60);
    const s = seconds - m * 60;
    if (m < 60) return `${m} min ${s.toFixed(1)} s`;
    return `${Math.floor(m / 60)} h ${m % 60} min ${s.toFixed(0)} s`;
  }
  function fileStamp(ms) {
    return new Date(ms).toISOString().replace(/:/g, '-');
  }

  function setState(text, bad) {
    const el = $('state');
    el.textContent = text;
    el.classList.toggle('bad', !!bad);
  }

  // ----- live figures -----

  function showStatus() {
    const s = status;
    $('source').textContent = s.source;
    $('stream').textContent = `${s.channels} ch · ${s.sample_rate} Hz · ${s.sample_format}`;
    offerFlac((s.sample_format === 'i16' || s.sample_format === 'u16') && s.channels <= 8);
    $('address').textContent = location.host;
    const fill = s.capacity > 0 ? s.len / s.capacity : 0;
    $('fill').textContent = `${(fill * 100).toFixed(1)} %`;
    $('fill-bar').style.width = `${(fill * 100).toFixed(2)}%`;
    $('buffered').textContent =
      `${durationText(s.buffered_seconds)} of ${durationText(s.capacity_seconds)}`;
    const peak = typeof s.peak_level === 'number' ? s.peak_level : 1;
    const db = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
    const meter = clamp((db + 60) / 60, 0, 1);
    const bar = $('meter-bar');
    bar.style.width = `${(meter * 100).toFixed(1)}%`;
    bar.dataset.level = String(peak);
    $('level').textContent = db === -Infinity ? '-∞ dBFS' : `${db.toFixed(1)} dBFS`;
    trace.push(peak);
    if (trace.length > TRACE_LENGTH) trace.shift();
    drawTrace();
    showSelection();
  }

  // FLAC holds integer samples of up to 8 channels: the service encodes
  // 16-bit streams of that many channels and refuses the rest, so the menu
  // offers it only then.
  function offerFlac(yes) {
    const menu = $('format');
    let option = menu.querySelector('option[value="flac"]');
    if (yes && !option) {
      option = document.createElement('option');
      option.value = 'flac';
      option.textContent = 'FLAC';
      menu.insertBefore(option, menu.querySelector('option[value="raw"]'));
    } else if (!yes && option) {
      if (menu.value === 'flac') menu.value = 'wav';
      option.remove();
    }
  }

  function fitCanvas(canvas) {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    return { w, h, dpr };
  }

  function drawTrace() {
    const canvas = $('trace');
    const { w, h } = fitCanvas(canvas);
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    const step = w / TRACE_LENGTH;
    g.fillStyle = '#3fbf6f';
    const start = TRACE_LENGTH - trace.length;
    for (let i = 0; i < trace.length; i++) {
      const v = clamp(trace[i], 0, 1);
      const bh = Math.max(1, v * h);
      g.fillRect((start + i) * step, h - bh, Math.max(1, step - 1), bh);
    }
  }

  async function pollStatus() {
    try {
      status = await getJson('/status');
      statusAt = Date.now();
      setState('live');
      showStatus();
    } catch (e) {
      if (e instanceof HttpError && e.status === 401) {
        setState(token() ? 'the access token in this address is not the service\'s'
          : 'this service needs its access token: open this page as /#token=…', true);
      } else {
        setState('service unreachable', true);
      }
    } finally {
      setTimeout(pollStatus, statusMs);
    }
  }

  // ----- overview -----

  const MARK_COLOUR = '#ffd166';

  // The marks as a list under the overview: their clock times and labels,
  // set as text, never as markup.
  function showMarks() {
    const list = $('marks');
    list.replaceChildren(...marks.map((m) => {
      const item = document.createElement('li');
      item.dataset.id = String(m.id);
      item.dataset.position = String(m.position);
      const when = document.createElement('time');
      when.textContent = m.time ? clockText(Date.parse(m.time), true) : `position ${m.position}`;
      item.append(when, ` ${m.label}`);
      return item;
    }));
  }

  // Marks the newest sample with the label typed beside the button.
  async function addMark() {
    const note = $('mark-note');
    try {
      const r = await request(`/marks?label=${encodeURIComponent($('mark-label').value)}`, 'POST');
      if (!r.ok) throw new Error(await r.text());
      const m = await r.json();
      note.textContent = `mark ${m.id} at ${m.time ? clockText(Date.parse(m.time), true) : m.position}`;
      marks = await getJson('/marks');
      showMarks();
      drawOverview();
    } catch (e) {
      note.textContent = `no mark: ${e.message}`;
    }
  }

  const TICK_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];

  function overviewX(pos, w) {
    if (!peaks || peaks.end <= peaks.start) return 0;
    return ((pos - peaks.start) / (peaks.end - peaks.start)) * w;
  }
  function overviewPos(x, w) {
    const p = peaks.start + (clamp(x, 0, w) / w) * (peaks.end - peaks.start);
    return clamp(Math.round(p / frameSamples()) * frameSamples(), peaks.start, peaks.end);
  }

  function drawOverview() {
    const canvas = $('overview');
    const { w, h, dpr } = fitCanvas(canvas);
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    const axis = 18 * dpr;
    const waveH = h - axis;
    const mid = waveH / 2;
    g.strokeStyle = '#2e343c';
    g.beginPath();
    g.moveTo(0, mid);
    g.lineTo(w, mid);
    g.stroke();
    if (!peaks || !status || peaks.min.length === 0) return;

    // Clock times along the bottom.
    const t0 = timeOf(peaks.start);
    const t1 = timeOf(peaks.end);
    const span = (t1 - t0) / 1000;
    const room = w / (110 * dpr);
    const step = TICK_STEPS.find((s) => span / s <= room) || 7200;
    g.fillStyle = '#8a939e';
    g.strokeStyle = '#3a414a';
    g.font = `${11 * dpr}px system-ui, sans-serif`;
    g.textBaseline = 'top';
    for (let t = Math.ceil(t0 / 1000 / step) * step; t * 1000 <= t1; t += step) {
      const x = ((t * 1000 - t0) / (t1 - t0)) * w;
      g.beginPath();
      g.moveTo(x, 0);
      g.lineTo(x, waveH + 3 * dpr);
      g.stroke();
      g.fillText(clockText(t * 1000, false), Math.min(x + 3 * dpr, w - 60 * dpr), waveH + 4 * dpr);
    }

    // Stretches where audio was lost and silence stands in for it.
    if (Array.isArray(peaks.gaps)) {
      document.body.dataset.gaps = 'on';
      g.fillStyle = 'rgba(240, 80, 80, 0.55)';
      for (const gap of peaks.gaps) {
        const a = overviewX(Math.max(gap.position, peaks.start), w);
        const b = overviewX(Math.min(gap.position + gap.samples, peaks.end), w);
        if (b > a) g.fillRect(a, 0, Math.max(2 * dpr, b - a), waveH);
      }
    }

    // The waveform over the grid.
    const n = peaks.min.length;
    g.fillStyle = '#5fb3f0';
    for (let i = 0; i < n; i++) {
      const x0 = (i / n) * w;
      const x1 = ((i + 1) / n) * w;
      const top = mid - clamp(peaks.max[i], -1, 1) * mid;
      const bottom = mid - clamp(peaks.min[i], -1, 1) * mid;
      g.fillRect(x0, top, Math.max(1, x1 - x0), Math.max(1, bottom - top));
    }

    // The marks, each a line with its label (or its id) beside it.
    let drawnMarks = 0;
    g.font = `${11 * dpr}px system-ui, sans-serif`;
    g.textBaseline = 'top';
    for (const m of marks) {
      if (m.position < peaks.start || m.position >= peaks.end) continue;
      const x = overviewX(m.position, w);
      g.fillStyle = MARK_COLOUR;
      g.fillRect(x, 0, 2 * dpr, waveH);
      g.fillText(m.label || `#${m.id}`, Math.min(x + 4 * dpr, w - 80 * dpr), 2 * dpr);
      drawnMarks++;
    }
    canvas.dataset.marks = String(drawnMarks);

    // The selection, or the stretch being dragged.
    let a = null;
    let b = null;
    if (drag) {
      a = Math.min(drag.x0, drag.x1) * dpr;
      b = Math.max(drag.x0, drag.x1) * dpr;
    } else if (selection) {
      a = overviewX(selection.start, w);
      b = overviewX(selection.end, w);
    }
    if (a !== null && b > 0 && a < w) {
      g.fillStyle = 'rgba(255, 196, 64, 0.28)';
      g.fillRect(a, 0, Math.max(1, b - a), waveH);
    }
  }

  async function pollPeaks() {
    try {
      if (!document.hidden && status) {
        const canvas = $('overview');
        const points = clamp(Math.round(canvas.clientWidth * (window.devicePixelRatio || 1)), 1, 10000);
        peaks = await getJson(`/peaks?points=${points}`);
        marks = await getJson('/marks');
        showMarks();
        canvas.dataset.start = String(peaks.start);
        canvas.dataset.end = String(peaks.end);
        drawOverview();
      }
    } catch (e) {
      // The status poll reports an unreachable service.
    } finally {
      setTimeout(pollPeaks, peaksMs);
    }
  }

  // ----- selection -----

  function select(start, end) {
    if (!status) return;
    const oldest = status.total_written - status.len;
    start = clamp(start, oldest, status.total_written);
    end = clamp(end, oldest, status.total_written);
    selection = end > start ? { start, end } : null;
    showSelection();
    drawOverview();
    if (selection && knowsPositions()) {
      // The service's clock times of its ends replace the estimate shown
      // until they arrive (and name the download).
      const asked = selection;
      getJson(`/peaks?points=1&start=${start}&end=${end}`).then((p) => {
        if (selection !== asked || !p.start_time || !p.end_time) return;
        asked.startMs = Date.parse(p.start_time);
        asked.endMs = Date.parse(p.end_time);
        showSelection();
      }, () => {});
    }
  }

  function showSelection() {
    const el = $('selection');
    const button = $('download');
    if (!selection || !status) {
      el.textContent = 'none';
      delete el.dataset.start;
      delete el.dataset.end;
      button.disabled = true;
      return;
    }
    const { start, end } = selection;
    el.dataset.start = String(start);
    el.dataset.end = String(end);
    const seconds = (end - start) / samplesPerSecond();
    const gone = start < status.total_written - status.len;
    const startMs = selection.startMs ?? timeOf(start);
    const endMs = selection.endMs ?? timeOf(end);
    el.dataset.clock = selection.startMs === undefined ? 'estimate' : 'service';
    el.textContent = `${clockText(startMs, true)} – ${clockText(endMs, true)}` +
      ` (${durationText(seconds)})${gone ? ', partly overwritten' : ''}`;
    button.disabled = gone;
  }

  function overviewPointerX(ev) {
    const r = $('overview').getBoundingClientRect();
    return clamp(ev.clientX - r.left, 0, r.width);
  }

  function wireOverview() {
    const canvas = $('overview');
    canvas.addEventListener('pointerdown', (ev) => {
      if (!peaks || !status) return;
      canvas.setPointerCapture(ev.pointerId);
      const x = overviewPointerX(ev);
      drag = { x0: x, x1: x };
      drawOverview();
    });
    canvas.addEventListener('pointermove', (ev) => {
      if (!drag) return;
      drag.x1 = overviewPointerX(ev);
      drawOverview();
    });
    const finish = (ev) => {
      if (!drag) return;
      drag.x1 = overviewPointerX(ev);
      const w = canvas.getBoundingClientRect().width;
      const a = overviewPos(Math.min(drag.x0, drag.x1), w);
      const b = overviewPos(Math.max(drag.x0, drag.x1), w);
      drag = null;
      select(a, b);
    };
    canvas.addEventListener('pointerup', finish);
    canvas.addEventListener('pointercancel', () => { drag = null; drawOverview(); });
  }

  // "HH:MM", "HH:MM:SS(.fff)" today (yesterday when that is still to come),
  // or anything Date understands, such as an RFC 3339 time.
  function parseTime(text) {
    const t = text.trim();
    const m = /^(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/.exec(t);
    if (m) {
      const d = new Date();
      d.setHours(Number(m[1]), Number(m[2]), Number(m[3] || 0), Number((m[4] || '0').padEnd(3, '0')));
      let ms = d.getTime();
      if (ms > Date.now() + 1000) ms -= 86400000;
      return ms;
    }
    const ms = Date.parse(t);
    return Number.isNaN(ms) ? null : ms;
  }

  function wireForms() {
    $('last-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const seconds = Number($('last-seconds').value);
      if (!status || !(seconds > 0)) return;
      const n = Math.round(seconds * status.sample_rate) * status.channels;
      select(status.total_written - n, status.total_written);
    });
    $('range-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (!status) return;
      const from = parseTime($('from-time').value);
      const to = $('to-time').value.trim() === '' ? Date.now() : parseTime($('to-time').value);
      if (from === null || to === null || to <= from) {
        $('download-note').textContent = 'give a from time before the to time';
        return;
      }
      $('download-note').textContent = '';
      if (!knowsPositions()) {
        select(positionAt(from), positionAt(to));
        return;
      }
      // The service's own clock places the times, exactly as a read by
      // time would; a stretch it no longer holds is said so.
      const toParam = $('to-time').value.trim() === '' ? '' : `&to=${new Date(to).toISOString()}`;
      getJson(`/peaks?points=1&from=${new Date(from).toISOString()}${toParam}`).then(
        (p) => select(p.start, p.end),
        (e) => { $('download-note').textContent = e.message; });
    });
    $('download').addEventListener('click', download);
  }

  // ----- download -----

  function save(href, name) {
    const a = document.createElement('a');
    a.href = href;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  function keep(blob, name) {
    const href = URL.createObjectURL(blob);
    save(href, name);
    setTimeout(() => URL.revokeObjectURL(href), 60000);
    const note = $('download-note');
    note.textContent = `saved ${name}`;
    note.dataset.file = name;
  }

  // When the first sample of a stretch was recorded: the service's clock
  // where it keeps one, else the estimate from the overview.
  async function startTime(start) {
    if (selection && selection.start === start && selection.startMs !== undefined) {
      return selection.startMs;
    }
    if (knowsPositions()) {
      try {
        const p = await getJson(`/peaks?points=1&start=${start}&end=${start}`);
        if (p.start_time) return Date.parse(p.start_time);
      } catch (e) {
        // The estimate will do for a name.
      }
    }
    return timeOf(start);
  }

  async function download() {
    if (!selection) return;
    const { start, end } = selection;
    const format = $('format').value;
    const note = $('download-note');
    const name = `auralith-${fileStamp(await startTime(start))}.${format}`;
    if (knowsPositions() && !token()) {
      // Straight to disk: the window is named by its positions.
      save(`/read?start=${start}&count_samples=${end - start}&format=${format}`, name);
      note.textContent = `saving ${name}`;
      note.dataset.file = name;
      return;
    }
    const button = $('download');
    button.disabled = true;
    note.textContent = 'preparing…';
    try {
      if (knowsPositions()) {
        const r = await request(`/read?start=${start}&count_samples=${end - start}&format=${format}`);
        if (!r.ok) throw new Error(await r.text());
        keep(await r.blob(), name);
        return;
      }
      // Without reads by position, the window is asked for counted back from
      // the newest sample, against counters read just before; it is the
      // selected stretch exactly when no block arrived between the two
      // status reads around it, and is asked again otherwise.
      for (let attempt = 0; attempt < 8; attempt++) {
        const before = await getJson('/status');
        if (start < before.total_written - before.len) {
          note.textContent = 'the selection is no longer in the ring';
          return;
        }
        const url = `/read?end_back_samples=${before.total_written - end}` +
          `&count_samples=${end - start}&format=${format}`;
        const r = await request(url);
        if (!r.ok) throw new Error(await r.text());
        const blob = await r.blob();
        const after = await getJson('/status');
        if (after.total_written !== before.total_written) continue;
        keep(blob, name);
        return;
      }
      note.textContent = 'the ring kept moving; try again';
    } catch (e) {
      note.textContent = `download failed: ${e.message}`;
    } finally {
      button.disabled = !selection;
    }
  }

  window.addEventListener('resize', () => { drawOverview(); drawTrace(); });
  document.addEventListener('visibilitychange', () => { if (!document.hidden) drawOverview(); });
  wireOverview();
  wireForms();
  $('mark').addEventListener('click', addMark);
  pollStatus();
  pollPeaks();
})();
