#!/usr/bin/env bash
# Runs every kelvoq test: the C++ core tests three times (plain, ASan+UBSan,
# TSan), then the Python module's tests against a freshly installed build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KELVO_JOBS:-2}

bash scripts/install-deps.sh

# A sanitizer report must fail the run, never scroll past.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

core_tests() {
  local name=$1 sanitize=$2 wrap=()
  local dir=$root/build/ci-$name
  echo "=== core tests: $name"
  cmake -S "$root" -B "$dir" -DKELVO_SANITIZE="$sanitize" -DKELVO_BUILD_TESTS=ON \
    -DKELVO_BUILD_BENCHMARKS=$([[ $name == plain ]] && echo ON || echo OFF) >/dev/null
  cmake --build "$dir" -j"$jobs"
  # TSan in this compiler generation cannot cope with high mmap entropy.
  if [[ $sanitize == thread ]] && ! "$dir/test_headers_c" >/dev/null 2>&1; then
    wrap=(setarch "$(uname -m)" -R)
  fi
  "${wrap[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

core_tests plain ""
core_tests asan address
core_tests tsan thread

echo "=== python tests"
python3 -m pip install -q "$root[test,bench,redis]"
cd "$root"
python3 -m pytest tests/python
