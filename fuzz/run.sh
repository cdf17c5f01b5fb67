#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ 14 in their own build directory
# and runs each of them, side by side, for a bounded time. Fails when a target
# finds a crash, a leak or a wrong result.
#
#   fuzz/run.sh [SECONDS_PER_TARGET [LIBFUZZER_FLAGS...]]
#
# SECONDS_PER_TARGET defaults to 20. Further arguments go to every target,
# e.g. fuzz/run.sh 1800 -jobs=2 -workers=2 for a long session. The build
# directory (DIZSCAN_FUZZ_BUILD, default build-fuzz) keeps, per target, the
# corpus that grows from run to run, the logs and any crashing inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)

seconds=${1:-20}
shift || true
build=${DIZSCAN_FUZZ_BUILD:-build-fuzz}
cxx=${DIZSCAN_FUZZ_CXX:-clang++-14}
targets=(fuzz_check fuzz_display fuzz_strip fuzz_desc fuzz_lha fuzz_formats)

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDIZSCAN_FUZZ=ON -DDIZSCAN_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" make_fuzz_seeds
out=$(cd "$build" && pwd)

# Seeds are written afresh each run: the project's fixtures, and the real
# archives of the shared corpus when it is beside the project. fuzz_desc
# takes its own layout (fuzz/fuzz_desc.cpp), fuzz_lha LHA archives,
# fuzz_formats the starts of archives of every format and the extractors'
# listings (with the corpus's archives of the other formats, read where
# they are), the others plain DMS archives.
seeds=$out/fuzz-seeds
rm -rf "$seeds"
mkdir -p "$seeds" "$out/fuzz-artifacts" "$out/fuzz-tmp"
corpus=()
shared=$source_dir/../shared/corpus
if [ -d "$shared/dms" ]; then corpus+=("$shared"/dms/*.dms); fi
if [ -d "$shared/diz" ]; then corpus+=("$shared"/diz/*.lha "$shared"/diz/*.lzh); fi
"$out/fuzz/make_fuzz_seeds" "$seeds" "${corpus[@]}"

# -max_len keeps most real archives whole (the largest are cut) and leaves
# room for records of 64 KiB and more. The scratch files go to a memory file
# system where there is one: every input is written to a file and read back.
flags=(-max_total_time="$seconds" -max_len=131072 -rss_limit_mb=2048 -timeout=20 -print_final_stats=1)
scratch=$out/fuzz-tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch=/dev/shm; fi
seed_kind() {
  case $1 in
    fuzz_desc) echo desc ;;
    fuzz_lha) echo lha ;;
    fuzz_formats) echo formats ;;
    *) echo dms ;;
  esac
}
# Further folders of seeds, which libFuzzer only reads.
more_seeds() {
  if [ "$1" = fuzz_formats ] && [ -d "$shared/formats" ]; then echo "$shared/formats"; fi
}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/fuzz-corpus/$t" "$out/fuzz-logs/$t"
  rm -f "$out/fuzz-logs/$t"/*.log
  mapfile -t more < <(more_seeds "$t")
  # The logs folder is the working directory, where -jobs puts its logs.
  (cd "$out/fuzz-logs/$t" &&
    TMPDIR=$scratch exec "$out/fuzz/$t" "${flags[@]}" -artifact_prefix="$out/fuzz-artifacts/$t-" "$@" \
      "$out/fuzz-corpus/$t" "$seeds/$(seed_kind "$t")" "${more[@]}" >run.log 2>&1) &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  failed=0
  wait "${pids[$i]}" || failed=1
  if [ "$failed" -eq 0 ]; then
    echo "== $t: no finding"
  else
    echo "== $t: FAILED (crashing inputs: $out/fuzz-artifacts/$t-*)"
    status=1
  fi
  # Under -jobs each job has its own log, and run.log repeats them.
  logs=("$out/fuzz-logs/$t"/fuzz-*.log)
  [ -e "${logs[0]}" ] || logs=("$out/fuzz-logs/$t/run.log")
  for log in "${logs[@]}"; do
    echo "-- ${log#"$out"/}"
    if [ "$failed" -ne 0 ]; then
      tail -n 60 "$log"
    else
      grep -E '^#[0-9]+[[:space:]]+DONE|^Done |^stat::number_of_executed_units' "$log" || tail -n 5 "$log"
    fi
  done
done
exit "$status"
