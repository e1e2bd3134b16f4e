#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# How starwriter installs and packages, as a distribution packager meets it.
#   package_test.sh install SOURCE_DIR BUILD_DIR VERSION APP_ID
#     cmake --install into a scratch DESTDIR: every file in place, the desktop entry,
#     metadata and manual page valid, the icons' pixels, the shell completion, one version
#     everywhere, the installed program running the same show as the build tree's, and
#     loading its window's module (and a headless run no SDL).
#   package_test.sh configure SOURCE_DIR BUILD_DIR VERSION APP_ID
#     a fresh configure without GoogleTest and Google Benchmark: one line for each, no fault.
#   package_test.sh package SOURCE_DIR BUILD_DIR VERSION APP_ID
#     scripts/package builds the .deb: its file list, lintian --pedantic with nothing to say,
#     the binaries' hardening, and the packaged program run from the unpacked package.
#     Skipped (exit 77) without dpkg-buildpackage.
# Every command runs under a time limit.
set -uo pipefail
mode=$1 src=$2 build=$3 version=$4 app_id=$5

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
note() { echo "-- $*"; }
limit() { local s=$1; shift; timeout --kill-after=10 "$s" "$@"; }
need() { command -v "$1" >/dev/null 2>&1 || { fail "$1 is missing (scripts/deps --test installs it)"; return 1; }; }

