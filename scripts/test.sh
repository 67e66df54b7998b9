#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests and the fuzz seed
# replays, the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer; then, for
# every Python version the package claims (its "Programming Language :: Python :: 3.X"
# classifiers), the Python tests against the wheel that users get, built with PyPI's packages
# only, repaired by auditwheel and installed in a fresh virtual environment.
# Environment: JOBS (parallel jobs, default: every CPU), CORVELA_SKIP_SANITIZE=1 (leave out the
# sanitizer step, for a quicker local run; CI runs it). Arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$CORVELA_ROOT"
JOBS="${JOBS:-$(nproc)}"

# The Python versions the package claims, from pyproject.toml's classifiers.
supported_pythons() {
  "$PY" - <<'EOF'
import re, tomllib
with open("pyproject.toml", "rb") as f:
    classifiers = tomllib.load(f)["project"]["classifiers"]
for c in classifiers:
    m = re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c)
    if m:
        print(m.group(1))
EOF
}

# The wheel built for one interpreter, repaired, installed in a fresh virtual environment of that
# interpreter, and the Python tests run there. Extra arguments go to pytest.
python_tests() {  # version interpreter [pytest arguments]
  local version="$1" base="$2" venv="$CORVELA_ROOT/build/wheel-venv-$1" start=$SECONDS
  shift 2
  echo "== Python $version ($base): pip-only wheel, auditwheel repair (at ${SECONDS}s)"
  rm -rf "$venv"
  "$base" -m venv "$venv"
  # The wheel is built by the test environment's own pip, for its interpreter; building installs
  # nothing into that environment (pip builds in an isolated one).
  CORVELA_WHEEL_PYTHON="$venv/bin/python" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
    bash scripts/wheel.sh -Ccmake.define.CORVELA_STRICT=ON
  local tag
  tag="$("$venv/bin/python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
  local wheel=(build/wheelhouse/corvela-*-"$tag"-*manylinux*.whl)
  [ -f "${wheel[0]}" ] || { echo "error: no repaired $tag wheel in build/wheelhouse" >&2; exit 1; }

  echo "== Python $version: tests against ${wheel[0]##*/} in a fresh virtual environment (at ${SECONDS}s)"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${wheel[0]}[test]"
  # The tests must see the installed wheel, not a build tree.
  "$venv/bin/python" -c 'import corvela, sys; assert corvela.__file__.startswith(sys.prefix), corvela.__file__'
  # The sharded model's package comes with the wheel (checked outside the source tree).
  (cd / && "$venv/bin/python" -c 'import corvela_ray, sys; assert corvela_ray.__file__.startswith(sys.prefix)')
  # So does the command (its package and its console script).
  (cd / && "$venv/bin/python" -c 'import corvela_cli, sys; assert corvela_cli.__file__.startswith(sys.prefix)' \
    && "$venv/bin/corvela" --help >/dev/null)
  # pytest exits 5 when it collected no test; that fails too (set -e).
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
  echo "== Python $version: passed in $((SECONDS - start))s"
}

# Every claimed version is tested; one that is not on this machine fails the run (before anything
# is built) rather than passing it untested. Sets `versions` and `interpreters`, in the same order.
find_supported_pythons() {
  mapfile -t versions < <(supported_pythons)
  [ ${#versions[@]} -gt 0 ] || { echo "error: pyproject.toml claims no Python version" >&2; exit 1; }
  interpreters=()
  local version interpreter
  for version in "${versions[@]}"; do
    interpreter="$(find_python_version "$version")" || {
      echo "error: Python $version is claimed in pyproject.toml but not installed here; install it" \
           "(pyenv install $version, or the system's python$version and python$version-venv)" >&2
      exit 1
    }
    interpreters+=("$interpreter")
  done
}

cpp_tests() {
  echo "== C++ tests and fuzz seed replays (at ${SECONDS}s)"
  # The strict build: conversions and shadowing warned about, every warning an error.
  cmake -S . -B build/cpp -DCORVELA_BUILD_TESTS=ON -DCORVELA_STRICT=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/cpp -j "$JOBS"
  ctest --test-dir build/cpp --output-on-failure -j "$JOBS"
}

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer (leaks detected too).
sanitizer_tests() {
  if [ "${CORVELA_SKIP_SANITIZE:-0}" = 1 ]; then
    echo "== C++ tests under ASan+UBSan: left out (CORVELA_SKIP_SANITIZE=1)"
    return 0
  fi
  local start=$SECONDS
  echo "== C++ tests under ASan+UBSan (at ${SECONDS}s)"
  JOBS="$JOBS" bash scripts/sanitize.sh asan
  echo "== C++ tests under ASan+UBSan passed in $((SECONDS - start))s"
}

echo "== set-up took ${SECONDS}s"
find_supported_pythons
cpp_tests
sanitizer_tests
for i in "${!versions[@]}"; do
  python_tests "${versions[$i]}" "${interpreters[$i]}" "$@"
done
echo "== all tests passed in ${SECONDS}s (Python ${versions[*]})"
