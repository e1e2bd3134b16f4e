#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Windows cross-build, checked under Wine: scripts/build-windows --check against this
# Linux build's generated tables.
#   windows_cross_test.sh SOURCE_DIR BINARY_DIR
# Skipped (exit 77, one line) when MinGW-w64 or Wine is missing, or when the libraries'
# prefix has not been built yet: cross-building them from source takes minutes (SDL2 most),
# so the everyday test run only does it when asked with STARWRITER_WINDOWS=1, or after a
# scripts/build-windows.
set -euo pipefail
source_dir=$1 binary_dir=$2
out=${STARWRITER_WINDOWS_DIR:-$source_dir/build-windows}
if ! "$source_dir/scripts/deps" --windows --check; then
  echo "skipped: the Windows build's tools (MinGW-w64, Wine) are not installed (scripts/deps --windows)"
  exit 77
fi
if [ "${STARWRITER_WINDOWS:-0}" != 1 ]; then
  for library in zlib libpng1.6 libsdl2 libxmp googletest; do
    if [ ! -f "$out/prefix/.built-$library" ]; then
      echo "skipped: the Windows libraries are not built (scripts/build-windows, or STARWRITER_WINDOWS=1)"
      exit 77
    fi
  done
fi
STARWRITER_BUILD_DIR=$binary_dir STARWRITER_WINDOWS_DIR=$out \
  exec "$source_dir/scripts/build-windows" --check
