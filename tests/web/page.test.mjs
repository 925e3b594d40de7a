// The web page in a real browser: Debian's chromium, headless, driven
// through the DevTools protocol, against the built program recording from the
// fake ALSA device (a 16-bit stereo counter: interleaved sample k holds k,
// wrapping at 16 bits). Checks that the page loads without a console error,
// that the meter follows the signal, that the overview draws the ring, and
// that a stretch dragged on the overview downloads as exactly those samples
// under a name carrying the clock time of its start, that a forced overrun is
// marked on the overview where it lies, and that a from–to typed as clock
// times selects what a read by those times gives; that the overview is
// reached by keyboard, shows its focus, and its arrow keys move and extend
// the selection; that the buttons and the wheel zoom it with the clock ticks
// following; that a clamped selection, a mistyped time and a stretch the ring
// does not hold are told in sentences, the mistyped time without asking the
// service; and that the Mark button marks the newest sample, drawn on the
// overview and listed with its label; that the player plays the live Opus
// stream, goes 30 s back, returns to live and plays a selection (relayed
// through Media Source, and by the stream's address in a browser without
// it). Then, against a service with an access
// token, reached through a proxy that
// records every request the browser sends: the page opens without the token,
// takes it from the address's #token=… and sends it with its own requests
// (the player's stream too),
// the token never shows in a request target, and the data still needs it.
// Leaves a screenshot in the artifacts folder.
//
//   node page.test.mjs --program build/release/auralith \
//     --plugin build/release/tests/fixtures/libfake_alsa_pcm.so --artifacts build/release/artifacts

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';

const RATE = 48000;
const CHANNELS = 2;
const OVERRUN_AT_FRAME = 8 * RATE; // the device stalls 8 s into the run...
const OVERRUN_STALL_MS = 700; // ...for this long, and capture fills the gap
const CHROMIUM = process.env.AURALITH_CHROMIUM || '/usr/bin/chromium';

function args() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const key of ['program', 'plugin', 'artifacts']) {
    if (!out[key]) throw new Error(`missing --${key}`);
  }
  return out;
}

function check(condition, message) {
  if (!condition) throw new Error(`check failed: ${message}`);
  console.log(`ok: ${message}`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(what, fn, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await fn().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// `auralith serve` needs a terminal for its dashboard: util-linux's script
// gives it a pseudo terminal of its own. `extra`: more serve options;
// `overrun`: whether the device stalls once; `format`: the device's only
// sample format.
function startServe(opts, dir, port, { extra = [], overrun = true, format = 'S16_LE', ringMinutes = '1' } = {}) {
  const alsaConfig = path.join(dir, 'alsa.conf');
  fs.writeFileSync(alsaConfig, `pcm_type.auralith_fake { lib "${opts.plugin}" }
pcm.!default {
  type auralith_fake
  formats "${format}"
  rate_min ${RATE}
  rate_max ${RATE}
  channels_min ${CHANNELS}
  channels_max ${CHANNELS}
  signal "counter"
${overrun ? `  overrun_at ${OVERRUN_AT_FRAME}\n  overrun_stall_ms ${OVERRUN_STALL_MS}\n` : ''}}
`);
  const command = [opts.program, 'serve', '--listen', `127.0.0.1:${port}`, '--ring-minutes', ringMinutes,
    '--run-seconds', '120', '-o', path.join(dir, 'final.wav'), '--clips-dir', path.join(dir, 'clips'),
    ...extra].map((a) => `'${a}'`).join(' ');
  const child = spawn('script', ['-qfec', command, '/dev/null'], {
    cwd: dir,
    env: { ...process.env, ALSA_CONFIG_PATH: alsaConfig, TERM: 'xterm-256color', COLUMNS: '120', LINES: '40' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  return { child, output: () => output };
}

async function stopServe(serve) {
  if (serve.child.exitCode !== null) return;
  serve.child.stdin.write('q');
  const ended = new Promise((resolve) => serve.child.once('exit', resolve));
  const timer = setTimeout(() => serve.child.kill('SIGKILL'), 15000);
  await ended;
  clearTimeout(timer);
}

async function getJson(base, route, token) {
  const r = await fetch(base + route, token ? { headers: { Authorization: `Bearer ${token}` } } : {});
  if (!r.ok) throw new Error(`${route}: ${r.status}`);
  return r.json();
}

// A TCP proxy on [::1]:port in front of the service on 127.0.0.1:port (the
// same port, so the Host and Origin the browser sends name the service),
// keeping every request head the browser sends, in the order they arrive:
// what the service saw. (The page's requests carry no bodies.)
async function recordingProxy(port) {
  const requests = [];
  const sockets = new Set();
  const parse = (head) => {
    const [line, ...fields] = head.split('\r\n');
    const [method, target] = line.split(' ');
    const headers = {};
    for (const f of fields) {
      const colon = f.indexOf(':');
      headers[f.slice(0, colon).trim().toLowerCase()] = f.slice(colon + 1).trim();
    }
    return { line, method, target, headers };
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    let pending = '';
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => { sockets.delete(s); client.destroy(); upstream.destroy(); });
    }
    client.on('data', (d) => {
      pending += d.toString('latin1');
      for (let end; (end = pending.indexOf('\r\n\r\n')) >= 0;) {
        requests.push(parse(pending.slice(0, end)));
        pending = pending.slice(end + 4);
      }
    });
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '::1', resolve);
  });
  return {
    requests,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A port free on both loopback addresses, for the service and its proxy.
async function proxyablePort() {
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    try {
      const proxy = await recordingProxy(port);
      return { port, proxy };
    } catch (e) {
      if (attempt >= 20) throw e;
    }
  }
}

// The samples of a WAV file's data chunk: 16-bit integers or 32-bit floats.
function wavSamples(bytes) {
  check(bytes.toString('ascii', 0, 4) === 'RIFF' && bytes.toString('ascii', 8, 12) === 'WAVE',
    'the download is a WAV file');
  let at = 12;
  let format = null;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('ascii', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      format = { channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    }
    if (id === 'data') {
      const data = bytes.subarray(at + 8, at + 8 + size);
      const copy = data.buffer.slice(data.byteOffset, data.byteOffset + data.length);
      return { format, samples: format.bits === 32 ? new Float32Array(copy) : new Int16Array(copy) };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error('no data chunk');
}

// Counts the overview's pixels of the waveform's colour and of the gap mark.
async function overviewPixels(page) {
  return page.$eval('#overview', (canvas) => {
    const g = canvas.getContext('2d');
    const { data } = g.getImageData(0, 0, canvas.width, canvas.height);
    let wave = 0;
    let gap = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, gr, b] = [data[i], data[i + 1], data[i + 2]];
      if (r === 0x5f && gr === 0xb3 && b === 0xf0) wave++;
      if (r > 150 && gr < 110 && b < 110) gap++;
    }
    return { wave, gap, total: data.length / 4 };
  });
}

// Problems a page reports: console errors, failed requests, HTTP errors.
function watch(page) {
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`HTTP ${r.status()} for ${r.url()}`); });
  return problems;
}

