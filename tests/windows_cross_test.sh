#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Windows cross-build, checked under Wine: scripts/build-windows --check against this
# Linux build (its tables, its program's runs), the installer and the window.
#   windows_cross_test.sh SOURCE_DIR BINARY_DIR [--build]
# --build only builds (CTest's windows_build, ahead of the checks, which find it built).
# The first run cross-builds the libraries from Debian's sources into build-windows/prefix
# (some six minutes in all on two cores), later runs reuse them. Skipped (exit 77, one
# line) when MinGW-w64, Wine or nsis is missing, or when STARWRITER_WINDOWS=0 asks for it.
set -euo pipefail
source_dir=$1 binary_dir=$2
mode=(--check)
[ "${3:-}" = --build ] && mode=()
out=${STARWRITER_WINDOWS_DIR:-$source_dir/build-windows}
if [ "${STARWRITER_WINDOWS:-1}" = 0 ]; then
  echo "skipped: STARWRITER_WINDOWS=0"
  exit 77
fi
if ! "$source_dir/scripts/deps" --windows --check; then
  echo "skipped: the Windows build's tools (MinGW-w64, Wine, nsis) are not installed (scripts/deps --windows)"
  exit 77
fi
STARWRITER_BUILD_DIR=$binary_dir STARWRITER_WINDOWS_DIR=$out \
  exec "$source_dir/scripts/build-windows" "${mode[@]}"
