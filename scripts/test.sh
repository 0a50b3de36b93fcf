#!/usr/bin/env bash
# Builds (incrementally) everything this machine can build and runs every test: the host libraries under the
# sanitizers, a short run of each fuzz target (where clang with libFuzzer built them), then the product's and the
# host libraries' test executables, then the Python package's tests (every test on the CPU library, those whose
# results come from the host library on the simulation too, and on the GPU where there is one), then the
# simulation's checking mode: its C++ tests and the Python gradient, fused-loss and value tests on it. Tests that need a
# GPU skip themselves without one; the machine-code tests need cuobjdump (KIVO_CUOBJDUMP or the PATH when the build
# is configured). What the build and the tests need is checked (and installed where it can be) first, by
# scripts/deps.sh. Each phase ends with its time.
#
# scripts/test.sh --quick is the development loop: the host libraries with their C++ tests (preset sim, no product
# and no sanitizers), then the Python tests on the CPU library.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "" | --quick) ;;
  *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
esac

started=$SECONDS
status=0
passed=0
failed=0
# phase NAME COMMAND...: runs a step, notes its failure and prints its time.
phase() {
  local name=$1 begin=$SECONDS
  shift
  if "$@"; then passed=$((passed + 1)); else status=1; failed=$((failed + 1)); fi
  echo "== $name: $((SECONDS - begin)) s (total $((SECONDS - started)) s)"
}
# The closing line: the phases that passed and failed.
summary() { echo "phases: $passed passed, $failed failed"; }

scripts/deps.sh test
if [ "${1:-}" = --quick ]; then
  cmake --preset sim >/dev/null
  phase "build (sim)" cmake --build --preset sim
  phase "ctest (sim)" ctest --preset sim
  phase "python (cpu)" scripts/python-tests.sh build/sim cpu
  summary
  exit $status
fi

phase "build (--all)" scripts/build.sh --all
[ $status -eq 0 ] || { summary; exit 1; }
phase "ctest (sanitize)" ctest --preset sanitize
if [ -d build/fuzz/tests/fuzz ]; then
  phase "ctest (fuzz)" ctest --preset fuzz
else
  echo "== fuzz: left out (no clang++ that links libFuzzer: apt-get install clang libclang-rt-dev)"
fi
if command -v nvcc >/dev/null 2>&1; then preset=default; else preset=sim; fi
phase "ctest ($preset)" ctest --preset "$preset"
phase "python" scripts/python-tests.sh "build/$preset"
phase "ctest (check)" ctest --preset check
# The package from the source tree on the checking simulation, in the environment the Python phase made.
phase "python (check)" env PYTHONPATH="$PWD/python" KIVO_LIBRARY_DIR="$PWD/build/check/sim" KIVO_CPU_BACKEND=sim \
  "${KIVO_VENV:-build/venv}/bin/python" -m pytest tests/python/test_gradients.py tests/python/test_fused_loss.py tests/python/test_values.py \
  -q -p no:cacheprovider -m host_library
summary
exit $status
