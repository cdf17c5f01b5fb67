#!/usr/bin/env bash
# Runs dizscan's whole test suite: installs the Debian packages the tests use
# (when run as root), builds with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through ctest, then runs the
# stages below it, each in its own build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake make g++ libgtest-dev liblhasa-dev zip unzip xdms time libbenchmark-dev valgrind clang-14 libclang-rt-14-dev)
# For the report's tests: the strict JSON checker and the upload script.
packages+=(python3)
# For tests/package_test.sh: the manual page linters, dpkg-shlibdeps and lintian.
packages+=(groff-base man-db mandoc lintian dpkg-dev file)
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
# The extractor is found where the packages above put it (/usr/bin).
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDIZSCAN_SANITIZE=ON -DDIZSCAN_WERROR=ON -DDIZSCAN_BENCH=ON
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"

# ---- stage: CRC paths -------------------------------------------------------
# DoBlockCRC takes the widest folding path the C library says this CPU has.
# The DMS tests run once more with the widest masked (the 256-bit path) and
# with AVX2 masked too (the 128-bit path), where the CPU has them, so that
# every path runs end to end; then a build without the folding paths runs
# the CRC tests and some DMS tests on the table paths alone.
dms_tests='^(ReferenceCrc|CrcTable|CrcUpdate|CrcPaths|Paths/CrcPathTest|Check|Display|Entry|Strip|Hostile|Corpus|ReadAhead|ReadAheadCheck|ReadAheadFaults)\.'
cpu_flags=" $(grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2) "
for mask in AVX512F AVX512F,-AVX2; do
  [[ $cpu_flags == *" $(tr 'A-Z' 'a-z' <<<"${mask##*-}") "* ]] || continue
  echo "DMS tests with GLIBC_TUNABLES=glibc.cpu.hwcaps=-$mask"
  GLIBC_TUNABLES=glibc.cpu.hwcaps=-$mask ctest --test-dir "$build" --output-on-failure -j"$jobs" -R "$dms_tests"
done
tables_build=${DIZSCAN_TABLES_BUILD:-build-tables}
cmake -S . -B "$tables_build" -DCMAKE_BUILD_TYPE=Release -DDIZSCAN_WERROR=ON -DDIZSCAN_CLMUL=OFF
cmake --build "$tables_build" -j"$jobs" --target dizscan_tests
ctest --test-dir "$tables_build" --output-on-failure -j"$jobs" -R '^(CrcTable|CrcUpdate|CrcPaths|Paths/CrcPathTest|Check|ReadAheadCheck)\.'
# ---- end of stage: CRC paths ------------------------------------------------

# ---- stage: static --------------------------------------------------------
# A static build (-DDIZSCAN_STATIC=ON, as the README's Quick start makes it)
# runs the end-to-end tests, all but those that make a system call fail
# through the preloaded fault shim, which a static program never loads.
static_build=${DIZSCAN_STATIC_BUILD:-build-static}
static_skip='^(Calls/FaultSweep|ReadAheadFaults)|^Strip\.(FailuresBeforeTheCopyBack|FailedCopyBack|NoRoomBeside)|^UploadDir\.WhereLocksAreRefused'
static_skip+='|^Lha/LhaRead\.ShowsWhatTheArchiveHolds/read_'
cmake -S . -B "$static_build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDIZSCAN_WERROR=ON -DDIZSCAN_STATIC=ON
cmake --build "$static_build" -j"$jobs" --target dizscan
DIZSCAN_TEST_BINARY="$(cd "$static_build" && pwd)/dizscan" \
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "$static_skip"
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
DIZSCAN_TEST_VALGRIND=1 ctest --test-dir "$memcheck_build" --output-on-failure -j"$jobs" -R "$memcheck_tests" -E "$memcheck_skip"
# ---- end of stage: memcheck -----------------------------------------------

# ---- stage: fuzz ----------------------------------------------------------
# Builds the libFuzzer targets with clang and runs each for a short time
# (DIZSCAN_FUZZ_SECONDS, default 20), so a regression that a fuzzer finds
# quickly fails here. A long session is run by hand (README).
bash fuzz/run.sh "${DIZSCAN_FUZZ_SECONDS:-20}"
# ---- end of stage: fuzz ---------------------------------------------------

# Install, manual page and Debian package, from a Release build of their own.
bash tests/package_test.sh
