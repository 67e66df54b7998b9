#!/usr/bin/env bash
# Builds the real data the study and the real-reference benchmarks use (README.txt in the output
# folder says what each file is): English documentation text tokenized with GPT-2's tokenizer, an
# n = 8 model fitted on 10 M tokens of it, and GPT-2's and distilgpt2's float16 next-token rows at
# 4,000 held-out positions with 512 or more tokens of context.
#   bash bench/make_real_reference.sh [OUT]          (default bench/data/real)
# Needs a Python 3.11 interpreter for torch 2.13.0's CPU wheel (REFERENCE_PY overrides), the
# project's .venv with the module built (bash scripts/quick.sh), and the Hugging Face hub or its
# cache for the tokenizer and the two models. The model runs are pinned to two CPUs; their
# tokens/s and peak memory are printed (GNU time) for the benchmark notes. The folder's README.txt
# comes from bench/real_data_readme.txt.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="${1:-$ROOT/bench/data/real}"
mkdir -p "$OUT"
REF_VENV="${REF_VENV:-$OUT/venv311}"
if [ ! -x "$REF_VENV/bin/python" ]; then
  PY311="${REFERENCE_PY:-$(command -v python3.11 || true)}"
  [ -n "$PY311" ] || { echo "error: no python3.11 for torch 2.13.0 (set REFERENCE_PY)" >&2; exit 1; }
  "$PY311" -m venv "$REF_VENV"
  "$REF_VENV/bin/pip" install -q --disable-pip-version-check torch==2.13.0 transformers numpy tokenizers pytest
fi
RPY="$REF_VENV/bin/python"
PY="${CORVELA_PY:-$ROOT/.venv/bin/python}"
TIME=(/usr/bin/time -f "peak RSS %M KiB, wall %e s")

echo "== corpus" >&2
RAYON_NUM_THREADS=4 "$RPY" "$ROOT/bench/make_real_corpus.py" "$OUT" --train-tokens 10000000 --held-out-tokens 300000

echo "== model: n = 8, root_capacity 50,257" >&2
"$PY" - "$OUT" <<'PYEOF'
import sys, time
import numpy as np
import corvela
out = sys.argv[1]
tokens = np.memmap(f"{out}/tokens.u16", dtype="<u2", mode="r")
t = time.perf_counter()
corvela.PySmoothedTrie.fit_to_file(f"{out}/model_n8.corvela", tokens, 8, 50257, 2 << 30,
                                   smoothing_name="modified_kneser_ney_uniform")
print(f"fitted {len(tokens):,} tokens in {time.perf_counter() - t:.1f} s")
PYEOF

echo "== positions: every 16th history length from 512, 4,000 of them" >&2
"$RPY" -c "import numpy as np; np.save('$OUT/positions.npy', np.arange(512, 512 + 16 * 4000, 16))"

for model in openai-community/gpt2 distilbert/distilgpt2; do
  name="reference_${model#*/}.npz"
  echo "== $name ($model, 2 CPUs)" >&2
  (cd "$ROOT" && taskset -c 0,1 "${TIME[@]}" "$RPY" -m corvela_text.reference "$model" "$OUT/heldout.u16" \
     "$OUT/$name" --positions "$OUT/positions.npy" --threads 2)
done

# What each file is, for whoever uses the folder next.
cp "$ROOT/bench/real_data_readme.txt" "$OUT/README.txt"
echo "== wrote $OUT (README.txt says what each file is)" >&2
