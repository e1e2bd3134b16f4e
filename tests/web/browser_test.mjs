// SPDX-License-Identifier: GPL-2.0-or-later
// The browser build in a real browser, checked against the native build, in one engine a
// run: Debian's chromium (over the DevTools protocol) or firefox-esr (over WebDriver BiDi),
// headless, both driven by the same playwright-core:
//  - the page loads from a local server and shows the first question, as the native
//    headless run shows it, and keys typed on the page's keyboard take it through the
//    dialogue into the show and, with Esc, to the end screen;
//  - under ?clock=virtual with a scripted run, the canvas pixels of frames spread over the
//    whole run equal the native frame dumps of the same frames, the end screen included;
//  - the audio the page's player renders, the first ten seconds and the whole run, equals
//    the native --wav;
//  - no page logs an error.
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
// Firefox's AudioContext never starts unless the profile asks for its mock output, whose
// clock runs slower than real time; Chromium plays into a null sink.
const engines = {
  chromium: {
    package: 'chromium', path: process.env.STARWRITER_CHROMIUM || '/usr/bin/chromium',
    launch: (type, executablePath) => type.launch({ executablePath, headless: true }),
    output_keeps_time: true, touch: true,
  },
  firefox: {
    package: 'firefox-esr', path: process.env.STARWRITER_FIREFOX || '/usr/bin/firefox-esr',
    launch: (type, executablePath, prefs = {}) => type.launch({
      channel: 'moz-firefox', executablePath, headless: true,
      firefoxUserPrefs: { 'media.cubeb.force_mock_context': true, ...prefs },
    }),
    // The mock output runs at about 0.93 x real time. The driver has no touch screen, but
    // the profile can say the pointer is coarse, as a touch screen's is: the page then
    // shows its touch keys, and the mouse presses them.
    output_keeps_time: false, touch: false,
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

const browser = await engine.launch(browser_type, browser_path);
console.log(`      ${engine_name} ${browser.version()}`);
const errors = [];
async function open_page(query, test_config) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript((c) => { window.starwriter_test = c; }, test_config);
  await page.goto(base + query);
  return page;
}

// Answers the questions for the show with music (y y 3 2 9) on a page that is ready, waits
// for the show, and watches it for 1.5 s: the frame it started from and the figures then.
async function answer_and_watch(page) {
  await page.waitForFunction(() => window.starwriter && window.starwriter.ready);
  for (const key of ['KeyY', 'KeyY', 'Digit3', 'Digit2', 'Digit9']) {
    await page.keyboard.press(key);
    await page.waitForTimeout(50);
  }
  await page.waitForFunction(() => !window.starwriter.text_mode, null, { timeout: 10000 }).catch(() => {});
  const since = await page.evaluate(() => window.starwriter.frame);
  await page.waitForTimeout(1500);
  const f = await page.evaluate(() => window.starwriter.figures());
  return { since, f };
}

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
    await page.waitForFunction(() => window.starwriter && window.starwriter.ended, null, { timeout: 120000 });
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
    const wav = wav_samples(path.join(work, 'native.wav'));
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

  // Real time and the page's own keyboard.
  {
    // Frame 161 has frame 1's cursor and blink phases (32 frames a cycle).
    const page = await open_page('', { capture_frames: [1, 161] });
    await page.waitForFunction(() => window.starwriter && window.starwriter.captured.has(1), null, { timeout: 20000 });
    const first = await page.evaluate(() => window.starwriter.captured.get(1));
    check(compare(1, first) === '', 'the first question is on the canvas as the native run shows it');

    // F and a double-click switch fullscreen; neither reaches the intro.
    await page.keyboard.press('KeyF');
    const full = await page.waitForFunction(() => !!document.fullscreenElement, null, { timeout: 3000 }).then(() => true, () => false);
    await page.keyboard.press('KeyF');
    const left = await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 3000 }).then(() => true, () => false);
    await page.dblclick('#screen');
    const full_again = await page.waitForFunction(() => !!document.fullscreenElement, null, { timeout: 3000 }).then(() => true, () => false);
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => window.starwriter.captured.has(161), null, { timeout: 20000 });
    const still = await page.evaluate(() => window.starwriter.captured.get(161));
    check(full && left && full_again && compare(1, still) === '',
          'F and a double-click switch fullscreen, and the first question still waits for its answer');
    for (const key of ['y', 'y', '3', '2', '9']) {
      await page.keyboard.press(key === 'y' ? 'KeyY' : 'Digit' + key);
      await page.waitForTimeout(50);
    }
    await page.waitForFunction(() => window.starwriter.frame > 0 && !window.starwriter.text_mode, null, { timeout: 10000 })
      .then(() => check(true, 'keys typed on the page answer the questions and start the show'),
            () => check(false, 'keys typed on the page answer the questions and start the show'));
    await page.waitForTimeout(1000);
    const figures = await page.evaluate(() => window.starwriter.figures());
    check(figures.retraces > 40, `the show runs on the real clock (${figures.retraces} retraces after ~1.5 s)`);
    // Typed keys are gestures: the worklet plays the player's samples at its mixing rate.
    await page.waitForTimeout(500);
    const heard = await page.evaluate(() => window.starwriter.figures());
    check(heard.audio_live && heard.audio_rate === 19886 && heard.audio_played > heard.audio_rate / 4,
          `the first key starts the music through the AudioWorklet (${heard.audio_played} samples at ${heard.audio_rate} Hz heard)`);
    // An output that keeps time keeps playing; one that runs slow is stopped, and the show
    // goes on silent at the VGA's rate instead of following it.
    await page.waitForTimeout(3000);
    const later = await page.evaluate(() => window.starwriter.figures());
    if (engine.output_keeps_time) {
      check(later.audio_live && !later.audio_dropped && later.audio_played > 3 * later.audio_rate,
            `the output keeps time and keeps playing (${later.audio_played} samples heard, ${later.underruns} underruns)`);
    } else {
      check(!later.audio_live && /^the output runs at 0\.\d+ x real time$/.test(later.audio_dropped) &&
            Math.abs(later.retrace_hz - 70.086) < 0.7,
            `a slow output is stopped and the show runs silent on its own clock ` +
            `(${later.audio_dropped || 'still playing'}; ${later.retrace_hz.toFixed(2)} retraces a second)`);
    }

    // Esc in fullscreen leaves fullscreen and nothing else: the show goes on (Esc to the
    // intro would have faded it out to the end screen within three seconds).
    await page.keyboard.press('KeyF');
    const went_full = await page.waitForFunction(() => !!document.fullscreenElement, null, { timeout: 3000 }).then(() => true, () => false);
    await page.keyboard.press('Escape');
    const came_back = await page.waitForFunction(() => !document.fullscreenElement, null, { timeout: 3000 }).then(() => true, () => false);
    await page.waitForTimeout(3500);
    const going_on = await page.evaluate(() => !window.starwriter.ended);
    check(went_full && came_back && going_on, 'Esc in fullscreen leaves fullscreen and the show goes on');

    // A hidden tab stops the clock; back in view, the show goes on from where it was.
    const set_hidden = (hidden) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
      document.dispatchEvent(new Event('visibilitychange'));
      return window.starwriter.frame;
    }, hidden);
    const hidden_at = await set_hidden(true);
    await page.waitForTimeout(1000);
    const shown_at = await set_hidden(false);
    await page.waitForTimeout(300);
    const [after, paused_ms] = await page.evaluate(() => [window.starwriter.frame, window.starwriter.figures().paused_ms]);
    check(shown_at - hidden_at <= 1 && after > shown_at && paused_ms >= 900,
          `a hidden tab holds the clock (retrace ${hidden_at} when hidden, ${shown_at} a second later, ` +
          `${after} once shown again; ${paused_ms.toFixed(0)} ms not counted)`);

    await page.keyboard.press('Escape');
    await page.waitForFunction(() => window.starwriter.ended, null, { timeout: 15000 })
      .then(() => check(true, 'Esc on the page fades the show out to the end screen'),
            () => check(false, 'Esc on the page fades the show out to the end screen'));
    await page.close();
  }
  // An audio context that never starts (no device, or the browser's autoplay rule says
  // no): its resume() never settles. The show runs silent on its own clock, no error.
  {
    const page = await open_page('', {});
    await page.evaluate(() => {
      const proto = (window.AudioContext || window.webkitAudioContext).prototype;
      Object.defineProperty(proto, 'state', { configurable: true, get: () => 'suspended' });
      proto.resume = () => new Promise(() => {});
    });
    const { since, f } = await answer_and_watch(page);
    await page.keyboard.press('Escape');
    const ended = await page.waitForFunction(() => window.starwriter.ended, null, { timeout: 15000 }).then(() => true, () => false);
    check(!f.audio_live && f.audio_state === 'suspended' && f.retraces - since > 90 && ended,
          `a context that never starts leaves the show silent on its own clock ` +
          `(${f.retraces - since} retraces in 1.5 s, context ${f.audio_state}), and Esc still ends it`);
    await page.close();
  }

  // The same in this engine's own way where it has one: Firefox with its real output,
  // which on a machine without a sound device never starts (one with a device plays).
  if (engine.real_output_prefs) {
    const own = await engine.launch(browser_type, browser_path, engine.real_output_prefs);
    const page = await own.newPage({ viewport: { width: 1024, height: 768 } });
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(base);
    const { since, f } = await answer_and_watch(page);
    const silent_on_clock = !f.audio_live && f.audio_state === 'suspended';
    check((silent_on_clock || f.audio_live) && f.retraces - since > 90,
          `with its own audio output the show runs on its own clock, ` +
          (silent_on_clock ? 'silent: the context never started' : 'playing: this machine has a sound device') +
          ` (${f.retraces - since} retraces in 1.5 s, context ${f.audio_state})`);
    await own.close();
  }

  // A touch screen (or, where the driver has none, a coarse pointer) in a browser without
  // Web Audio: the on-screen keys answer the questions (yes to music: the show runs
  // silent) and end the show.
  {
    const touch_browser = engine.touch ? browser : await engine.launch(browser_type, browser_path, engine.coarse_pointer_prefs);
    const page = await touch_browser.newPage(engine.touch ? { viewport: { width: 800, height: 600 }, hasTouch: true, isMobile: true }
                                                          : { viewport: { width: 800, height: 600 } });
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(() => { delete window.AudioContext; delete window.webkitAudioContext; delete window.AudioWorkletNode; });
    await page.goto(base);
    await page.waitForFunction(() => window.starwriter && window.starwriter.ready);
    const tap = (label) => {
      const button = page.locator('#touch button', { hasText: new RegExp('^' + label + '$') });
      return engine.touch ? button.tap() : button.click();
    };
    for (const key of ['Y', 'Y', '3', '2', '9']) {
      await tap(key);
      await page.waitForTimeout(50);
    }
    const started = await page.waitForFunction(() => !window.starwriter.text_mode, null, { timeout: 10000 }).then(() => true, () => false);
    await page.waitForTimeout(500);
    const silent = await page.evaluate(() => !window.starwriter.figures().audio_live);
    await tap('Esc');
    const ended = await page.waitForFunction(() => window.starwriter.ended, null, { timeout: 15000 }).then(() => true, () => false);
    check(started && ended, (engine.touch ? 'on a touch screen' : 'with a coarse pointer') +
                            ' the on-screen keys answer the questions and Esc ends the show');
    check(silent, 'without Web Audio the show with music runs silent');
    await page.close();
    if (touch_browser !== browser) await touch_browser.close();
  }

  // A bad key script is one line on the page and the program does not start.
  {
    const page = await open_page('?keys=' + encodeURIComponent('y @0 esc'), {});
    await page.waitForFunction(() => window.starwriter && window.starwriter.error, null, { timeout: 10000 });
    const shown = await page.evaluate(() => [document.getElementById('message').textContent, window.starwriter.frame]);
    check(/^starwriter: --keys: bad token '@0'/.test(shown[0]) && shown[1] === 0,
          `a bad ?keys script is reported on the page: "${shown[0]}"`);
    await page.close();
  }

  check(errors.length === 0, 'no errors in the console' + (errors.length ? ': ' + errors.slice(0, 3).join(' | ') : ''));
} finally {
  await browser.close();
  server.close();
}
process.exit(failures === 0 ? 0 : 1);
