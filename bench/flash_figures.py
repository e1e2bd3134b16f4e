#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The figures of one flash_bench.sh run (see there): RUN_DIR RATE_DIGIT."""
import re
import sys

run, digit = sys.argv[1], int(sys.argv[2])
rate = round(1193180 / [298, 199, 149, 119, 99, 85, 75, 66, 60][digit - 1])


def levels(path):
    """Frame -> vu3 for the show's frames at full volume (no fade-out)."""
    out = {}
    for line in open(path):
        f = line.split()
        fields = dict(x.split("=", 1) for x in f[1:] if "=" in x)
        if fields.get("mode") == "13" and fields.get("vol") == "64":
            out[int(f[0])] = int(fields["vu3"])
    return out


def changes(lv):
    frames = sorted(lv)
    return [k for a, k in zip(frames, frames[1:]) if k == a + 1 and lv[k] != lv[a]]


def rises(lv):
    frames = sorted(lv)
    return [k for a, k in zip(frames, frames[1:]) if k == a + 1 and lv[k] > lv[a]]


head, win = levels(f"{run}/headless.txt"), levels(f"{run}/window.txt")
share = lambda lv: 100.0 * len(changes(lv)) / max(len(lv) - 1, 1)
print(f"{rate} Hz: level changes on {share(win):.0f} % of frames in the window, {share(head):.0f} % headless")

# The recording's timeline: each write of the played file, the time and the samples it held.
# The driver writes a buffer and then waits for it to play: sample i of a write starting at
# offset o, made at time t, is heard at t + (i - o) / rate.
writes, shown = [], {}
for line in open(f"{run}/clock.txt"):
    what, t, detail = line.split()
    if what == "played":
        writes.append((float(t), int(detail)))
    elif what == "frame":
        shown[int(detail.rsplit("/", 1)[-1][:6])] = float(t)
if not writes:
    sys.exit("no writes of the played file in the trace (is SDL's disk driver there?)")
heard_at, offset = [], 0  # (first sample, time)
for t, n in writes:
    heard_at.append((offset, t))
    offset += n


def heard(sample):
    lo = 0
    for i, (o, t) in enumerate(heard_at):
        if o <= sample:
            lo = i
        else:
            break
    o, t = heard_at[lo]
    return t + (sample - o) / rate


# Headless publishes a tick's levels at the retrace whose samples hold its first one, so a
# rise there dates a drum hit's tick in samples; the player makes the same samples in the
# window. A frame of the window is shown at its retrace, when the next frame's dump is
# renamed into place.
def samples_after(k):
    return k * rate * 359200 // 25175000


h_rises, w_rises = rises(head), rises(win)
first_show_frame = min(int(l.split()[0]) for l in open(f"{run}/headless.txt") if " mode=13 " in l)
# Each drum hit against the window's rise nearest to it, within half the time between hits.
w_times = [shown[k + 1] for k in w_rises if k + 1 in shown]
delays = []
for kh in h_rises:
    # Retrace k renders samples [S(k - 1), S(k)) counted from program start; the player's
    # first sample is the first one of the show's first retrace.
    start = samples_after(first_show_frame - 1)
    tick_sample = (samples_after(kh - 1) + samples_after(kh)) // 2 - start
    h = heard(tick_sample)
    near = min(w_times, key=lambda t: abs(t - h), default=None)
    if near is not None and abs(near - h) < 0.15:
        delays.append((near - h) * 1000)
if delays:
    delays.sort()
    mean = sum(delays) / len(delays)
    print(f"{rate} Hz: flash after its sound by {mean:.0f} ms on average "
          f"(median {delays[len(delays) // 2]:.0f}, {delays[len(delays) // 10]:.0f} to "
          f"{delays[len(delays) * 9 // 10]:.0f} ms for 80 % of {len(delays)} of "
          f"{len(h_rises)} hits; {len(w_rises)} rises in the window)")