work=$(mktemp -d "${TMPDIR:-/tmp}/starwriter-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Everything started here keeps its temporary files in the scratch directory, which goes
# at the end (lintian, for one, leaves its cache files in TMPDIR). A run as root runs some
# programs as nobody, which must reach them as it would reach /tmp.
mkdir "$work/tmp"
chmod 0711 "$work" && chmod 1777 "$work/tmp"
export TMPDIR=$work/tmp

# The files an installed starwriter consists of, relative to the prefix.
expected_files=(
  bin/starwriter
  share/applications/$app_id.desktop
  share/metainfo/$app_id.metainfo.xml
  share/icons/hicolor/scalable/apps/$app_id.svg
)
icon_sizes=(16 22 24 32 48 64 128 256)
for s in "${icon_sizes[@]}"; do expected_files+=("share/icons/hicolor/${s}x$s/apps/$app_id.png"); done

# The same short show (scroller and music, a page of the writer) from two binaries must give
# the same trace, frame for frame.
same_show() {
  local installed=$1 label=$2 keys="y y 3 2 9 @900 esc"
  mkdir -p "$work/show-build" "$work/show-$label"
  (cd "$work/show-build" && limit 120 "$build/src/starwriter" --headless --keys "$keys" --trace trace.txt >/dev/null) ||
    { fail "the build tree's starwriter did not run"; return; }
  (cd "$work/show-$label" && limit 120 "$installed" --headless --keys "$keys" --trace trace.txt >/dev/null) ||
    { fail "the $label starwriter did not run"; return; }
  if cmp -s "$work/show-build/trace.txt" "$work/show-$label/trace.txt"; then
    note "the $label binary's trace matches the build tree's ($(wc -l < "$work/show-$label/trace.txt") retraces)"
  else
    fail "the $label binary's trace differs from the build tree's"
  fi
}

# The window's module, where the program looks for it: a window run without a display gets
# as far as SDL (only the module says "no display"), and a headless run loads no SDL at all.
window_module_ok() {
  local binary=$1 label=$2 said
  said=$(cd "$work" && DISPLAY= WAYLAND_DISPLAY= SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy \
         limit 30 "$binary" --keys "n n @1 esc" 2>&1 >/dev/null)
  grep -q '^starwriter: no display for the window' <<< "$said" ||
    fail "the $label starwriter does not load its window's module: $said"
  said=$(cd "$work" && LD_DEBUG=files limit 60 "$binary" --headless --keys "n n @1 esc" 2>&1 >/dev/null)
  if grep -q 'file=libSDL2' <<< "$said"; then fail "a headless run of the $label starwriter loads SDL2"; fi
  # The module is the only file of its folder, under the library directory.
  local module
  module=$(cd "$(dirname "$binary")/.." && find lib -name 'starwriter-window.so')
  grep -qxE 'lib/([^/]+/)?starwriter/starwriter-window\.so' <<< "$module" ||
    fail "the $label window's module is not lib/[ARCH/]starwriter/starwriter-window.so: '$module'"
}

# A packaged binary built with Debian's hardening (debian/rules: hardening=+all): read-only
# relocations bound at start-up, position independent, the stack protector and the
# fortified libc calls. Shows that the flags reached every part of the package's build.
hardened() {
  local binary=$1 label=$2 dynamic imports
  dynamic=$(limit 30 readelf -dW "$binary")
  limit 30 readelf -lW "$binary" | grep -q GNU_RELRO || fail "the packaged $label has no RELRO segment"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<< "$dynamic" || fail "the packaged $label is not linked with -z now"
  limit 30 readelf -hW "$binary" | grep -qE 'Type:[[:space:]]+DYN' || fail "the packaged $label is not position independent"
  imports=$(limit 30 nm -D --undefined-only "$binary")
  grep -qw '__stack_chk_fail' <<< "$imports" || fail "the packaged $label is built without the stack protector"
  grep -qE '__[a-z_]+_chk\b' <<< "$(grep -vw __stack_chk_fail <<< "$imports")" ||
    fail "the packaged $label calls no fortified function (_FORTIFY_SOURCE)"
}

version_line_ok() {
  local binary=$1 out
  out=$(limit 20 "$binary" --version) || { fail "$binary --version failed"; return; }
  [ "$(head -n 1 <<< "$out")" = "starwriter $version" ] || fail "--version says '$(head -n 1 <<< "$out")', not 'starwriter $version'"
  grep -q '^License GPLv2+' <<< "$out" || fail "--version prints no licence line"
}

# The icon as a desktop shows it: a transparent rounded corner, the golden letter, the dark
# sky, at every size (those between multiples of the drawing are area-averaged).
check_icon_pixels() {
  local dir=$1 s raw
  if ! command -v ffmpeg >/dev/null 2>&1; then note "ffmpeg is missing: the icons' pixels are not checked"; return; fi
  for s in "${icon_sizes[@]}"; do
    raw=$work/icon-$s.rgba
    limit 30 ffmpeg -v error -i "$dir/share/icons/hicolor/${s}x$s/apps/$app_id.png" -f rawvideo -pix_fmt rgba -y "$raw" ||
      { fail "the ${s} px icon does not decode"; continue; }
    [ "$(stat -c %s "$raw")" -eq $((s * s * 4)) ] || { fail "the ${s} px icon is not ${s} x ${s}"; continue; }
    pixel() {  # pixel X_FRACTION_PERMILLE Y_FRACTION_PERMILLE -> "r g b a"
      local x=$(($1 * s / 1000)) y=$(($2 * s / 1000))
      od -An -tu1 -j $(((y * s + x) * 4)) -N 4 "$raw" | xargs
    }
    local what where want got r g b a
    while read -r what where want; do
      got=$(pixel ${where/,/ })
      read -r r g b a <<< "$got"
      case $want in
        clear) ((a <= 128 && (s < 32 || a == 0))) ;;  # small sizes blend the rounded corner
        gold) ((a == 255 && r > 150 && g > 80 && b < 100 && r > g && g > b)) ;;
        sky) ((a == 255 && r < 40 && g < 40 && b < 60)) ;;
      esac || fail "the ${s} px icon's $what at $where/1000 is ($got), not $want"
    done <<'POINTS'
corner 0,0 clear
letter-top 530,270 gold
letter-bottom 400,740 gold
sky 600,380 sky
sky-right 920,550 sky
POINTS
  done
}

