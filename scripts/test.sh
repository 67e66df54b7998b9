#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the C++ unit tests and the fuzz seed
# replays, the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer; neural
# reference rows made in a Python 3.11 environment with torch (skipped where there is none); then, for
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
  # And the text steps' package (its [test] extra brings tokenizers, which the tokenize tests load).
  (cd / && "$venv/bin/python" -c 'import corvela_text.study, sys; assert corvela_text.__file__.startswith(sys.prefix)')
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

# Neural reference rows in a Python 3.11 environment. The reference module needs torch and
# transformers only, never the extension, so it runs from the source tree in an environment of its
# own: Python 3.11, for the CPU torch wheel these machines hold (pip install torch==2.13.0 takes it
# from disk; PyPI's torch for 3.12 is a CUDA build of gigabytes). The environment is kept in build/
# between runs. Its rows of distilgpt2 (from the Hugging Face hub or its cache, by name) are then
# studied by the tests with the wheel (CORVELA_TEST_REFERENCE).
reference_rows() {
  echo "== Neural reference rows in a Python 3.11 environment (at ${SECONDS}s)"
  local py311
  if py311="$(find_python_version 3.11)"; then
    REF_VENV="$CORVELA_ROOT/build/reference-venv"
    REF_PACKAGES="torch==2.13.0 transformers numpy pytest"
    if [ ! -x "$REF_VENV/bin/python" ] || [ "$(cat "$REF_VENV/packages" 2>/dev/null)" != "$REF_PACKAGES" ]; then
      rm -rf "$REF_VENV"
      "$py311" -m venv "$REF_VENV"
      # shellcheck disable=SC2086  # the list is words
      "$REF_VENV/bin/python" -m pip install -q --disable-pip-version-check $REF_PACKAGES
      echo "$REF_PACKAGES" >"$REF_VENV/packages"
    fi
    # Rows against the model's own logits (the test file skips itself without torch elsewhere);
    # --noconftest: the shared fixtures import the extension, which this environment does not have.
    PYTHONPATH="$CORVELA_ROOT" "$REF_VENV/bin/python" -m pytest -q -p no:cacheprovider --noconftest \
      tests/test_reference_rows.py
    REF_OUT="$CORVELA_ROOT/build/reference-test"
    mkdir -p "$REF_OUT"
    # A GPT-2-tokenized text: this repository's own documentation, the last 1,200 tokens referenced.
    n_tokens="$(TRANSFORMERS_VERBOSITY=error "$REF_VENV/bin/python" - "$REF_OUT/tokens.u16" README.md docs/*.md <<'PYEOF'
import sys
import numpy as np
from transformers import AutoTokenizer
tokenizer = AutoTokenizer.from_pretrained("distilbert/distilgpt2")
ids = []
for name in sys.argv[2:]:
    ids += tokenizer(open(name, encoding="utf-8").read())["input_ids"] + [tokenizer.eos_token_id]
np.asarray(ids, dtype="<u2").tofile(sys.argv[1])
print(len(ids))
PYEOF
  )"
    PYTHONPATH="$CORVELA_ROOT" "$REF_VENV/bin/python" -m corvela_text.reference distilbert/distilgpt2 \
      "$REF_OUT/tokens.u16" "$REF_OUT/distilgpt2.npz" --count 32 --start "$((n_tokens - 1200))" --no-progress
    export CORVELA_TEST_REFERENCE="$REF_OUT/distilgpt2.npz"
  else
    echo "   skipped: no Python 3.11 interpreter (pyenv's 3.11, python3.11 or python3), which torch's CPU" \
         "wheel needs; the study of neural rows is skipped below"
  fi
}

echo "== set-up took ${SECONDS}s"
find_supported_pythons
cpp_tests
sanitizer_tests
reference_rows
for i in "${!versions[@]}"; do
  python_tests "${versions[$i]}" "${interpreters[$i]}" "$@"
done
echo "== all tests passed in ${SECONDS}s (Python ${versions[*]})"