// Downloads land in `folder`; next() waits for the next one to complete and
// gives its file name.
async function downloadsInto(browser, folder) {
  fs.mkdirSync(folder, { recursive: true });
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  const seen = new Map();
  const taken = new Set();
  cdp.on('Browser.downloadWillBegin', (e) => seen.set(e.guid, { name: e.suggestedFilename, state: 'started' }));
  cdp.on('Browser.downloadProgress', (e) => {
    if (seen.has(e.guid)) seen.get(e.guid).state = e.state;
  });
  return {
    next: () => until('the download', async () => {
      for (const [guid, d] of seen) {
        if (d.state === 'completed' && !taken.has(guid)) {
          taken.add(guid);
          return d.name;
        }
      }
      return null;
    }),
  };
}

// The fake device's counter at position k in each sample format.
const COUNTER = {
  S16_LE: { bits: 16, at: (k) => (k << 16) >> 16 },
  FLOAT_LE: { bits: 32, at: (k) => k % 16777216 },
};

// A downloaded WAV, FLAC (decoded by flac(1) to WAV) or raw file holds
// exactly the selected stretch of the counter.
function checkDownload(file, selected, deviceFormat = 'S16_LE') {
  const name = path.basename(file);
  check(/^auralith-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z\.(wav|flac|raw)$/.test(name),
    `the file name carries the start time: ${name}`);
  const counter = COUNTER[deviceFormat];
  let samples;
  if (name.endsWith('.raw')) {
    const b = fs.readFileSync(file);
    const copy = b.buffer.slice(b.byteOffset, b.byteOffset + b.length);
    samples = counter.bits === 32 ? new Float32Array(copy) : new Int16Array(copy);
  } else {
    let wav = file;
    if (name.endsWith('.flac')) {
      wav = `${file}.decoded.wav`;
      const run = spawnSync('flac', ['-d', '-s', '-f', '-o', wav, file], { encoding: 'utf8' });
      check(run.status === 0, `flac decodes the download${run.status ? `: ${run.stderr}` : ''}`);
    }
    const decoded = wavSamples(fs.readFileSync(wav));
    const { format } = decoded;
    check(format.channels === CHANNELS && format.rate === RATE && format.bits === counter.bits, 'the WAV has the stream format');
    samples = decoded.samples;
  }
  check(samples.length === selected.end - selected.start, `the download holds exactly the selected ${samples.length} samples`);
  let mismatch = -1;
  for (let i = 0; i < samples.length; i++) {
    if (samples[i] !== counter.at(selected.start + i)) { mismatch = i; break; }
  }
  check(mismatch === -1, `every sample equals the device's counter at its position${mismatch >= 0 ? ` (first mismatch at ${mismatch})` : ''}`);
}

// The clock time a window read by `query` starts at, as the service says.
async function windowStartTime(base, query, token) {
  const r = await fetch(`${base}/read?format=raw&${query}`, token ? { headers: { Authorization: `Bearer ${token}` } } : {});
  if (!r.ok) throw new Error(`/read?${query}: ${r.status}`);
  return r.headers.get('auralith-start-time');
}

// The time a downloaded file's name carries, as RFC 3339 text.
function stampOf(file) {
  const m = /^auralith-(\d{4}-\d\d-\d\dT)(\d\d)-(\d\d)-(\d\d\.\d{3}Z)\./.exec(file);
  return m ? `${m[1]}${m[2]}:${m[3]}:${m[4]}` : null;
}

async function selection(page) {
  return page.$eval('#selection', (e) => ({ start: Number(e.dataset.start), end: Number(e.dataset.end), text: e.textContent }));
}

