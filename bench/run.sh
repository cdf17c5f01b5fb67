#!/usr/bin/env bash
# Measures dizscan against the read floor, `cat` and `xdms t` and prints the
# tables for bench/README.md, each target with whether it is met; the whole
# test of 1,000 distinct LHA uploads (`-t --json`, one call) by this tree's
# binary and by the binary of the revision it started from, before and after;
# 1,000 ZIP uploads in one call against a shell loop of `unzip -C -p`; and,
# with the shared corpus beside the project, its reading of an LHA archive
# against starting `sh` and lhasa's `lha pq` for it, as dizscan did before it
# read LHA archives itself (reported, no target). Every table names the CPU.
#
# Builds a Release binary (in build-bench/, or $DIZSCAN_BENCH_BUILD), and the
# one before: that of the merge base of HEAD and main, or of the revision
# $DIZSCAN_BENCH_BASE, from `git archive` in a directory of its own under the
# build directory (kept for the next run); $DIZSCAN_BENCH_BASE_BINARY names a
# binary built before instead. Writes the archives it measures into a scratch
# directory under $TMPDIR, or under the build directory when TMPDIR is unset
# (about 450 MB, removed at the end), and times the commands interleaved
# (bench/rounds.cpp): each round runs every command once, the order reversed
# from one round to the next, and a ratio is taken within each round. As root
# it installs what it needs through apt-get; otherwise it names the missing
# packages and stops.
#
# All files are read from the page cache: every command runs before the
# rounds begin.
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD

rounds=${DIZSCAN_BENCH_ROUNDS:-30}            # the ratios' rounds, at least 30
batch_rounds=${DIZSCAN_BENCH_BATCH_ROUNDS:-10}  # the batch throughput's rounds
((rounds >= 30)) || { echo "DIZSCAN_BENCH_ROUNDS must be 30 or more" >&2; exit 1; }
per_round=20  # runs of each typical-archive command in a round
batch=1000    # archives in the batch

# Each package with a file that shows it is there.
need=()
for entry in cmake:/usr/bin/cmake make:/usr/bin/make g++:/usr/bin/g++ xdms:/usr/bin/xdms time:/usr/bin/time \
  libbenchmark-dev:/usr/include/benchmark/benchmark.h liblhasa-dev:/usr/include/liblhasa-1.0/lhasa.h \
  lhasa:/usr/bin/lha zip:/usr/bin/zip unzip:/usr/bin/unzip; do
  [ -e "${entry#*:}" ] || need+=("${entry%%:*}")
