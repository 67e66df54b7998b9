#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests, then the Python tests.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"

echo "== C++ tests"
cmake -S . -B build/cpp -DCORVELA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp -j "$(nproc)"
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"

echo "== Python tests"
install_module
# pytest exits 5 when it collected no test; that fails too.
"$PY" -m pytest -q "$@"