# Bash completion as a user meets it: the options, and the words --pace and --scaling take.
# In each case the last word is the one being completed; _ stands for an empty one.
check_bash_completion() {
  local file=$1 words want got
  while IFS='|' read -r words want; do
    # shellcheck disable=SC2086
    got=$(limit 10 bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@")
      [ "${COMP_WORDS[-1]}" = _ ] && COMP_WORDS[-1]=
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _starwriter; printf "%s\n" "${COMPREPLY[@]}" | sort | xargs' \
      sh "$file" $words 2>&1)
    [ "$got" = "$want" ] || fail "bash completion of '$words' gives '$got', not '$want'"
  done <<'CASES'
starwriter --pa|--pace
starwriter --sc|--scale --scaling
starwriter --pace _|display exact
starwriter --headless --scaling n|nearest
starwriter --exp|--export-module
CASES
}

if [ "$mode" = install ]; then
  dest=$work/dest
  DESTDIR=$dest limit 120 cmake --install "$build" --prefix /usr >/dev/null 2>"$work/install.err" ||
    { cat "$work/install.err" >&2; fail "cmake --install failed"; }
  root=$dest/usr
  for f in "${expected_files[@]}" share/man/man6/starwriter.6 share/bash-completion/completions/starwriter; do
    [ -f "$root/$f" ] || fail "cmake --install did not install $f"
  done
  ls "$root"/share/zsh/*/_starwriter >/dev/null 2>&1 || fail "cmake --install did not install the zsh completion"
  [ -x "$root/bin/starwriter" ] || fail "bin/starwriter is not executable"

  if need desktop-file-validate; then
    limit 30 desktop-file-validate "$root/share/applications/$app_id.desktop" || fail "desktop-file-validate rejects the desktop entry"
    grep -qx 'Terminal=false' "$root/share/applications/$app_id.desktop" || fail "the desktop entry opens a terminal"
    grep -qx 'Exec=starwriter' "$root/share/applications/$app_id.desktop" || fail "the desktop entry does not start the window"
    grep -qx "Icon=$app_id" "$root/share/applications/$app_id.desktop" || fail "the desktop entry names another icon"
  fi
  if need appstreamcli; then
    limit 60 appstreamcli validate --no-net --explain "$root/share/metainfo/$app_id.metainfo.xml" >"$work/as.out" 2>&1 ||
      { cat "$work/as.out" >&2; fail "appstreamcli rejects the metainfo"; }
    grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$root/share/metainfo/$app_id.metainfo.xml" ||
      fail "the metainfo's release is not $version"
  fi
  man_page=$root/share/man/man6/starwriter.6
  if need mandoc; then
    lint=$(limit 30 mandoc -T lint "$man_page" 2>&1)
    [ -z "$lint" ] || { echo "$lint" >&2; fail "mandoc -T lint finds faults in the manual page"; }
  fi
  if need groff; then
    warnings=$(limit 30 groff -man -ww -z "$man_page" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings" >&2; fail "groff -ww warns about the manual page"; }
    shown=$(MANWIDTH=80 limit 30 man -l "$man_page" 2>&1)
    # Every option of --help is in the manual page.
    for opt in $(limit 20 "$build/src/starwriter" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      grep -q -- "$opt" <<< "$shown" || fail "the manual page does not mention $opt"
    done
    grep -q "starwriter $version" <<< "$shown" || fail "the manual page is not of version $version"
    for section in SYNOPSIS OPTIONS 'KEYS IN THE WINDOW' 'KEY SCRIPTS' FILES 'EXIT STATUS' ENVIRONMENT; do
      grep -q "^$section" <<< "$shown" || fail "the manual page has no $section section"
    done
  fi

  # One version: the project's, in --version, NEWS.md and debian/changelog.
  version_line_ok "$root/bin/starwriter"
  grep -q "^## $version " "$src/NEWS.md" || fail "NEWS.md has no entry for $version"
  [ "$(head -n 1 "$src/debian/changelog")" = "starwriter ($version) unstable; urgency=medium" ] ||
    fail "debian/changelog's top entry is not $version"

  check_icon_pixels "$dest/usr"
  check_bash_completion "$root/share/bash-completion/completions/starwriter"
  if command -v zsh >/dev/null 2>&1; then
    limit 10 zsh -n "$(ls "$root"/share/zsh/*/_starwriter | head -n 1)" || fail "the zsh completion does not parse"
  fi
  same_show "$root/bin/starwriter" installed
  window_module_ok "$root/bin/starwriter" installed
