#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What the DOS build sounds like in DOSBox, against the native player's WAV: an executable
# with SCRIPT compiled in (its device and rate from the menus), mixing from the timer
# interrupt as the plain executable does, runs in a DOSBox window on a virtual display;
# DOSBox's own wave capture is switched on with its key (Ctrl+F6) once the show plays, and
# closes when DOSBox does. The capture must match the native --wav of the same script in
# time (cross-correlation), level and spectrum (compare_audio.py, with the limits given).
#   audio_test.sh SOURCE_DIR GENERATED_DIR NATIVE_BINARY WORK_DIR SCRIPT TIME_LIMIT_S
#     MIN_CORRELATION MIN_LEVEL MAX_LEVEL MAX_BAND_DB
# Exit 77 (skipped) when dosbox, the DOS toolchain, Xvfb or numpy is missing.
set -euo pipefail
src=$1 gen=$2 native=$3 work=$4 script=$5 limit=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
# Debian's python3 and its numpy, whatever python3 comes first on the PATH.
python=/usr/bin/python3

for tool in dosbox clang++ ld.lld llvm-objcopy Xvfb; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/deps installs it)"
    exit 77
  fi
done
if ! "$python" -c 'import numpy' 2>/dev/null; then
  echo "skipped: python3-numpy is not installed (scripts/deps installs it)"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/c" "$work/native" "$work/home" "$work/capture"
STARWRITER_DOS_GENERATED=$gen "$src/scripts/build-dos" --keys "$script" --timing "$work/build" >/dev/null
cp "$work/build/STWTEST.EXE" "$work/c/"
(cd "$work/native" && "$native" --headless --keys "$script" --wav native.wav)
{
  echo "[dosbox]"; printf 'captures=%s\n' "$work/capture"
  echo "[autoexec]"; printf 'mount c "%s"\n' "$work/c"; echo "c:"; echo "STWTEST.EXE"; echo "exit"
} >"$work/test.conf"

. "$here/display.sh"

for attempt in 1 2 3; do
  start_display
  rm -f "$work/capture"/*.wav
  # SDL's dummy audio: DOSBox's mixer, and so its capture, runs on without a sound card.
  HOME=$work/home SDL_AUDIODRIVER=dummy timeout -k 5 "$limit" dosbox -conf "$src/src/dos/dosbox.conf" \
    -conf "$work/test.conf" -noconsole >"$work/dosbox.log" 2>&1 &
  dosbox_pid=$!
  # The questions and menus pass in well under a second of the script's retraces.
  sleep 3
  if ! kill -0 "$dosbox_pid" 2>/dev/null; then
    wait "$dosbox_pid" || true
    dosbox_pid=
    grep -q "open X11 display" "$work/dosbox.log" && [ $attempt -lt 3 ] && continue
    echo "FAIL: DOSBox closed before the capture began (see $work/dosbox.log)"
    exit 1
  fi
  "$python" "$here/xkeys.py" Control_L+F6
  status=0
  wait "$dosbox_pid" || status=$?
  dosbox_pid=
  break
done
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "FAIL: DOSBox still ran after ${limit} s and was stopped"
  exit 1
fi
capture=$(ls "$work/capture"/*.wav 2>/dev/null | head -n 1)
[ -n "$capture" ] || { echo "FAIL: DOSBox wrote no wave capture (see $work/dosbox.log)"; exit 1; }
"$python" "$here/compare_audio.py" "$work/native/native.wav" "$capture" "$@"
