#!/usr/bin/env bash
# Runs dizscan's whole test suite: installs the Debian packages the tests use
# (when run as root), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through ctest, then runs the
# stages below it, each in its own build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev liblhasa-dev zip unzip xdms time libbenchmark-dev valgrind clang-14 libclang-rt-14-dev)
# The extractors of the formats beyond ZIP (unar and lsar, 7zz, bsdtar), and
# the writers the format tests make archives with (arj, and arc for one that
# unar reads; 7zz, tar, zip and zipnote are above or among them).
packages+=(unar 7zip libarchive-tools arj arc)
# For the report's tests: the strict JSON checker and the upload script.
packages+=(python3)
# For tests/package_test.sh: the manual page linters, dpkg-shlibdeps, lintian,
# hardening-check (devscripts), and git, which copies the source tree that
# the README's Quick start block is run in.
packages+=(groff-base man-db mandoc lintian dpkg-dev file devscripts git)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are needed; install them as root with:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

build=${DIZSCAN_TEST_BUILD:-build-test}
jobs=$(nproc)

# Every ctest run keeps a JUnit report, and every stage left out says why, so
# that the last lines can say what did not run: a run in which all passed is
# not one in which all ran.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
runs=0
# run_ctest TITLE CTEST_ARGUMENT...: one ctest run, named TITLE in the summary.
run_ctest() {
  local title=$1
  shift
  runs=$((runs + 1))
  printf '%s\n' "$title" >"$reports/$runs.title"
  ctest "$@" --output-junit "$reports/$runs.xml"
}
# skip_stage TEXT: a stage that this machine cannot run, and why.
skip_stage() {
  echo "skipped: $1"
  printf '%s\n' "$1" >>"$reports/stages"
}

# The extractor is found where the packages above put it (/usr/bin).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDIZSCAN_SANITIZE=ON -DDIZSCAN_WERROR=ON -DDIZSCAN_BENCH=ON
cmake --build "$build" -j"$jobs"
run_ctest "sanitizer build" --test-dir "$build" --output-on-failure -j"$jobs"