// A service on loopback without a token: the figures, the meter, the
// overview, a dragged selection downloaded, the gap after an overrun.
async function openService(opts, dir, browser) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const serve = startServe(opts, path.join(dir, 'open'), port);
  try {
    await until('the service to record', async () => (await getJson(base, '/status')).len > 0);
    const page = await browser.newPage();
    const problems = watch(page);
    const downloads = await downloadsInto(browser, path.join(dir, 'open', 'downloads'));

    const response = await page.goto(base + '/', { waitUntil: 'load' });
    check(response.status() === 200, 'GET / answers 200');
    const csp = response.headers()['content-security-policy'] || '';
    check(csp.startsWith("default-src 'none'") && !csp.includes('unsafe'), 'the page comes with a strict Content-Security-Policy');
    await until('the page to go live', () => page.$eval('#state', (e) => e.textContent === 'live'));
    await until('the stream figures', () => page.$eval('#stream', (e) => e.textContent.includes('48000 Hz')));
    check((await page.$eval('#source', (e) => e.textContent)) === 'mic:default', 'the page names the source');

    // The counter's blocks peak at different levels as it wraps: the meter
    // must follow.
    const levels = new Set();
    for (let i = 0; i < 16; i++) {
      levels.add(await page.$eval('#meter-bar', (e) => e.dataset.level));
      await sleep(150);
    }
    check(levels.size >= 3, `the meter moves with the signal (${levels.size} distinct levels)`);

    const drawn = await until('the overview', async () => {
      const px = await overviewPixels(page);
      return px.wave > 2000 ? px : null;
    });
    check(drawn.wave > 0, `the overview draws the ring (${drawn.wave} waveform pixels)`);

    // Drag across the overview from 1 s to 4 s into the run, before the
    // overrun, at the places the overview's span puts those positions.
    await until('a second of audio on the overview', () =>
      page.$eval('#overview', (e, past) => Number(e.dataset.end) > past, 5 * RATE * CHANNELS));
    const span = await page.$eval('#overview', (e) => ({ start: Number(e.dataset.start), end: Number(e.dataset.end) }));
    const box = await (await page.$('#overview')).boundingBox();
    const xOf = (pos) => box.x + ((pos - span.start) / (span.end - span.start)) * box.width;
    const [x0, x1] = [xOf(1 * RATE * CHANNELS), xOf(4 * RATE * CHANNELS)];
    const y = box.y + box.height / 2;
    await page.mouse.move(x0, y);
    await page.mouse.down();
    for (let k = 1; k <= 10; k++) await page.mouse.move(x0 + ((x1 - x0) * k) / 10, y);
    await page.mouse.up();
    const selected = await selection(page);
    check(selected.end > selected.start, `dragging selects a stretch: ${selected.text}`);
    check(selected.start % CHANNELS === 0 && selected.end % CHANNELS === 0, 'the selection is whole frames');
    const status = await getJson(base, '/status');
    check(selected.end < OVERRUN_AT_FRAME * CHANNELS && selected.end <= status.total_written, 'the selection lies before the overrun');

    await page.click('#download');
    const file = await downloads.next();
    checkDownload(path.join(dir, 'open', 'downloads', file), selected);
    // The name's time is the service's clock time of the first sample, and
    // the selection shows that time too.
    const startTime = await windowStartTime(base, `start=${selected.start}&count_samples=0`);
    check(stampOf(file) === startTime.slice(0, 23) + 'Z',
      `the name's time is the clock time of the selection's start (${startTime})`);
    await until('the selection in the service\'s clock', () => page.$eval('#selection', (e) => e.dataset.clock === 'service'));
    const shown = (await selection(page)).text.split(' ')[0];
    const d = new Date(Date.parse(startTime));
    const local = [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':') +
      `.${String(d.getMilliseconds()).padStart(3, '0')}`;
    check(shown === local, `the selection shows its start in the service's clock (${shown})`);

    // A 16-bit stream is offered as FLAC too: the same stretch, losslessly.
    check(await page.$('#format option[value="flac"]') !== null, 'a 16-bit stream is offered as FLAC');
    await page.select('#format', 'flac');
    await page.click('#download');
    const flacFile = await downloads.next();
    checkDownload(path.join(dir, 'open', 'downloads', flacFile), selected);
    check(stampOf(flacFile) === stampOf(file), 'the FLAC file carries the same start time');
    await page.select('#format', 'wav');

    // The Mark button marks the newest sample with the label typed; the list
    // shows the label as text and the overview draws the mark where it lies.
    const label = 'door <b>&';
    await page.$eval('#mark-label', (e, text) => { e.value = text; }, label);
    await page.click('#mark');
    await until('the mark in the list', () => page.$eval('#marks', (e, text) => e.textContent.includes(text), label));
    check(await page.$('#marks b') === null, 'a label is shown as text, never as markup');
    const held = await getJson(base, '/marks');
    check(held.length === 1 && held[0].label === label, `the mark is held: ${JSON.stringify(held)}`);
    check((await page.$eval('#mark-note', (e) => e.textContent)).startsWith(`mark ${held[0].id} at `),
      'the page says which mark it made');
    const markPixels = await until('the mark on the overview', () => page.$eval('#overview', (e, pos) => {
      const start = Number(e.dataset.start);
      const end = Number(e.dataset.end);
      if (Number(e.dataset.marks) < 1 || pos >= end) return null;
      const x = Math.floor(((pos - start) / (end - start)) * e.width);
      const { data } = e.getContext('2d').getImageData(Math.max(0, x - 1), 0, 4, e.height);
      let yellow = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i] === 0xff && data[i + 1] === 0xd1 && data[i + 2] === 0x66) yellow++;
      }
      return yellow > 10 ? yellow : null;
    }, held[0].position));
    check(markPixels > 0, `the overview draws the mark where it lies (${markPixels} pixels)`);

    // "Keep selection" keeps the stretch selected as a clip, listed with a
    // link to its file once saved; "Keep last 1 min" keeps what the young
    // ring holds rather than being refused.
    const toKeep = await selection(page);
    await page.click('#keep-selection');
    const clipId = await until('the selection kept', () => page.$eval('#clip-note', (e) => e.dataset.id));
    const kept = await until('the clip saved', async () =>
      (await getJson(base, '/clips')).find((c) => String(c.id) === clipId && c.state === 'saved'));
    check(kept.start === toKeep.start && kept.samples === toKeep.end - toKeep.start,
      `the clip is the selection: ${JSON.stringify(kept)}`);
    await until('the clip listed with a link to its file', () => page.$eval('#clips', (e, id) => {
      const a = e.querySelector(`li[data-id="${id}"] a`);
      return a !== null && a.getAttribute('href') === `/clips/${id}`;
    }, clipId));
    await page.click('button.keep[data-seconds="60"]');
    const lastId = await until('the last minute kept', () =>
      page.$eval('#clip-note', (e, first) => (e.dataset.id !== first ? e.dataset.id : null), clipId));
    check(Number(lastId) === Number(clipId) + 1, `Keep last 1 min keeps a clip: ${lastId}`);

    // Past the overrun, the gap stretch is silence in the ring, on record,
    // and marked on the overview.
    await until('the overrun to pass', async () => (await getJson(base, '/status')).total_written >
      (OVERRUN_AT_FRAME + 2 * RATE) * CHANNELS, 30000);
    const gaps = await getJson(base, '/gaps');
    check(gaps.length === 1 && gaps[0].cause === 'overrun' && gaps[0].position >= OVERRUN_AT_FRAME * CHANNELS,
      `the overrun is on record: ${JSON.stringify(gaps)}`);
    const marked = await until('the gap on the overview', async () => {
      const px = await overviewPixels(page);
      return px.gap > 0 ? px : null;
    });
    // Where the gap mark should start, from the span drawn, and the red found
    // there, read in one turn of the page's script so no redraw falls between.
    const markedAt = await until('the gap marked where it lies', async () => {
      const red = await page.$eval('#overview', (e, gap) => {
        const start = Number(e.dataset.start);
        const end = Number(e.dataset.end);
        const x = Math.floor(((gap.position - start) / (end - start)) * e.width);
        // Six columns from the gap's start: the mark made just before the
        // device stalled may be drawn over its first two or three.
        const { data } = e.getContext('2d').getImageData(Math.max(0, x - 1), 0, 6, e.height);
        let n = 0;
        for (let i = 0; i < data.length; i += 4) if (data[i] > 150 && data[i + 1] < 110 && data[i + 2] < 110) n++;
        return n;
      }, gaps[0]);
      return red > 0 ? red : null;
    }, 10000).catch(() => 0);
    check(marked.gap > 0 && markedAt > 0, `the overview marks the gap where it lies (${marked.gap} pixels)`);

    // A from–to typed as clock times selects what a read by those times gives.
    const [p0, p1] = [2 * RATE * CHANNELS, 5 * RATE * CHANNELS];
    const [t0, t1] = [await windowStartTime(base, `start=${p0}&count_samples=0`),
      await windowStartTime(base, `start=${p1}&count_samples=0`)].map((t) => t.slice(0, 23) + 'Z');
    await page.$eval('#from-time', (e, t) => { e.value = t; }, t0);
    await page.$eval('#to-time', (e, t) => { e.value = t; }, t1);
    await page.click('#range-form button');
    const expected = await fetch(`${base}/read?format=raw&from=${t0}&to=${t1}`);
    const want = { start: Number(expected.headers.get('auralith-start')), samples: Number(expected.headers.get('auralith-samples')) };
    await until('the typed selection', async () => (await selection(page)).start === want.start);
    const typed = await selection(page);
    check(typed.start === want.start && typed.end - typed.start === want.samples,
      `${t0} to ${t1} selects positions ${typed.start} to ${typed.end}, as /read by time places them`);

    await keyboardAndZoom(page);

    const shot = path.join(opts.artifacts, 'page.png');
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);

    check(problems.length === 0, `no console errors or failed requests${problems.length ? ':\n  ' + problems.join('\n  ') : ''}`);
    // Last: the service is asked for a stretch it does not hold, which the
    // problems above would count.
    await messages(page, base);
    await player(page, base);
    await page.close();
    await playerWithoutMediaSource(browser, base);
  } finally {
    await stopServe(serve);
  }
}

