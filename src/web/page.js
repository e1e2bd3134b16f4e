// SPDX-License-Identifier: GPL-2.0-or-later
// The page around the browser machine: the canvas, the clock, the keyboard and touch keys,
// the audio output (made by page_audio.js) and the figures. Included ahead of the generated
// module code, so the program's exports (_sw_*) and its memory (HEAPU8) are in scope here.
'use strict';

var starwriter = (function () {
  const retrace_hz = 25175000 / (800 * 449);  // the VGA's 70.086 Hz
  const retrace_ms = 1000 / retrace_hz;
  const params = new URLSearchParams(location.search);
  const virtual_clock = params.get('clock') === 'virtual';
  const show_stats = params.has('stats');
  const script = params.get('keys') || '';

  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d', { alpha: false, willReadFrequently: virtual_clock });
  const stats_box = document.getElementById('stats');
  const touch_box = document.getElementById('touch');
  const message_box = document.getElementById('message');

  // What a test or a benchmark reads back through the page.
  const api = {
    ready: false, ended: false, error: '', frame: 0, text_mode: true,
    capture_frames: new Set(),   // retraces whose canvas pixels to keep
    captured: new Map(),         // frame -> { width, height, rgba (base64) }
    audio_seconds: 0,            // lockstep audio to keep from the start of the song
    audio: [], audio_count: 0, audio_rate: 0,
    stats: null,
  };
  // A test asks for its frames and audio before the page loads.
  const wanted = window.starwriter_test || {};
  for (const f of wanted.capture_frames || []) api.capture_frames.add(f);
  api.audio_seconds = wanted.audio_seconds || 0;

  // --- The picture ------------------------------------------------------------------------
  let image = null;
  let dirty = false;

  function fit_canvas() {
    // 4:3 as a VGA monitor shows both modes, as large as the viewport allows, black around.
    const w = window.innerWidth, h = window.innerHeight;
    const scale = Math.min(w / 4, h / 3);
    canvas.style.width = Math.floor(scale * 4) + 'px';
    canvas.style.height = Math.floor(scale * 3) + 'px';
  }

  // The image is a view of the program's screen buffer, which the program paints at each
  // retrace and at no other time: whenever the page presents, it shows the latest retrace.
  function take_screen() {
    const w = _sw_screen_width(), h = _sw_screen_height();
    api.text_mode = _sw_text_mode() === 1;
    if (!image || image.width !== w || image.height !== h || image.data.buffer !== HEAPU8.buffer)
      image = new ImageData(new Uint8ClampedArray(HEAPU8.buffer, _sw_screen(), w * h * 4), w, h);
    dirty = true;
  }

  function present() {
    if (!dirty) return;
    if (image.data.buffer !== HEAPU8.buffer) take_screen();  // the memory grew: a new view
    if (canvas.width !== image.width || canvas.height !== image.height) {
      canvas.width = image.width;
      canvas.height = image.height;
    }
    const t0 = performance.now();
    context.putImageData(image, 0, 0);
    stats.present_ms += performance.now() - t0;
    dirty = false;
    stats.presented++;
  }

  function capture_canvas(frame) {
    present();
    const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let s = '';
    for (let i = 0; i < pixels.length; i += 0x8000)
      s += String.fromCharCode.apply(null, pixels.subarray(i, i + 0x8000));
    api.captured.set(frame, { width: canvas.width, height: canvas.height, rgba: btoa(s) });
  }

  // --- The clock ----------------------------------------------------------------------------
  // Retrace n is due n / 70.086 s after the start of the clock. Time while the tab is hidden
  // does not count, and a page that fell far behind (a stalled tab) picks up from where it
  // is instead of running the missed retraces at once.
  let clock_start = 0;
  let hidden_at = -1;
  let pending = null;        // resumes the program from its current retrace
  let pending_frame = 0;
  let timer = 0;
  const max_behind_ms = 250;

  const stats = {
    retraces: 0, presented: 0, late: 0, main_ms: 0, main_max_ms: 0, present_ms: 0,
    started_ms: 0, first_frame_ms: 0, paused_ms: 0,
  };

  function due_ms(frame) { return clock_start + frame * retrace_ms; }

  Module['onRetrace'] = function (frame, wake_up) {
    pending = wake_up;
    pending_frame = frame;
    api.frame = frame;
    stats.retraces = frame;
    take_screen();
    if (api.capture_frames.has(frame)) capture_canvas(frame);
    audio.retrace();
  };

  function resume() {
    const w = pending;
    pending = null;
    const t0 = performance.now();
    w();
    const spent = performance.now() - t0;
    stats.main_ms += spent;
    if (spent > stats.main_max_ms) stats.main_max_ms = spent;
  }

  function pump() {
    timer = 0;
    if (hidden_at >= 0) return;
    if (virtual_clock) {
      // As fast as the page can: run retraces for a slice, then let the page breathe.
      const until = performance.now() + 12;
      while (pending && performance.now() < until) resume();
      if (pending) timer = setTimeout(pump, 0);
      return;
    }
    let now = performance.now();
    if (pending && now - due_ms(pending_frame) > max_behind_ms) {
      clock_start += now - due_ms(pending_frame) - retrace_ms;
    }
    while (pending && now >= due_ms(pending_frame)) {
      if (now - due_ms(pending_frame) > retrace_ms) stats.late++;
      resume();
      now = performance.now();
    }
    if (pending) timer = setTimeout(pump, Math.max(0, due_ms(pending_frame) - now));
  }

  function animation_frame() {
    present();
    if (show_stats) draw_stats();
    if (!api.ended) requestAnimationFrame(animation_frame);
  }

  document.addEventListener('visibilitychange', function () {
    const now = performance.now();
    if (document.hidden) {
      hidden_at = now;
      if (timer) clearTimeout(timer);
      timer = 0;
      audio.suspend();
    } else if (hidden_at >= 0) {
      clock_start += now - hidden_at;
      stats.paused_ms += now - hidden_at;
      hidden_at = -1;
      audio.resume();
      if (!timer) timer = setTimeout(pump, 0);
    }
  });

  function draw_stats() {
    const s = figures();
    stats_box.textContent =
      'retraces ' + s.retraces + '  ' + s.retrace_hz.toFixed(3) + ' Hz\n' +
      'presented ' + s.presented + '  late ' + s.late + '\n' +
      'main thread ' + s.main_ms_per_retrace.toFixed(3) + ' ms/retrace (max ' + s.main_max_ms.toFixed(2) + '), ' +
      s.present_ms_per_frame.toFixed(3) + ' ms/presented frame\n' +
      'audio ' + audio.describe();
  }

  function figures() {
    const running_ms = performance.now() - clock_start - (hidden_at >= 0 ? performance.now() - hidden_at : 0);
    return Object.assign({
      retraces: stats.retraces, presented: stats.presented, late: stats.late,
      seconds: (performance.now() - stats.started_ms) / 1000,
      retrace_hz: running_ms > 0 ? stats.retraces / (running_ms / 1000) : 0,
      main_ms_per_retrace: stats.retraces ? stats.main_ms / stats.retraces : 0,
      main_max_ms: stats.main_max_ms, first_frame_ms: stats.first_frame_ms,
      present_ms_per_frame: stats.presented ? stats.present_ms / stats.presented : 0,
      paused_ms: stats.paused_ms,
    }, audio.figures());
  }
  api.figures = figures;

  // --- Audio (page_audio.js) -------------------------------------------------------------
  const audio = starwriter_audio(api, stats, virtual_clock);
  const quietly = starwriter_quietly;

  // --- Keys ---------------------------------------------------------------------------------
  // KeyboardEvent.code is where the key is on the keyboard: its set-1 scan code is that of
  // the US key in that place. The character is what the key types in the user's layout.
  const named_codes = {
    Escape: 'esc', Enter: 'enter', NumpadEnter: 'enter', Space: 'space', Tab: 'tab',
    Backspace: 'backspace', ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
  };
  const us_characters = {
    Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Semicolon: ';', Quote: "'",
    Backquote: '`', Backslash: '\\', Comma: ',', Period: '.', Slash: '/',
  };

  // Looked up once before the program starts: the names go through the program's stack,
  // which is not to be touched while the program sleeps in a retrace.
  const named_keys = {};
  function look_up_key_names() {
    const names = Object.values(named_codes);
    for (let i = 1; i <= 12; i++) names.push('f' + i);
    for (const name of names) named_keys[name] = ccall('sw_key_by_name', 'number', ['string'], [name]);
  }

  function key_of(e) {
    let code = 0;
    const c = e.code;
    if (named_codes[c]) code = named_keys[named_codes[c]];
    else if (/^F([1-9]|1[0-2])$/.test(c)) code = named_keys[c.toLowerCase()];
    else if (/^Key[A-Z]$/.test(c)) code = _sw_key_for_character(c.charCodeAt(3) + 32);
    else if (/^Digit[0-9]$/.test(c)) code = _sw_key_for_character(c.charCodeAt(5));
    else if (/^Numpad[0-9]$/.test(c)) code = _sw_key_for_character(c.charCodeAt(6));
    else if (us_characters[c]) code = _sw_key_for_character(us_characters[c].charCodeAt(0));
    if (code === 0) return null;
    let character = code & 0xFF;
    if (e.key && e.key.length === 1 && e.key.charCodeAt(0) < 0x7F) character = e.key.charCodeAt(0);
    return { scan: code >> 8, character: character };
  }

  let program_running = false;

  let fullscreen_left_ms = -1e9;
  let escape_left_fullscreen = false;
  document.addEventListener('fullscreenchange', function () {
    if (!document.fullscreenElement) fullscreen_left_ms = performance.now();
  });

  function toggle_fullscreen() {
    if (document.fullscreenElement) quietly(document.exitFullscreen());
    else if (document.documentElement.requestFullscreen) quietly(document.documentElement.requestFullscreen());
  }

  // Two clicks close together in time and place are a double click. Counted here rather
  // than taken from the dblclick event, which not every engine sends for every pointer
  // (and which an automated pointer may never produce).
  let last_click = { t: -1e9, x: 0, y: 0 };
  function on_click(e) {
    const now = performance.now();
    const near = Math.abs(e.clientX - last_click.x) < 8 && Math.abs(e.clientY - last_click.y) < 8;
    if (now - last_click.t < 500 && near) {
      last_click.t = -1e9;
      toggle_fullscreen();
      return;
    }
    last_click = { t: now, x: e.clientX, y: e.clientY };
  }

  window.addEventListener('keydown', function (e) {
    if (e.ctrlKey || e.metaKey || e.altKey) return;  // the browser's own shortcuts
    audio.unlock();
    if (api.ended) { e.preventDefault(); leave_end_screen(); return; }
    if (e.code === 'KeyF') { e.preventDefault(); if (!e.repeat) toggle_fullscreen(); return; }
    // Esc in fullscreen only leaves fullscreen. Most browsers keep that Esc to themselves;
    // one that passes it on (or has left fullscreen for it by the time it arrives) must not
    // end the show with it.
    if (e.code === 'Escape' && (document.fullscreenElement || performance.now() - fullscreen_left_ms < 250)) {
      e.preventDefault();
      escape_left_fullscreen = true;
      if (document.fullscreenElement) quietly(document.exitFullscreen());
      return;
    }
    const key = key_of(e);
    if (!key || !program_running) return;
    e.preventDefault();
    _sw_key(key.scan, key.character, 1);
  });
  window.addEventListener('keyup', function (e) {
    if (e.code === 'Escape' && escape_left_fullscreen) { escape_left_fullscreen = false; e.preventDefault(); return; }
    if (e.code === 'KeyF' || !program_running) return;
    const key = key_of(e);
    if (!key) return;
    e.preventDefault();
    _sw_key(key.scan, key.character, 0);
  });
  canvas.addEventListener('click', on_click);

  // On a touch screen without a keyboard: the keys the questions and menus take, and Esc.
  function make_touch_keys() {
    if (!window.matchMedia || !window.matchMedia('(pointer: coarse)').matches) return;
    for (const label of ['Y', 'N', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'Esc']) {
      const b = document.createElement('button');
      b.textContent = label;
      const code = label === 'Esc' ? named_keys.esc
                                   : _sw_key_for_character(label.toLowerCase().charCodeAt(0));
      let down = false;
      b.addEventListener('pointerdown', function (e) {
        e.preventDefault();
        audio.unlock();
        if (api.ended) { leave_end_screen(); return; }
        if (!program_running) return;
        down = true;
        _sw_key(code >> 8, code & 0xFF, 1);
      });
      // A finger that slides off the key or is taken by the browser lets go of it too.
      const release = function (e) {
        e.preventDefault();
        if (!down) return;
        down = false;
        if (program_running) _sw_key(code >> 8, code & 0xFF, 0);
      };
      b.addEventListener('pointerup', release);
      b.addEventListener('pointerleave', release);
      b.addEventListener('pointercancel', release);
      touch_box.appendChild(b);
    }
    touch_box.style.display = 'flex';
  }
  window.addEventListener('pointerdown', function () {
    audio.unlock();
    if (api.ended) leave_end_screen();
  });

  // --- Start and end --------------------------------------------------------------------------
  function show_message(html) {
    message_box.innerHTML = html;
    message_box.style.display = 'flex';
  }

  // The end screen stays until a key or a touch; then the page offers the show again.
  function leave_end_screen() {
    if (api.left) return;
    api.left = true;
    canvas.style.visibility = 'hidden';
    touch_box.style.display = 'none';
    show_message('<p>starwriter has ended.<br><a href="">Watch it again</a></p>');
  }

  Module['onRuntimeInitialized'] = function () {
    const error = ccall('sw_set_script', 'string', ['string'], [script]);
    if (error) {
      api.error = 'starwriter: ' + error;
      console.warn(api.error);
      show_message('<p>' + api.error.replace(/&/g, '&amp;').replace(/</g, '&lt;') + '</p>');
      return;
    }
    look_up_key_names();
    // Keys go to the page from the start, without a click first, where the browser lets a
    // page take the focus (a page opened by hand has it; one in a frame may not).
    try { window.focus(); canvas.focus({ preventScroll: true }); } catch (e) { /* not ours to take */ }
    fit_canvas();
    window.addEventListener('resize', fit_canvas);
    make_touch_keys();
    if (show_stats) stats_box.style.display = 'block';
    stats.started_ms = performance.now();
    clock_start = performance.now();
    program_running = true;
    api.ready = true;
    ccall('sw_run', 'number', [], [], { async: true }).then(function () {
      program_running = false;
      present();
      api.ended = true;
      audio.end();
    });
    // The first question is on the screen before the first retrace.
    take_screen();
    present();
    stats.first_frame_ms = performance.now();
    requestAnimationFrame(animation_frame);
    pump();
  };

  return api;
})();