elif [ "$mode" = configure ]; then
  # Without GoogleTest and Google Benchmark (hidden from CMake here) the tests and the
  # benchmarks, even when asked for, are turned off with one line each; nothing fails.
  limit 300 cmake -S "$src" -B "$work/b" -DSTARWRITER_BENCH=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring without the test libraries failed"; }
  for what in "the tests are off" "the benchmarks are off"; do
    [ "$(grep -c "$what" "$work/configure.log")" -eq 1 ] || fail "configure does not say once that $what"
  done
  if grep -qiE 'CMake (Error|Warning)' "$work/configure.log"; then
    cat "$work/configure.log" >&2
    fail "configuring without the test libraries gives errors or warnings"
  fi
elif [ "$mode" = package ]; then
  if ! command -v dpkg-buildpackage >/dev/null 2>&1; then
    echo "SKIP: dpkg-buildpackage is not installed (Debian: dpkg-dev debhelper)"
    exit 77
  fi
  out=$work/out
  # The suite runs in this test's own build; the package's build leaves it out (nocheck).
  if ! STARWRITER_DEPS=none DEB_BUILD_OPTIONS=nocheck DEB_BUILD_PROFILES=nocheck \
      limit 1500 "$src/scripts/package" "$out" >"$work/package.log" 2>&1; then
    cat "$work/package.log" >&2
    fail "scripts/package failed"
    exit 1
  fi
  deb=$(ls "$out"/starwriter_"$version"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { fail "scripts/package made no starwriter_${version}_*.deb"; exit 1; }
  note "built $(basename "$deb")"
  listing=$(limit 30 dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "${expected_files[@]}" share/man/man6/starwriter.6.gz share/bash-completion/completions/starwriter \
           share/zsh/vendor-completions/_starwriter share/doc/starwriter/copyright; do
    grep -qx "./usr/$f" <<< "$listing" || fail "the package has no /usr/$f"
  done
  if need lintian; then
    # Pedantic, and nothing at all to report: not an error, a warning or a pedantic remark.
    limit 600 lintian --pedantic --no-tag-display-limit "$deb" >"$work/lintian.out" 2>&1
    status=$?
    # lintian exits 2 when it reports errors, 1 (or the time limit's 124) when it failed.
    [ "$status" -eq 0 ] || [ "$status" -eq 2 ] || { cat "$work/lintian.out" >&2; fail "lintian did not run (exit $status)"; }
    tags=$(grep -E '^[A-Z]: ' "$work/lintian.out")
    [ -z "$tags" ] || { echo "$tags" >&2; fail "lintian --pedantic reports $(wc -l <<< "$tags") tag(s)"; }
  fi
  limit 60 dpkg-deb -x "$deb" "$work/unpacked" || fail "dpkg-deb cannot unpack the package"
  version_line_ok "$work/unpacked/usr/bin/starwriter"
  hardened "$work/unpacked/usr/bin/starwriter" program
  window_module=$(find "$work/unpacked/usr/lib" -name starwriter-window.so | head -n 1)
  if [ -n "$window_module" ]; then hardened "$window_module" "window's module"; fi
  same_show "$work/unpacked/usr/bin/starwriter" packaged
  window_module_ok "$work/unpacked/usr/bin/starwriter" packaged
else
  echo "usage: package_test.sh install|configure|package SOURCE_DIR BUILD_DIR VERSION APP_ID" >&2
  exit 2
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
