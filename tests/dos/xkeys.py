# SPDX-License-Identifier: GPL-2.0-or-later
# Types keys into the X display named by $DISPLAY through the XTEST extension, as a person
# at the keyboard would: each argument is an X key name (y, n, Escape), pressed for 0.1 s, or
# names joined by + (Control_L+F6), held down together in that order and let go in reverse.
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("xkeys: cannot open the display")
for chord in sys.argv[1:]:
    codes = []
    for name in chord.split("+"):
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(name.encode()))
        if code == 0:
            sys.exit(f"xkeys: no key {name}")
        codes.append(code)
    for down, order in ((1, codes), (0, codes[::-1])):
        for code in order:
            xtst.XTestFakeKeyEvent(display, code, down, 0)
            x11.XFlush(display)
            time.sleep(0.1)
    time.sleep(0.4)
