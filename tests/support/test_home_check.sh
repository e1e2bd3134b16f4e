#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# CTest's test_home_in_use: a test sees the home and XDG folders of the build tree's own
# (in_test_home.sh), not the user's, and a run-time folder only it may enter.
#   test_home_check.sh TEST_HOME
home=$1
status=0
for var in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR; do
  eval "value=\${$var:-}"
  case $value in
    "$home" | "$home"/*) ;;
    *) echo "$var is '$value', outside the tests' home $home"; status=1 ;;
  esac
done
if [ ! -d "${XDG_RUNTIME_DIR:-}" ] || [ "$(stat -c %a "$XDG_RUNTIME_DIR")" != 700 ] || [ ! -O "$XDG_RUNTIME_DIR" ]; then
  echo "XDG_RUNTIME_DIR '${XDG_RUNTIME_DIR:-}' is not a folder of this user's alone (mode 700)"
  status=1
fi
[ "$status" = 0 ] && echo "the tests' home and XDG folders are the build tree's: $home"
exit "$status"
