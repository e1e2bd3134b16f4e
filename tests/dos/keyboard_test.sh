#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The plain DOS executable in a DOSBox window on a virtual display, at a real keyboard:
# the questions and menus answered through the BIOS (KEYS, X key names; default y, then n),
# the show running (the window stays, the picture is not black), and Esc read from the
# keyboard port ending it (the fade, the end screen, back to DOS, and DOSBox closes). With
# music the player, mixing from the timer interrupt, must let go of it for that.
#   keyboard_test.sh SOURCE_DIR GENERATED_DIR WORK_DIR [KEYS...]
# Exit 77 (skipped) when dosbox, the DOS toolchain, Xvfb, xwd or python3 is missing.
set -euo pipefail
src=$1 gen=$2 work=$3
shift 3
[ $# -gt 0 ] || set -- y n
here=$(cd "$(dirname "$0")" && pwd)

for tool in dosbox clang++ ld.lld llvm-objcopy Xvfb xwd python3 ffmpeg; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/deps installs it)"
    exit 77
  fi
done

rm -rf "$work"
mkdir -p "$work/c" "$work/home"
STARWRITER_DOS_GENERATED=$gen STARWRITER_DOS_OUT=$work/build "$src/scripts/build-dos" >/dev/null
cp "$work/build/STARWRIT.EXE" "$work/c/"
{
  echo "[autoexec]"; printf 'mount c "%s"\n' "$work/c"; echo "c:"; echo "cls"; echo "STARWRIT.EXE"; echo "exit"
} >"$work/test.conf"

. "$here/display.sh"
for attempt in 1 2 3; do
  start_display

  # At most 90 s, whatever happens.
  HOME=$work/home SDL_AUDIODRIVER=dummy timeout -k 5 90 dosbox -conf "$src/src/dos/dosbox.conf" -conf "$work/test.conf" \
    -noconsole >"$work/dosbox.log" 2>&1 &
  dosbox_pid=$!
  sleep 3
  kill -0 "$dosbox_pid" 2>/dev/null && break
  wait "$dosbox_pid" || true
  grep -q "open X11 display" "$work/dosbox.log" && [ $attempt -lt 3 ] || break
done
running() { kill -0 "$dosbox_pid" 2>/dev/null; }
# The fraction of non-black pixels in the window's 640 x 480 corner of the screen.
lit() {
  xwd -root -silent >"$work/shot.xwd"
  ffmpeg -loglevel error -y -i "$work/shot.xwd" -vf crop=640:480:0:0,format=gray -f rawvideo - |
    python3 -c 'import sys; b = sys.stdin.buffer.read(); print(sum(1 for v in b if v > 24) / max(len(b), 1))'
}

running || { echo "FAIL: DOSBox closed before the first question was answered"; exit 1; }
python3 "$here/xkeys.py" "$@"
sleep 8
running || { echo "FAIL: the show ended without Esc"; exit 1; }
show=$(lit)
cp "$work/shot.xwd" "$work/show.xwd"
if ! awk -v f="$show" 'BEGIN { exit !(f > 0.02) }'; then
  echo "FAIL: the show's picture is black ($show of the pixels lit)"
  exit 1
fi
python3 "$here/xkeys.py" Escape
# The fade (63 frames) and the end screen (120) take under 3 s; DOSBox's exit follows.
for _ in $(seq 150); do running || break; sleep 0.1; done
if running; then
  echo "FAIL: Esc did not end the show: DOSBox still runs 15 s later"
  exit 1
fi
wait "$dosbox_pid" || true
dosbox_pid=
if ls "$work/c" | grep -qix 'fnt3.tmp'; then
  echo "FAIL: the module file fnt3.tmp is still in the program's directory"
  exit 1
fi
echo "$* answered, the show ran ($show of the window lit), Esc ended it"
