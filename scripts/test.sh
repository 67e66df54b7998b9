#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests and the fuzz seed
# replays; then the Python tests against the wheel that users get, built with PyPI's packages only,
# repaired by auditwheel and installed in a fresh virtual environment.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"
JOBS="${JOBS:-$(nproc)}"

echo "== C++ tests and fuzz seed replays (set-up took ${SECONDS}s)"
# The strict build: conversions and shadowing warned about, every warning an error.
cmake -S . -B build/cpp -DCORVELA_BUILD_TESTS=ON -DCORVELA_STRICT=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$JOBS"
ctest --test-dir build/cpp --output-on-failure -j "$JOBS"

echo "== Wheel: pip-only build, auditwheel repair (at ${SECONDS}s)"
CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" bash scripts/wheel.sh -Ccmake.define.CORVELA_STRICT=ON

echo "== Python tests against the repaired wheel in a fresh virtual environment (at ${SECONDS}s)"
WHEEL_VENV="$CORVELA_ROOT/build/wheel-venv"
rm -rf "$WHEEL_VENV"
"$BASE_PY" -m venv "$WHEEL_VENV"
wheel=(build/wheelhouse/corvela-*manylinux*.whl)
"$WHEEL_VENV/bin/python" -m pip install -q --disable-pip-version-check "${wheel[0]}[test]"
# The tests must see the installed wheel, not a build tree.
"$WHEEL_VENV/bin/python" -c 'import corvela, sys; assert corvela.__file__.startswith(sys.prefix), corvela.__file__'
# The sharded model's package comes with the wheel (checked outside the source tree).
(cd / && "$WHEEL_VENV/bin/python" -c 'import corvela_ray, sys; assert corvela_ray.__file__.startswith(sys.prefix)')
# And the text steps' package (its [test] extra brings tokenizers, which the tokenize tests load).
(cd / && "$WHEEL_VENV/bin/python" -c 'import corvela_text, sys; assert corvela_text.__file__.startswith(sys.prefix)')
# So does the command (its package and its console script).
(cd / && "$WHEEL_VENV/bin/python" -c 'import corvela_cli, sys; assert corvela_cli.__file__.startswith(sys.prefix)' \
  && "$WHEEL_VENV/bin/corvela" --help >/dev/null)
# pytest exits 5 when it collected no test; that fails too.
"$WHEEL_VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
echo "== all tests passed in ${SECONDS}s"
