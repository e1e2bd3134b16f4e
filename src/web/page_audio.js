// SPDX-License-Identifier: GPL-2.0-or-later
// The page's sound, included ahead of page.js: the page makes it with starwriter_audio and
// tells it of each retrace, of the tab hiding and showing, and of the show's end.
//
// The context is made on the first key or touch (browsers start audio only after a
// gesture). Once the player plays, a context at the player's mixing rate takes over and a
// worklet plays the 8-bit samples from a queue the page keeps topped up; the player is
// told how many samples are still to be heard, so the flash lights when a tick is heard.
// Without audio support the player runs in step with the clock and nothing is heard.
// The page never waits on audio: a context that does not start leaves the show silent on
// its own clock, and so does one whose clock drifts from real time (a mock output, a
// device that stalls), since the flash follows what the output has played.

// A browser may leave a promise pending for ever or reject it (autoplay rules, no audio
// device, fullscreen refused); neither is an error of the page's.
function starwriter_quietly(promise) {
  if (promise && promise.catch) promise.catch(function () {});
}

// `api` is what a test reads back (the lockstep samples it asked for go there), `stats` the
// page's figures (the time it was hidden), `virtual_clock` a run with no output at all.
function starwriter_audio(api, stats, virtual_clock) {
  'use strict';
  const quietly = starwriter_quietly;
  const worklet_source = `
    class StarwriterDac extends AudioWorkletProcessor {
      constructor(options) {
        super();
        this.ring = new Float32Array(1 << 16);
        this.read = 0; this.write = 0; this.played = 0; this.underruns = 0; this.quanta = 0;
        this.step = options.processorOptions.step; this.phase = 0;
        this.port.onmessage = (e) => {
          const s = e.data;
          for (let i = 0; i < s.length; i++) { this.ring[this.write] = s[i]; this.write = (this.write + 1) & 0xFFFF; }
        };
      }
      process(inputs, outputs) {
        const out = outputs[0][0];
        for (let i = 0; i < out.length; i++) {
          if (this.read === this.write) { out[i] = 0; if (i === 0) this.underruns++; continue; }
          out[i] = this.ring[this.read];
          this.phase += this.step;
          while (this.phase >= 1 && this.read !== this.write) { this.phase -= 1; this.read = (this.read + 1) & 0xFFFF; this.played++; }
        }
        for (let c = 1; c < outputs[0].length; c++) outputs[0][c].set(out);
        if (++this.quanta % 4 === 0) this.port.postMessage([this.played, this.underruns]);
        return true;
      }
    }
    registerProcessor('starwriter-dac', StarwriterDac);`;

  let audio_context = null;
  let audio_starting = false;
  let live_audio = false;
  let audio_node = null;
  let audio_rate = 0;
  let written = 0, played = 0, underruns = 0;
  let audio_dropped = '';     // why the page went back to silence, if it did
  let live_since_ms = 0, live_since_audio_s = 0, live_paused_ms = 0;
  const drift_check_after_ms = 3000;
  const max_drift = 0.03;     // 3 %: a real output keeps to well under 0.1 %

  function unlock_audio() {
    if (audio_context || virtual_clock) return;
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC || typeof AudioWorkletNode === 'undefined') return;
    try { audio_context = new AC({ latencyHint: 'interactive' }); quietly(audio_context.resume()); } catch (e) { audio_context = null; }
  }

  function start_audio_output() {
    audio_starting = true;
    audio_rate = _sw_rate_hz();
    let ctx = audio_context;
    if (ctx.sampleRate !== audio_rate) {
      // The page has had its gesture: a new context may start at once.
      try {
        const at_rate = new AudioContext({ sampleRate: audio_rate, latencyHint: 'interactive' });
        quietly(ctx.close());
        ctx = audio_context = at_rate;
      } catch (e) { /* this browser mixes at its own rate: the worklet steps through */ }
    }
    const url = URL.createObjectURL(new Blob([worklet_source], { type: 'text/javascript' }));
    ctx.audioWorklet.addModule(url).then(function () {
      audio_node = new AudioWorkletNode(ctx, 'starwriter-dac', {
        numberOfInputs: 0, outputChannelCount: [1],
        processorOptions: { step: audio_rate / ctx.sampleRate },
      });
      audio_node.port.onmessage = function (e) { played = e.data[0]; underruns = e.data[1]; };
      audio_node.connect(ctx.destination);
      // Only a running context takes samples; until it runs, the player keeps to the clock.
      const go_live = function () {
        if (live_audio || audio_dropped || ctx.state !== 'running' || api.ended) return;
        written = played = 0;
        live_audio = true;
        live_since_ms = performance.now();
        live_since_audio_s = ctx.currentTime;
        live_paused_ms = stats.paused_ms;
        _sw_set_live_audio(1);
        feed_audio();
      };
      ctx.onstatechange = go_live;
      if (ctx.state !== 'running') quietly(ctx.resume());
      go_live();
    }).catch(function () { /* no worklet: the show stays silent, flash in time */ });
  }

  function audio_latency_ms() {
    const ctx = audio_context;
    return ((ctx.outputLatency || 0) + (ctx.baseLatency || 0)) * 1000 + (written - played) / audio_rate * 1000;
  }

  // The output's clock against the page's: one that runs slow or stalls would hold the
  // music and the flash behind the show, so the page stops it and the player goes back to
  // the retrace clock, skipping what the output should have played meanwhile.
  function audio_clock_drifted() {
    const page_s = (performance.now() - live_since_ms - (stats.paused_ms - live_paused_ms)) / 1000;
    if (page_s * 1000 < drift_check_after_ms || audio_context.state !== 'running') return false;
    const ratio = (audio_context.currentTime - live_since_audio_s) / page_s;
    if (Math.abs(ratio - 1) <= max_drift) return false;
    audio_dropped = 'the output runs at ' + ratio.toFixed(3) + ' x real time';
    live_audio = false;
    audio_node.disconnect();
    quietly(audio_context.close());
    _sw_set_output_delay(0);
    for (let behind = Math.round(page_s * audio_rate) - written; behind > 0; behind -= 16384)
      _sw_pull_audio(Math.min(behind, 16384));
    _sw_set_live_audio(0);
    console.info('starwriter: playing silent: ' + audio_dropped);
    return true;
  }

  function feed_audio() {
    if (!_sw_playing()) return;
    if (audio_clock_drifted()) return;
    const target = Math.ceil(audio_rate * 0.05);  // 50 ms queued in the worklet: 3.5 retraces
    const queued = written - played;
    let n = Math.min(target - queued, 16384);
    if (n <= 0) return;
    const latency = Math.round(((audio_context.outputLatency || 0) + (audio_context.baseLatency || 0)) * audio_rate);
    _sw_set_output_delay(latency + queued + n);
    const p = _sw_pull_audio(n);
    const samples = new Float32Array(n);
    for (let i = 0; i < n; i++) samples[i] = (HEAPU8[p + i] - 128) / 128;
    audio_node.port.postMessage(samples, [samples.buffer]);
    written += n;
  }

  function keep_lockstep_audio() {
    const n = _sw_retrace_audio_count();
    if (n === 0 || !_sw_playing()) return;
    api.audio_rate = _sw_rate_hz();
    const limit = api.audio_seconds * api.audio_rate;
    if (api.audio_count >= limit) return;
    const p = _sw_retrace_audio();
    const take = Math.min(n, limit - api.audio_count);
    api.audio.push(HEAPU8.slice(p, p + take));
    api.audio_count += take;
  }
  api.audio_base64 = function () {
    let s = '';
    for (const chunk of api.audio) s += String.fromCharCode.apply(null, chunk);
    return btoa(s);
  };

  return {
    unlock: unlock_audio,
    // At each retrace: the lockstep samples, and the output fed, or started once the player
    // plays.
    retrace: function () {
      keep_lockstep_audio();
      if (live_audio) feed_audio();
      else if (audio_context && !audio_starting && !audio_dropped && _sw_playing()) start_audio_output();
    },
    suspend: function () {
      if (audio_context && audio_context.state !== 'closed') quietly(audio_context.suspend());
    },
    resume: function () {
      if (audio_context && audio_context.state !== 'closed') quietly(audio_context.resume());
    },
    end: function () {
      if (audio_context && audio_context.state !== 'closed') quietly(audio_context.close());
      _sw_set_live_audio(0);
      live_audio = false;
    },
    figures: function () {
      return {
        audio_live: live_audio, underruns: underruns, audio_played: played, audio_rate: audio_rate,
        audio_latency_ms: live_audio ? audio_latency_ms() : 0,
        audio_state: audio_context ? audio_context.state : 'none', audio_dropped: audio_dropped,
      };
    },
    describe: function () {
      return live_audio ? audio_rate + ' Hz, ' + audio_latency_ms().toFixed(1) + ' ms, underruns ' + underruns : 'off';
    },
  };
}
