#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The DOS executable in DOSBox against the native build, retrace for retrace: the test build
# of the DOS executable runs SCRIPT from its compiled-in keyboard and writes one trace line a
# retrace through the DOS file calls; the native program runs the same script with --trace.
# Every line (screen and DAC checksums, mode, colours, VU level, volume) must be the same,
# the program must exit with 0 and leave no module file behind. With music, the samples the
# DOS build mixed (AUDIO.RAW) must be as many as the native --wav holds, and the same music
# (our mixer, not the native one: correlation at least 0.9).
#   trace_test.sh SOURCE_DIR GENERATED_DIR NATIVE_BINARY WORK_DIR SCRIPT TIME_LIMIT_S [screens]
# With `screens` only the frame number, mode and screen checksum of each line are compared.
# Exit 77 (skipped) when dosbox or the DOS toolchain is missing.
set -euo pipefail
src=$1 gen=$2 native=$3 work=$4 script=$5 limit=$6 compare=${7:-all}

for tool in dosbox clang++ ld.lld llvm-objcopy; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/deps installs it)"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work/c" "$work/native" "$work/home"
STARWRITER_DOS_GENERATED=$gen "$src/scripts/build-dos" --keys "$script" "$work/build" >/dev/null
cp "$work/build/STWTEST.EXE" "$work/c/"

(cd "$work/native" && "$native" --headless --keys "$script" --trace native.txt --wav native.wav)

# DOS batch lines end in CR LF. The screen starts blank, as the native PC's does.
printf '%s\r\n' '@echo off' 'cls' 'STWTEST.EXE' 'if errorlevel 1 goto failed' 'echo 0 > EXITCODE.TXT' \
  'goto end' ':failed' 'echo 1 > EXITCODE.TXT' ':end' >"$work/c/RUN.BAT"
{
  echo "[mixer]"
  echo "nosound=true"
  echo "[autoexec]"
  printf 'mount c "%s"\n' "$work/c"
  echo "c:"
  echo "call RUN.BAT"
  echo "exit"
} >"$work/test.conf"

# Headless: SDL's dummy video and audio; DOSBox's own settings file lands in the work dir.
status=0
HOME=$work/home SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
  timeout -k 5 "$limit" dosbox -conf "$src/src/dos/dosbox.conf" -conf "$work/test.conf" -noconsole \
  >"$work/dosbox.log" 2>&1 || status=$?
if [ $status -eq 124 ] || [ $status -eq 137 ]; then
  echo "FAIL: DOSBox still ran after ${limit} s and was stopped"
  exit 1
fi

fail=0
if [ ! -f "$work/c/EXITCODE.TXT" ]; then
  echo "FAIL: the program did not come back to DOS (see $work/dosbox.log)"
  fail=1
elif [ "$(tr -d ' \r\n' <"$work/c/EXITCODE.TXT")" != 0 ]; then
  echo "FAIL: the program's exit code was not 0"
  fail=1
fi
if ls "$work/c" | grep -qix 'fnt3.tmp'; then
  echo "FAIL: the module file fnt3.tmp is still in the program's directory"
  fail=1
fi
if [ ! -f "$work/c/TRACE.TXT" ]; then
  echo "FAIL: the DOS build wrote no trace"
  exit 1
fi
# The music, sample for sample in number, close in sound.
python3 - "$work/native/native.wav" "$work/c" <<'PY' || fail=1
import os, sys, wave
with wave.open(sys.argv[1]) as w:
    native = w.readframes(w.getnframes())
path = next((os.path.join(sys.argv[2], f) for f in os.listdir(sys.argv[2]) if f.upper() == "AUDIO.RAW"), None)
dos = open(path, "rb").read() if path else b""
if len(dos) != len(native):
    sys.exit(f"FAIL: the DOS build mixed {len(dos)} samples, the native build {len(native)}")
if native:
    n = len(native)
    ma, mb = sum(native) / n, sum(dos) / n
    ab = sum((a - ma) * (b - mb) for a, b in zip(native, dos))
    aa = sum((a - ma) ** 2 for a in native)
    bb = sum((b - mb) ** 2 for b in dos)
    corr = ab / (aa * bb) ** 0.5 if aa > 0 and bb > 0 else 0
    print(f"{n} samples mixed, as many as the native build's; correlation {corr:.3f}")
    if corr < 0.9:
        sys.exit("FAIL: the DOS build's music is not the native build's")
PY
native_lines=$(wc -l <"$work/native/native.txt")
dos_lines=$(wc -l <"$work/c/TRACE.TXT")
# same NATIVE DOS WHAT EACH: the two records equal, or the first lines where they differ.
same() {
  if ! cmp -s "$1" "$2"; then
    echo "FAIL: the DOS build's $3 differ from the native build's ($dos_lines and $native_lines lines)"
    diff "$1" "$2" | head -n 12
    fail=1
  fi
  [ $fail -eq 0 ] && echo "$dos_lines retraces, $4 the same as the native build's"
  exit $fail
}
if [ "$compare" = screens ]; then
  cut -d' ' -f1-3 "$work/native/native.txt" >"$work/native/screens.txt"
  cut -d' ' -f1-3 "$work/c/TRACE.TXT" >"$work/c/screens.txt"
  same "$work/native/screens.txt" "$work/c/screens.txt" screens "every screen"
fi
same "$work/native/native.txt" "$work/c/TRACE.TXT" retraces "every one"