// The player: Listen plays the live Opus stream in the <audio> element (its
// time runs); Back 30 s asks for a stream that starts 30 s behind what was
// heard, so 30 s and the element's own delay behind the head; Live returns;
// Play selection plays the selection and stops at its end; Stop ends it.
async function player(page, base) {
  const sps = RATE * CHANNELS;
  const streams = [];
  const failures = [];
  const onResponse = (r) => {
    if (new URL(r.url()).pathname !== '/stream') return;
    const h = r.headers();
    streams.push({ url: r.url(), status: r.status(), type: h['content-type'], start: Number(h['auralith-start']) });
  };
  // A stream replaced by the next one is aborted by the browser: that is
  // not a failure, anything else is.
  const onFailed = (r) => {
    if (r.failure()?.errorText !== 'net::ERR_ABORTED') failures.push(`${r.url()} ${r.failure()?.errorText}`);
  };
  const onConsole = (m) => { if (m.type() === 'error') failures.push(`console error: ${m.text()}`); };
  page.on('response', onResponse);
  page.on('requestfailed', onFailed);
  page.on('console', onConsole);
  const audio = () => page.$eval('#player', (a) => ({ paused: a.paused, time: a.currentTime, rate: a.playbackRate }));
  const state = () => page.$eval('#listen-state', (e) => ({ mode: e.dataset.mode, text: e.textContent }));

  await page.click('#listen');
  const t0 = (await until('the element to play', async () => {
    const a = await audio();
    return !a.paused && a.time > 0.2 ? a : null;
  })).time;
  const t1 = (await until('its time to advance', async () => {
    const a = await audio();
    return !a.paused && a.time > t0 + 1 ? a : null;
  })).time;
  check(t1 > t0 + 1, `the element plays the live stream (currentTime ${t0.toFixed(2)} s, then ${t1.toFixed(2)} s)`);
  const live = streams[0];
  check(live && live.status === 200 && live.type === 'audio/ogg' && /[?&]format=opus(&|$)/.test(live.url),
    `Listen asks for the Opus stream: ${live && live.url}`);
  const caught = await until('the player to catch up and say live', async () => {
    const s = await state();
    return s.mode === 'live' ? s : null;
  });
  check((await audio()).rate === 1, `Listen starts a little back, catches up, and is live: "${caught.text}"`);

  // The ring must hold 30 s and the element's delay before going back.
  await until('the ring to hold 40 s', async () => (await getJson(base, '/status')).len >= 40 * sps, 60000);
  const before = streams.length;
  await page.click('#back-30');
  const back = await until('the stream 30 s back', async () => (streams.length > before ? streams[streams.length - 1] : null));
  const head = (await getJson(base, '/status')).total_written;
  const behind = (head - back.start) / sps;
  check(back.status === 200 && behind >= 30 && behind < 34,
    `after Back 30 s the stream starts ${behind.toFixed(2)} s behind the head (position ${back.start})`);
  check(back.url.includes(`start=${back.start}`), 'the page asked for the position the stream starts at');
  await until('the element to play again', async () => {
    const a = await audio();
    return !a.paused && a.time > 0.5;
  });
  await until('the player to say how far behind', async () => /^\d.* behind live$/.test((await state()).text));
  check(true, `the player says how far behind live it is: "${(await state()).text}"`);

  // Back 5 min on a ring of a minute: from its oldest sample, at twice the
  // speed, and the page says why it is not 5 min.
  await page.click('#back-300');
  const far = await until('the catching up', async () => {
    const [s, a] = [await state(), await audio()];
    return s.mode === 'catching-up' && a.rate === 2 && !a.paused ? s : null;
  });
  const farNote = await page.$eval('#listen-note', (e) => e.textContent);
  check(/ behind live, catching up at 2×$/.test(far.text) && /^The ring holds only .* back: playing from its oldest sample\.$/.test(farNote),
    `Back 5 min plays from the oldest sample held and catches up: "${far.text}", "${farNote}"`);

  await page.click('#live');
  await until('live again', async () => (await state()).mode === 'live');
  check(true, 'Live returns to the newest sample');

  // Two seconds selected, played to their end, and the player stops.
  await page.$eval('#last-seconds', (e) => { e.value = '2'; });
  await page.click('#last-form button');
  await until('Play selection to be offered', () => page.$eval('#play-selection', (b) => !b.disabled));
  const sel = await selection(page);
  await page.click('#play-selection');
  const played = await until('the selection stream', async () => streams.find((s) => s.start === sel.start) || null);
  check(played.status === 200, `Play selection streams from the selection's start (${sel.start})`);
  await until('the selection to play to its end', async () => (await state()).mode === 'stopped' && (await audio()).paused, 30000);
  check(await page.$eval('#listen-note', (e) => e.textContent === 'The selection has been played.'), 'the player stops at the selection\'s end');

  await page.click('#listen');
  check((await page.$eval('#listen', (b) => b.textContent)) === 'Stop', 'Listen becomes Stop while it plays');
  await page.click('#listen');
  check((await state()).mode === 'stopped' && (await audio()).paused, 'Stop stops');
  check(failures.length === 0, `no console errors or failed requests while listening${failures.length ? ':\n  ' + failures.join('\n  ') : ''}`);
  page.off('response', onResponse);
  page.off('requestfailed', onFailed);
  page.off('console', onConsole);
}