done
if ((${#need[@]})); then
  [ "$(id -u)" -eq 0 ] || { echo "Needed, as root: apt-get install ${need[*]}" >&2; exit 1; }
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
fi

build=${DIZSCAN_BENCH_BUILD:-build-bench}
jobs=$(($(nproc) < 8 ? $(nproc) : 8))
# Static, as the README's Quick start builds it.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DDIZSCAN_BENCH=ON -DDIZSCAN_STATIC=ON >/dev/null
cmake --build "$build" -j"$jobs" --target dizscan crc_bench make_bench_archives read_floor start_floor bench_rounds \
  >/dev/null
build=$(cd "$build" && pwd)
after_rev="HEAD $(git rev-parse --short HEAD)"
[ -z "$(git status --porcelain --untracked-files=no)" ] || after_rev="$after_rev with uncommitted changes"

# The binary before: built from the revision this tree started from, the
# same way, in a directory of its own.
base_binary=${DIZSCAN_BENCH_BASE_BINARY:-}
if [ -n "$base_binary" ]; then
  base_rev="the binary $base_binary"
else
  base_commit=$(git rev-parse --short "${DIZSCAN_BENCH_BASE:-$(git merge-base HEAD main)}")
  base_rev="$base_commit (${DIZSCAN_BENCH_BASE:-the merge base of HEAD and main})"
  base_dir=$build/base-$base_commit
  if [ ! -x "$base_dir/build/dizscan" ]; then
    rm -rf "$base_dir"
    mkdir -p "$base_dir/src"
    git archive "$base_commit" | tar -x -C "$base_dir/src"
    cmake -S "$base_dir/src" -B "$base_dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
      -DDIZSCAN_STATIC=ON >/dev/null
    cmake --build "$base_dir/build" -j"$jobs" --target dizscan >/dev/null
  fi
  base_binary=$base_dir/build/dizscan
fi

# The CPU, which every table names: lscpu's model name and its cores.
cpu_model=$(lscpu | awk -F': *' '/^Model name/ { print $2; exit }')
cpu_cores=$(lscpu | awk -F': *' '/^Core\(s\) per socket/ { c = $2 } /^Socket\(s\)/ { s = $2 } END { print c * s }')
cpu="CPU: $cpu_model, $cpu_cores cores"

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
work=$(mktemp -d -p "${TMPDIR:-$build}" dizscan-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
# The programs sit beside the archives, so that no command line holds a path.
cp "$build/dizscan" "$build/bench/crc_bench" "$build/bench/read_floor" "$build/bench/start_floor" \
  "$build/bench/bench_rounds" "$work"/
cp "$base_binary" "$work/dizscan-before"
"$build/bench/make_bench_archives" "$work" "$batch"
cd "$work"
# The distinct LHA uploads that make_bench_archives wrote, and as many ZIP
# uploads, each of its files packed by zip (deflated).
ls lha/*.lha >batch-lha-distinct.list
mkdir batch-zip
for ((i = 0; i < batch; i++)); do
  printf -v name '%04d' "$i"
  (cd "zip/$name" && zip -q -X "../../batch-zip/$name.zip" FILE_ID.DIZ README.TXT PROGRAM.EXE)
  echo "batch-zip/$name.zip"
done >batch-zip.list
# A quarter as many tar uploads (gzip), the same files packed by tar, for
# the mixed batch.
mkdir batch-tgz
for ((i = 0; i < batch / 4; i++)); do
  printf -v name '%04d' "$i"
  (cd "zip/$name" && tar czf "../../batch-tgz/$name.tgz" FILE_ID.DIZ README.TXT PROGRAM.EXE)
  echo "batch-tgz/$name.tgz"
done >batch-tgz.list
rm -rf zip
# What a script without dizscan runs for the same ZIP uploads.
printf '%s\n' 'for f in "$@"; do unzip -C -p "$f" FILE_ID.DIZ || exit 1; done' >unzip-loop.sh
# The batch: hard links of the typical archive, which cost no disk space.
mkdir batch
for ((i = 0; i < batch; i++)); do
  printf -v name 'batch/%04d.dms' "$i"
  ln typical.dms "$name"
  echo "$name"
done >batch.list
# The same batch as copies, each with its own bytes in the page cache: the
# links share one file's pages, which stay in the CPU's caches and make a
# batch look faster than one of distinct uploads.
mkdir batch-copies
for ((i = 0; i < batch; i++)); do
  printf -v name 'batch-copies/%04d.dms' "$i"
  cp typical.dms "$name"
  echo "$name"
done >batch-copies.list
# The LHA batch: hard links of a real Amiga upload of the corpus, whose
# description (lh5) is its last member, after eight others.
lha_source=$project/../shared/corpus/diz/lsd-fld.lha
lha_batch=0
if [ -f "$lha_source" ]; then
  lha_batch=1
  cp "$lha_source" upload.lha
  mkdir batch-lha
  for ((i = 0; i < batch; i++)); do
    printf -v name 'batch-lha/%04d.lha' "$i"
    ln upload.lha "$name"
    echo "$name"
  done >batch-lha.list
  # What dizscan started for each LHA archive before: the shell and lha.
  printf '%s\n' 'exec /usr/bin/lha pq "$1" FILE_ID.DIZ file_id.diz' >old-lha.sh
fi
# $per_round names of the typical archive, for running it that often a round.
for ((i = 0; i < per_round; i++)); do echo typical.dms; done >typical.list

# A command line for the plan that bench_rounds reads.
cmd() { printf 'cmd\t%s\t%s\n' "$1" "$2"; }
each() { printf 'each\t%s\t%s\t%s\n' "$1" "$2" "$3"; }
ratio() { printf 'ratio\t%s\t%s\t%s\n' "$1" "$2" "$3"; }

# The commands measured on an archive, named PREFIX-floor and so on; with a
# list, each runs once per name in it. `xdms t` unpacks into far more memory
# than the others touch, and on the big archive the command run next to it
# in a round came out 5 % slower than the same command elsewhere; a read
# floor that nothing is compared with (PREFIX-spacer) stands between it and
# the measured ones.
commands() {  # prefix, archive or list
  if [[ $2 == *.list ]]; then
    each "$1-floor" "$2" './read_floor {}'
    each "$1-cat" "$2" 'cat {}'
    each "$1-t" "$2" './dizscan -t {}'
    each "$1-default" "$2" './dizscan {}'
    each "$1-start" "$2" './start_floor {}'
    each "$1-spacer" "$2" './read_floor {}'
    each "$1-xdms" "$2" 'xdms t {}'
    for c in t default; do ratio "$1-$c/start" "$1-$c" "$1-start"; done
  else
    cmd "$1-floor" "./read_floor $2"
    cmd "$1-cat" "cat $2"
    cmd "$1-t" "./dizscan -t $2"
    cmd "$1-default" "./dizscan $2"
    cmd "$1-spacer" "./read_floor $2"
    cmd "$1-xdms" "xdms t $2"
  fi
  for c in cat t default xdms; do ratio "$1-$c/floor" "$1-$c" "$1-floor"; done
  for c in floor t default xdms; do ratio "$1-$c/cat" "$1-$c" "$1-cat"; done
  for c in t default; do ratio "$1-xdms/$c" "$1-xdms" "$1-$c"; done
}
{
  commands big big.dms
  commands typical typical.list
} >ratios.plan
./bench_rounds "$rounds" 3 ratios.plan >ratios.out

names=$(tr '\n' ' ' <batch.list)
copies=$(tr '\n' ' ' <batch-copies.list)
lha_distinct=$(tr '\n' ' ' <batch-lha-distinct.list)
zips=$(tr '\n' ' ' <batch-zip.list)
# The mixed batch: a quarter each of the distinct DMS copies, the distinct
# LHA uploads, the ZIP uploads and the tar uploads, one of each in turn.
paste -d'\n' <(head -n $((batch / 4)) batch-copies.list) <(head -n $((batch / 4)) batch-lha-distinct.list) \
  <(head -n $((batch / 4)) batch-zip.list) batch-tgz.list >batch-mixed.list
mixed=$(tr '\n' ' ' <batch-mixed.list)
mixed_count=$(wc -l <batch-mixed.list)
cpus=$(nproc)
{
  cmd copies-default "./dizscan ${copies% }"
  cmd copies-readcrc "./read_floor --crc ${copies% }"
  ratio copies-default/readcrc copies-default copies-readcrc
  cmd one-default "./dizscan ${names% }"
  cmd one-json "./dizscan -t --json ${names% }"
  each each-t batch.list './dizscan -t {}'
  each each-default batch.list './dizscan {}'
  cmd one-xdms "xdms t ${names% }"
  each each-xdms batch.list 'xdms t {}'
  cmd lha-json-after "./dizscan -t --json ${lha_distinct% }"
  cmd lha-json-before "./dizscan-before -t --json ${lha_distinct% }"
  ratio lha-json-before/after lha-json-before lha-json-after
  cmd zip-one "./dizscan ${zips% }"
  cmd zip-loop "bash unzip-loop.sh ${zips% }"
  ratio zip-one/loop zip-one zip-loop
  cmd mixed-jobs1 "./dizscan --jobs=1 ${mixed% }"
  cmd mixed-jobs0 "./dizscan --jobs=0 ${mixed% }"
  ratio mixed-jobs1/jobs0 mixed-jobs1 mixed-jobs0
} >batch.plan
./bench_rounds "$batch_rounds" 1 batch.plan >batch.out
if ((lha_batch)); then
  lha_names=$(tr '\n' ' ' <batch-lha.list)
  {
    cmd lha-one "./dizscan ${lha_names% }"
    each lha-each batch-lha.list './dizscan {}'
    each lha-old batch-lha.list 'sh old-lha.sh {}'
  } >lha.plan
  ./bench_rounds "$batch_rounds" 1 lha.plan >lha.out
fi

# Median, first and third quartile of a measure: "time NAME" or "ratio NAME".
measure() { awk -F'\t' -v kind="$2" -v name="$3" '$1 == kind && $2 == name { print $3, $4, $5 }' "$1"; }
# "median (q1-q3)" of a ratio.
show_ratio() { measure ratios.out ratio "$1" | awk '{ printf "%.2f (%.2f-%.2f)", $1, $2, $3 }'; }
# "median (q1-q3)" of a time, in ms, divided by the runs it stands for.
show_ms() { measure "$1" time "$2" | awk -v n="$3" '{ printf "%.3f (%.3f-%.3f)", $1 * 1000 / n, $2 * 1000 / n, $3 * 1000 / n }'; }

ratio_table() {  # prefix, runs a time stands for
  echo "| command | median ms (IQR) | ÷ read floor (IQR) | ÷ \`cat\` (IQR) | \`xdms t\` ÷ it (IQR) |"
  echo "|---|---|---|---|---|"
  local c label
  for c in floor cat t default xdms; do
    case $c in
      floor) label='read floor' ;;
      cat) label='`cat`' ;;
      t) label='`dizscan -t`' ;;
      default) label='`dizscan` (default mode)' ;;
      xdms) label='`xdms t`' ;;
    esac
    local floor='1' cat_col='1' xdms_col='1'
    [ "$c" = floor ] || floor=$(show_ratio "$1-$c/floor")
    [ "$c" = cat ] || cat_col=$(show_ratio "$1-$c/cat")
    [ "$c" = xdms ] || xdms_col=$(show_ratio "$1-xdms/$c")
    echo "| $label | $(show_ms ratios.out "$1-$c" "$2") | $floor | $cat_col | $xdms_col |"
  done
}

# Files a second: the batch over the median time (IQR from the quartiles);
# the measures of another file as a second argument.
rate() { measure "${2:-batch.out}" time "$1" | awk -v n="$batch" '{ printf "%.0f", n / $1 }'; }
show_rate() {
  measure "${2:-batch.out}" time "$1" | awk -v n="$batch" '{ printf "%.0f (%.0f-%.0f)", n / $1, n / $3, n / $2 }'
}
# Microseconds an archive, from the median.
per_file_us() { measure "$2" time "$1" | awk -v n="$batch" '{ printf "%.0f", $1 * 1e6 / n }'; }
times_over() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

meets() { awk -v v="$1" -v op="$2" -v t="$3" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "yes" : "NO" }'; }
targets=()
missed=0
target() {  # what, value, shown, op, target
  local met
  met=$(meets "$2" "$4" "$5")
  [ "$met" = yes ] || missed=$((missed + 1))
  targets+=("| $1 | $3 | $4 $5 | $met |")
}
ratio_target() {  # what, ratio name, op, target
  target "$1" "$(measure ratios.out ratio "$2" | cut -d' ' -f1)" "$(show_ratio "$2")" "$3" "$4"
}

ratio_target '`dizscan -t`, 256 MiB ÷ read floor' big-t/floor "<=" 1.25
ratio_target '`dizscan` (default mode), 256 MiB ÷ read floor' big-default/floor "<=" 1.3
ratio_target '`xdms t` ÷ `dizscan -t`, 256 MiB' big-xdms/t ">=" 12.5
ratio_target '`dizscan -t`, typical archive per process ÷ `cat`' typical-t/cat "<=" 0.65
ratio_target '`dizscan` (default mode), typical archive per process ÷ `cat`' typical-default/cat "<=" 0.65
# Reported beside them: what a process of dizscan costs over one that only
# starts and ends (a static program that does nothing).
for c in t default; do
  label='`dizscan -t`'
  [ "$c" = t ] || label='`dizscan` (default mode)'
  targets+=("| $label, typical archive per process ÷ static-\`true\` floor | $(show_ratio "typical-$c/start") | reported | - |")
done
# The batch of distinct copies in one call against reading and CRC-ing the
# same files in one process.
show_batch_ratio() { measure batch.out ratio "$1" | awk '{ printf "%.2f (%.2f-%.2f)", $1, $2, $3 }'; }
target '`dizscan` (default mode), 1000 distinct files in one call ÷ read + CRC of them' \
  "$(measure batch.out ratio copies-default/readcrc | cut -d' ' -f1)" "$(show_batch_ratio copies-default/readcrc)" "<=" 1.15
# The report tests every archive of a batch in one call; it keeps up with
# the default mode, which tests and shows each.
json_over_default=$(times_over "$(rate one-json)" "$(rate one-default)")
target '`dizscan -t --json` ÷ default mode, batch in one call (files/s)' "$json_over_default" "$json_over_default" ">=" 0.9
# The whole test of the distinct LHA uploads, this tree's binary against the
# one before (files/s, from the per-round ratio of the times).
target "LHA \`-t --json\`, $batch distinct uploads in one call: files/s after ÷ before" \
  "$(measure batch.out ratio lha-json-before/after | cut -d' ' -f1)" "$(show_batch_ratio lha-json-before/after)" ">=" 4
# The ZIP uploads in one call against the shell loop of unzip (time).
target "ZIP, $batch uploads: \`dizscan\` in one call ÷ a shell loop of \`unzip -C -p\` (time)" \
  "$(measure batch.out ratio zip-one/loop | cut -d' ' -f1)" "$(show_batch_ratio zip-one/loop)" "<=" 0.75
# The mixed batch with a worker for each online CPU against one worker: the
# speed-up (files/s with --jobs=0 over files/s with --jobs=1), at least 0.6
# of a CPU for each.
target "mixed batch ($mixed_count names: DMS, LHA, ZIP, tar.gz): files/s with \`--jobs=0\` ÷ with \`--jobs=1\` ($cpus CPUs online)" \
  "$(measure batch.out ratio mixed-jobs1/jobs0 | cut -d' ' -f1)" "$(show_batch_ratio mixed-jobs1/jobs0)" ">=" \
  "$(awk -v n="$cpus" 'BEGIN { printf "%.1f", 0.6 * n }')"

# Block CRC at 11 KiB: the best path and the portable one against the byte
# loop (nanoseconds a call).
crc_csv=$(./crc_bench --benchmark_filter='crc16/.*/11264$' --benchmark_format=csv --benchmark_min_time=0.5 2>/dev/null)
crc_ns() { awk -F, -v name="\"crc16/$1/11264\"" '$1 == name { print $3 }' <<<"$crc_csv"; }
bytewise_ns=$(crc_ns bytewise)
best=slice16
for path in clmul vclmul vclmul512; do
  if [ -n "$(crc_ns $path)" ]; then best=$path; fi
done
for path in "$best" slice16; do
  ns=$(crc_ns "$path")
  speedup=$(times_over "$bytewise_ns" "$ns")
  if [ "$path" = slice16 ]; then what='portable table path (slice16)' want=5; else what="best path ($path)" want=25; fi
  target "block CRC, 11 KiB: $what vs byte loop" "$speedup" \
    "$speedup ($(printf '%.0f ns vs %.0f ns' "$ns" "$bytewise_ns"))" ">=" "$want"
done

# Peak resident memory, in KiB.
peak_rss() {
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || true
  tail -n 1 "$work/rss"
}
cat_rss=$(peak_rss cat big.dms)
for run in "-t big.dms" "big.dms" "-t forged.dms" "typical.dms"; do
  # shellcheck disable=SC2086 # the options and the file name are separate words
  kib=$(peak_rss ./dizscan $run)
  target "peak RSS, \`dizscan $run\` (KiB; \`cat big.dms\`: $cat_rss)" "$kib" "$kib" "<=" 4096
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

model=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
family=$(awk -F': ' '/^cpu family/ { print $2; exit }' /proc/cpuinfo)
number=$(awk -F': ' '/^model\t/ { print $2; exit }' /proc/cpuinfo)
avx512=no
grep -qw avx512f /proc/cpuinfo && avx512=yes
echo "Machine: $model (family $family, model $number), $(nproc) cores, AVX-512: $avx512; $(uname -sr)."
echo "$cpu."
echo "Load average (1, 5, 15 minutes): $load_before before the run, $load_after after it."
echo "Archives: big.dms $(stat -c %s big.dms) bytes (11 KiB tracks, description at the end);" \
  "typical.dms $(stat -c %s typical.dms) bytes (80 tracks and a description);" \
  "forged.dms $(stat -c %s forged.dms) bytes (second track claims 0xFFFFFFF0 bytes)."
echo
echo "256 MiB archive (big.dms), $rounds rounds; $cpu:"
echo
ratio_table big 1
echo
echo "Typical archive, one process per run, start-up included; $per_round runs of each command a round, $rounds rounds;" \
  "$cpu:"
echo
ratio_table typical "$per_round"
echo
echo "Batch of $batch typical archives (hard links of one file), $batch_rounds rounds; $cpu. \`dizscan -t\` ends" \
  "with the first archive's verdict, so the batch in one call is checked in the default mode, which also" \
  "shows each description and writes file_id.diz:"
echo
echo "| command | files/s (IQR) | × \`xdms t\` the same way |"
echo "|---|---|---|"
echo "| \`dizscan\` (default mode), one call | $(show_rate one-default) | $(times_over "$(rate one-default)" "$(rate one-xdms)") |"
echo "| \`dizscan -t --json\`, one call | $(show_rate one-json) | $(times_over "$(rate one-json)" "$(rate one-xdms)") |"
echo "| \`dizscan -t\`, one process per file | $(show_rate each-t) | $(times_over "$(rate each-t)" "$(rate each-xdms)") |"
echo "| \`dizscan\` (default mode), one process per file | $(show_rate each-default) | $(times_over "$(rate each-default)" "$(rate each-xdms)") |"
echo "| \`xdms t\`, one call | $(show_rate one-xdms) | 1 |"
echo "| \`xdms t\`, one process per file | $(show_rate each-xdms) | 1 |"
echo
echo "The same batch as $batch copies (each file its own bytes), $batch_rounds rounds; $cpu:"
echo
echo "| command | files/s (IQR) | ÷ read + CRC (IQR) |"
echo "|---|---|---|"
echo "| \`dizscan\` (default mode), one call | $(show_rate copies-default) | $(show_batch_ratio copies-default/readcrc) |"
echo "| read + CRC of each file, one process (\`read_floor --crc\`) | $(show_rate copies-readcrc) | 1 |"
echo
lha_packed=$(cat lha/*.lha | wc -c)
echo "LHA \`-t --json\`: $batch distinct uploads in one call (make_bench_archives: 3 to 8 members of text, code" \
  "and random bytes, -lh5- most, some -lh6-, -lh7- and -lh4-, random bytes stored; $lha_packed bytes in all)," \
  "$batch_rounds rounds; $cpu. Before: $base_rev; after: $after_rev:"
echo
echo "| binary | files/s (IQR) | µs an archive |"
echo "|---|---|---|"
echo "| before | $(show_rate lha-json-before) | $(per_file_us lha-json-before batch.out) |"
echo "| after | $(show_rate lha-json-after) | $(per_file_us lha-json-after batch.out) |"
lha_speedup=$(measure batch.out ratio lha-json-before/after | cut -d' ' -f1)
echo
echo "Files/s after ÷ before: $(show_batch_ratio lha-json-before/after) (median of the per-round ratios);" \
  "target >= 4: $( [ "$(meets "$lha_speedup" ">=" 4)" = yes ] && echo met || echo missed)."
echo
zip_ratio=$(measure batch.out ratio zip-one/loop | cut -d' ' -f1)
echo "ZIP: $batch uploads of three deflated members each, FILE_ID.DIZ among them, $batch_rounds rounds; $cpu:"
echo
echo "| command | files/s (IQR) | µs an archive |"
echo "|---|---|---|"
echo "| \`dizscan\` of all the names, one call | $(show_rate zip-one) | $(per_file_us zip-one batch.out) |"
echo "| \`for f in ...; do unzip -C -p \"\$f\" FILE_ID.DIZ; done\` in bash | $(show_rate zip-loop) | $(per_file_us zip-loop batch.out) |"
echo
echo "Time of the one call ÷ time of the loop: $(show_batch_ratio zip-one/loop) (median of the per-round ratios);" \
  "target <= 0.75: $( [ "$(meets "$zip_ratio" "<=" 0.75)" = yes ] && echo met || echo missed)."
echo
if ((lha_batch)); then
  echo "LHA: batch of $batch hard links of the corpus's lsd-fld.lha ($(stat -c %s upload.lha) bytes, the" \
    "description its ninth and last member, lh5), $batch_rounds rounds; $cpu. The old way is what dizscan started" \
    "for each LHA archive before, \`sh\` and \`/usr/bin/lha pq FILE FILE_ID.DIZ file_id.diz\`, without" \
    "dizscan's own start; reported, no target:"
  echo
  echo "| command | files/s (IQR) | µs an archive | × the old way |"
  echo "|---|---|---|---|"
  for c in one each old; do
    case $c in
      one) label='`dizscan`, one call of all the names' ;;
      each) label='`dizscan`, one process per archive' ;;
      old) label='`sh` and `lha pq`, one of each per archive (the old way)' ;;
    esac
    echo "| $label | $(show_rate "lha-$c" lha.out) | $(per_file_us "lha-$c" lha.out) |" \
      "$(times_over "$(rate "lha-$c" lha.out)" "$(rate lha-old lha.out)") |"
  done
else
  echo "LHA: skipped, the shared corpus is not beside the project."
fi
echo
echo "Targets (ratios: median of the per-round ratios, with the interquartile range); $cpu:"
echo
echo "| measure | value | target | met |"
echo "|---|---|---|---|"
printf '%s\n' "${targets[@]}"
echo
if ((missed == 0)); then echo "Every target met."; else echo "Targets missed: $missed."; fi
