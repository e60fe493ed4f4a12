#!/usr/bin/env bash
# Runs the Python test suite against an AddressSanitizer + UBSan build of the
# extension, with the ASan runtime preloaded into the interpreter and leak
# detection on. Any sanitizer report, or any leak whose allocation was made
# by the extension or the core, fails the run.
#
# Only the interpreter's own allocations are exempt from leak reports: an
# allocation is blamed on the code that called malloc (one frame deep), and
# it is let go when that code is the interpreter or one of its standard
# extension modules. A leak made by kelvoq is made by kelvoq's own code,
# whatever called it.
#
# Usage: scripts/asan-pytest.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KELVO_JOBS:-2}
build=$root/build/asan-python

# The interpreter the user runs, by the path it was started with: inside a
# virtualenv that path is what makes Python find the environment's
# packages (pytest's plugins among them), while the preloaded runtime lands
# in the same binary either way.
python=$(python3 -c 'import sys; print(sys.executable)')

cmake -S "$root" -B "$build" -DKELVO_BUILD_PYTHON=ON -DKELVO_SANITIZE=address -DKELVO_BUILD_TESTS=OFF \
  -DKELVO_BUILD_BENCHMARKS=OFF -DKELVO_ASSERTIONS=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build "$build" -j"$jobs" --target kelvoq

# The runtime that the extension was linked against.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
asan_runtime=$("$compiler" -print-file-name=libasan.so)
if [[ ! -e $asan_runtime ]]; then
  echo "no ASan runtime for $compiler" >&2
  exit 1
fi

suppressions=$build/lsan.supp
"$python" - "$suppressions" <<'EOF'
import os, sys, sysconfig
# Module paths of the interpreter and its own extension modules. A pattern
# matches anywhere in a module path, so these are full paths, never a bare
# "python" that would also match the directory kelvoq is built or installed in.
paths = {os.path.realpath(sys.executable)}
libdir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
if libdir and library:
    paths.add(os.path.realpath(os.path.join(libdir, library)))
paths.add(os.path.realpath(os.path.join(sysconfig.get_path("platstdlib"), "lib-dynload")) + "/")
with open(sys.argv[1], "w") as out:
    out.write("# Allocations made directly by the interpreter.\n")
    for path in sorted(paths):
        out.write(f"leak:{path}\n")
EOF

# Pytest runs in the repository: the extension comes from the ASan build and
# the pure-Python companions from python/.
export PYTHONPATH=$build:$root/python
export PYTHONMALLOC=malloc
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:malloc_context_size=2:detect_stack_use_after_return=1:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# An engine dropped without destroy() lives until its process ends, by
# design, so the tests that prove it end a process with one alive.
# The soak and the stress test repeat what the rest already covers, at a size
# that is slow under the sanitizer; the benchmark smoke test times code; the
# typing tests run mypy, a program of its own, over an installed package.
LD_PRELOAD=$asan_runtime "$python" -m pytest tests/python -p no:cacheprovider \
  --deselect=tests/python/test_lifecycle_soak.py::test_engines_and_clients_come_and_go_without_leaking \
  --deselect=tests/python/test_lifecycle_soak.py::test_engines_dropped_without_destroy_live_until_the_process_ends \
  --deselect=tests/python/test_engine.py::test_queue_outlives_a_dropped_engine_object \
  --ignore=tests/python/test_delivery_stress.py \
  --ignore=tests/python/test_bench_smoke.py \
  --ignore=tests/python/test_typing.py \
  "$@"