// A browser without Media Source for Opus: the page gives the element the
// stream's address, and the element plays it.
async function playerWithoutMediaSource(browser, base) {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(() => {
    Object.defineProperty(window, 'MediaSource', { value: undefined, configurable: true });
  });
  await page.goto(base + '/', { waitUntil: 'load' });
  await until('the page to go live', () => page.$eval('#state', (e) => e.textContent === 'live'));
  await page.click('#listen');
  const a = await until('the element to play the stream by its address', async () => {
    const e = await page.$eval('#player', (p) => ({ paused: p.paused, time: p.currentTime, src: p.src }));
    return !e.paused && e.time > 1 ? e : null;
  }, 30000);
  check(new URL(a.src).pathname === '/stream' && a.src.includes('format=opus'),
    `without Media Source the element plays the stream by its address: ${a.src}`);
  await page.close();
}

async function overviewSpan(page) {
  return page.$eval('#overview', (e) => ({
    start: Number(e.dataset.start), end: Number(e.dataset.end), zoom: e.dataset.zoom,
    tickStep: Number(e.dataset.tickStep), ticks: (e.dataset.ticks || '').split(' ').filter(Boolean),
  }));
}

// The overview by keyboard, and its zoom by buttons and the wheel.
async function keyboardAndZoom(page) {
  // Tab from the zoom button reaches the overview, which shows its focus.
  await page.focus('#zoom-in');
  await page.keyboard.press('Tab');
  const focus = await page.evaluate(() => {
    const e = document.activeElement;
    return { id: e.id, visible: e.matches(':focus-visible'), outline: getComputedStyle(e).outlineStyle };
  });
  check(focus.id === 'overview' && focus.visible && focus.outline !== 'none',
    `Tab reaches the overview and its focus shows (${JSON.stringify(focus)})`);

  await page.keyboard.press('Escape');
  check((await selection(page)).text === 'none', 'Esc clears the selection');
  await page.keyboard.press('ArrowLeft');
  const first = await selection(page);
  const span = await overviewSpan(page);
  // (The overview and the status the page places it by are polled apart: a
  // second's slack.)
  check(first.end > first.start && first.end - first.start <= (span.end - span.start) / 50 &&
    Math.abs(first.end - span.end) <= RATE * CHANNELS,
  `an arrow key starts a small selection at the right end of the view: ${first.text}`);
  let last = first;
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('ArrowLeft');
    const now = await selection(page);
    check(now.start < last.start && now.end - now.start === first.end - first.start,
      `← moves the selection back, keeping its length (${now.start}..${now.end})`);
    last = now;
  }
  await page.keyboard.down('Shift');
  for (let i = 0; i < 2; i++) {
    await page.keyboard.press('ArrowLeft');
    const now = await selection(page);
    check(now.end === last.end && now.start < last.start, `Shift+← extends it back (${now.start}..${now.end})`);
    last = now;
  }
  await page.keyboard.press('ArrowRight');
  await page.keyboard.up('Shift');
  const shrunk = await selection(page);
  check(shrunk.end === last.end && shrunk.start > last.start, `Shift+→ takes the extension back (${shrunk.start}..${shrunk.end})`);
  check(shrunk.start % CHANNELS === 0 && shrunk.end % CHANNELS === 0, 'a selection by keyboard is whole frames');

  // The buttons: three times in is an eighth of the ring, the ticks finer.
  await page.keyboard.press('Escape');
  const whole = await overviewSpan(page);
  check(whole.zoom === 'whole' && whole.ticks.length >= 2, `the overview shows the whole ring, ticks every ${whole.tickStep} s`);
  for (let i = 0; i < 3; i++) await page.click('#zoom-in');
  const zoomed = await until('the zoomed overview', async () => {
    const v = await overviewSpan(page);
    return v.zoom === 'zoomed' && v.end - v.start < (whole.end - whole.start) / 4 ? v : null;
  });
  const ratio = (zoomed.end - zoomed.start) / (whole.end - whole.start);
  check(ratio > 0.1 && ratio < 0.2, `three clicks on "Zoom in" show an eighth of the ring (${ratio.toFixed(3)})`);
  check(zoomed.tickStep < whole.tickStep && zoomed.ticks.length >= 2 && zoomed.ticks.join() !== whole.ticks.join(),
    `the clock ticks follow the zoom (every ${zoomed.tickStep} s: ${zoomed.ticks.join(' ')})`);
  check(await until('the overview to draw its zoomed view', async () => (await overviewPixels(page)).wave > 500),
    'the zoomed overview draws its waveform');
  await page.click('#zoom-all');
  await until('the whole ring again', async () => (await overviewSpan(page)).zoom === 'whole');
  check(true, '"Whole ring" zooms back out');

  // The wheel zooms around the pointer: the audio under it stays there.
  const box = await (await page.$('#overview')).boundingBox();
  const before = await overviewSpan(page);
  const under = before.start + 0.25 * (before.end - before.start);
  await page.mouse.move(box.x + 0.25 * box.width, box.y + box.height / 2);
  await page.mouse.wheel({ deltaY: -400 });
  const wheeled = await until('the wheel to zoom', async () => {
    const v = await overviewSpan(page);
    return v.zoom === 'zoomed' ? v : null;
  });
  const still = wheeled.start + 0.25 * (wheeled.end - wheeled.start);
  check(wheeled.end - wheeled.start < (before.end - before.start) / 2 &&
    Math.abs(still - under) < 0.05 * (before.end - before.start),
  `the wheel zooms in around the pointer (${before.start}..${before.end} to ${wheeled.start}..${wheeled.end})`);
  await page.focus('#overview');
  await page.keyboard.press('0');
  await until('the whole ring again', async () => (await overviewSpan(page)).zoom === 'whole');
  check(true, '0 on the overview shows the whole ring');
}

