// SPDX-License-Identifier: GPL-2.0-or-later
// The browser build in a real browser, checked against the native build, in one engine a
// run: Debian's chromium (over the DevTools protocol) or firefox-esr (over WebDriver BiDi),
// headless, both driven by the same playwright-core:
//  - the page loads from a local server and shows the first question, as the native
//    headless run shows it, and keys typed on the page's keyboard take it through the
//    dialogue into the show, with the music through the engine's own AudioWorklet;
//  - under ?clock=virtual with a scripted run, the canvas pixels of frames spread over the
//    whole run equal the native frame dumps of the same frames, the end screen included;
//  - the audio the page's player renders, the first ten seconds and the whole run, equals
//    the native --wav;
//  - on a page whose clock the test holds (Playwright's clock: performance.now, the timers
//    and the display frames move only when the test says), the show keeps the VGA's rate,
//    a hidden tab holds it, Esc in fullscreen leaves it alone and Esc ends it; and through
//    a stand-in output whose clock runs at a rate the test sets, running the page's own
//    worklet processor, an output that keeps time plays the song as the native build
//    renders it and one that runs slow or fast is dropped, the show going on silent with
//    the player at the show's time;
//  - no page logs an error.
// No verdict depends on how fast or busy the machine is: what is timed runs on the test's
// clock, and a real-time wait only bounds how long the test waits for something to happen.
// The browsers' profiles, caches and sockets go in a scratch folder under --work (HOME,
// the XDG folders and TMPDIR point there), removed at the end.
// Exit 0 on success, 1 on a failure, 77 (skipped) when a tool is missing.
//   node browser_test.mjs --site DIR --native BINARY --work DIR [--engine chromium|firefox] [--browser PATH]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

const skip_code = 77;
const args = Object.fromEntries(process.argv.slice(2).reduce((a, v, i, all) =>
  (v.startsWith('--') ? a.concat([[v.slice(2), all[i + 1]]]) : a), []));
const script = 'y y 3 2 9 @3000 esc';

// What each engine needs to run headless and offline here. Without a sound device
// Firefox's AudioContext never starts unless the profile asks for its mock output (whose
// clock runs slower than real time, by an amount that depends on the machine's load);
// Chromium plays into a null sink.
const engines = {
  chromium: {
    package: 'chromium', path: process.env.STARWRITER_CHROMIUM || '/usr/bin/chromium',
    launch: (type, executablePath) => type.launch({ executablePath, headless: true }),
    touch: true,
  },
  firefox: {
    package: 'firefox-esr', path: process.env.STARWRITER_FIREFOX || '/usr/bin/firefox-esr',
    launch: (type, executablePath, prefs = {}) => type.launch({
      channel: 'moz-firefox', executablePath, headless: true,
      firefoxUserPrefs: { 'media.cubeb.force_mock_context': true, ...prefs },
    }),
    // The driver has no touch screen, but the profile can say the pointer is coarse, as a
    // touch screen's is: the page then shows its touch keys, and the mouse presses them.
    touch: false,
    coarse_pointer_prefs: { 'ui.primaryPointerCapabilities': 1, 'ui.allPointerCapabilities': 1 },
    // Without the mock, on a machine with no sound device, the context never starts.
    real_output_prefs: { 'media.cubeb.force_mock_context': false },
  },
};
const engine_name = args.engine || 'chromium';
const engine = engines[engine_name];
const browser_path = args.browser || (engine && engine.path);

function skip(why) {
  console.log(`SKIPPED: browser test (${engine_name}): ` + why);
  process.exit(skip_code);
}
if (!engine) {
  console.log(`FAIL  unknown engine '${engine_name}' (${Object.keys(engines).join(', ')})`);
  process.exit(1);
}
if (!fs.existsSync(browser_path)) skip(browser_path + ` not found (Debian package ${engine.package})`);
if (!fs.existsSync(path.join(args.site || '', 'starwriter.wasm'))) skip('no browser build in ' + args.site + ' (scripts/build-web)');
let browser_type;
try {
  browser_type = createRequire(import.meta.url)('playwright-core')[engine_name];
} catch (e) {
  skip('playwright-core is not installed in tests/web (scripts/deps)');
}

