#!/usr/bin/env bash
# Checks dizscan as it is installed and packaged: builds a Release
# configuration for the prefix /usr, which must compile in the Debian
# extractor path by itself, installs it into a staging
# directory with DESTDIR, runs the installed binary, lints the manual page,
# makes the Debian package with cpack and inspects it with dpkg-deb (and
# hardening-check and lintian, when they are installed), then runs the
# README's Quick start block in a fresh copy of the source tree and checks
# the hardening of the static build it makes.
#
# Needs cmake, g++, gzip, groff, mandoc, man-db, dpkg-dev, file and git; zip
# for the extractor check, liblhasa-dev to build, devscripts for
# hardening-check. tests/run_all.sh installs them. The Quick start block
# runs apt-get (through sudo when not run as root).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${DIZSCAN_PACKAGE_BUILD:-build-package}
build=$(realpath -m "$build")

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; }
# DIZSCAN_PACKAGE_SKIPS names a file that each skipped check is added to, for
# tests/run_all.sh's summary.
skip() {
  skipped=$((skipped + 1))
  echo "skipped: $1"
  if [ -n "${DIZSCAN_PACKAGE_SKIPS:-}" ]; then printf '%s\n' "$1" >>"$DIZSCAN_PACKAGE_SKIPS"; fi
}
# check WHAT COMMAND...: runs the command and counts it as passed or failed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The description of examples/hello.dms, byte for byte.
expected_desc=$scratch/hello.diz
printf '       dizscan example archive\r\n  Two small tracks and this FILE_ID.DIZ,\r\n  stored as DMS record 80.\r\n' \
  >"$expected_desc"

echo "== Release build for the prefix /usr in $build"
# No extractor path is given: the prefix alone must give /usr/bin/unzip,
# found there or not. A decoy in the builder's PATH must not be taken, and -U
# drops a path that an earlier configure of this directory may have been
# given.
decoys=$scratch/decoys
mkdir "$decoys"
printf '#!/bin/sh\nexit 0\n' >"$decoys/unzip" && chmod 755 "$decoys/unzip"
PATH="$decoys:$PATH" cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -UDIZSCAN_UNZIP | tee "$scratch/configure.log"
cmake --build "$build" -j"$(nproc)"
# The project's version, as project(VERSION) in CMakeLists.txt set it for
# this build; the usage text, the manual page and the package must state it.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
check "project version $version read from the build" sh -c 'printf "%s\n" "$1" | grep -qxE "[0-9]+(\.[0-9]+)+"' sh "$version"
check "configure prints the extractor path, and no lha" \
  sh -c 'grep -qx -- "-- DIZSCAN_UNZIP: /usr/bin/unzip\( (.*)\)\{0,1\}" "$1" && ! grep -q DIZSCAN_LHA "$1"' \
  sh "$scratch/configure.log"
check "prefix /usr compiles in /usr/bin/unzip" \
  sh -c 'grep -qx "#define DIZSCAN_UNZIP \"/usr/bin/unzip\"" "$1" && ! grep -q DIZSCAN_LHA "$1"' \
  sh "$build/generated/runtime/config.h"

# default_extractor PREFIX DIR...: the path the build would compile in for
# unzip with the given install prefix, searching only DIR...
default_extractor() {
  local prefix=$1
  shift
  printf 'include("%s/cmake/extractors.cmake")\ndizscan_default_extractor(path unzip "%s" %s)\nmessage("${path}")\n' \
    "$src" "$prefix" "$*" >"$scratch/default.cmake"
  PATH="$decoys:$PATH" cmake -P "$scratch/default.cmake" 2>&1
}
# expect_default EXPECTED PREFIX DIR...
expect_default() {
  local expected=$1 got
  shift
  got=$(default_extractor "$@")
  [ "$got" = "$expected" ] || { echo "prefix $1: $got, expected $expected"; return 1; }
}
empty=$scratch/no-extractors
mkdir "$empty"
check "no unzip found, prefix /usr: /usr/bin/unzip" expect_default /usr/bin/unzip /usr "$empty"
check "no unzip found, prefix /usr/: /usr/bin/unzip" expect_default /usr/bin/unzip /usr/ "$empty"
check "no unzip found, prefix /usr/local: /usr/local/bin/unzip" \
  expect_default /usr/local/bin/unzip /usr/local "$empty"