// What the page says when a selection is not what was asked for.
async function messages(page, base) {
  const asked = [];
  const onRequest = (r) => asked.push(r.url());
  page.on('request', onRequest);
  const note = () => page.$eval('#select-note', (e) => e.textContent);

  // More than the ring holds: all of it, and the page says so.
  await page.click('button.last[data-seconds="300"]');
  const all = await selection(page);
  const status = await getJson(base, '/status');
  check(all.start === status.total_written - status.len || all.start < RATE * CHANNELS * 60,
    `"Last 5 min" selects what the ring holds: ${all.text}`);
  const clamped = await note();
  check(/^The ring holds only .*: the selection is all of it, not the 5 min asked for\.$/.test(clamped),
    `a clamped selection says so: "${clamped}"`);
  await page.click('button.last[data-seconds="60"]');
  check((await selection(page)).end - (await selection(page)).start <= RATE * CHANNELS * 60, '"Last 1 min" selects at most a minute');

  // Mistyped: refused before anything is sent.
  const cases = [
    { from: '25:99', to: '', says: /^The from time “25:99” is not a time of day: hours run to 23, minutes and seconds to 59\.$/ },
    { from: '12:00', to: '12:60', says: /^The to time “12:60” is not a time of day/ },
    { from: 'soon', to: '', says: /^The from time “soon” is not one this page reads: write HH:MM or HH:MM:SS/ },
    { from: '', to: '', says: /^Give a from time/ },
    { from: '2026-12-15T10:00:00Z', to: '2026-12-15T09:00:00Z', says: /^The from time must come before the to time\.$/ },
  ];
  for (const c of cases) {
    await page.$eval('#from-time', (e, t) => { e.value = t; }, c.from);
    await page.$eval('#to-time', (e, t) => { e.value = t; }, c.to);
    const sent = asked.length;
    await page.click('#range-form button');
    const said = await note();
    check(c.says.test(said) && !asked.slice(sent).some((u) => u.includes('from=')),
      `"${c.from}" to "${c.to}" is refused without asking the service: "${said}"`);
  }
  await page.$eval('#last-seconds', (e) => { e.value = '-3'; });
  await page.click('#last-form button');
  check(/^Give the length as a number of seconds above zero/.test(await note()), 'a length below zero is refused');

  // A stretch the ring does not hold: a sentence, not the service's status line.
  const hourAgo = new Date(Date.now() - 3600e3).toISOString();
  await page.$eval('#from-time', (e, t) => { e.value = t; }, hourAgo);
  await page.$eval('#to-time', (e) => { e.value = ''; });
  await page.click('#range-form button');
  const refused = await until('the refusal', async () => {
    const t = await note();
    return t.startsWith('The ring does not hold') ? t : null;
  });
  check(/^The ring does not hold that stretch\. It holds \d\d:\d\d:\d\d to \d\d:\d\d:\d\d\.$/.test(refused) && !refused.includes('416'),
    `a stretch the ring does not hold reads as a sentence: "${refused}"`);
  page.off('request', onRequest);
}

