'use strict';
// The live page of an auralith service: polls /status at the service's own
// refresh interval for the figures, the level meter and the peak trace, and
// /peaks about once a second for the overview of the ring (or of the part
// zoomed into). Every request waits for the one before it, so a page never
// has more than one of each in flight and a hidden page stops asking. A
// selection and a zoomed view are held as sample positions (counted from the
// start of the run), so they stay on the same audio while the ring moves.
// When the service keeps an archive, the overview can show a whole day
// instead, drawn from /peaks by clock; a selection in a day is held as clock
// times and downloaded by them.
// Colours come from the style sheet's variables: they are set in one place.
(() => {
  const $ = (id) => document.getElementById(id);
  const meta = document.querySelector('meta[name="auralith-status-ms"]');
  const statusMs = clamp(Number(meta && meta.content) || 125, 100, 5000);
  const peaksMs = Math.max(1000, statusMs);
  const TRACE_LENGTH = 240;

  let status = null;      // the latest status document
  let statusAt = 0;       // when it arrived, ms since the epoch
  let peaks = null;       // the latest overview: {start, end, min, max}
  // {start, end, anchor} in positions: the anchor is the end that stays
  // put when the selection is extended (where a drag began).
  let selection = null;
  let drag = null;        // {x0, x1} in CSS pixels while dragging
  let marks = [];         // the marks the ring holds, oldest first
  let clips = [];         // the clips the service keeps, newest first
  // The stretch the overview shows: null for the whole ring, else {start,
  // end} in positions, following the newest sample when `live`.
  let view = null;
  // The calendar day the overview shows instead of the ring, from local
  // midnight to midnight (today: up to the newest sample), when the service
  // keeps an archive: {fromMs, toMs, today}; null for the ring. In a day the
  // selection is {fromMs, toMs} in daySelection.
  let day = null;
  let dayDrawn = null;    // the day whose overview `peaks` holds
  let daySelection = null;
  const trace = [];

  function clamp(v, lo, hi) { return Math.min(hi, Math.max(lo, v)); }

  const styles = getComputedStyle(document.documentElement);
  function colour(name) { return styles.getPropertyValue(`--${name}`).trim(); }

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
      this.reason = text.trim().slice(0, 200);
    }
  }

  // A failed request as a sentence a user can act on.
  function sentence(e) {
    if (!(e instanceof HttpError)) return 'The service cannot be reached: is it still running?';
    switch (e.status) {
      case 401:
        return token() ? 'The access token in this page\'s address is not the service\'s.'
          : 'This service needs its access token: open this page as /#token=…';
      case 416: {
        const held = status && status.len > 0
          ? ` It holds ${clockText(timeOf(status.total_written - status.len), false)} to ` +
            `${clockText(timeOf(status.total_written), false)}.` : '';
        return `The ring does not hold that stretch.${held}`;
      }
      case 503:
        return 'The service is busy with other downloads: try again in a moment.';
      default:
        return `The service refused the request (${e.status})${e.reason ? `: ${e.reason}` : ''}.`;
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
    if (peaks && peaks.end_time && !day) return { pos: peaks.end, ms: Date.parse(peaks.end_time) };
    return { pos: status.total_written, ms: statusAt };
  }
  function timeOf(pos) {
    const a = anchor();
    return a.ms - ((a.pos - pos) / samplesPerSecond()) * 1000;
  }
  function two(n) { return String(n).padStart(2, '0'); }
  function clockText(ms, withMs) {
    const d = new Date(ms);
    const base = `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    return withMs ? `${base}.${String(d.getMilliseconds()).padStart(3, '0')}` : base;
  }
  // Tick labels: tenths or hundredths of a second once the steps are that fine.
  function tickText(ms, step) {
    const base = clockText(ms, false);
    if (step >= 1) return base;
    const digits = step >= 0.1 ? 1 : 2;
    return `${base}.${String(Math.floor((((ms % 1000) + 1000) % 1000) / 10 ** (3 - digits))).padStart(digits, '0')}`;
  }
  function durationText(seconds) {
    if (seconds < 60) return `${seconds.toFixed(3)} s`;
    const m = Math.floor(seconds / 60);
    const s = seconds - m * 60;
    if (m < 60) return `${m} min ${s.toFixed(1)} s`;
    return `${Math.floor(m / 60)} h ${m % 60} min ${s.toFixed(0)} s`;
  }
  // A length as it was asked for: "5 min", "40 s", "2.5 s".
  function askedText(seconds) {
    return seconds >= 60 && seconds % 60 === 0 ? `${seconds / 60} min` : `${seconds} s`;
  }
  function fileStamp(ms) {
    return new Date(ms).toISOString().replace(/:/g, '-');
  }

  function note(id, text, bad) {
    const el = $(id);
    el.textContent = text;
    el.classList.toggle('bad', !!bad);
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
    $('days').hidden = !s.archive;
    if (!s.archive && day) showDay(null);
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
    g.fillStyle = colour('level');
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

  const TICK_STEPS = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600,
    900, 1800, 3600];
  const MIN_VIEW_SECONDS = 0.05;  // the deepest zoom: a few pixels per millisecond
  const KEY_STEPS = 100;          // an arrow key moves a hundredth of the view

  function frameAligned(pos) { return Math.round(pos / frameSamples()) * frameSamples(); }
  function oldestHeld() { return status.total_written - status.len; }

  // The stretch the overview should show now, clamped to what the ring holds.
  // Near the oldest end of a full ring it keeps a margin, so the request does
  // not ask for audio overwritten while it travels.
  function viewSpan() {
    const newest = status.total_written;
    let oldest = oldestHeld();
    if (!view) return { start: oldest, end: newest };
    if (status.len >= status.capacity) {
      oldest = Math.min(newest, oldest + frameAligned(samplesPerSecond() * Math.max(1, (3 * statusMs) / 1000)));
    }
    const length = view.end - view.start;
    let end = view.live ? newest : Math.min(view.end, newest);
    let start = end - length;
    if (start < oldest) {
      start = oldest;
      end = Math.min(newest, start + length);
    }
    return { start: frameAligned(start), end: frameAligned(end) };
  }

  function overviewX(pos, w) {
    if (!peaks || peaks.end <= peaks.start) return 0;
    return ((pos - peaks.start) / (peaks.end - peaks.start)) * w;
  }
  function overviewPos(x, w) {
    const p = peaks.start + (clamp(x, 0, w) / w) * (peaks.end - peaks.start);
    return clamp(frameAligned(p), peaks.start, peaks.end);
  }

  function drawOverview() {
    const canvas = $('overview');
    const { w, h, dpr } = fitCanvas(canvas);
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    const axis = 18 * dpr;
    const waveH = h - axis;
    const mid = waveH / 2;
    g.strokeStyle = colour('line');
    g.beginPath();
    g.moveTo(0, mid);
    g.lineTo(w, mid);
    g.stroke();
    if (!peaks || !status || peaks.min.length === 0) return;

    // Clock times along the bottom, as fine as the span drawn needs.
    const [t0, t1] = day ? dayEnds() : [timeOf(peaks.start), timeOf(peaks.end)];
    const xOfMs = (ms) => ((ms - t0) / Math.max(1, t1 - t0)) * w;
    const span = (t1 - t0) / 1000;
    const room = w / (110 * dpr);
    const step = TICK_STEPS.find((s) => span / s <= room) || 7200;
    g.fillStyle = colour('dim');
    g.strokeStyle = colour('tick');
    g.font = `${11 * dpr}px system-ui, sans-serif`;
    g.textBaseline = 'top';
    const labels = [];
    const stepMs = step * 1000;
    for (let t = Math.ceil(t0 / stepMs) * stepMs; t <= t1; t += stepMs) {
      const x = ((t - t0) / (t1 - t0)) * w;
      g.beginPath();
      g.moveTo(x, 0);
      g.lineTo(x, waveH + 3 * dpr);
      g.stroke();
      const label = tickText(t, step);
      labels.push(label);
      g.fillText(label, Math.min(x + 3 * dpr, w - 60 * dpr), waveH + 4 * dpr);
    }
    canvas.dataset.tickStep = String(step);
    canvas.dataset.ticks = labels.join(' ');

    // Stretches where audio was lost and silence stands in for it.
    if (Array.isArray(peaks.gaps)) {
      document.body.dataset.gaps = 'on';
      g.fillStyle = colour('gap');
      for (const gap of peaks.gaps) {
        const gapMs = day ? Date.parse(gap.time) : 0;
        const a = day ? xOfMs(gapMs) : overviewX(Math.max(gap.position, peaks.start), w);
        const b = day ? xOfMs(gapMs + gap.seconds * 1000)
          : overviewX(Math.min(gap.position + gap.samples, peaks.end), w);
        if (b > a) g.fillRect(a, 0, Math.max(2 * dpr, b - a), waveH);
      }
    }

    // The waveform over the grid.
    const n = peaks.min.length;
    g.fillStyle = colour('wave');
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
      let x;
      if (day) {
        const ms = m.time ? Date.parse(m.time) : NaN;
        if (!(ms >= t0 && ms < t1)) continue;
        x = xOfMs(ms);
      } else {
        // An earlier run's mark, which only its clip holds, counts positions
        // of that run: it has no place on this ring.
        if (m.run === 'earlier' || m.position < peaks.start || m.position >= peaks.end) continue;
        x = overviewX(m.position, w);
      }
      g.fillStyle = colour('mark');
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
    } else if (day && daySelection) {
      a = xOfMs(daySelection.fromMs);
      b = xOfMs(daySelection.toMs);
    } else if (selection && !day) {
      a = overviewX(selection.start, w);
      b = overviewX(selection.end, w);
    }
    if (a !== null && b > 0 && a < w) {
      g.fillStyle = colour('sel');
      g.fillRect(a, 0, Math.max(1, b - a), waveH);
    }
  }

  let peaksTimer = null;
  let peaksBusy = false;
  let peaksAgain = false;

  async function pollPeaks() {
    clearTimeout(peaksTimer);
    peaksBusy = true;
    try {
      if (!document.hidden && status) {
        const canvas = $('overview');
        const points = clamp(Math.round(canvas.clientWidth * (window.devicePixelRatio || 1)), 1, 10000);
        if (day) {
          await pollDay(points);
        } else {
          const span = view ? viewSpan() : null;
          const range = span && span.end > span.start ? `&start=${span.start}&end=${span.end}` : '';
          peaks = await getJson(`/peaks?points=${points}${range}`);
        }
        marks = await getJson('/marks');
        showMarks();
        clips = await getJson('/clips');
        showClips();
        canvas.dataset.start = String(peaks.start);
        canvas.dataset.end = String(peaks.end);
        canvas.dataset.zoom = day ? 'day' : view ? 'zoomed' : 'whole';
        drawOverview();
      }
    } catch (e) {
      // The status poll reports an unreachable service.
    } finally {
      peaksBusy = false;
      peaksTimer = setTimeout(pollPeaks, peaksAgain ? 0 : peaksMs);
      peaksAgain = false;
    }
  }

  // A new view is drawn as soon as its overview arrives, not at the next poll.
  function refreshPeaks() {
    if (peaksBusy) {
      peaksAgain = true;
    } else {
      pollPeaks();
    }
  }

  // ----- days -----

  function iso(ms) { return new Date(ms).toISOString(); }
  function midnight(ms) {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }
  // Calendar days, not 24-hour steps: a day with a clock change is 23 or 25 hours.
  function addDays(ms, n) {
    const d = new Date(ms);
    d.setDate(d.getDate() + n);
    return midnight(d.getTime());
  }
  function dateText(ms) {
    const d = new Date(ms);
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  }

  // The times the day's overview spans: today's ends with the newest sample.
  function dayEnds() {
    if (!day.today) return [day.fromMs, day.toMs];
    return [day.fromMs, peaks && peaks.end_time ? Date.parse(peaks.end_time) : Date.now()];
  }

  // The day's overview: asked for once for a past day, at every poll for
  // today. A day neither the archive nor the ring holds any of is drawn
  // empty and said so.
  async function pollDay(points) {
    if (!day.today && dayDrawn === day) return;
    const shown = day;
    const to = day.today ? '' : `&to=${iso(day.toMs)}`;
    try {
      const p = await getJson(`/peaks?points=${points}&from=${iso(day.fromMs)}${to}`);
      if (shown !== day) return;
      peaks = p;
      note('day-note', '');
    } catch (e) {
      if (!(e instanceof HttpError) || shown !== day) throw e;
      peaks = { start: 0, end: 0, min: [], max: [], gaps: [] };
      note('day-note', e.status === 416 ? `Nothing is archived for ${dateText(day.fromMs)}.` : sentence(e),
        e.status !== 416);
    }
    dayDrawn = shown;
  }

  // Shows the day holding `ms` (today at the latest), or the ring for null.
  function showDay(ms) {
    if (ms === null) {
      day = null;
    } else {
      const today = midnight(Date.now());
      const fromMs = Math.min(midnight(ms), today);
      day = { fromMs, toMs: addDays(fromMs, 1), today: fromMs === today };
    }
    dayDrawn = null;
    daySelection = null;
    selection = null;
    view = null;
    note('day-note', '');
    $('day-date').value = dateText(day ? day.fromMs : Date.now());
    $('day-next').disabled = !day || day.today;
    $('overview-title').textContent = day ? `The day ${dateText(day.fromMs)}` : 'The whole ring';
    $('zoom-in').disabled = !!day;
    $('zoom-out').disabled = true;
    $('zoom-all').disabled = !day;
    peaks = null;
    drawOverview();
    showSelection();
    refreshPeaks();
  }

  function wireDays() {
    $('day-date').value = dateText(Date.now());
    $('day-next').disabled = true;
    $('day-prev').addEventListener('click', () => showDay(addDays(day ? day.fromMs : Date.now(), -1)));
    $('day-next').addEventListener('click', () => { if (day) showDay(addDays(day.fromMs, 1)); });
    $('day-today').addEventListener('click', () => showDay(Date.now()));
    $('day-date').addEventListener('change', () => {
      const [y, m, d] = $('day-date').value.split('-').map(Number);
      if (y && m && d) showDay(new Date(y, m - 1, d).getTime());
    });
  }

  // Selects fromMs..toMs of the day shown.
  function selectDay(fromMs, toMs) {
    daySelection = toMs > fromMs ? { fromMs, toMs } : null;
    showSelection();
    drawOverview();
  }

  // ----- zoom -----

  // Zooms by `factor` (below 1: in) keeping position `centre` where it is on
  // the overview; without one, around the selection, else the newest sample
  // while the view follows it, else the middle.
  function zoom(factor, centre) {
    if (!status || status.len === 0 || day) return;
    const current = viewSpan();
    const length = Math.max(frameSamples(), current.end - current.start);
    const oldest = oldestHeld();
    const newest = status.total_written;
    const minimum = Math.min(newest - oldest, frameAligned(MIN_VIEW_SECONDS * samplesPerSecond()));
    const wanted = clamp(frameAligned(length * factor), Math.max(frameSamples(), minimum), newest - oldest);
    if (wanted >= newest - oldest) {
      showView(null);
      return;
    }
    if (centre === undefined) {
      if (selection) {
        centre = clamp((selection.start + selection.end) / 2, current.start, current.end);
      } else if (!view || view.live) {
        centre = current.end;
      } else {
        centre = (current.start + current.end) / 2;
      }
    }
    const fraction = (centre - current.start) / length;
    let start = clamp(centre - fraction * wanted, oldest, newest - wanted);
    start = frameAligned(start);
    const end = start + wanted;
    showView({ start, end, live: end >= newest - frameSamples() });
  }

  // Moves the view by `delta` positions, stopping at either end of the ring.
  function pan(delta) {
    if (!view || !status) return;
    const current = viewSpan();
    const length = current.end - current.start;
    const start = clamp(frameAligned(current.start + delta), oldestHeld(), status.total_written - length);
    showView({ start, end: start + length, live: start + length >= status.total_written });
  }

  function showView(next) {
    view = next;
    $('overview-title').textContent = view ? 'Part of the ring' : 'The whole ring';
    $('zoom-out').disabled = !view;
    $('zoom-all').disabled = !view;
    refreshPeaks();
  }

  function wireZoom() {
    const canvas = $('overview');
    $('zoom-in').addEventListener('click', () => zoom(0.5));
    $('zoom-out').addEventListener('click', () => zoom(2));
    $('zoom-all').addEventListener('click', () => (day ? showDay(null) : showView(null)));
    // The wheel zooms around the pointer; a trackpad's pinch arrives as a
    // wheel with ctrlKey. A sideways scroll (or Shift and the wheel) pans.
    canvas.addEventListener('wheel', (ev) => {
      if (!peaks || !status || day) return;
      ev.preventDefault();
      const w = canvas.getBoundingClientRect().width;
      const sideways = ev.shiftKey ? ev.deltaY : ev.deltaX;
      if (Math.abs(sideways) > Math.abs(ev.deltaY) || ev.shiftKey) {
        pan((sideways / w) * (peaks.end - peaks.start));
        return;
      }
      const unit = ev.deltaMode === 1 ? 33 : ev.deltaMode === 2 ? 600 : 1;
      const factor = Math.exp((ev.deltaY * unit) / (ev.ctrlKey ? 100 : 300));
      zoom(clamp(factor, 0.25, 4), overviewPos(overviewPointerX(ev), w));
    }, { passive: false });
  }

  // ----- selection -----

  let clockTimer = null;

  // Selects start..end, clamped to what the ring holds. `asked`, for a
  // selection named by its length, says when the ring held less than that.
  function select(start, end, { anchor, asked } = {}) {
    if (!status) return;
    const oldest = oldestHeld();
    const wantedStart = start;
    start = clamp(start, oldest, status.total_written);
    end = clamp(end, oldest, status.total_written);
    selection = end > start ? { start, end, anchor: anchor === end ? end : start } : null;
    if (asked !== undefined && wantedStart < oldest && selection) {
      note('select-note', `The ring holds only ${durationText((end - start) / samplesPerSecond())}: ` +
        `the selection is all of it, not the ${askedText(asked)} asked for.`);
    } else {
      note('select-note', '');
    }
    showSelection();
    drawOverview();
    clearTimeout(clockTimer);
    if (selection) {
      // The service's clock times of its ends replace the estimate shown
      // until they arrive (and name the download), asked for once the
      // selection rests: a held arrow key moves it many times a second.
      const chosen = selection;
      clockTimer = setTimeout(() => {
        getJson(`/peaks?points=1&start=${start}&end=${end}`).then((p) => {
          if (selection !== chosen || !p.start_time || !p.end_time) return;
          chosen.startMs = Date.parse(p.start_time);
          chosen.endMs = Date.parse(p.end_time);
          showSelection();
        }, () => {});
      }, 150);
    }
  }

  // The last `seconds` of the ring, extended backwards from the newest end.
  function selectLast(seconds) {
    if (!status) return;
    if (day) showDay(null);
    const n = Math.round(seconds * status.sample_rate) * status.channels;
    select(status.total_written - n, status.total_written,
      { anchor: status.total_written, asked: seconds });
  }

  function showSelection() {
    const el = $('selection');
    const button = $('download');
    if (day) {
      $('keep-selection').disabled = true;
      delete el.dataset.start;
      delete el.dataset.end;
      if (!daySelection) {
        el.textContent = 'none';
        delete el.dataset.from;
        delete el.dataset.to;
        button.disabled = true;
        return;
      }
      const { fromMs, toMs } = daySelection;
      el.dataset.from = iso(fromMs);
      el.dataset.to = iso(toMs);
      el.dataset.clock = 'service';
      el.textContent = `${dateText(fromMs)} ${clockText(fromMs, true)} – ${clockText(toMs, true)}` +
        ` (${durationText((toMs - fromMs) / 1000)})`;
      button.disabled = false;
      return;
    }
    delete el.dataset.from;
    delete el.dataset.to;
    $('keep-selection').disabled = !selection || !status;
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

  // Arrow keys on the focused overview: alone they move the selection (or
  // start one at the right end of the view), with Shift they move its free
  // end, the anchor staying put; Page Up / Page Down take ten steps. The view
  // follows a selection that leaves it.
  function onOverviewKey(ev) {
    if (!peaks || !status) return;
    if (day) {
      if (ev.key === 'Escape') selectDay(0, 0);
      return;
    }
    const keys = { ArrowLeft: -1, ArrowRight: 1, PageUp: -10, PageDown: 10 };
    if (ev.key in keys) {
      ev.preventDefault();
      const span = viewSpan();
      const step = Math.max(frameSamples(), frameAligned((span.end - span.start) / KEY_STEPS));
      const delta = keys[ev.key] * step;
      const oldest = oldestHeld();
      const newest = status.total_written;
      if (!selection) {
        const end = span.end;
        select(Math.max(oldest, end - step), end, { anchor: end });
      } else if (ev.shiftKey) {
        const anchor = selection.anchor;
        let free = (anchor === selection.start ? selection.end : selection.start) + delta;
        free = clamp(free, oldest, newest);
        if (free === anchor) free = clamp(free + delta, oldest, newest);
        if (free !== anchor) select(Math.min(anchor, free), Math.max(anchor, free), { anchor });
      } else {
        const length = selection.end - selection.start;
        const start = clamp(selection.start + delta, oldest, newest - length);
        const anchor = selection.anchor === selection.start ? start : start + length;
        select(start, start + length, { anchor });
      }
      if (view && selection) {
        const free = selection.anchor === selection.start ? selection.end : selection.start;
        if (free < span.start) pan(free - span.start);
        if (free > span.end) pan(free - span.end);
      }
      return;
    }
    const actions = {
      '+': () => zoom(0.5), '=': () => zoom(0.5), '-': () => zoom(2),
      '0': () => showView(null), Escape: () => select(0, 0),
    };
    if (ev.key in actions && !ev.ctrlKey && !ev.metaKey && !ev.altKey) {
      ev.preventDefault();
      actions[ev.key]();
    }
  }

  // Touch: one finger drags a selection, two pinch the zoom.
  const touches = new Map();
  let pinch = null;  // {distance, centre} when two fingers are down

  function wireOverview() {
    const canvas = $('overview');
    canvas.addEventListener('keydown', onOverviewKey);
    canvas.addEventListener('pointerdown', (ev) => {
      if (!peaks || !status) return;
      canvas.setPointerCapture(ev.pointerId);
      touches.set(ev.pointerId, ev.clientX);
      if (touches.size === 2) {
        const [xa, xb] = [...touches.values()];
        drag = null;
        pinch = { distance: Math.max(1, Math.abs(xa - xb)) };
        drawOverview();
        return;
      }
      const x = overviewPointerX(ev);
      drag = { x0: x, x1: x };
      drawOverview();
    });
    canvas.addEventListener('pointermove', (ev) => {
      if (touches.has(ev.pointerId)) touches.set(ev.pointerId, ev.clientX);
      if (pinch && touches.size === 2) {
        const [xa, xb] = [...touches.values()];
        const distance = Math.max(1, Math.abs(xa - xb));
        if (Math.abs(distance / pinch.distance - 1) > 0.1) {
          const r = canvas.getBoundingClientRect();
          zoom(pinch.distance / distance, overviewPos((xa + xb) / 2 - r.left, r.width));
          pinch.distance = distance;
        }
        return;
      }
      if (!drag) return;
      drag.x1 = overviewPointerX(ev);
      drawOverview();
    });
    const finish = (ev) => {
      touches.delete(ev.pointerId);
      if (pinch) {
        if (touches.size === 0) pinch = null;
        return;
      }
      if (!drag) return;
      drag.x1 = overviewPointerX(ev);
      const w = canvas.getBoundingClientRect().width;
      if (day) {
        const [t0, t1] = dayEnds();
        const msAt = (x) => Math.round(t0 + (clamp(x, 0, w) / w) * (t1 - t0));
        const [x0, x1] = [Math.min(drag.x0, drag.x1), Math.max(drag.x0, drag.x1)];
        drag = null;
        selectDay(msAt(x0), msAt(x1));
        return;
      }
      const a = overviewPos(Math.min(drag.x0, drag.x1), w);
      const b = overviewPos(Math.max(drag.x0, drag.x1), w);
      const anchor = drag.x1 < drag.x0 ? b : a;
      drag = null;
      select(a, b, { anchor });
    };
    canvas.addEventListener('pointerup', finish);
    canvas.addEventListener('pointercancel', (ev) => {
      touches.delete(ev.pointerId);
      if (touches.size === 0) pinch = null;
      drag = null;
      drawOverview();
    });
  }

  // A time typed into the from or to field, as milliseconds since the epoch,
  // or the sentence saying why it is not one. "HH:MM" and "HH:MM:SS(.fff)"
  // are today (yesterday when that is still to come); a date and time is
  // RFC 3339, as the service writes them.
  function parseTime(text, field) {
    const t = text.trim();
    const clock = /^(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/.exec(t);
    if (clock) {
      const [h, m, s] = [Number(clock[1]), Number(clock[2]), Number(clock[3] || 0)];
      if (h > 23 || m > 59 || s > 59) {
        return { error: `The ${field} time “${t}” is not a time of day: hours run to 23, ` +
          'minutes and seconds to 59.' };
      }
      const d = new Date();
      d.setHours(h, m, s, Number((clock[4] || '0').padEnd(3, '0')));
      let ms = d.getTime();
      if (ms > Date.now() + 1000) ms -= 86400000;
      return { ms };
    }
    const rfc3339 = /^\d{4}-\d\d-\d\d[Tt ]\d\d:\d\d(:\d\d(\.\d+)?)?([Zz]|[+-]\d\d:\d\d)$/;
    const ms = rfc3339.test(t) ? Date.parse(t) : NaN;
    if (Number.isNaN(ms)) {
      return { error: `The ${field} time “${t}” is not one this page reads: write HH:MM or ` +
        'HH:MM:SS for today, or a date and time such as 2026-12-15T14:05:30Z.' };
    }
    return { ms };
  }

  function wireForms() {
    for (const button of document.querySelectorAll('button.last')) {
      button.addEventListener('click', () => selectLast(Number(button.dataset.seconds)));
    }
    $('last-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const text = $('last-seconds').value;
      const seconds = Number(text);
      if (!(seconds > 0) || !Number.isFinite(seconds)) {
        note('select-note', 'Give the length as a number of seconds above zero, such as 10 or 2.5.', true);
        return;
      }
      selectLast(seconds);
    });
    $('range-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (!status) return;
      const fromText = $('from-time').value;
      const toText = $('to-time').value;
      if (fromText.trim() === '') {
        note('select-note', 'Give a from time, such as 14:05 or 14:05:30.', true);
        return;
      }
      const from = parseTime(fromText, 'from');
      const to = toText.trim() === '' ? { ms: Date.now() } : parseTime(toText, 'to');
      const wrong = from.error || to.error;
      if (wrong) {
        note('select-note', wrong, true);
        return;
      }
      if (to.ms <= from.ms) {
        note('select-note', 'The from time must come before the to time.', true);
        return;
      }
      note('select-note', '');
      if (day) showDay(null);
      // The service's own clock places the times, exactly as a read by
      // time would; a stretch it no longer holds is said so.
      const toParam = toText.trim() === '' ? '' : `&to=${new Date(to.ms).toISOString()}`;
      getJson(`/peaks?points=1&from=${new Date(from.ms).toISOString()}${toParam}`).then(
        (p) => select(p.start, p.end),
        (e) => note('select-note', sentence(e), true));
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
    note('download-note', `saved ${name}`);
    $('download-note').dataset.file = name;
  }

  // When the first sample of a stretch was recorded: the service's clock,
  // else the estimate from the overview.
  async function startTime(start) {
    if (selection && selection.start === start && selection.startMs !== undefined) {
      return selection.startMs;
    }
    try {
      const p = await getJson(`/peaks?points=1&start=${start}&end=${start}`);
      if (p.start_time) return Date.parse(p.start_time);
    } catch (e) {
      // The estimate will do for a name.
    }
    return timeOf(start);
  }

  // The window is named by its positions. Without a token the browser saves
  // it straight to disk; with one, the page fetches it (the token goes in a
  // header, never in an address) and hands the browser the bytes.
  async function download() {
    if (day ? !daySelection : !selection) return;
    const format = $('format').value;
    let name;
    let url;
    if (day) {
      const { fromMs, toMs } = daySelection;
      name = `auralith-${fileStamp(fromMs)}.${format}`;
      url = `/read?from=${iso(fromMs)}&to=${iso(toMs)}&format=${format}`;
    } else {
      const { start, end } = selection;
      name = `auralith-${fileStamp(await startTime(start))}.${format}`;
      url = `/read?start=${start}&count_samples=${end - start}&format=${format}`;
    }
    if (!token()) {
      save(url, name);
      note('download-note', `saving ${name}`);
      $('download-note').dataset.file = name;
      return;
    }
    const button = $('download');
    button.disabled = true;
    note('download-note', 'preparing…');
    try {
      const r = await request(url);
      if (!r.ok) throw new HttpError(url, r.status, await r.text());
      keep(await r.blob(), name);
    } catch (e) {
      note('download-note', `The download failed. ${sentence(e)}`, true);
    } finally {
      button.disabled = day ? !daySelection : !selection;
    }
  }

  // ----- listening -----

  // The player: the service's Opus stream (/stream?format=opus) in an
  // <audio> element. The page fetches the stream itself and hands the
  // element its packets through Media Source Extensions (relayStream
  // below): the element then holds only what has arrived, a fraction of a
  // second behind the microphone, and the access token goes in the request's
  // header. A browser without Media Source for Opus gets the stream's
  // address instead, and reads a few seconds ahead itself; it cannot send
  // the token, so such a browser plays only from a service without one.
  //
  // Every stream is asked for from a stated position, so the page knows
  // what the element plays: the stream's start plus its currentTime. Listen
  // and Live start a little back and play faster until they reach the
  // newest audio the element holds; Back 30 s starts 30 s before what is
  // heard (before the newest sample when nothing plays); Back 5 min starts
  // 5 min before the newest sample and plays faster until it is live again;
  // Play selection plays the selection and stops at its end.
  const CATCH_UP_RATE = 2;
  const relayed = typeof MediaSource !== 'undefined' &&
    MediaSource.isTypeSupported('audio/webm; codecs="opus"');
  // A live stream starts this far back, so the element has audio at once,
  // and plays faster until it has played all but CAUGHT_UP_AHEAD_S of what
  // it holds: then it is live. Given the stream's address, a browser takes
  // in a few seconds before it plays, so there it starts further back.
  const LIVE_LEAD_S = relayed ? 1 : 5;
  const CAUGHT_UP_AHEAD_S = 0.5;
  // {start, end, catchUp, live} while a stream plays: `end` for a selection,
  // `live` once a stream that was catching up has caught up.
  let playing = null;
  let relay = null;  // the AbortController of the stream the page relays

  function player() { return $('player'); }

  // The newest position, moved on from the last status by the time since.
  function newestNow() {
    const since = Math.max(0, Date.now() - statusAt) / 1000;
    return status.total_written + Math.floor(since * status.sample_rate) * status.channels;
  }

  // The position the element plays now.
  function heard() {
    if (!playing || !status) return null;
    return playing.start + Math.round(player().currentTime * status.sample_rate) * status.channels;
  }

  // The oldest position a stream can start at: near the end of a full ring
  // a margin, so the start is still held when the request arrives.
  function oldestPlayable() {
    const oldest = oldestHeld();
    if (status.len < status.capacity) return oldest;
    return Math.min(status.total_written, oldest + frameAligned(samplesPerSecond() * Math.max(1, (3 * statusMs) / 1000)));
  }

  // `quiet`: a start the ring does not hold yet is not worth a note.
  function playFrom(start, { end, catchUp = false, quiet = false } = {}) {
    if (!status) return;
    const first = Math.min(Math.max(frameAligned(start), oldestPlayable()), status.total_written);
    note('listen-note', !quiet && first > start + frameSamples()
      ? `The ring holds only ${durationText((status.total_written - first) / samplesPerSecond())} back: playing from its oldest sample.` : '');
    playing = { start: first, end, catchUp };
    const audio = player();
    const url = `/stream?format=opus&start=${first}`;
    endRelay();
    if (relayed) {
      const mine = new AbortController();
      relay = mine;
      relayStream(url, audio, mine.signal).catch((e) => {
        if (mine.signal.aborted) return;
        stopListening();
        note('listen-note', `The stream stopped. ${sentence(e)}`, true);
      });
    } else {
      audio.src = url;
    }
    audio.playbackRate = 1;
    audio.play().catch((e) => {
      // A newer stream replacing this one aborts its play(): not a failure.
      if (e.name !== 'AbortError') note('listen-note', `The browser does not play the stream: ${e.message}`, true);
    });
    showPlayer();
  }

  function endRelay() {
    if (relay) relay.abort();
    relay = null;
  }

  function stopListening() {
    playing = null;
    endRelay();
    const audio = player();
    audio.pause();
    audio.removeAttribute('src');
    audio.load();  // lets go of the stream (or the Media Source)
    showPlayer();
  }

  function seconds(samples) { return samples / samplesPerSecond(); }

  // How much the element holds beyond what it plays now, in seconds.
  function bufferedAhead(audio) {
    const t = audio.currentTime;
    for (let i = 0; i < audio.buffered.length; i++) {
      if (audio.buffered.start(i) <= t && t <= audio.buffered.end(i)) return audio.buffered.end(i) - t;
    }
    return 0;
  }

  // The state beside the buttons, the catching up, the end of a selection.
  function showPlayer() {
    const listen = $('listen');
    const state = $('listen-state');
    const off = !status || (!relayed && !!token());
    for (const id of ['listen', 'back-30', 'back-300', 'live']) $(id).disabled = off;
    $('play-selection').disabled = off || !selection || selection.start < oldestPlayable();
    if (off && status) {
      note('listen-note', 'This browser cannot play the stream of a service with an access token: ' +
        'it lacks Media Source Extensions for Opus, and its player cannot send the token.');
    }
    listen.textContent = playing ? 'Stop' : 'Listen';
    listen.setAttribute('aria-pressed', String(!!playing));
    if (!playing || !status) {
      state.textContent = 'stopped';
      state.dataset.mode = 'stopped';
      return;
    }
    const audio = player();
    const at = heard();
    state.dataset.start = String(playing.start);
    if (playing.end !== undefined) {
      if (at >= playing.end) {
        stopListening();
        note('listen-note', 'The selection has been played.');
        return;
      }
      state.dataset.mode = 'selection';
      state.textContent = `selection: ${durationText(seconds(at - playing.start))} of ` +
        `${durationText(seconds(playing.end - playing.start))}`;
      return;
    }
    const behind = seconds(newestNow() - at);
    if (playing.catchUp && audio.currentTime > CAUGHT_UP_AHEAD_S &&
        (bufferedAhead(audio) < CAUGHT_UP_AHEAD_S || behind < CAUGHT_UP_AHEAD_S)) {
      playing.catchUp = false;
      playing.live = true;
    }
    const rate = playing.catchUp ? CATCH_UP_RATE : 1;
    if (audio.playbackRate !== rate) audio.playbackRate = rate;
    if (playing.live) {
      state.dataset.mode = 'live';
      state.textContent = `live (${behind.toFixed(1)} s behind the microphone)`;
    } else {
      state.dataset.mode = playing.catchUp ? 'catching-up' : 'behind';
      state.textContent = `${durationText(behind)} behind live` +
        (playing.catchUp ? `, catching up at ${CATCH_UP_RATE}×` : '');
    }
  }

  function wirePlayer() {
    const audio = player();
    const live = () => playFrom(status.total_written - frameAligned(LIVE_LEAD_S * samplesPerSecond()),
      { catchUp: true, quiet: true });
    $('listen').addEventListener('click', () => (playing ? stopListening() : live()));
    $('live').addEventListener('click', live);
    $('back-30').addEventListener('click', () => {
      const from = heard() ?? status.total_written;
      playFrom(from - frameAligned(30 * samplesPerSecond()));
    });
    $('back-300').addEventListener('click', () => {
      playFrom(status.total_written - frameAligned(300 * samplesPerSecond()), { catchUp: true });
    });
    $('play-selection').addEventListener('click', () => {
      if (selection) playFrom(selection.start, { end: selection.end });
    });
    audio.addEventListener('timeupdate', showPlayer);
    audio.addEventListener('error', () => {
      if (!playing) return;
      stopListening();
      note('listen-note', 'The stream stopped: the service ended it or could not be reached. ' +
        'Press Listen to start again.', true);
    });
    // A stream ends by itself only when the service ends it (it stopped, or
    // the page fell a whole ring behind).
    audio.addEventListener('ended', () => {
      if (!playing) return;
      stopListening();
      note('listen-note', 'The stream ended. Press Listen to start again.', true);
    });
    setInterval(showPlayer, 250);
  }

  // ----- the stream relayed to the player -----

  // The page reads the Ogg Opus stream itself and hands the element its
  // packets through Media Source Extensions, which take Opus in WebM, not
  // in Ogg: each Ogg page becomes one WebM cluster of the same packets,
  // timed from the stream's start.

  // EBML: an element is its ID, its size as a variable-length integer, its data.
  function ebml(id, ...parts) {
    const body = concatBytes(parts.map((p) => (p instanceof Uint8Array ? p : new Uint8Array(p))));
    const idBytes = [];
    for (let v = id; v > 0; v = Math.floor(v / 256)) idBytes.unshift(v & 0xff);
    let n = 1;
    while (body.length >= 2 ** (7 * n) - 1) n++;
    const size = new Uint8Array(n);
    let v = body.length;
    for (let i = n - 1; i >= 0; i--) { size[i] = v & 0xff; v = Math.floor(v / 256); }
    size[0] |= 0x80 >> (n - 1);
    return concatBytes([new Uint8Array(idBytes), size, body]);
  }
  function uintBytes(v) {
    const out = [];
    do { out.unshift(v & 0xff); v = Math.floor(v / 256); } while (v > 0);
    return out;
  }
  function concatBytes(parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { out.set(p, at); at += p.length; }
    return out;
  }

  // The WebM header for an Opus stream whose identification header is `head`.
  function webmHeader(head) {
    const channels = head[9];
    const preSkip = head[10] | (head[11] << 8);
    const rate = new Uint8Array(8);
    new DataView(rate.buffer).setFloat64(0, 48000);
    const docType = [...'webm'].map((c) => c.charCodeAt(0));
    const codec = [...'A_OPUS'].map((c) => c.charCodeAt(0));
    return concatBytes([
      ebml(0x1a45dfa3, ebml(0x4282, docType), ebml(0x4287, [2]), ebml(0x4285, [2])),
      // The segment's size is unknown: it grows as long as the stream runs.
      new Uint8Array([0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]),
      ebml(0x1549a966, ebml(0x2ad7b1, uintBytes(1000000))),  // timecodes in ms
      ebml(0x1654ae6b, ebml(0xae,
        ebml(0xd7, [1]), ebml(0x73c5, [1]), ebml(0x83, [2]), ebml(0x86, codec),
        ebml(0x63a2, head),
        ebml(0x56aa, uintBytes(Math.round((preSkip * 1e9) / 48000))),
        ebml(0x56bb, uintBytes(80000000)),
        ebml(0xe1, ebml(0xb5, rate), ebml(0x9f, [channels])))),
    ]);
  }

  // The length of an Opus packet in 48 kHz samples, from its TOC byte.
  function opusSamples(packet) {
    const config = packet[0] >> 3;
    const frame = config < 12 ? [480, 960, 1920, 2880][config & 3]
      : config < 16 ? [480, 960][config & 1] : [120, 240, 480, 960][config & 3];
    const code = packet[0] & 3;
    const frames = code === 0 ? 1 : code === 3 ? (packet[1] & 0x3f) : 2;
    return frame * frames;
  }

  // Reads the Ogg Opus stream at `url` (with the token, when there is one)
  // and feeds it to `audio` until `signal` aborts it or the stream ends.
  async function relayStream(url, audio, signal) {
    const source = new MediaSource();
    const objectUrl = URL.createObjectURL(source);
    signal.addEventListener('abort', () => URL.revokeObjectURL(objectUrl));
    audio.src = objectUrl;
    await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }));
    const buffer = source.addSourceBuffer('audio/webm; codecs="opus"');
    const queue = [];
    const feed = () => {
      if (!buffer.updating && queue.length > 0 && source.readyState === 'open') {
        buffer.appendBuffer(queue.shift());
      }
    };
    buffer.addEventListener('updateend', () => {
      // What has been played more than 30 s ago is let go: a stream of
      // hours does not pile up in the page.
      if (!buffer.updating && audio.currentTime > 60 && buffer.buffered.length > 0 &&
          buffer.buffered.start(0) < audio.currentTime - 60) {
        buffer.remove(0, audio.currentTime - 30);
        return;
      }
      feed();
    });
    const t = token();
    const r = await fetch(url, { cache: 'no-store', headers: t ? { Authorization: `Bearer ${t}` } : {}, signal });
    if (!r.ok) throw new HttpError(url, r.status, await r.text());
    const reader = r.body.getReader();
    let pending = new Uint8Array(0);
    let packet = [];          // the parts of a packet that spans pages
    let packets = 0;          // packets seen, headers included
    let samples = 0;          // 48 kHz samples of audio packets so far
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending = concatBytes([pending, value]);
      let at = 0;
      while (pending.length - at >= 27) {
        const segments = pending[at + 26];
        if (pending.length - at < 27 + segments) break;
        let size = 0;
        for (let i = 0; i < segments; i++) size += pending[at + 27 + i];
        if (pending.length - at < 27 + segments + size) break;
        let data = at + 27 + segments;
        const blocks = [];
        const clusterStart = samples;
        for (let i = 0; i < segments; i++) {
          const lace = pending[at + 27 + i];
          packet.push(pending.subarray(data, data + lace));
          data += lace;
          if (lace === 255) continue;
          const whole = concatBytes(packet);
          packet = [];
          if (packets === 0) queue.push(webmHeader(whole));
          if (packets >= 2 && whole.length > 0) {
            const relative = Math.round(((samples - clusterStart) * 1000) / 48000);
            blocks.push(ebml(0xa3, [0x81, (relative >> 8) & 0xff, relative & 0xff, 0x80], whole));
            samples += opusSamples(whole);
          }
          packets++;
        }
        if (blocks.length > 0) {
          queue.push(ebml(0x1f43b675, ebml(0xe7, uintBytes(Math.round((clusterStart * 1000) / 48000))), ...blocks));
        }
        at += 27 + segments + size;
      }
      pending = pending.slice(at);
      feed();
    }
    // The service ended the stream: the element plays what it has, then ends.
    const finish = () => { if (source.readyState === 'open') source.endOfStream(); };
    if (buffer.updating || queue.length > 0) {
      buffer.addEventListener('updateend', () => { if (queue.length === 0) finish(); });
    } else {
      finish();
    }
  }

  // ----- clips -----

  // The clips as a list: each saved one a link to its file, a pending one
  // the time it waits for, a failed one its reason. Labels and names are set as text.
  function showClips() {
    const list = $('clips');
    list.replaceChildren(...clips.map((c) => {
      const item = document.createElement('li');
      item.dataset.id = String(c.id);
      item.dataset.state = c.state;
      const name = c.path.slice(c.path.lastIndexOf('/') + 1);
      const seconds = (c.samples / samplesPerSecond()).toFixed(1);
      if (c.state === 'saved') {
        const a = document.createElement('a');
        a.href = `/clips/${c.id}`;
        a.download = name;
        a.textContent = name;
        a.addEventListener('click', (e) => {
          if (!token()) return;
          // The token goes in a header, so the page fetches the bytes.
          e.preventDefault();
          request(a.href).then(async (r) => {
            if (!r.ok) throw new HttpError(a.href, r.status, await r.text());
            const href = URL.createObjectURL(await r.blob());
            save(href, name);
            setTimeout(() => URL.revokeObjectURL(href), 60000);
          }).catch((err) => note('clip-note', `The download failed. ${sentence(err)}`, true));
        });
        item.append(a, ` ${seconds} s${c.cut_short ? ' (cut short)' : ''} · ${c.cause}`);
      } else if (c.state === 'failed') {
        item.classList.add('failed');
        item.append(`${name} ${seconds} s · failed: ${c.reason}`);
      } else {
        item.classList.add('pending');
        item.append(`${name} ${seconds} s · pending`);
      }
      if (c.label) item.append(` · ${c.label}`);
      return item;
    }));
  }

  // Keeps a clip named by the query; says which, or why not.
  async function keepClip(query) {
    try {
      const r = await request(`/clips?${query}`, 'POST');
      if (!r.ok) throw new HttpError('/clips', r.status, await r.text());
      const c = await r.json();
      note('clip-note', `clip ${c.id} ${c.state === 'saved' ? 'saved' : 'kept; saving'}`);
      $('clip-note').dataset.id = String(c.id);
      clips = await getJson('/clips');
      showClips();
    } catch (e) {
      note('clip-note', `No clip. ${sentence(e)}`, true);
    }
  }

  function wireClips() {
    for (const button of document.querySelectorAll('button.keep')) {
      button.addEventListener('click', () => {
        // At most what the ring holds: a young ring keeps all it has.
        const held = status ? status.len / samplesPerSecond() : 0;
        const seconds = Math.min(Number(button.dataset.seconds), Math.floor(held * 1000) / 1000);
        keepClip(`seconds_before=${seconds}&seconds_after=0`);
      });
    }
    $('keep-selection').addEventListener('click', () => {
      if (selection) keepClip(`start=${selection.start}&count_samples=${selection.end - selection.start}`);
    });
  }

  window.addEventListener('resize', () => { drawOverview(); drawTrace(); });
  document.addEventListener('visibilitychange', () => { if (!document.hidden) drawOverview(); });
  wireOverview();
  wireZoom();
  wireDays();
  wireForms();
  $('mark').addEventListener('click', addMark);
  wirePlayer();
  wireClips();
  pollStatus();
  pollPeaks();
})();
