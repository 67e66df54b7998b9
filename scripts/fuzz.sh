#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the engine instrumented for coverage, ASan and UBSan) and
# runs each for a while on a working corpus seeded from tests/fuzz/seeds.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target ...]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CORVELA_FUZZ_BUILD:-$ROOT/build/fuzz}"
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(fuzz_trie_file fuzz_smoothing_json fuzz_ruleset_json fuzz_model_file)

command -v clang++ >/dev/null || { echo "error: clang++ is required (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCORVELA_BUILD_FUZZ=ON -DCORVELA_BUILD_TESTS=OFF \
  -DCORVELA_SANITIZE=fuzzer-no-link,address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j 2 --target "${TARGETS[@]}"

for t in "${TARGETS[@]}"; do
  corpus="$BUILD/corpus/${t#fuzz_}"
  mkdir -p "$corpus" "$BUILD/findings"
  echo "== $t for ${SECONDS_PER_TARGET}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" -artifact_prefix="$BUILD/findings/$t-" \
    -print_final_stats=1 "$corpus" "$ROOT/tests/fuzz/seeds/${t#fuzz_}"
done