// A service with an access token, opened as http://[::1]:PORT/#token=… through
// the recording proxy, recording 32-bit float (which FLAC cannot hold).
async function tokenService(opts, dir, browser) {
  const { port, proxy } = await proxyablePort();
  const tokenFile = path.join(dir, 'token', 'token');
  const serve = startServe(opts, path.join(dir, 'token'), port,
    { extra: ['--token-file', tokenFile], overrun: false, format: 'FLOAT_LE' });
  const direct = `http://127.0.0.1:${port}`;
  const base = `http://[::1]:${port}`;
  try {
    const token = await until('the token file', async () => {
      const t = fs.readFileSync(tokenFile, 'utf8').trim();
      return t.length === 64 ? t : null;
    });
    await until('the service to record', async () => (await getJson(direct, '/status', token)).len > 0);

    // Without the token the data is refused, the page is not.
    for (const route of ['/status', '/peaks?points=10', '/read?count_samples=2']) {
      const r = await fetch(direct + route);
      check(r.status === 401, `${route} without the token answers 401`);
    }
    check((await fetch(direct + '/')).status === 200, 'the page itself needs no token');

    // Opened without the token, the page says what it needs.
    const bare = await browser.newPage();
    await bare.goto(base + '/', { waitUntil: 'load' });
    await until('the page to ask for the token', () => bare.$eval('#state', (e) => e.textContent.includes('access token')));
    check(true, 'a page opened without #token=… says the service needs its token');
    await bare.close();

    const page = await browser.newPage();
    const problems = watch(page);
    const downloads = await downloadsInto(browser, path.join(dir, 'token', 'downloads'));
    const first = proxy.requests.length;
    const response = await page.goto(`${base}/#token=${token}`, { waitUntil: 'load' });
    check(response.status() === 200, 'the page opens as /#token=…');
    await until('the page to go live', () => page.$eval('#state', (e) => e.textContent === 'live'));
    await until('the overview', async () => (await overviewPixels(page)).wave > 500);
    check(await page.$('#format option[value="flac"]') === null, 'a float stream is not offered as FLAC');

    // The last second, downloaded with the token, raw (a float WAV is
    // clamped to full scale; raw bytes are the samples as recorded).
    await page.select('#format', 'raw');
    await page.$eval('#last-seconds', (e) => { e.value = '1'; });
    await page.click('#last-form button');
    const selected = await selection(page);
    check(selected.end - selected.start === RATE * CHANNELS, `"last 1 seconds" selects a second: ${selected.text}`);
    await page.click('#download');
    checkDownload(path.join(dir, 'token', 'downloads', await downloads.next()), selected, 'FLOAT_LE');
    check(problems.length === 0, `no console errors or failed requests${problems.length ? ':\n  ' + problems.join('\n  ') : ''}`);

    // The player with the token: the page fetches the stream itself (the
    // token in its header) and hands it to the element, which plays it.
    // Last, as closing the page aborts that request.
    await page.click('#listen');
    const t0 = (await until('the element to play with the token', async () => {
      const a = await page.$eval('#player', (e) => ({ paused: e.paused, time: e.currentTime }));
      return !a.paused && a.time > 0.2 ? a : null;
    })).time;
    const t1 = await until('its time to advance', async () => {
      const t = await page.$eval('#player', (e) => e.currentTime);
      return t > t0 + 1 ? t : null;
    });
    check(t1 > t0 + 1, `with the token the element plays the stream the page relays (${t0.toFixed(2)} s, then ${t1.toFixed(2)} s)`);
    await until('the player to say live', () => page.$eval('#listen-state', (e) => e.dataset.mode === 'live'));
    check(true, `the relayed stream catches up and is live: "${await page.$eval('#listen-state', (e) => e.textContent)}"`);
    await page.close();

    // What the service saw of the page opened with the token.
    const requests = proxy.requests.slice(first);
    const data = requests.filter((r) => /^\/(status|peaks|read)(\?|$)/.test(r.target));
    check(requests.some((r) => r.method === 'GET' && r.target === '/' && !r.headers.authorization),
      'the page was fetched as GET / without a token');
    check(['/status', '/peaks', '/read'].every((p) => data.some((r) => r.target.startsWith(p))),
      `the page asked for /status, /peaks and /read (${data.length} requests)`);
    check(data.every((r) => r.headers.authorization === `Bearer ${token}`),
      'every data request carried the token in Authorization');
    const streams = requests.filter((r) => r.target.startsWith('/stream?'));
    check(streams.length > 0 && streams.every((r) => r.headers.authorization === `Bearer ${token}`),
      `the player's stream requests carried it too (${streams.length})`);
    check(proxy.requests.every((r) => !r.line.includes('#') && !r.line.includes(token)),
      `no request line holds the fragment or the token (${proxy.requests.length} requests)`);
  } finally {
    await stopServe(serve);
    await proxy.close();
  }
}

