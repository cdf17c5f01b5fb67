#!/usr/bin/env bash
# Measures dizscan against `cat` and `xdms t` and prints one table of ratios.
#
# Builds a Release binary (in build-bench/, or $DIZSCAN_BENCH_BUILD), writes
# the archives it measures into a temporary directory (about 330 MB, removed
# at the end), runs everything side by side in one go and prints a Markdown
# table for bench/README.md. As root it installs what it needs through
# apt-get; otherwise it names the missing packages and stops.
#
# All files are read from the page cache: each command runs a few times
# before it is timed.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each package with a file that shows it is there.
need=()
for entry in cmake:/usr/bin/cmake make:/usr/bin/make g++:/usr/bin/g++ hyperfine:/usr/bin/hyperfine \
  xdms:/usr/bin/xdms time:/usr/bin/time libbenchmark-dev:/usr/include/benchmark/benchmark.h; do
  [ -e "${entry#*:}" ] || need+=("${entry%%:*}")
done
if ((${#need[@]})); then
  [ "$(id -u)" -eq 0 ] || { echo "Needed, as root: apt-get install ${need[*]}" >&2; exit 1; }
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

build=${DIZSCAN_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDIZSCAN_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dizscan crc_bench make_bench_archives >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The programs sit beside the archives, so that no command line holds a path.
cp "$build/dizscan" "$build/bench/crc_bench" "$work"/
"$build/bench/make_bench_archives" "$work"
cd "$work"
dizscan=./dizscan

# hyperfine's median time of each command, in milliseconds, one per line;
# the median, as other work on the machine adds a tail of slow runs.
medians() {
  local csv=$work/times.csv
  hyperfine -N --style none --export-csv "$csv" "$@" >/dev/null 2>&1
  awk -F, 'NR > 1 { printf "%.3f\n", $4 * 1000 }' "$csv"
}

# Peak resident set size of a command, in KiB.
peak_rss() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
meets() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "yes" : "NO" }'; }

rows=()
row() {  # what, ratio, op, target, detail
  rows+=("| $1 | $2 | $3 $4 | $(meets "$2" "$3" "$4") | $5 |")
}

# Block CRC at 11 KiB: each path against the byte loop (nanoseconds a call).
crc_csv=$(./crc_bench --benchmark_filter='crc16/.*/11264$' --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null)
crc_ns() { awk -F, -v name="\"crc16/$1/11264\"" '$1 == name { print $3 }' <<<"$crc_csv"; }
bytewise_ns=$(crc_ns bytewise)
slice_ns=$(crc_ns slice16)
best=slice16
for path in clmul vclmul; do
  if [ -n "$(crc_ns $path)" ]; then best=$path; fi
done
best_ns=$(crc_ns $best)
row "block CRC, 11 KiB: best path ($best) vs byte loop" "$(ratio "$bytewise_ns" "$best_ns")" ">=" 25 \
  "$(printf '%.0f ns vs %.0f ns' "$best_ns" "$bytewise_ns")"
row "block CRC, 11 KiB: portable table path (slice16) vs byte loop" "$(ratio "$bytewise_ns" "$slice_ns")" ">=" 5 \
  "$(printf '%.0f ns vs %.0f ns' "$slice_ns" "$bytewise_ns")"

# The 256 MiB archive, a description at its end.
mapfile -t big < <(medians --warmup 3 --runs 20 "cat big.dms" "$dizscan -t big.dms" "$dizscan big.dms")
mapfile -t xdms < <(medians --warmup 1 --runs 5 "xdms t big.dms")
row '`dizscan -t`, 256 MiB: time / `cat`' "$(ratio "${big[1]}" "${big[0]}")" "<=" 2 "${big[1]} ms vs ${big[0]} ms"
row '`xdms t` / `dizscan -t`, 256 MiB' "$(ratio "${xdms[0]}" "${big[1]}")" ">=" 10 "${xdms[0]} ms vs ${big[1]} ms"
row 'default mode, 256 MiB: time / `cat`' "$(ratio "${big[2]}" "${big[0]}")" "<=" 2.5 "${big[2]} ms vs ${big[0]} ms"

# One typical archive per process: start-up included.
mapfile -t typ < <(medians --warmup 50 --runs 1000 "cat typical.dms" "$dizscan -t typical.dms" "$dizscan typical.dms")
row '`dizscan -t`, typical archive, per process / `cat`' "$(ratio "${typ[1]}" "${typ[0]}")" "<=" 1 \
  "${typ[1]} ms vs ${typ[0]} ms"
row 'default mode, typical archive, per process / `cat`' "$(ratio "${typ[2]}" "${typ[0]}")" "<=" 1 \
  "${typ[2]} ms vs ${typ[0]} ms"

# Peak resident memory.
cat_rss=$(peak_rss cat big.dms)
for run in "-t big.dms" "big.dms" "-t forged.dms" "typical.dms"; do
  # shellcheck disable=SC2086 # the options and the file name are separate words
  kib=$(peak_rss "$dizscan" $run)
  row "peak RSS, \`dizscan $run\` (KiB)" "$kib" "<=" 4096 "\`cat big.dms\`: $cat_rss KiB"
done

cores=$(nproc)
model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
family=$(awk -F': ' '/^cpu family/ { print $2; exit }' /proc/cpuinfo)
number=$(awk -F': ' '/^model\t/ { print $2; exit }' /proc/cpuinfo)
echo "Machine: $model (family $family, model $number), $cores cores; $(uname -sr)."
echo "Archives: big.dms $(stat -c %s big.dms) bytes (11 KiB tracks, description at the end);" \
  "typical.dms $(stat -c %s typical.dms) bytes (80 tracks and a description);" \
  "forged.dms $(stat -c %s forged.dms) bytes (second track claims 0xFFFFFFF0 bytes)."
echo
echo "| measure | ratio | target | met | median times |"
echo "|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