# ---- stage: CRC paths -------------------------------------------------------
# DoBlockCRC takes the widest folding path the C library says this CPU has.
# The DMS tests run once more with the widest masked (the 256-bit path) and
# with AVX2 masked too (the 128-bit path), where the CPU has them, so that
# every path runs end to end; then a build without the folding paths runs
# the CRC tests and some DMS tests on the table paths alone.
dms_tests='^(ReferenceCrc|CrcTable|CrcUpdate|CrcPaths|Paths/CrcPathTest|Check|Display|Entry|Strip|Hostile|Corpus|ReadAhead|ReadAheadCheck|ReadAheadFaults)\.'
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
for mask in AVX512F AVX512F,-AVX2; do
  feature=${mask##*-}
  if [[ $cpu_flags != *" $(tr 'A-Z' 'a-z' <<<"$feature") "* ]]; then
    skip_stage "DMS tests with $mask masked: this CPU lacks $feature"
    continue
  fi
  echo "DMS tests with GLIBC_TUNABLES=glibc.cpu.hwcaps=-$mask"
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-$mask run_ctest "DMS tests with $mask masked" \
    --test-dir "$build" --output-on-failure -j"$jobs" -R "$dms_tests"
done
tables_build=${DIZSCAN_TABLES_BUILD:-build-tables}
cmake -S . -B "$tables_build" -DCMAKE_BUILD_TYPE=Release -DDIZSCAN_WERROR=ON -DDIZSCAN_CLMUL=OFF
cmake --build "$tables_build" -j"$jobs" --target dizscan_tests
run_ctest "table paths build" --test-dir "$tables_build" --output-on-failure -j"$jobs" -R '^(CrcTable|CrcUpdate|CrcPaths|Paths/CrcPathTest|Check|ReadAheadCheck)\.'
# ---- end of stage: CRC paths ------------------------------------------------

# ---- stage: static --------------------------------------------------------
# A static build (-DDIZSCAN_STATIC=ON, as the README's Quick start makes it)
# runs the end-to-end tests, all but those that make a system call fail
# through the preloaded fault shim, which a static program never loads.
static_build=${DIZSCAN_STATIC_BUILD:-build-static}
static_skip='^(Calls/FaultSweep|ReadAheadFaults|Kills/CrashTable|Crash\.|Planted\.)|^Strip\.(FailuresBeforeTheCopyBack|FailedCopyBack|NoRoomBeside)|^UploadDir\.(WhereLocksAreRefused|ADirectorySwapped)'
static_skip+='|^Lha/LhaRead\.ShowsWhatTheArchiveHolds/read_'
cmake -S . -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDIZSCAN_WERROR=ON -DDIZSCAN_STATIC=ON
cmake --build "$static_build" -j"$jobs" --target dizscan
DIZSCAN_TEST_BINARY="$(cd "$static_build" && pwd)/dizscan" \
  run_ctest "static binary" --test-dir "$build" --output-on-failure -j"$jobs" -E "$static_skip"
# ---- end of stage: static -------------------------------------------------

# ---- stage: memcheck ------------------------------------------------------
# A build without sanitizers runs a representative part of the end-to-end
# tests with the binary under valgrind's memcheck; any error fails the test.
memcheck_build=${DIZSCAN_MEMCHECK_BUILD:-build-memcheck}
memcheck_tests='^(Check|Display|CommandLine|Hostile|Entry|Json|Strip)\.|^Lha/LhaRead\.ShowsWhatTheArchiveHolds/corpus_m_page01 '
# Under valgrind the child's TMPDIR must exist, since valgrind keeps files there.
memcheck_skip='^Strip\.FailuresBeforeTheCopyBackLeaveTheArchiveAsItWas$'
cmake -S . -B "$memcheck_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIZSCAN_WERROR=ON
cmake --build "$memcheck_build" -j"$jobs"
DIZSCAN_TEST_VALGRIND=1 run_ctest "memcheck" --test-dir "$memcheck_build" --output-on-failure -j"$jobs" -R "$memcheck_tests" -E "$memcheck_skip"
# ---- end of stage: memcheck -----------------------------------------------

# ---- stage: fuzz ----------------------------------------------------------
# Builds the libFuzzer targets with clang and runs each for a short time
# (DIZSCAN_FUZZ_SECONDS, default 20), so a regression that a fuzzer finds
# quickly fails here. A long session is run by hand (README).
bash fuzz/run.sh "${DIZSCAN_FUZZ_SECONDS:-20}"
# ---- end of stage: fuzz ---------------------------------------------------

# Install, manual page and Debian package, from a Release build of their own.
DIZSCAN_PACKAGE_SKIPS=$reports/package-skips bash tests/package_test.sh

# ---- summary: what did not run --------------------------------------------
# Each ctest run's skipped tests, by the reason GTEST_SKIP gave: the corpus
# that is not beside the project, the CRC paths that this CPU lacks (or that
# the run masks or does not build), and any other reason in its own words;
# then the stages and the packaging checks left out, and the totals.
echo
echo "== What did not run"
python3 - "$reports" "$runs" <<'EOF'
import collections
import os
import re
import sys
import xml.etree.ElementTree as ET

reports, runs = sys.argv[1], int(sys.argv[2])
CORPUS = "the shared corpus is not beside the project"


class Skips:
    """Skipped tests counted by reason."""

    def __init__(self):
        self.corpus, self.cpu, self.paths, self.other = 0, 0, set(), collections.Counter()

    def add(self, why):
        path = re.match(r"this CPU lacks the (\S+) path", why)
        if CORPUS in why:
            self.corpus += 1
        elif path:
            self.cpu += 1
            self.paths.add(path.group(1))
        else:
            self.other[why] += 1

    def merge(self, other):
        self.corpus += other.corpus
        self.cpu += other.cpu
        self.paths |= other.paths
        self.other += other.other

    def __str__(self):
        parts = []
        if self.corpus:
            parts.append("%d without ../shared/corpus" % self.corpus)
        if self.cpu:
            parts.append("%d for CRC paths this CPU lacks, or the run masks or does not build (%s)"
                         % (self.cpu, ", ".join(sorted(self.paths))))
        parts += ["%d (%s)" % (n, why) for why, n in sorted(self.other.items())]
        return ", ".join(parts)


totals, all_skips = collections.Counter(), Skips()
for run in range(1, runs + 1):
    title = open(os.path.join(reports, "%d.title" % run)).read().strip()
    counts, skips = collections.Counter(), Skips()
    for case in ET.parse(os.path.join(reports, "%d.xml" % run)).getroot().iter("testcase"):
        if case.find("failure") is not None:
            counts["failed"] += 1
        elif case.find("skipped") is None:
            counts["passed"] += 1
        else:
            counts["skipped"] += 1
            # GoogleTest prints "FILE:LINE: Skipped" and then the reason.
            found = re.search(r": Skipped\n(.*)", case.findtext("system-out") or "")
            skips.add(found.group(1).strip() if found else "no reason was given")
    totals += counts
    all_skips.merge(skips)
    print("%s: %d passed, %d skipped%s"
          % (title, counts["passed"], counts["skipped"], ": %s" % skips if counts["skipped"] else ""))

for name, what in (("stages", "stage"), ("package-skips", "packaging check")):
    path = os.path.join(reports, name)
    left_out = open(path).read().splitlines() if os.path.exists(path) else []
    for text in left_out:
        print("%s skipped: %s" % (what, text))
    if not left_out:
        print("no %s skipped" % what)
print("%d tests skipped in %d ctest runs%s"
      % (totals["skipped"], runs, ": %s" % all_skips if totals["skipped"] else ""))
print("ctest: %d passed, %d failed, %d skipped" % (totals["passed"], totals["failed"], totals["skipped"]))
EOF
