"""Reference rows against the model's own logits: which window and which index each history length
is read from. Needs torch and transformers (the test command runs this file in a Python 3.11
environment with the CPU torch wheel, without the extension: pytest --noconftest); skipped where
they are missing. The model is distilbert/distilgpt2 from the Hugging Face hub or its cache."""

from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="the reference needs torch (pip install corvela[reference])")
transformers = pytest.importorskip("transformers", reason="the reference needs transformers")

from corvela_text.reference import load_reference, make_reference  # noqa: E402

MODEL = "distilbert/distilgpt2"
# A few threads: on a busy machine torch's one per core only contend.
torch.set_num_threads(min(4, torch.get_num_threads()))
TEXT = ("The quick brown fox jumps over the lazy dog. A manual page describes a command, its options "
        "and what it prints; the changelog says what changed in each release and why.")
WINDOW, MIN_CONTEXT = 16, 8  # stride 8: windows start at 0, 8, 16, 24

# (history length p, the window start its row must come from, why). Context = p - start.
CASES = [
    (1, 0, "one token of history: index 0 of the first window"),
    (2, 0, "the first window"),
    (9, 0, "the first window holds more context than a later one could"),
    (16, 0, "the last index of the first window"),
    (17, 8, "one past the first window: the next one, 9 tokens of context"),
    (24, 8, "the last index of the second window"),
    (25, 16, "a window boundary again"),
]


@pytest.fixture(scope="module")
def lm():
    model = transformers.AutoModelForCausalLM.from_pretrained(MODEL, dtype=torch.float32).eval()
    tokens = np.asarray(transformers.AutoTokenizer.from_pretrained(MODEL)(TEXT)["input_ids"], dtype=np.uint16)
    assert len(tokens) >= 34, len(tokens)
    return model, tokens


def softmax_at(model, window_tokens: np.ndarray, index: int) -> np.ndarray:
    with torch.inference_mode():
        logits = model(input_ids=torch.from_numpy(window_tokens.astype(np.int64))[None]).logits[0, index]
    return torch.softmax(logits.double(), dim=-1).numpy()


@pytest.fixture(scope="module")
def written(lm, tmp_path_factory):
    model, tokens = lm
    last = len(tokens) - 1
    positions = [p for p, _, _ in CASES] + [last]
    out = tmp_path_factory.mktemp("ref") / "ref.npz"
    summary = make_reference(MODEL, tokens, out, positions=positions, window=WINDOW, min_context=MIN_CONTEXT,
                             progress=False)
    return tokens, load_reference(out), summary


@pytest.mark.parametrize("p, start, why", CASES + [(None, None, "the last token of the text")])
def test_row_is_the_softmax_at_index_p_minus_1_of_its_window(lm, written, p, start, why):
    model, _ = lm
    tokens, ref, _ = written
    if p is None:
        p = len(tokens) - 1
        start = -(-(p - WINDOW) // (WINDOW - MIN_CONTEXT)) * (WINDOW - MIN_CONTEXT)
    i = int(np.flatnonzero(ref.positions == p)[0])
    # The model's logits over the whole window (not only up to p), at index p - 1 - start.
    expected = softmax_at(model, tokens[start: start + WINDOW], p - 1 - start)
    row = ref.rows[i].astype(np.float64)
    np.testing.assert_allclose(row, expected, rtol=2e-3, atol=2e-7, err_msg=why)
    assert ref.next_tokens[i] == tokens[p]
    assert ref.logprob[i] == pytest.approx(np.log(expected[tokens[p]]), abs=1e-4), why
    with np.load(ref.path) as meta:
        assert meta["context"][i] == p - start, why


def test_the_file_says_what_made_it(written):
    tokens, ref, summary = written
    assert ref.model == MODEL and ref.rows.dtype == np.float16 and ref.vocabulary == 50257
    assert isinstance(ref.rows, np.memmap)  # the rows member is stored, so it maps
    np.testing.assert_array_equal(ref.tokens, tokens[: ref.positions[-1] + 1])
    assert summary.perplexity == pytest.approx(float(np.exp(-np.mean(ref.logprob))), rel=1e-6)
    with np.load(ref.path) as meta:
        assert (int(meta["window"]), int(meta["stride"]), int(meta["min_context"])) == (WINDOW, 8, MIN_CONTEXT)


def test_npy_pair_holds_the_same_rows(lm, written, tmp_path):
    _, tokens, = lm[0], lm[1]
    _, ref, _ = written
    out = tmp_path / "rows.npy"
    make_reference(MODEL, tokens, out, positions=ref.positions, window=WINDOW, min_context=MIN_CONTEXT,
                   dtype="float32", progress=False)
    pair = load_reference(out)
    assert (tmp_path / "rows.meta.npz").exists() and pair.rows.dtype == np.float32
    np.testing.assert_array_equal(pair.positions, ref.positions)
    np.testing.assert_allclose(pair.rows, ref.rows.astype(np.float32), rtol=1e-3, atol=1e-7)


@pytest.mark.parametrize("positions, message", [
    ([0, 5], "history length 0"),
    ([5, 10_000], "has no next token"),
])
def test_positions_without_a_row_are_refused(lm, tmp_path, positions, message):
    _, tokens = lm
    with pytest.raises(ValueError, match=message):
        make_reference(MODEL, tokens, tmp_path / "x.npz", positions=positions, window=WINDOW,
                       min_context=MIN_CONTEXT, progress=False)
    assert not (tmp_path / "x.npz").exists()
