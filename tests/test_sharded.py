"""A model sharded by first token and served on Ray actors against the single model of the same
tokens: counts, count maps, node counts, smoothing parameters, distributions and scores; actor
deaths during a call; shard sets that are not one model."""

import json
import os
import shutil
import signal
from pathlib import Path

import numpy as np
import pytest
import ray

import corvela
import corvela_ray

CORPUS = Path(__file__).resolve().parent.parent / "data" / "corpus.u16"
TOKENS = 40_000  # a slice keeps the builds fast
N = 4


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, _node_ip_address="127.0.0.1")
    yield
    ray.shutdown()


@pytest.fixture(scope="module")
def tokens() -> np.ndarray:
    return np.asarray(np.memmap(CORPUS, dtype=np.uint16, mode="r")[:TOKENS])


@pytest.fixture(scope="module")
def vocabulary(tokens) -> int:
    return int(tokens.max()) + 1


@pytest.fixture(scope="module", params=[None, "stupid_backoff", "modified_kneser_ney_uniform"],
                ids=["kneser_ney", "stupid_backoff", "uniform_base"])
def single(request, tokens, vocabulary):
    m = corvela.PySmoothedTrie(N, 0)
    m.fit(tokens, N, vocabulary, smoothing_name=request.param)
    return request.param, m


@pytest.fixture(scope="module")
def built(cluster, tmp_path_factory, vocabulary):
    """(smoothing, S) -> shard directory, built once per case."""
    cache: dict = {}

    def get(smoothing, shards):
        if (smoothing, shards) not in cache:
            d = tmp_path_factory.mktemp(f"shards{shards}")
            corvela_ray.build_shards(CORPUS, d, N, shards, root_capacity=vocabulary, max_tokens=TOKENS,
                                     smoothing_name=smoothing)
            cache[smoothing, shards] = d
        return cache[smoothing, shards]

    return get


def random_patterns(tokens, rng, k=300):
    out = [[]]
    for _ in range(k):
        start = int(rng.integers(0, len(tokens) - N))
        length = int(rng.integers(1, N + 1))
        p = [int(x) for x in tokens[start:start + length]]
        out.append([None if rng.random() < 0.3 else x for x in p])
    out.append([None] * N)
    out.append([65535, None])  # a token that starts no window
    return out


@pytest.mark.parametrize("shards,per_actor", [(1, 1), (2, 1), (4, 2)])
def test_sharded_model_equals_single_model(built, single, tokens, shards, per_actor):
    smoothing, m = single
    model = corvela_ray.ShardedModel.open(built(smoothing, shards), shards_per_actor=per_actor)
    rng = np.random.default_rng(shards)

    patterns = random_patterns(tokens, rng)
    assert model.get_counts(patterns).tolist() == m.get_counts(patterns).tolist()
    assert model.get_count([None, int(tokens[7])]) == m.get_count([None, int(tokens[7])])
    assert model.count_nodes() == m.count_nodes()

    contexts = [p for p in patterns if len(p) < N]
    counts, classes = model.count_maps(contexts)
    offsets, keys, want_counts, want_classes = m.followers(contexts)
    for i, (a, b) in enumerate(zip(offsets[:-1], offsets[1:])):
        assert np.flatnonzero(classes[i]).tolist() == keys[a:b].tolist()
        assert counts[i, keys[a:b]].tolist() == want_counts[a:b].tolist()
        assert classes[i, keys[a:b]].tolist() == want_classes[a:b].tolist()

    want = m.smoothing_parameters()
    assert want.keys() == model.smoothing.keys()
    for key, value in want.items():  # bit for bit: estimated once from the summed figures
        assert np.array_equal(model.smoothing[key], value) if key != "name" else model.smoothing[key] == value

    rules = m.get_rule_set()[::5] + ["*+", "+*", "-+", "*"]
    for _ in range(6):
        start = int(rng.integers(0, len(tokens) - 8))
        history = tokens[start:start + int(rng.integers(0, 8))]
        for smoothed in (True, False):
            got = model.distributions(history, rules, smoothed=smoothed)
            ref = m.distributions(history, rules, smoothed=smoothed)
            np.testing.assert_allclose(got, ref, rtol=0, atol=1e-12)
    text = tokens[1000:1080]
    for smoothed in (True, False):
        np.testing.assert_allclose(model.score(text, rules, smoothed=smoothed), m.score(text, rules, smoothed=smoothed),
                                   rtol=0, atol=1e-12)
        assert model.perplexity(text, "+++", smoothed) == pytest.approx(m.perplexity(text, "+++", smoothed), rel=1e-12)
        ids, probs = model.top_k(text, 5, [0, 3, 40], rules, smoothed)
        want_ids, want_probs = m.top_k(text, 5, np.array([0, 3, 40]), rules, smoothed)
        np.testing.assert_allclose(probs, want_probs, rtol=0, atol=1e-12)
        assert np.array_equal(ids, want_ids)  # exact ties (unseen tokens) are broken alike
        reference = rng.dirichlet(np.ones(model.vocabulary_size), size=3)
        for metric in ("tv", "kl"):
            np.testing.assert_allclose(
                model.rule_distances(text, [0, 3, 40], reference, rules, metric, smoothed),
                m.rule_distances(text, [0, 3, 40], reference, rules, metric, smoothed), rtol=1e-9, atol=1e-12)