check "no unzip found, prefix /opt/dizscan: /usr/local/bin/unzip" \
  expect_default /usr/local/bin/unzip /opt/dizscan "$empty"
check "the first directory holding unzip wins" expect_default "$decoys/unzip" /usr "$empty" "$decoys" /usr/bin

# lists_equal NAME EXPECTED ACTUAL: compares two lists, showing both on a
# mismatch.
lists_equal() {
  if [ "$2" = "$3" ]; then return 0; fi
  printf '%s: expected\n%s\nbut found\n%s\n' "$1" "$2" "$3"
  return 1
}

installed_files="usr/bin/dizscan
usr/share/doc/dizscan/changelog.gz
usr/share/doc/dizscan/copyright
usr/share/man/man1/dizscan.1.gz"

# runs_example BINARY: the binary shows the example's description, saves it
# as file_id.diz, prints nothing else and exits with 0; -t passes it; the
# usage text states the project's version.
runs_example() {
  local bin=$1 dir status=0
  dir=$(mktemp -d -p "$scratch")
  (cd "$dir" && "$bin" "$src/examples/hello.dms" >out 2>err) || status=$?
  [ "$status" -eq 0 ] || { echo "status $status"; return 1; }
  cmp "$dir/out" "$expected_desc" && cmp "$dir/file_id.diz" "$expected_desc" || return 1
  [ ! -s "$dir/err" ] || { cat "$dir/err"; return 1; }
  (cd "$dir" && "$bin" -t "$src/examples/hello.dms" >out-t 2>&1) || { echo "-t failed"; return 1; }
  [ ! -s "$dir/out-t" ] || { cat "$dir/out-t"; return 1; }
  status=0
  "$bin" -h >"$dir/usage" 2>&1 || status=$?
  [ "$status" -eq 1 ] || { echo "-h gave status $status"; return 1; }
  grep -qF "This is V$version. If you have" "$dir/usage"
}

echo "== cmake --install into a staging directory"
stage=$build/stage
rm -rf "$stage"
DESTDIR=$stage cmake --install "$build"
check "staged files" lists_equal "staged files" "$installed_files" \
  "$(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)"
check "installed binary is executable" test -x "$stage/usr/bin/dizscan"
check "installed binary shows examples/hello.dms" runs_example "$stage/usr/bin/dizscan"

echo "== manual page"
page=$scratch/dizscan.1
zcat "$stage/usr/share/man/man1/dizscan.1.gz" >"$page"
# no_output COMMAND...: the command succeeds and prints nothing at all.
no_output() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out"; return 1; }
  [ -z "$out" ] || { printf '%s\n' "$out"; return 1; }
}
check "groff -ww -man -z: no warnings" no_output groff -ww -man -z "$page"
check "mandoc -T lint: no messages" no_output mandoc -T lint "$page"
check "every placeholder filled in" sh -c '! grep -n "@[A-Z_]*@" "$1"' sh "$page"
check "man -l renders without warnings" \
  sh -c 'MANWIDTH=80 man --warnings -l "$1" 2>"$2.err" >"$2" && [ ! -s "$2.err" ]' \
  sh "$stage/usr/share/man/man1/dizscan.1.gz" "$scratch/rendered"
