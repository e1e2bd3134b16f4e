# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the DOSBox tests that need a window: the clean-up of DOSBox and the display on
# exit, and start_display, which starts a display of their own in $work.
#
# A display of our own: Xvfb picks a free number and writes it to fd 3 once it is ready.
# Other tests start displays at the same time, so a display that DOSBox cannot open (a
# number two servers raced for) is replaced by a fresh one, twice at most.
xvfb=
dosbox_pid=
cleanup() {
  [ -n "$dosbox_pid" ] && kill "$dosbox_pid" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
start_display() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -f "$work/display"
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "FAIL: Xvfb did not start"; exit 1; }
  export DISPLAY=:$(head -n 1 "$work/display")
}
