// SPDX-License-Identifier: GPL-2.0-or-later
// The browser build in real time: headless Chromium or Firefox ESR plays the show with
// music for N seconds and the page's own ?stats figures are printed (retraces a second,
// late retraces, frames presented, main-thread time per retrace, audio underruns), with the
// time from navigation to the first frame and the site's size compressed.
//   node bench/web_realtime.mjs SITE_DIR [SECONDS] [chromium|firefox]
//   W=320 H=240: another viewport; WEB_BENCH_SILENT=1: the answers as a key script (no audio)
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

const here = path.dirname(new URL(import.meta.url).pathname);
const playwright = createRequire(path.join(here, '../tests/web/package.json'))('playwright-core');
const site = process.argv[2];
const seconds = Number(process.argv[3] || 60);
const engine = process.argv[4] || 'chromium';

// The browser's processes (all descendants of this script) and their resident memory, MB.
function browser_processes() {
  let count = 0, rss_kb = 0;
  const walk = (p) => {
    try {
      if (p !== process.pid) {
        count++;
        const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
        if (m) rss_kb += Number(m[1]);
      }
      for (const t of fs.readdirSync(`/proc/${p}/task`))
        for (const c of fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').split(' ').filter(Boolean)) walk(c);
    } catch (e) { /* gone meanwhile */ }
  };
  walk(process.pid);
  return { count, rss_mb: rss_kb / 1024 };
}

// CPU seconds used so far by this script's child processes (the browser Playwright started)
// and all their descendants (Linux /proc, 100 ticks a second).
function browser_cpu_s() {
  let ticks = 0;
  const children = (p) => {
    const out = [];
    for (const t of fs.readdirSync(`/proc/${p}/task`))
      out.push(...fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').split(' ').filter(Boolean));
    return out;
  };
  const walk = (p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
      for (const c of children(p)) walk(c);
    } catch (e) { /* gone meanwhile */ }
  };
  for (const c of children(process.pid)) walk(c);
  return ticks / 100;
}

let gz = 0;
for (const f of fs.readdirSync(site)) gz += zlib.gzipSync(fs.readFileSync(path.join(site, f)), { level: 9 }).length;

const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm', '.svg': 'image/svg+xml' };
const server = http.createServer((req, res) => {
  const name = new URL(req.url, 'http://x').pathname.replace(/^\/$/, '/index.html');
  const file = path.join(site, path.basename(name));
  if (!fs.existsSync(file)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
  res.end(fs.readFileSync(file));
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
// Firefox without a sound device starts audio only on its mock output (slower than real
// time, so the page stops it after a few seconds and the show runs silent).
const launch_started = Date.now();
const browser = engine === 'firefox'
  ? await playwright.firefox.launch({ channel: 'moz-firefox', headless: true,
                                      executablePath: process.env.STARWRITER_FIREFOX || '/usr/bin/firefox-esr',
                                      firefoxUserPrefs: { 'media.cubeb.force_mock_context': true } })
  : await playwright.chromium.launch({ executablePath: process.env.STARWRITER_CHROMIUM || '/usr/bin/chromium',
                                       headless: true, args: ['--autoplay-policy=no-user-gesture-required'] });
const launch_ms = Date.now() - launch_started;
const page = await browser.newPage({ viewport: { width: Number(process.env.W || 1280), height: Number(process.env.H || 960) } });
// WEB_BENCH_SILENT=1: the same answers as a key script, which is no gesture: no audio.
const silent = process.env.WEB_BENCH_SILENT === '1';
await page.goto(`http://127.0.0.1:${server.address().port}/?stats` + (silent ? '&keys=y%20y%203%202%209' : ''));
await page.waitForFunction(() => window.starwriter && window.starwriter.ready);
const first_frame_ms = await page.evaluate(() => window.starwriter.figures().first_frame_ms);
// Yes to both questions, the Sound Blaster on IRQ 7 at 20 kHz: typed, so audio may start.
for (const key of silent ? [] : ['KeyY', 'KeyY', 'Digit3', 'Digit2', 'Digit9']) {
  await page.keyboard.press(key);
  await page.waitForTimeout(100);
}
await page.waitForFunction(() => !window.starwriter.text_mode);
const start = await page.evaluate(() => window.starwriter.figures());
const cpu_start = browser_cpu_s();
await page.waitForTimeout(seconds * 1000);
const cpu_end = browser_cpu_s();
const end = await page.evaluate(() => window.starwriter.figures());
const processes = browser_processes();
const version = browser.version();
await browser.close();
server.close();

const retraces = end.retraces - start.retraces;
const wall = end.seconds - start.seconds;
console.log(`${engine} ${version}, launched in ${launch_ms} ms`);
console.log(`site, gzip -9: ${(gz / 1024).toFixed(1)} KB`);
console.log(`navigation to the first frame: ${first_frame_ms.toFixed(0)} ms`);
console.log(`show: ${retraces} retraces in ${wall.toFixed(1)} s = ${(retraces / wall).toFixed(3)} a second` +
            ` (clock ${end.retrace_hz.toFixed(3)} Hz), late ${end.late - start.late}, presented ${end.presented - start.presented}`);
console.log(`main thread: ${end.main_ms_per_retrace.toFixed(3)} ms per retrace on average (the program), ${end.main_max_ms.toFixed(1)} ms at most; ${end.present_ms_per_frame.toFixed(3)} ms to present a frame`);
console.log(`the browser's processes together: ${((cpu_end - cpu_start) / wall * 100).toFixed(1)} % of one core; ` +
            `${processes.count} processes, ${processes.rss_mb.toFixed(0)} MB resident (shared pages counted in each)`);
console.log(`audio: ${end.audio_live ? 'playing' : 'silent' + (end.audio_dropped ? ' (' + end.audio_dropped + ')' : '')}, ` +
            `latency ${end.audio_latency_ms.toFixed(1)} ms, underruns ${end.underruns}`);
