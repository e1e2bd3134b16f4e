# SPDX-License-Identifier: GPL-2.0-or-later
# Compares what DOSBox played (its wave capture: 16-bit, any rate, mono or stereo) with the
# native player's WAV of the same key script (8-bit mono at the mixing rate). The capture
# starts and ends wherever it was switched on and off, so the two are first lined up by
# cross-correlation; then, over the stretch both hold:
#   correlation  of the waveforms at the best lag (the same music, in time)
#   level        the capture's RMS over the native's, both as fractions of full scale
#   spectrum     the largest difference, in dB, of the energy share of each octave band
#                from 125 Hz to the lower Nyquist frequency
# Prints one line of figures; exit 1 when any is outside the given limits. With `either`, a
# capture of the opposite polarity passes too (it sounds the same): for the PC speaker,
# whose count DOSBox takes for the level, where the speaker's time held low is the opposite.
#   compare_audio.py NATIVE.wav CAPTURE.wav MIN_CORRELATION MIN_LEVEL MAX_LEVEL MAX_BAND_DB
#     [same|either]
import sys
import wave

import numpy as np


def load(path):
    with wave.open(path) as w:
        rate, channels, width = w.getframerate(), w.getnchannels(), w.getsampwidth()
        data = w.readframes(w.getnframes())
    if width == 1:
        x = (np.frombuffer(data, np.uint8).astype(np.float64) - 128) / 128
    elif width == 2:
        x = np.frombuffer(data, "<i2").astype(np.float64) / 32768
    else:
        sys.exit(f"compare_audio: {path}: {8 * width}-bit samples")
    return x.reshape(-1, channels).mean(axis=1), rate


def main():
    native_path, capture_path = sys.argv[1], sys.argv[2]
    min_corr, min_level, max_level, max_band_db = (float(v) for v in sys.argv[3:7])
    either = len(sys.argv) > 7 and sys.argv[7] == "either"
    min_seconds = 2.0
    native, native_rate = load(native_path)
    capture, rate = load(capture_path)
    for name, x in (("the native WAV", native), ("the capture", capture)):
        if len(x) == 0 or np.std(x) < 1e-4:
            print(f"FAIL: {name} is silent")
            return 1
    # The native samples held for their whole period, as a DAC holds them, at the capture's rate.
    t = np.arange(int(len(native) * rate / native_rate)) * native_rate / rate
    native = native[np.minimum(t.astype(np.int64), len(native) - 1)]
    native -= native.mean()
    capture = capture - capture.mean()

    # The lag by cross-correlation through the FFT: capture[i] ~ native[i + lag].
    n = 1 << int(np.ceil(np.log2(len(native) + len(capture))))
    xc = np.fft.irfft(np.fft.rfft(native, n) * np.conj(np.fft.rfft(capture, n)), n)
    lag = int(np.argmax(np.abs(xc) if either else xc))
    if lag > n // 2:
        lag -= n
    start_n, start_c = max(lag, 0), max(-lag, 0)
    length = min(len(native) - start_n, len(capture) - start_c)
    if length < min_seconds * rate:
        print(f"FAIL: the capture and the native WAV share only {length / rate:.2f} s")
        return 1
    a = native[start_n:start_n + length]
    b = capture[start_c:start_c + length]
    a_rms, b_rms = np.sqrt(np.mean(a * a)), np.sqrt(np.mean(b * b))
    corr = float(np.dot(a, b) / (len(a) * a_rms * b_rms)) if a_rms > 0 and b_rms > 0 else 0.0
    level = b_rms / a_rms if a_rms > 0 else 0.0

    # Energy share per octave band, from averaged power spectra of 4,096-sample blocks.
    def bands(x):
        block = 4096
        count = len(x) // block
        p = np.abs(np.fft.rfft(x[:count * block].reshape(count, block) * np.hanning(block), axis=1)) ** 2
        p = p.mean(axis=0)
        f = np.fft.rfftfreq(block, 1 / rate)
        top = min(native_rate, rate) / 2
        edges = [125.0]
        while edges[-1] * 2 <= top:
            edges.append(edges[-1] * 2)
        e = np.array([p[(f >= lo) & (f < hi)].sum() for lo, hi in zip(edges, edges[1:])])
        return e / max(e.sum(), 1e-30), edges

    ea, edges = bands(a)
    eb, _ = bands(b)
    db = 10 * np.log10(np.maximum(eb, 1e-12) / np.maximum(ea, 1e-12))
    # Bands with under 1 % of the energy in both say little about the music.
    loud = (ea > 0.01) | (eb > 0.01)
    band_db = float(np.max(np.abs(db[loud]))) if loud.any() else 0.0

    print(f"{length / rate:.2f} s compared at lag {lag / rate:+.3f} s: correlation {corr:.3f}, "
          f"level {level:.2f}, octave bands within {band_db:.1f} dB")
    failed = []
    if (abs(corr) if either else corr) < min_corr:
        failed.append(f"correlation below {min_corr}")
    if not min_level <= level <= max_level:
        failed.append(f"level outside {min_level}..{max_level}")
    if band_db > max_band_db:
        failed.append(f"a band differs by more than {max_band_db} dB")
    if failed:
        print("FAIL: " + ", ".join(failed))
        return 1
    return 0


sys.exit(main())
