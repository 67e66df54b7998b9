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

echo "== Neural reference rows in a Python 3.11 environment (at ${SECONDS}s)"
# The reference module needs torch and transformers only, never the extension, so it runs from the
# source tree in an environment of its own: Python 3.11, for the CPU torch wheel these machines
# hold (pip install torch==2.13.0 takes it from disk; PyPI's torch for 3.12 is a CUDA build of
# gigabytes). The environment is kept in build/ between runs. Its rows of distilgpt2 (from the
# Hugging Face hub or its cache, by name) are then studied by the tests with the wheel below.
find_python311() {
  local c
  for c in "$(command -v pyenv >/dev/null 2>&1 && echo "$(pyenv root)/versions/3.11"*/bin/python3)" \
           /root/.pyenv/versions/3.11*/bin/python3 python3.11 python3; do
    [ -n "$c" ] || continue
    if "$c" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 11) else 1)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}
if PY311="$(find_python311)"; then
  REF_VENV="$CORVELA_ROOT/build/reference-venv"
  REF_PACKAGES="torch==2.13.0 transformers numpy pytest"
  if [ ! -x "$REF_VENV/bin/python" ] || [ "$(cat "$REF_VENV/packages" 2>/dev/null)" != "$REF_PACKAGES" ]; then
    rm -rf "$REF_VENV"
    "$PY311" -m venv "$REF_VENV"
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
(cd / && "$WHEEL_VENV/bin/python" -c 'import corvela_text.study, sys; assert corvela_text.__file__.startswith(sys.prefix)')
# So does the command (its package and its console script).
(cd / && "$WHEEL_VENV/bin/python" -c 'import corvela_cli, sys; assert corvela_cli.__file__.startswith(sys.prefix)' \
  && "$WHEEL_VENV/bin/corvela" --help >/dev/null)
# pytest exits 5 when it collected no test; that fails too.
"$WHEEL_VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
echo "== all tests passed in ${SECONDS}s"
