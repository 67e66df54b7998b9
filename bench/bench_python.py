"""Python-side benchmark of corvela: fit from a list, probability queries cold and warm, the cost
of building the Python results, and a side-by-side with NLTK's nltk.lm on a small prefix.

Usage: .venv/bin/python bench/bench_python.py [--corpus PATH] [--nltk-tokens N] [--no-nltk]
NLTK is only needed here (pip install nltk); it is not a test dependency. Prints one JSON line.
"""

from __future__ import annotations

import argparse
import json
import resource
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from corpus import BIG_CORPUS, CORPUS, load_tokens  # noqa: E402

import corvela  # noqa: E402

N = 5
HISTORIES = 5  # histories per query measurement; the median is reported
NLTK_SAMPLE = 100  # words scored with NLTK to extrapolate one full distribution


def clock(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return time.perf_counter() - start, result


def pick_histories(tokens: list[int], count: int) -> list[list[int]]:
    """Histories of length N - 1 taken from the corpus at evenly spaced positions."""
    step = max(1, (len(tokens) - N) // count)
    return [tokens[i * step: i * step + N - 1] for i in range(count)]


def bench_corvela(tokens: list[int], vocab_size: int) -> dict:
    model = corvela.PySmoothedTrie(N, vocab_size)
    fit_list, _ = clock(model.fit, tokens, N, vocab_size)
    fit_array, _ = clock(model.fit, np.asarray(tokens, dtype=np.uint16), N, vocab_size)
    rules = len(model.get_unsmoothed_probabilities([0] * (N - 1)))

    out = {"fit_from_list_s": fit_list, "fit_from_uint16_array_s": fit_array, "rules": rules,
           "nodes": model.count_nodes()}
    for name, query in (("smoothed", model.get_smoothed_probabilities),
                        ("unsmoothed", model.get_unsmoothed_probabilities)):
        cold, warm, build, per_entry = [], [], [], []
        for history in pick_histories(tokens, HISTORIES):
            model.reset_cache()
            t_cold, result = clock(query, history)
            t_warm, result = clock(query, history)
            # Building the result (a list of (str, list of float)) cannot be timed from outside the
            # call. Estimate: copying the same lists at C level (list slots and reference counts;
            # the module shares one float object among equal values, so this is close to its
            # work). For comparison, one new float per entry as numpy's tolist makes them.
            t_build, _ = clock(lambda: [(rule, list(dist)) for rule, dist in result])
            arrays = [(rule, np.asarray(dist)) for rule, dist in result]
            t_per_entry, _ = clock(lambda: [(rule, a.tolist()) for rule, a in arrays])
            cold.append(t_cold)
            warm.append(t_warm)
            build.append(t_build)
            per_entry.append(t_per_entry)
        out[f"{name}_cold_s"] = statistics.median(cold)
        out[f"{name}_warm_s"] = statistics.median(warm)
        out[f"{name}_result_build_estimate_s"] = statistics.median(build)
        out[f"{name}_result_build_share_warm"] = statistics.median(b / w for b, w in zip(build, warm))
        out[f"{name}_result_build_share_cold"] = statistics.median(b / c for b, c in zip(build, cold))
        out[f"{name}_one_float_per_entry_build_s"] = statistics.median(per_entry)
    out["result_floats_per_query"] = rules * vocab_size
    return out


def bench_vs_nltk(tokens: list[int]) -> dict:
    """Fit and one full next-token distribution for a 4-token context, both libraries, same data."""
    from nltk.lm import KneserNeyInterpolated
    from nltk.lm.preprocessing import padded_everygram_pipeline

    words = [str(t) for t in tokens]
    history = tokens[len(tokens) // 2: len(tokens) // 2 + N - 1]
    context = tuple(str(t) for t in history)

    lm = KneserNeyInterpolated(N)
    def nltk_fit():
        train, vocab = padded_everygram_pipeline(N, [words])
        lm.fit(train, vocab)
    nltk_fit_s, _ = clock(nltk_fit)
    # NLTK scores one word per call and takes about a tenth of a second per score at order 5, so
    # the full distribution is extrapolated from a sample of words.
    vocabulary = sorted(lm.vocab)
    sample = vocabulary[:: max(1, len(vocabulary) // NLTK_SAMPLE)][:NLTK_SAMPLE]
    nltk_sample_s, _ = clock(lambda: [lm.score(w, context) for w in sample])
    nltk_query_s = nltk_sample_s / len(sample) * len(vocabulary)

    vocab_size = max(tokens) + 1
    model = corvela.PySmoothedTrie(N, vocab_size)
    corvela_fit_s, _ = clock(model.fit, tokens, N, vocab_size)
    model.reset_cache()
    # The rule "++++" keeps the whole 4-token context: the same conditioning as NLTK's order 5.
    corvela_query_s, _ = clock(model.get_smoothed_probabilities, history, ["++++"])
    return {
        "tokens": len(tokens),
        "nltk_fit_s": nltk_fit_s,
        "corvela_fit_s": corvela_fit_s,
        "fit_speedup": nltk_fit_s / corvela_fit_s,
        "nltk_score_s": nltk_sample_s / len(sample),
        "nltk_scores_timed": len(sample),
        "nltk_distribution_s_extrapolated": nltk_query_s,
        "nltk_vocabulary": len(vocabulary),
        "corvela_distribution_cold_s": corvela_query_s,
        "corvela_vocabulary": vocab_size,
        "distribution_speedup": nltk_query_s / corvela_query_s,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corpus", type=Path, default=BIG_CORPUS if BIG_CORPUS.exists() else CORPUS)
    parser.add_argument("--nltk-tokens", type=int, default=200_000)
    parser.add_argument("--no-nltk", action="store_true")
    args = parser.parse_args()

    tokens = load_tokens(args.corpus).tolist()
    vocab_size = max(tokens) + 1
    result = {"corpus": str(args.corpus), "tokens": len(tokens), "n": N, "vocabulary": vocab_size}
    result.update(bench_corvela(tokens, vocab_size))
    if not args.no_nltk:
        try:
            result["vs_nltk"] = bench_vs_nltk(tokens[: args.nltk_tokens])
        except ImportError:
            result["vs_nltk"] = "nltk not installed (pip install nltk)"
    result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


if __name__ == "__main__":
    main()