# rendered_has TEXT: the rendered page has a line holding TEXT.
rendered_has() { grep -qF -e "$1" "$scratch/rendered" || { echo "missing: $1"; return 1; }; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'OUTPUT STREAMS' 'LHA AND LZH ARCHIVES' 'EXTERNAL EXTRACTORS' \
  ENVIRONMENT FILES 'EXIT STATUS' SAFETY EXAMPLES; do
  check "section $section" grep -qx "$section" "$scratch/rendered"
done
for option in -h -s -a -r -t -- --help --version; do
  check "option $option described" grep -qE "^       $option( |$)" "$scratch/rendered"
done
check "page names the configured extractor" \
  sh -c 'grep -qF "/usr/bin/unzip -C -p /dev/fd/3 FILE_ID.DIZ" "$1"' sh "$scratch/rendered"
check "page states version $version" rendered_has "dizscan $version"
check "whatis entry" sh -c 'lexgrog "$1" | grep -qF "dizscan - show the FILE_ID.DIZ description"' sh "$page"

echo "== cpack -G DEB"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
deb=$build/dizscan_${version}_$(dpkg --print-architecture).deb
check "package file $(basename "$deb")" test -f "$deb"
echo "-- dpkg-deb -I"
dpkg-deb -I "$deb"
echo "-- dpkg-deb -c"
dpkg-deb -c "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
# field_is NAME VALUE / field_matches NAME REGEX: a control field's value.
field_is() { [ "$(field "$1")" = "$2" ] || { echo "$1: $(field "$1")"; return 1; }; }
field_matches() { field "$1" | grep -qE -e "$2" || { echo "$1: $(field "$1")"; return 1; }; }
check "Package: dizscan" field_is Package dizscan
check "Version: $version" field_is Version "$version"
check "Section: utils" field_is Section utils
check "Depends computed, with libc6" field_matches Depends '(^|, )libc6 \(>= [0-9.]+\)'
check "Depends computed, with liblhasa0" field_matches Depends '(^|, )liblhasa0 \(>= [0-9.]+\)'
check "Recommends: the extractors" field_is Recommends "unzip, unar, 7zip, libarchive-tools"
check "Maintainer: a name and an address" field_matches Maintainer '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$'
check "Description with a summary" field_matches Description '^show the FILE_ID\.DIZ description'
check "package files" lists_equal "package files" "$installed_files" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | LC_ALL=C sort)"
check "package modes and owners" sh -c '
  dpkg-deb -c "$1" | awk '\''
    $1 ~ /^d/ { ok = ok && $1 == "drwxr-xr-x" }
    $6 == "./usr/bin/dizscan" { ok = ok && $1 == "-rwxr-xr-x"; bin = 1 }
    $1 !~ /^d/ && $6 != "./usr/bin/dizscan" { ok = ok && $1 == "-rw-r--r--" }
    { ok = ok && $2 == "root/root" }
    BEGIN { ok = 1 } END { exit !(ok && bin) }'\''' sh "$deb"

unpacked=$scratch/unpacked
dpkg-deb -x "$deb" "$unpacked"
packaged=$unpacked/usr/bin/dizscan
check "packaged binary is stripped" sh -c 'file -b "$1" | grep -q ", stripped"' sh "$packaged"
check "packaged binary shows examples/hello.dms" runs_example "$packaged"
check "packaged manual page is the installed one" \
  cmp "$unpacked/usr/share/man/man1/dizscan.1.gz" "$stage/usr/share/man/man1/dizscan.1.gz"
# The copyright file's Expat paragraph is LICENSE's permission notice, from
# "Permission" on: continuation lines lose their leading space, and " ."
# stands for an empty line.
licence_text() {
  awk '/^License: Expat$/ { body = 1; next } body && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next }
       { body = 0 }' "$1"
}
check "packaged copyright carries the terms of LICENSE" lists_equal "Expat licence text" \
  "$(sed -n '/^Permission/,$p' "$src/LICENSE")" "$(licence_text "$unpacked/usr/share/doc/dizscan/copyright")"

# The binary starts the extractor configured at build time, by its full path,
# and no lha.
check "packaged binary names /usr/bin/unzip, and no lha" sh -c '
  strings "$1" | grep -qF /usr/bin/unzip && ! strings "$1" | grep -qF /usr/bin/lha &&
  ! strings "$1" | grep -q "/usr/local/bin/"' sh "$packaged"
if command -v zip >/dev/null && [ -x /usr/bin/unzip ]; then
  # relays_zip: the packaged binary relays the FILE_ID.DIZ of a ZIP archive
  # through /usr/bin/unzip.
  relays_zip() {
    local dir
    dir=$(mktemp -d -p "$scratch")
    printf 'A ZIP upload\r\n' >"$dir/FILE_ID.DIZ"
    (cd "$dir" && zip -q up.zip FILE_ID.DIZ && mv FILE_ID.DIZ expected &&
      "$packaged" up.zip >out) && cmp "$dir/out" "$dir/expected"
  }
  check "packaged binary relays a ZIP archive's FILE_ID.DIZ" relays_zip
else
  skip "ZIP relay (zip or /usr/bin/unzip not installed)"
fi

# reads_lha: the packaged binary reads an LHA archive of the corpus through
# liblhasa.
corpus_lzh=$src/../shared/corpus/diz/rs20.lzh
if [ -f "$corpus_lzh" ]; then
  reads_lha() {
    [ "$("$packaged" "$corpus_lzh")" = "SEARCH FOR A MESSAGE! CODE BY: JOSEPH HODGE!" ]
  }
  check "packaged binary reads an LZH archive's FILE_ID.DIZ" reads_lha