let failures = 0;
function check(ok, what) {
  console.log((ok ? 'ok    ' : 'FAIL  ') + what);
  if (!ok) failures++;
}

// What a visitor downloads: the whole site, compressed as a web server sends it.
{
  const files = fs.readdirSync(args.site);
  const gz = files.reduce((n, f) => n + zlib.gzipSync(fs.readFileSync(path.join(args.site, f)), { level: 9 }).length, 0);
  check(files.includes('index.html') && files.includes('starwriter.js') && gz < 300 * 1024,
        `the site (${files.join(', ')}) is ${(gz / 1024).toFixed(1)} KB compressed, under 300 KB`);
}

// --- The native run ---------------------------------------------------------------------
// An 8-bit indexed PNG, as the native dumps write them, to RGBA.
function read_indexed_png(file) {
  const b = fs.readFileSync(file);
  let pos = 8, width = 0, height = 0, palette = null;
  const idat = [];
  while (pos < b.length) {
    const len = b.readUInt32BE(pos), type = b.toString('latin1', pos + 4, pos + 8);
    const data = b.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0); height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 3 || data[12] !== 0) throw new Error(file + ': not an 8-bit indexed PNG');
    } else if (type === 'PLTE') palette = data;
    else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const rgba = Buffer.alloc(width * height * 4);
  const prev = Buffer.alloc(width), line = Buffer.alloc(width);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (width + 1)], src = raw.subarray(y * (width + 1) + 1, (y + 1) * (width + 1));
    for (let x = 0; x < width; x++) {
      const a = x > 0 ? line[x - 1] : 0, up = prev[x], c = x > 0 ? prev[x - 1] : 0;
      let v = src[x];
      if (f === 1) v += a;
      else if (f === 2) v += up;
      else if (f === 3) v += (a + up) >> 1;
      else if (f === 4) {
        const p = a + up - c, pa = Math.abs(p - a), pb = Math.abs(p - up), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      }
      line[x] = v & 0xFF;
    }
    for (let x = 0; x < width; x++) {
      const i = line[x] * 3, o = (y * width + x) * 4;
      rgba[o] = palette[i]; rgba[o + 1] = palette[i + 1]; rgba[o + 2] = palette[i + 2]; rgba[o + 3] = 255;
    }
    line.copy(prev);
  }
  return { width, height, rgba };
}

function wav_samples(file) {
  const b = fs.readFileSync(file);
  let pos = 12, rate = 0;
  while (pos + 8 <= b.length) {
    const id = b.toString('latin1', pos, pos + 4), len = b.readUInt32LE(pos + 4);
    if (id === 'fmt ') rate = b.readUInt32LE(pos + 12);
    if (id === 'data') return { rate, samples: b.subarray(pos + 8, pos + 8 + len) };
    pos += 8 + len + (len & 1);
  }
  throw new Error(file + ': no data chunk');
}

const work = args.work;
fs.rmSync(work, { recursive: true, force: true });
const frames_dir = path.join(work, 'frames');
fs.mkdirSync(frames_dir, { recursive: true });
// What the browsers keep of their own (profiles, crash report folders, caches, the sound
// server's and dconf's sockets, the Downloads folder) stays out of the user's folders.
const scratch = path.resolve(work, 'scratch');
const scratch_env = { HOME: 'home', XDG_CONFIG_HOME: 'config', XDG_DATA_HOME: 'data', XDG_CACHE_HOME: 'cache',
                      XDG_RUNTIME_DIR: 'runtime', TMPDIR: 'tmp' };
for (const [name, dir] of Object.entries(scratch_env)) {
  process.env[name] = path.join(scratch, dir);
  fs.mkdirSync(process.env[name], { recursive: true, mode: 0o700 });
}
const native = spawnSync(args.native, ['--headless', '--keys', script, '--dump-frames', frames_dir,
                                       '--wav', path.join(work, 'native.wav')], { encoding: 'utf8' });
if (native.status !== 0) {
  console.log('FAIL  the native run: ' + native.stderr);
  process.exit(1);
}
const dumps = fs.readdirSync(frames_dir).filter((f) => f.endsWith('.png')).sort();
const last_frame = dumps.length;
// 48 frames spread over the run: the dialogue, the show, the fade-out and the end screen.
const frames = new Set([1, 2, 3, 4, 5, 6, 7, last_frame - 150, last_frame - 100, last_frame - 60, last_frame]);
for (let i = 0; frames.size < 48; i++) frames.add(8 + Math.floor(i * (last_frame - 170) / 40));


