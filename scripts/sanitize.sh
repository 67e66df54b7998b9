#!/usr/bin/env bash
# Runs the C++ test suite once under AddressSanitizer + UndefinedBehaviorSanitizer and once under
# ThreadSanitizer, each in a build directory of its own; then, when the Python module builds, the
# Python tests against an ASan build of the module (libasan preloaded into the interpreter).
# Usage: scripts/sanitize.sh [asan] [tsan] [python]   (default: all three)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-2}"
STEPS=("$@")
[ ${#STEPS[@]} -gt 0 ] || STEPS=(asan tsan python)

cpp_suite() {  # name sanitizers
  local build="$ROOT/build/sanitize-$1"
  echo "== C++ tests under -fsanitize=$2"
  cmake -S "$ROOT" -B "$build" -DCORVELA_BUILD_TESTS=ON -DCORVELA_SANITIZE="$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$JOBS"
  ctest --test-dir "$build" --output-on-failure -j "$JOBS"
}

for step in "${STEPS[@]}"; do
  case "$step" in
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        cpp_suite asan address,undefined
      ;;
    tsan)
      # oneTBB is not instrumented; its scheduler's own synchronisation is invisible to TSan.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp" \
        cpp_suite tsan thread
      ;;
    python)
      source "$ROOT/scripts/env.sh"
      build="$ROOT/build/sanitize-python"
      echo "== Python tests against the module built with -fsanitize=address,undefined"
      if ! cmake -S "$ROOT" -B "$build" -DCORVELA_BUILD_PYTHON=ON -DCORVELA_SANITIZE=address,undefined \
             -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
         ! cmake --build "$build" -j "$JOBS" --target corvela; then
        echo "the Python module does not build yet; skipping the Python tests" >&2
        continue
      fi
      # The interpreter is not instrumented, so libasan must be loaded first; CPython's own
      # allocations at exit are not leaks of ours.
      LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)" \
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
      UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      PYTHONPATH="$build${PYTHONPATH:+:$PYTHONPATH}" \
        "$PY" -m pytest -q -p no:cacheprovider "$ROOT/tests"
      ;;
    *)
      echo "unknown step: $step (asan, tsan or python)" >&2
      exit 2
      ;;
  esac
done