else
  skip "LZH read (the shared corpus is not beside the project)"
fi

# hardening-check judges the packaged program, a dynamic PIE. Control-flow
# protection is not built in; stack clash protection is not asked for, and
# is ignored where this hardening-check knows the option.
if command -v hardening-check >/dev/null; then
  echo "-- hardening-check"
  hardening_flags=(--nocfprotection)
  if hardening-check --help 2>&1 | grep -q -- --nostackclash; then hardening_flags+=(--nostackclash); fi
  hardening_status=0
  hardening_out=$(hardening-check "${hardening_flags[@]}" "$packaged" 2>&1) || hardening_status=$?
  printf '%s\n' "$hardening_out"
  check "hardening-check passes" test "$hardening_status" -eq 0
  for property in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    check "hardening-check: $property: yes" grep -q "^ $property: yes" <<<"$hardening_out"
  done
else
  skip "hardening-check (not installed; package devscripts)"
fi

# Every tag lintian reports must be one that the README's Debian package
# section explains.
explained_tags='I: dizscan: spelling-error-in-binary Seperate Separate [usr/bin/dizscan]'
if command -v lintian >/dev/null; then
  echo "-- lintian --pedantic -I"
  lintian_out=$(lintian --pedantic -I "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true)
  [ -z "$lintian_out" ] || printf '%s\n' "$lintian_out"
  check "lintian: no tag but those the README explains" sh -c '
    printf "%s\n" "$1" | grep -vxF -e "$2" | grep -q . && exit 1
    for tag in $(printf "%s\n" "$2" | cut -d" " -f3); do grep -qF -e "\`$tag " "$3" || exit 1; done' \
    sh "$lintian_out" "$explained_tags" "$src/README.md"
else
  skip "lintian (not installed)"
fi

echo "== Quick start"
# The README's Quick start block, as a newcomer copies it, runs in a fresh
# copy of the source tree, so its build directory is new: it installs what
# the build needs (quickly, when that is installed already), makes the static
# build and shows the example's description.
quick_start=$(awk '/^## / { section = ($0 == "## Quick start") }
  section && /^```sh$/ { block = 1; next }
  block && /^```$/ { exit }
  block' "$src/README.md")
check "README has a Quick start block" test -n "$quick_start"
fresh=$scratch/fresh
mkdir "$fresh"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && tar --null -T - -cf -) | tar -C "$fresh" -xf -
quick_status=0
(cd "$fresh" && bash -c "$quick_start") >"$scratch/quick.out" 2>"$scratch/quick.err" || quick_status=$?
if [ "$quick_status" -ne 0 ]; then
  tail -n 30 "$scratch/quick.out" "$scratch/quick.err"
fi
check "Quick start block exits with 0" test "$quick_status" -eq 0
# shows_example OUTPUT: the output ends with the example's description.
shows_example() {
  local size
  size=$(stat -c %s "$expected_desc")
  tail -c "$size" "$1" | cmp - "$expected_desc"
}
check "Quick start block shows the example's description" shows_example "$scratch/quick.out"
# hardening-check cannot judge a static PIE, so the Quick start build is
# judged by what it holds: bound at start-up and read-only relocations in
# the program, the stack protector and the checked C library calls in
# dizscan's own objects.
quick=$fresh/build
dynamic_section=$(readelf -d "$quick/dizscan" 2>&1 || true)
check "Quick start build: static PIE" sh -c '
  readelf -h "$1" | grep -q "Type: *DYN" && ! readelf -lW "$1" | grep -q " INTERP "' sh "$quick/dizscan"
check "Quick start build: BIND_NOW" grep -qE '\(FLAGS\) +BIND_NOW' <<<"$dynamic_section"
check "Quick start build: FLAGS_1 NOW" grep -qE '\(FLAGS_1\) +Flags:.* NOW' <<<"$dynamic_section"
check "Quick start build: GNU_RELRO segment" sh -c 'readelf -lW "$1" | grep -q "^ *GNU_RELRO "' sh "$quick/dizscan"
core_symbols=$(nm "$quick/libdizscan_core.a" 2>/dev/null || true)
check "Quick start build: stack protector in dizscan's objects" grep -qE ' U __stack_chk_fail$' <<<"$core_symbols"
check "Quick start build: checked C library calls in dizscan's objects" \
  grep -qE ' U __[a-z0-9_]+_chk$' <<<"$core_symbols"

echo "packaging: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