// A service keeping an archive, with a three-second ring and two-second
// segments: the page offers the days, today's overview is drawn from the
// archive (it starts at position 0, long overwritten in the ring), an
// earlier day with nothing archived is said so, and the whole ring is one
// click back.
async function archiveService(opts, dir, browser) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const serve = startServe(opts, path.join(dir, 'archive'), port, {
    extra: ['--archive', path.join(dir, 'archive', 'arch'), '--archive-segment-seconds', '2'],
    overrun: false, ringMinutes: '0.05',
  });
  try {
    const status = await until('the archive to reach past the ring', async () => {
      const s = await getJson(base, '/status');
      return s.archive && s.archive.segments >= 3 && s.total_written - s.len > 0 ? s : null;
    });
    check(typeof status.archive.oldest_time === 'string' && status.archive.state === 'ok',
      `the status tells the archive: ${JSON.stringify(status.archive)}`);
    const page = await browser.newPage();
    const problems = watch(page);
    await page.goto(base + '/', { waitUntil: 'load' });
    await until('the page to go live', () => page.$eval('#state', (e) => e.textContent === 'live'));
    await until('the day controls', () => page.$eval('#days', (e) => !e.hidden));
    check(true, 'a service with an archive offers the days');

    await page.click('#day-today');
    const today = await until('today drawn from the archive', async () => {
      const view = await page.$eval('#overview', (c) => ({ zoom: c.dataset.zoom, start: c.dataset.start }));
      const px = await overviewPixels(page);
      return view.zoom === 'day' && view.start === '0' && px.wave > 50 ? px : null;
    });
    const title = await page.$eval('#overview-title', (e) => e.textContent);
    check(/^The day \d{4}-\d\d-\d\d$/.test(title), `the overview is titled by its day: "${title}"`);
    check(today.wave > 50, `today's overview draws archived audio from position 0 (${today.wave} waveform pixels)`);

    await page.click('#day-prev');
    const said = await until('the earlier day', () => page.$eval('#day-note', (e) => e.textContent || null));
    check(said.startsWith('Nothing is archived for '), `an earlier day without audio is said so: "${said}"`);
    check((await overviewPixels(page)).wave === 0, 'and drawn empty');
    await page.click('#day-next');
    await until('today again', async () => (await overviewPixels(page)).wave > 50);
    check(await page.$eval('#day-next', (e) => e.disabled), 'no day after today');

    await page.click('#zoom-all');
    await until('the ring again', () => page.$eval('#overview', (c) => c.dataset.zoom === 'whole' && Number(c.dataset.start) > 0));
    check((await page.$eval('#overview-title', (e) => e.textContent)) === 'The whole ring', 'Whole ring returns to the ring');
    const unexpected = problems.filter((p) => !/HTTP 416 for .*\/peaks\?|status of 416/.test(p));
    check(unexpected.length === 0, `no console errors or failed requests${unexpected.length ? ':\n  ' + unexpected.join('\n  ') : ''}`);
    await page.close();
  } finally {
    await stopServe(serve);
  }
}

async function main() {
  const opts = args();
  fs.mkdirSync(opts.artifacts, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'auralith-web-'));
  fs.mkdirSync(path.join(dir, 'open'));
  fs.mkdirSync(path.join(dir, 'token'));
  fs.mkdirSync(path.join(dir, 'archive'));
  let browser = null;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir: path.join(dir, 'chromium-profile'),
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        '--window-size=1280,900'],
      defaultViewport: { width: 1280, height: 900 },
    });
    await openService(opts, dir, browser);
    await tokenService(opts, dir, browser);
    await archiveService(opts, dir, browser);
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (process.env.AURALITH_KEEP_TMP) {
      console.log(`kept ${dir}`);
    } else {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
}

main().then(() => {
  console.log('browser test passed');
}, (e) => {
  console.error(e.stack || String(e));
  process.exit(1);
});