// The VGA's refresh, and the samples the player has made for the song after n retraces on
// the retrace clock (the native hosts' rule).
const retrace_ms = 1000 / (25175000 / (800 * 449));
const samples_after = (n, rate) => Math.floor(n * rate * (800 * 449) / 25175000);
const native_wav = wav_samples(path.join(work, 'native.wav'));

// --- The page ---------------------------------------------------------------------------
const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };
const server = http.createServer((req, res) => {
  const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/$/, '/index.html');
  const file = path.join(args.site, path.basename(name));
  if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = 'http://127.0.0.1:' + server.address().port + '/';

// A real-time wait only bounds the test: it fails when the thing never happens at all.
const patience_ms = 60000;

// The test's audio output, in place of the engine's: an AudioContext and AudioWorkletNode
// that run the page's own worklet processor on the page's clock, `drift` times as fast as
// that clock (1: an output that keeps time; 0.8: a mock or stalling device). The page's
// code is what it is, only the device under it is this one. Each quantum is rendered when
// the output's clock reaches it: every four quanta (when the worklet would tell the page
// what it has played), when the page feeds it and when the page reads its time. What it
// played is kept as 8-bit samples, to be compared with the song.
function stand_in_output(drift) {
  const output = window.starwriter_output = {
    drift, heard: [], heard_count: 0, posted: 0, posts_after_close: 0, rate: 0, first_post_ms: -1, closed_ms: -1,
  };
  const processors = {};
  let next_processor_port = null;
  function port_pair() {
    const a = { onmessage: null }, b = { onmessage: null };
    a.postMessage = (data) => { if (b.onmessage) b.onmessage({ data }); };
    b.postMessage = (data) => { if (a.onmessage) a.onmessage({ data }); };
    return [a, b];
  }
  class AudioWorkletProcessor { constructor() { this.port = next_processor_port; } }
  const quantum = 128;

  class AudioContext {
    constructor(options = {}) {
      this.sampleRate = options.sampleRate || 48000;
      this.state = 'suspended';
      this.onstatechange = null;
      this.baseLatency = 0;
      this.outputLatency = 0;
      this.destination = { context: this };
      this.nodes = [];
      this.had_nodes = false;
      this.quanta = 0;         // rendered so far
      this.running_since = 0;  // page time of the last resume, and the quanta then
      this.quanta_then = 0;
      this.timer = 0;
      // The worklet module is read at once (a blob the page made), so that it is there in
      // the same task, on the page's clock, whatever the machine's speed.
      this.audioWorklet = {
        addModule: (url) => {
          const request = new XMLHttpRequest();
          request.open('GET', url, false);
          request.send();
          new Function('AudioWorkletProcessor', 'registerProcessor', request.responseText)(
            AudioWorkletProcessor, (name, processor) => { processors[name] = processor; });
          return Promise.resolve();
        },
      };
    }
    render() {
      if (this.state !== 'running') return;
      const due = this.quanta_then +
                  Math.floor((performance.now() - this.running_since) / 1000 * drift * this.sampleRate / quantum);
      for (; this.quanta < due; this.quanta++) for (const node of this.nodes) node.render();
    }
    get currentTime() { this.render(); return this.quanta * quantum / this.sampleRate; }
    // The worklet tells the page what it has played after every fourth quantum: the page's
    // timer is set for then.
    schedule() {
      if (this.timer) clearTimeout(this.timer);
      this.timer = 0;
      if (this.state !== 'running') return;
      const next = (Math.floor(this.quanta / 4) + 1) * 4;
      const at = this.running_since + (next - this.quanta_then) * quantum / this.sampleRate / drift * 1000;
      this.timer = setTimeout(() => { this.timer = 0; this.render(); this.schedule(); },
                              Math.max(0, at - performance.now()) + 0.01);
    }
    set_state(state) {
      this.render();
      this.state = state;
      if (state === 'running') {
        this.running_since = performance.now();
        this.quanta_then = this.quanta;
      }
      this.schedule();
      if (state === 'closed' && this.had_nodes) output.closed_ms = performance.now();
      Promise.resolve().then(() => { if (this.onstatechange) this.onstatechange(new Event('statechange')); });
    }
    resume() { if (this.state === 'suspended') this.set_state('running'); return Promise.resolve(); }
    suspend() { if (this.state === 'running') this.set_state('suspended'); return Promise.resolve(); }
    close() { if (this.state !== 'closed') this.set_state('closed'); return Promise.resolve(); }
  }

  class AudioWorkletNode {
    constructor(context, name, options) {
      const [mine, theirs] = port_pair();
      this.context = context;
      next_processor_port = theirs;
      this.processor = new processors[name](options);
      // The page's feed reaches the processor once the output has played up to now.
      this.port = {
        onmessage: null,
        postMessage: (data) => {
          if (context.state === 'closed') { output.posts_after_close++; return; }
          context.render();
          if (output.first_post_ms < 0) output.first_post_ms = performance.now();
          output.posted += data.length;
          mine.postMessage(data);
        },
      };
      mine.onmessage = (e) => { if (this.port.onmessage) this.port.onmessage(e); };
    }
    connect(destination) {
      const context = destination.context;
      context.render();
      context.nodes.push(this);
      context.had_nodes = true;
      output.rate = context.sampleRate;
    }
    disconnect() {
      this.context.render();
      this.context.nodes = this.context.nodes.filter((n) => n !== this);
    }
    render() {
      const out = new Float32Array(quantum);
      this.processor.process([], [[out]]);
      const bytes = new Uint8Array(quantum);
      for (let i = 0; i < quantum; i++) bytes[i] = Math.round(out[i] * 128 + 128);
      output.heard.push(bytes);
      output.heard_count += quantum;
    }
  }

  window.AudioContext = AudioContext;
  delete window.webkitAudioContext;
  window.AudioWorkletNode = AudioWorkletNode;
  output.heard_base64 = () => {
    let s = '';
    for (const chunk of output.heard) s += String.fromCharCode.apply(null, chunk);
    return btoa(s);
  };
}

const browsers = [];
async function launch(prefs) {
  const b = await engine.launch(browser_type, browser_path, prefs);
  browsers.push(b);
  return b;
}
const browser = await launch();
console.log(`      ${engine_name} ${browser.version()}`);
const errors = [];

// A page of the site. With `clock`, the page's clock is the test's, paused until the test
// runs it; with `drift`, its audio output is the stand-in at that rate; `init` runs in the
// page before the site's scripts.
async function open_page(query, test_config, { clock = false, drift = 0, init = null, on = browser, page_options = null } = {}) {
  const page = await on.newPage(page_options || { viewport: { width: 1024, height: 768 } });
  page.setDefaultTimeout(patience_ms);  // a click, a key or a page load, on a busy machine
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript((c) => { window.starwriter_test = c; }, test_config);
  if (drift) await page.addInitScript(stand_in_output, drift);
  if (init) await page.addInitScript(init);
  await page.goto(base + query);
  return page;
}

// Real-time waits, bounded.
const wait_for = (page, fn, arg) =>
  page.waitForFunction(fn, arg, { timeout: patience_ms }).then(() => true, () => false);
// On the test's clock: lets `ms` of page time pass, the page's timers and display frames
// running as they fall due.
const run = (page, ms) => page.clock.runFor(ms);
// On the test's clock: runs the page in steps until `fn` holds, for `max_ms` at most.
async function run_until(page, fn, max_ms, step_ms = 100) {
  for (let t = 0; ; t += step_ms) {
    if (await page.evaluate(fn)) return true;
    if (t >= max_ms) return false;
    await run(page, step_ms);
  }
}
// Retraces due in `ms` of page time: n, or one more or less by where the span starts.
const retraces_in = (ms, n) => Math.abs(n - ms / retrace_ms) <= 1;

const show_keys = ['KeyY', 'KeyY', 'Digit3', 'Digit2', 'Digit9'];
// Answers the questions for the show with music (y y 3 2 9) on a page on the test's clock,
// a tenth of a second of page time between keys; true once the show is on the screen.
async function answer(page) {
  await wait_for(page, () => window.starwriter && window.starwriter.ready);
  for (const key of show_keys) {
    await page.keyboard.press(key);
    await run(page, 100);
  }
  return run_until(page, () => !window.starwriter.text_mode, 5000);
}
// ... and watches the show for 1.5 s of page time: the frame it started from and the
// figures then.
async function answer_and_watch(page) {
  const started = await answer(page);
  const since = await page.evaluate(() => window.starwriter.frame);
  await run(page, 1500);
  const f = await page.evaluate(() => window.starwriter.figures());
  return { started, since, f };
}

const escape_ends = async (page) => {
  await page.keyboard.press('Escape');
  return run_until(page, () => window.starwriter.ended, 15000, 250);
};

function compare(frame, got) {
  const want = read_indexed_png(path.join(frames_dir, String(frame).padStart(6, '0') + '.png'));
  if (!got) return 'not captured';
  if (got.width !== want.width || got.height !== want.height)
    return `${got.width}x${got.height}, native ${want.width}x${want.height}`;
  const rgba = Buffer.from(got.rgba, 'base64');
  for (let i = 0; i < want.rgba.length; i++) {
    if (rgba[i] !== want.rgba[i]) {
      const p = i >> 2;
      return `pixel (${p % want.width}, ${Math.floor(p / want.width)}) is ` +
             `${[...rgba.subarray(p * 4, p * 4 + 3)]}, native ${[...want.rgba.subarray(p * 4, p * 4 + 3)]}`;
    }
  }
  return '';
}

try {
  // The scripted run on the virtual clock, against the native dumps and audio.
  {
    const page = await open_page('?clock=virtual&keys=' + encodeURIComponent(script),
                                 { capture_frames: [...frames], audio_seconds: 3600 });
    await page.waitForFunction(() => window.starwriter && window.starwriter.ended, null, { timeout: 5 * patience_ms });
    const captured = await page.evaluate(() => Object.fromEntries(window.starwriter.captured));
    const bad = [];
    for (const f of [...frames].sort((a, b) => a - b)) {
      const why = compare(f, captured[f]);
      if (why) bad.push(`frame ${f}: ${why}`);
    }
    check(bad.length === 0, `${frames.size} canvas frames of "${script}" equal the native dumps` +
                            (bad.length ? '\n      ' + bad.slice(0, 5).join('\n      ') : ''));
    const end = captured[last_frame];
    check(end && end.width === 720 && end.height === 400 && compare(last_frame, end) === '',
          'the end screen is on the canvas when the program has exited');
    const ran = await page.evaluate(() => window.starwriter.frame);
    check(ran === last_frame, `the page ran ${ran} retraces, the native run ${last_frame}`);

    const audio = await page.evaluate(() => ({ rate: window.starwriter.audio_rate, b64: window.starwriter.audio_base64() }));
    const wav = native_wav;
    const mine = Buffer.from(audio.b64, 'base64');
    const first_difference = (n) => {
      for (let i = 0; i < n; i++) if (mine[i] !== wav.samples[i]) return i;
      return -1;
    };
    const ten_s = wav.rate * 10;
    const d10 = first_difference(ten_s);
    check(audio.rate === wav.rate && mine.length >= ten_s && wav.samples.length >= ten_s && d10 < 0,
          `the first 10 s of audio equal the native --wav byte for byte (${ten_s} samples at ${audio.rate} Hz` +
          (d10 >= 0 ? `; first difference at sample ${d10}` : '') + ')');
    const d_all = first_difference(Math.max(mine.length, wav.samples.length));
    check(mine.length === wav.samples.length && d_all < 0,
          `so does the whole song as the run plays it, fade-out included (${mine.length} samples, native ${wav.samples.length}` +
          (d_all >= 0 ? `; first difference at sample ${d_all}` : '') + ')');
    await page.close();
  }

  // Real time, the page's own keyboard and the engine's own audio output. Nothing here is
  // timed: each wait is for something to happen at all.
  {
    const page = await open_page('', { capture_frames: [1] });
    await wait_for(page, () => window.starwriter && window.starwriter.captured.has(1));
    const first = await page.evaluate(() => window.starwriter.captured.get(1));
    check(compare(1, first) === '', 'the first question is on the canvas as the native run shows it');
    // The BIOS queue holds what is typed ahead, however fast the keys come.
    for (const key of show_keys) await page.keyboard.press(key);
    check(await wait_for(page, () => window.starwriter.frame > 0 && !window.starwriter.text_mode),
          'keys typed on the page answer the questions and start the show');
    // Typed keys are gestures: the worklet plays the player's samples at its mixing rate
    // (Firefox's mock output, slow, is dropped a few seconds on).
    await wait_for(page, () => { const f = window.starwriter.figures(); return f.audio_played > 0 || f.audio_dropped !== ''; });
    const heard = await page.evaluate(() => window.starwriter.figures());
    check(heard.audio_rate === 19886 && heard.audio_played > 0,
          `the first key starts the music through the engine's AudioWorklet (${heard.audio_played} samples at ` +
          `${heard.audio_rate} Hz heard${heard.audio_dropped ? '; then ' + heard.audio_dropped : ''})`);
    const since = await page.evaluate(() => window.starwriter.frame);
    check(await wait_for(page, (n) => window.starwriter.frame >= n, since + 70),
          `the show goes on on the real clock (from retrace ${since} to ${since + 70})`);
    await page.close();
  }

  // The page's clock in the test's hands, the output the stand-in keeping time: the show's
  // rate, fullscreen, a hidden tab and Esc, each on page time.
  {
    const page = await open_page('', { capture_frames: [161] }, { clock: true, drift: 1 });
    await wait_for(page, () => window.starwriter && window.starwriter.ready);
    const fullscreen = (on) => wait_for(page, (o) => !!document.fullscreenElement === o, on);
    // F and a double-click switch fullscreen; neither reaches the intro.
    await page.keyboard.press('KeyF');
    const full = await fullscreen(true);
    await page.keyboard.press('KeyF');
    const left = await fullscreen(false);
    await page.dblclick('#screen');
    const full_again = await fullscreen(true);
    await page.evaluate(() => document.exitFullscreen());
    await fullscreen(false);
    // Frame 161 has frame 1's cursor and blink phases (32 frames a cycle).
    const reached = await run_until(page, () => window.starwriter.captured.has(161), 3000);
    const still = await page.evaluate(() => window.starwriter.captured.get(161));
    check(full && left && full_again && reached && compare(1, still) === '',
          'F and a double-click switch fullscreen, and the first question still waits for its answer');

    const started = await answer(page);
    const since = await page.evaluate(() => window.starwriter.frame);
    await run(page, 1500);
    const shown = await page.evaluate(() => window.starwriter.frame) - since;
    check(started && retraces_in(1500, shown), `the show keeps the VGA's 70.086 Hz on the page's clock (${shown} retraces in 1.5 s)`);

    // Esc in fullscreen leaves fullscreen and nothing else: the show goes on (Esc to the
    // intro would have faded it out to the end screen within three seconds).
    await page.keyboard.press('KeyF');
    const went_full = await fullscreen(true);
    await page.keyboard.press('Escape');
    const came_back = await fullscreen(false);
    await run(page, 3500);
    const going_on = await page.evaluate(() => !window.starwriter.ended);
    check(went_full && came_back && going_on, 'Esc in fullscreen leaves fullscreen and the show goes on');

    // A hidden tab stops the clock and the output; back in view, the show goes on from where
    // it was, and the time hidden is no drift of the output's.
    const set_hidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
      return window.starwriter.frame;
    }, hidden);
    const hidden_at = await set_hidden(true);
    await run(page, 1000);
    const shown_at = await set_hidden(false);
    await run(page, 3500);
    const [after, f] = await page.evaluate(() => [window.starwriter.frame, window.starwriter.figures()]);
    check(shown_at === hidden_at && retraces_in(3500, after - shown_at) && Math.abs(f.paused_ms - 1000) < 1 &&
          f.audio_live && !f.audio_dropped,
          `a hidden tab holds the clock (retrace ${hidden_at} when hidden, ${shown_at} a second later, ` +
          `${after} 3.5 s after it shows again; ${f.paused_ms.toFixed(0)} ms not counted) and the music goes on ` +
          `(${f.audio_live ? 'playing' : 'stopped: ' + f.audio_dropped})`);

    check(await escape_ends(page), 'Esc on the page fades the show out to the end screen');
    await page.close();
  }

  // The output's clock against the page's, both the test's: the stand-in runs at the rate
  // each case sets. An output that keeps time, or nearly (a real device is well within
  // 0.1 %), plays the song as the native build renders it; one that runs slow or fast is
  // dropped once three seconds have shown it, and the show goes on silent at the VGA's
  // rate with the player at the show's time. The cases run side by side, a page each.
  {
    const drift_cases = [
      { drift: 1, keeps: true, what: 'an output that keeps time' },
      { drift: 0.98, keeps: true, what: 'an output 2 % slow' },
      { drift: 0.8, keeps: false, what: 'an output at 0.8 x real time' },
      { drift: 1.2, keeps: false, what: 'an output at 1.2 x real time' },
    ];
    const song = native_wav.samples;
    const song_from = (at, samples) => at >= 0 && samples.equals(song.subarray(at, at + samples.length));
    const outcomes = await Promise.all(drift_cases.map(async (c) => {
      const page = await open_page('', { audio_seconds: 3600 }, { clock: true, drift: c.drift });
      const started = await answer(page);
      const live = await run_until(page, () => window.starwriter.figures().audio_live, 5000, 50);
      // The song so far went by on the retrace clock; from here the output plays it.
      const lockstep = await page.evaluate(() => window.starwriter.audio_count);
      await run(page, 4000);
      const read_output = () => page.evaluate(() => {
        const o = window.starwriter_output;
        return { heard: o.heard_base64(), heard_count: o.heard_count, posted: o.posted, rate: o.rate,
                 first_post_ms: o.first_post_ms, closed_ms: o.closed_ms, posts_after_close: o.posts_after_close };
      });
      const f = await page.evaluate(() => window.starwriter.figures());
      const out = await read_output();
      const heard = Buffer.from(out.heard, 'base64');
      const lines = [];
      const heard_song = song_from(lockstep, heard);
      const heard_what = `${heard.length} samples at ${out.rate} Hz, ${heard_song ? 'the song' : 'not the song'} ` +
                         `from sample ${lockstep}, ${f.underruns} underruns`;
      if (c.keeps) {
        lines.push([started && live && f.audio_live && !f.audio_dropped && f.underruns === 0 && out.rate === 19886 &&
                    heard.length >= (4 * c.drift - 0.05) * out.rate && heard_song,
                    `${c.what} keeps playing: 4 s on, it has played the song as the native build renders it (${heard_what})`]);
      } else {
        const m = /^the output runs at (\d+\.\d+) x real time$/.exec(f.audio_dropped);
        lines.push([started && live && !f.audio_live && f.audio_state === 'closed' && m && Math.abs(Number(m[1]) - c.drift) < 0.01 &&
                    heard_song,
                    `${c.what} is dropped (${f.audio_dropped || 'still playing'}), having played the song until then (${heard_what})`]);
        // From the drop on, the player renders each retrace's samples again, silent, from
        // where the show is: past what the output had been sent, or past what it should
        // have played by then if that is further.
        const [frame0, count0] = await page.evaluate(() => [window.starwriter.frame, window.starwriter.audio_count]);
        await run(page, 1000);
        const [frame1, count1, all] = await page.evaluate(() => [window.starwriter.frame, window.starwriter.audio_count,
                                                                 window.starwriter.audio_base64()]);
        const later = await read_output();
        const rate = f.audio_rate;
        const page_s = (out.closed_ms - out.first_post_ms) / 1000;
        const at = lockstep + out.posted + Math.max(0, Math.round(page_s * rate) - out.posted);
        const since_drop = Buffer.from(all, 'base64').subarray(lockstep);
        const where = [0, -1, 1].find((d) => since_drop.length > 0 && song_from(at + d, since_drop));
        lines.push([retraces_in(1000, frame1 - frame0) && count1 - count0 === samples_after(frame1, rate) - samples_after(frame0, rate) &&
                    later.heard_count === out.heard_count && later.posts_after_close === 0 && where !== undefined,
                    `then the show goes on silent at the VGA's rate (${frame1 - frame0} retraces and ${count1 - count0} samples ` +
                    `in 1 s, ${later.heard_count - out.heard_count} heard), the player ` +
                    (where !== undefined ? `at the show's time (sample ${at + where})` : `not at the show's time (sample ${at})`)]);
      }
      await page.close();
      return lines;
    }));
    for (const lines of outcomes) for (const [ok, what] of lines) check(ok, what);
  }

  // An audio context that never starts (no device, or the browser's autoplay rule says
  // no): its resume() never settles. The show runs silent on its own clock, no error.
  {
    const page = await open_page('', {}, {
      clock: true,
      init: () => {
        const proto = (window.AudioContext || window.webkitAudioContext).prototype;
        Object.defineProperty(proto, 'state', { configurable: true, get: () => 'suspended' });
        proto.resume = () => new Promise(() => {});
      },
    });
    const { started, since, f } = await answer_and_watch(page);
    const ended = await escape_ends(page);
    check(started && !f.audio_live && f.audio_state === 'suspended' && retraces_in(1500, f.retraces - since) && ended,
          `a context that never starts leaves the show silent on its own clock ` +
          `(${f.retraces - since} retraces in 1.5 s, context ${f.audio_state}), and Esc still ends it`);
    await page.close();
  }

  // The same in this engine's own way where it has one: Firefox with its real output,
  // which on a machine without a sound device never starts (one with a device plays).
  if (engine.real_output_prefs) {
    const own = await launch(engine.real_output_prefs);
    const page = await open_page('', {}, { clock: true, on: own });
    const { started, since, f } = await answer_and_watch(page);
    const silent_on_clock = !f.audio_live && f.audio_state === 'suspended';
    check(started && (silent_on_clock || f.audio_live) && retraces_in(1500, f.retraces - since),
          `with its own audio output the show runs on its own clock, ` +
          (silent_on_clock ? 'silent: the context never started' : 'playing: this machine has a sound device') +
          ` (${f.retraces - since} retraces in 1.5 s, context ${f.audio_state})`);
    await own.close();
  }

  // A touch screen (or, where the driver has none, a coarse pointer) in a browser without
  // Web Audio: the on-screen keys answer the questions (yes to music: the show runs
  // silent) and end the show.
  {
    const touch_browser = engine.touch ? browser : await launch(engine.coarse_pointer_prefs);
    const page = await open_page('', {}, {
      clock: true, on: touch_browser,
      page_options: engine.touch ? { viewport: { width: 800, height: 600 }, hasTouch: true, isMobile: true }
                                 : { viewport: { width: 800, height: 600 } },
      init: () => { delete window.AudioContext; delete window.webkitAudioContext; delete window.AudioWorkletNode; },
    });
    await wait_for(page, () => window.starwriter && window.starwriter.ready);
    const tap = (label) => {
      const button = page.locator('#touch button', { hasText: new RegExp('^' + label + '$') });
      return engine.touch ? button.tap() : button.click();
    };
    for (const key of ['Y', 'Y', '3', '2', '9']) {
      await tap(key);
      await run(page, 100);
    }
    const started = await run_until(page, () => !window.starwriter.text_mode, 5000);
    await run(page, 500);
    const silent = await page.evaluate(() => !window.starwriter.figures().audio_live);
    await tap('Esc');
    const ended = await run_until(page, () => window.starwriter.ended, 15000, 250);
    check(started && ended, (engine.touch ? 'on a touch screen' : 'with a coarse pointer') +
                            ' the on-screen keys answer the questions and Esc ends the show');
    check(silent, 'without Web Audio the show with music runs silent');
    await page.close();
    if (touch_browser !== browser) await touch_browser.close();
  }

  // A bad key script is one line on the page and the program does not start.
  {
    const page = await open_page('?keys=' + encodeURIComponent('y @0 esc'), {});
    await wait_for(page, () => window.starwriter && window.starwriter.error);
    const shown = await page.evaluate(() => [document.getElementById('message').textContent, window.starwriter.frame]);
    check(/^starwriter: --keys: bad token '@0'/.test(shown[0]) && shown[1] === 0,
          `a bad ?keys script is reported on the page: "${shown[0]}"`);
    await page.close();
  }

  check(errors.length === 0, 'no errors in the console' + (errors.length ? ': ' + errors.slice(0, 3).join(' | ') : ''));
} finally {
  for (const b of browsers) await b.close().catch(() => {});
  server.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
