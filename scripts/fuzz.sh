#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan+UBSan) and runs each one for
# a bounded time. A crash, a sanitizer report, a leak, a hang, a wrong answer
# caught by a harness, or a single allocation a peer can drive past 512 MB
# fails the run; the input that shows it is kept in build/fuzz/findings/.
#
# Usage: scripts/fuzz.sh [seconds per harness]   (default $KELVO_FUZZ_SECONDS or 60)
# Replay a finding: build/fuzz/<harness> build/fuzz/findings/<harness>/<file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${KELVO_FUZZ_SECONDS:-60}}
jobs=${KELVO_JOBS:-2}
build=$root/build/fuzz
harnesses=(fuzz_server fuzz_client_response)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DKELVO_SANITIZE=address -DKELVO_BUILD_FUZZERS=ON \
  -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCHMARKS=OFF -DKELVO_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${harnesses[@]}"

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
for harness in "${harnesses[@]}"; do
  # New inputs go to the first directory; the checked-in seeds (the wire
  # format's example frames and one input per past finding) are only read,
  # and every run replays them first.
  corpus=$build/corpus/$harness
  findings=$build/findings/$harness
  log=$build/$harness.log
  mkdir -p "$corpus" "$findings"
  echo "=== fuzzing $harness for ${seconds}s"
  # -close_fd_mask=1 silences the server's console lines on stdout; every
  # report goes to stderr, which is kept.
  if timeout $((seconds + 300)) "$build/$harness" -max_total_time="$seconds" -timeout=25 \
      -malloc_limit_mb=512 -rss_limit_mb=2048 -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$harness" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' "$log" || true
  else
    echo "!!! $harness found a problem (full log: $log, input kept in $findings):"
    grep -v -E '^(#[0-9]+|INFO:)' "$log" | tail -n 60
    status=1
  fi
done
exit "$status"