def test_killed_actor_is_restarted_and_the_call_retried(built, tokens, vocabulary):
    m = corvela.PySmoothedTrie(N, 0)
    m.fit(tokens, N, vocabulary)
    model = corvela_ray.ShardedModel.open(built(None, 2))
    victim = model._actors[1]
    pid = ray.get(victim.pid.remote())

    def kill_once():
        model._after_submit = None
        os.kill(pid, signal.SIGKILL)

    model._after_submit = kill_once  # dies with the batch's remote calls in flight
    text = tokens[3000:3060]
    np.testing.assert_allclose(model.score(text), m.score(text), rtol=0, atol=1e-12)
    assert ray.get(victim.pid.remote()) != pid


def test_shard_sets_that_are_not_one_model_are_refused(built, tmp_path, vocabulary):
    source = built(None, 2)
    cases = {}

    missing = tmp_path / "missing"
    shutil.copytree(source, missing)
    next(missing.glob("shard-0001*")).unlink()
    cases[missing] = "is missing"

    dropped = tmp_path / "dropped"  # the manifest lists one shard of two
    shutil.copytree(source, dropped)
    manifest = json.loads((dropped / "manifest.json").read_text())
    manifest["shards"] = manifest["shards"][:1]
    (dropped / "manifest.json").write_text(json.dumps(manifest))
    cases[dropped] = "windows"

    other = tmp_path / "other"  # one shard from a model with other discounts
    shutil.copytree(source, other)
    smaller = tmp_path / "smaller"
    corvela_ray.build_shards(CORPUS, smaller, N, 2, root_capacity=vocabulary, max_tokens=TOKENS // 2)
    shutil.copy(next(smaller.glob("shard-0001*")), next(other.glob("shard-0001*")))
    cases[other] = "smoothing parameters"

    for directory, message in cases.items():
        with pytest.raises(corvela_ray.ShardError, match=message):
            corvela_ray.ShardedModel.open(directory)


@pytest.mark.parametrize("n", [1, 2])
def test_short_n_grams(cluster, tmp_path, tokens, vocabulary, n):
    """n = 1 has no context at all (every smoothed value is 0 / 0 = NaN), n = 2 only the root's."""
    m = corvela.PySmoothedTrie(n, 0)
    m.fit(tokens, n, vocabulary)
    corvela_ray.build_shards(CORPUS, tmp_path, n, 2, root_capacity=vocabulary, max_tokens=TOKENS)
    model = corvela_ray.ShardedModel.open(tmp_path)
    assert model.count_nodes() == m.count_nodes()
    patterns = [[], [None], [int(tokens[0])], [None, None]][: n + 2]
    assert model.get_counts(patterns).tolist() == m.get_counts(patterns).tolist()
    rules = ["", "-", "*", "+"]
    np.testing.assert_allclose(model.score(tokens[:30], rules), m.score(tokens[:30], rules), rtol=0, atol=1e-12)
