"""A model sharded by first token and served on Ray actors against the single model of the same
tokens: counts, count maps, node counts, smoothing parameters, distributions and scores; actor
deaths during a call; shard sets that are not one model."""

import ipaddress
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


INTERPOLATED = "interpolated_kneser_ney"


@pytest.fixture(scope="module", params=[None, "stupid_backoff", "modified_kneser_ney_uniform", INTERPOLATED],
                ids=["kneser_ney", "stupid_backoff", "uniform_base", "interpolated"])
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


def edit_manifest(directory, change):
    path = Path(directory) / "manifest.json"
    manifest = json.loads(path.read_text())
    change(manifest)
    path.write_text(json.dumps(manifest))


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
    offsets, keys, want_counts, want_classes = m._followers(contexts)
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


@pytest.mark.parametrize("smoothing", [None, "modified_kneser_ney_uniform"])
@pytest.mark.parametrize("shards,per_actor", [(1, 1), (4, 2)])
def test_rules_without_wildcards_are_scored_from_the_shards_level_terms(built, tokens, vocabulary, smoothing,
                                                                         shards, per_actor):
    """Every level of these rules has a token first: the shards give its terms, no follower moves."""
    m = corvela.PySmoothedTrie(N, 0)
    m.fit(tokens, N, vocabulary, smoothing_name=smoothing)
    model = corvela_ray.ShardedModel.open(built(smoothing, shards), shards_per_actor=per_actor)

    def no_followers(*args, **kwargs):
        raise AssertionError("the follower path was taken")

    model._score_table = no_followers
    unseen = int(np.setdiff1d(np.arange(vocabulary), tokens)[0])  # starts no window: no shard holds it
    text = np.concatenate([tokens[2000:2200], [unseen, unseen], tokens[9000:9100]]).astype(np.uint16)
    rules = ["+", "+++", "++++++", "+-+", "-++", "--+", "", "-"]
    for given in (text, text.astype(np.int64)):
        np.testing.assert_allclose(model.score(given, rules), m.score(given, rules), rtol=0, atol=1e-12)
    bad = text.copy()
    bad[5] = vocabulary
    with pytest.raises(ValueError, match="token id .* at position 5 has no entry"):
        model.score(bad, rules)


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

    smaller = tmp_path / "smaller"
    corvela_ray.build_shards(CORPUS, smaller, N, 2, root_capacity=vocabulary, max_tokens=TOKENS // 2)
    replaced = tmp_path / "replaced"  # one shard file from another build, the manifest unchanged
    shutil.copytree(source, replaced)
    shutil.copy(smaller / "shard-0001-of-0002.corvela", replaced / "shard-0001-of-0002.corvela")
    cases[replaced] = "is truncated or is not this build's"

    other = tmp_path / "other"  # the same, with a manifest that names it: its discounts differ
    shutil.copytree(replaced, other)
    foreign = json.loads((smaller / "manifest.json").read_text())["shards"][1]
    edit_manifest(other, lambda m: m["shards"].__setitem__(1, foreign))
    cases[other] = "smoothing parameters"

    for field, value in [("n_gram_max_length", N + 1), ("vocabulary_size", vocabulary + 1),
                         ("smoothing", "stupid_backoff")]:
        edited = tmp_path / f"edited-{field}"  # the manifest is not believed over the shard files
        shutil.copytree(source, edited)
        edit_manifest(edited, lambda m: m.__setitem__(field, value))
        cases[edited] = field.replace("_size", " size") if field != "smoothing" else "not the manifest's"

    truncated = tmp_path / "truncated"  # a shard file cut short, its size in the manifest too
    shutil.copytree(source, truncated)
    shard = truncated / "shard-0000-of-0002.corvela"
    shard.write_bytes(shard.read_bytes()[:5000])
    cases[truncated] = "shard-0000-of-0002.corvela has 5000 bytes"
    cut = tmp_path / "cut"
    shutil.copytree(truncated, cut)
    edit_manifest(cut, lambda m: m["shards"][0].update(bytes=5000, fingerprint=corvela_ray.shard_fingerprint(
        cut / "shard-0000-of-0002.corvela")))
    cases[cut] = "shard file .*shard-0000-of-0002.corvela cannot be opened"

    for directory, message in cases.items():
        with pytest.raises(corvela_ray.ShardError, match=message):
            corvela_ray.ShardedModel.open(directory)


@pytest.mark.parametrize("smoothing", [None, INTERPOLATED])
@pytest.mark.parametrize("n", [1, 2])
def test_short_n_grams(cluster, tmp_path, tokens, vocabulary, n, smoothing):
    """n = 1 has no context at all (every smoothed value is 0 / 0 = NaN), n = 2 only the root's."""
    m = corvela.PySmoothedTrie(n, 0)
    m.fit(tokens, n, vocabulary, smoothing_name=smoothing)
    corvela_ray.build_shards(CORPUS, tmp_path, n, 2, root_capacity=vocabulary, max_tokens=TOKENS,
                             smoothing_name=smoothing)
    model = corvela_ray.ShardedModel.open(tmp_path)
    assert model.count_nodes() == m.count_nodes()
    patterns = [[], [None], [int(tokens[0])], [None, None]][: n + 2]
    assert model.get_counts(patterns).tolist() == m.get_counts(patterns).tolist()
    rules = ["", "-", "*", "+"]
    np.testing.assert_allclose(model.score(tokens[:30], rules), m.score(tokens[:30], rules), rtol=0, atol=1e-12)


# Small sequences whose left-extension counts cross shards in every way: the last n - 1 tokens
# spell paths that are nodes of no shard (their first token owned by a shard, or starting no
# window at all: routed to shard 0), V = 1, more shards than first tokens.
SMALL_SEQUENCES = [
    ([0, 1, 0, 1, 2, 0, 1, 3], 3, 2),
    ([2, 0, 1, 2, 0, 1, 4, 3, 5], 4, 3),
    ([0] * 12, 3, 2),
    ([3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5], 4, 3),
    ([int(t) for t in np.random.default_rng(11).integers(0, 6, 400)], 5, 3),
]


@pytest.mark.parametrize("sequence,n,shards", SMALL_SEQUENCES, ids=["tail", "unowned-tail", "v1", "digits", "random"])
def test_interpolated_kneser_ney_is_served_exactly(cluster, tmp_path, sequence, n, shards):
    """Every query of the sharded model equals the single model's, wildcards anywhere in the context."""
    v = max(sequence) + 1
    m = corvela.PySmoothedTrie(n, 0)
    m.fit(np.array(sequence, np.uint16), n, v, smoothing_name=INTERPOLATED)
    corvela_ray.build_shards(write_tokens(tmp_path / "t.u16", sequence), tmp_path / "shards", n, shards,
                             smoothing_name=INTERPOLATED)
    model = corvela_ray.ShardedModel.open(tmp_path / "shards", shards_per_actor=2)
    for key, value in m.smoothing_parameters().items():
        assert np.array_equal(model.smoothing[key], value) if key != "name" else model.smoothing[key] == value
    rules = m.get_rule_set()
    text = np.array(sequence[-12:] + sequence[:9], np.uint16)
    np.testing.assert_allclose(model.score(text, rules), m.score(text, rules), rtol=0, atol=1e-12)
    for start in range(0, len(text), 4):
        history = text[start:start + n]
        np.testing.assert_allclose(model.distributions(history, rules), m.distributions(history, rules),
                                   rtol=0, atol=1e-12)
    positions = np.arange(len(text))
    ids, probs = model.top_k(text, 3, positions, rules)
    want_ids, want_probs = m.top_k(text, 3, positions, rules)
    np.testing.assert_allclose(probs, want_probs, rtol=0, atol=1e-12)
    assert np.array_equal(ids, want_ids)
    reference = np.random.default_rng(1).dirichlet(np.ones(v), size=len(positions))
    np.testing.assert_allclose(model.rule_distances(text, positions, reference, rules, "kl"),
                               m.rule_distances(text, positions, reference, rules, "kl"), rtol=1e-9, atol=1e-12)
    assert model.perplexity(text, "+" * (n - 1)) == pytest.approx(m.perplexity(text, "+" * (n - 1)), rel=1e-12)


def section(path, kind):
    """(offset, bytes) of the first section of `kind` in a model file (its table: 32-byte entries
    from byte 64 of kind u32, depth u32, offset u64, bytes u64, checksum u64)."""
    data = Path(path).read_bytes()
    count = int.from_bytes(data[40:44], "little")
    for i in range(count):
        entry = data[64 + 32 * i:64 + 32 * (i + 1)]
        if int.from_bytes(entry[0:4], "little") == kind:
            return int.from_bytes(entry[8:16], "little"), int.from_bytes(entry[16:24], "little")
    raise AssertionError(f"no section of kind {kind}")


def test_shards_without_their_left_extension_counts_are_refused(built, tmp_path, vocabulary):
    source = built(INTERPOLATED, 2)
    name = "shard-0001-of-0002.corvela"

    def damaged(label, change):
        d = tmp_path / label
        shutil.copytree(source, d)
        change(d / name)
        size = (d / name).stat().st_size
        edit_manifest(d, lambda m: m["shards"][1].update(bytes=size, fingerprint=corvela_ray.shard_fingerprint(d / name)))
        return d

    def drop_counts(path):  # the same trie and parameters through files that carry no counts
        shard = corvela.PySmoothedTrie.open(str(path))
        shard.save(str(path.parent / "plain"))
        again = corvela.PySmoothedTrie(N, 0)
        again.load(str(path.parent / "plain"))
        path.unlink()
        again.save_model(str(path))

    def overwrite(offset_in_section, value):
        def change(path):
            offset, _ = section(path, 6)
            data = bytearray(path.read_bytes())
            data[offset + offset_in_section:offset + offset_in_section + 4] = value.to_bytes(4, "little")
            path.write_bytes(bytes(data))
        return change

    def one_count_off(path):  # a count of 1 made 5: the summed counts of counts no longer agree
        offset, size = section(path, 6)
        data = bytearray(path.read_bytes())
        counts = np.frombuffer(bytes(data[offset + 16:offset + size]), np.uint32)
        at = offset + 16 + 4 * int(np.flatnonzero(counts == 1)[0])
        data[at:at + 4] = (5).to_bytes(4, "little")
        path.write_bytes(bytes(data))

    cases = {
        damaged("missing", drop_counts): "holds no left-extension counts",
        damaged("depth", overwrite(4, N + 3)): f"{name} cannot be opened: .*made for n = {N + 3}",
        damaged("count", one_count_off): "smoothing parameters are not those of the shards' summed figures",
    }
    for directory, message in cases.items():
        with pytest.raises(corvela_ray.ShardError, match=message):
            corvela_ray.ShardedModel.open(directory)


@pytest.mark.parametrize("text,message", [
    ("{not json", "is not JSON"),
    ("{}", "names no shards"),
    ("[]", "is a JSON list, not an object"),
    ('{"n_gram_max_length": 4, "windows": 10, "shards": ["shard-0000-of-0001.corvela"], '
     '"smoothing": "modified_kneser_ney"}', "has no build id or shard checksums"),
])
def test_unreadable_manifests_are_refused_by_name(tmp_path, text, message):
    (tmp_path / "manifest.json").write_text(text)
    with pytest.raises(corvela_ray.ShardError, match=f"manifest {tmp_path}/manifest.json {message}"):
        corvela_ray.ShardedModel.open(tmp_path)


def test_a_manifest_that_lists_no_shards_is_refused(built, tmp_path):
    shutil.copytree(built(None, 2), tmp_path / "m")
    edit_manifest(tmp_path / "m", lambda m: m.__setitem__("shards", []))
    with pytest.raises(corvela_ray.ShardError, match="lists no shards"):
        corvela_ray.ShardedModel.open(tmp_path / "m")


def test_a_restarted_actor_refuses_a_replaced_shard_file(built, tmp_path, tokens):
    directory = tmp_path / "m"
    shutil.copytree(built(None, 2), directory)
    model = corvela_ray.ShardedModel.open(directory)
    victim = model._actors[1]
    pid = ray.get(victim.pid.remote())
    shard = directory / "shard-0001-of-0002.corvela"
    changed = bytearray(shard.read_bytes())
    changed[len(changed) // 2] ^= 0x10  # same size, other content; saved aside and renamed over
    (directory / "new").write_bytes(changed)
    os.replace(directory / "new", shard)
    os.kill(pid, signal.SIGKILL)
    with pytest.raises(corvela_ray.ShardError, match="shard-0001-of-0002.corvela is not the file build"):
        model.score(tokens[3000:3060])


def write_tokens(path, tokens) -> Path:
    np.asarray(tokens, dtype=np.uint16).tofile(path)
    return Path(path)


def test_build_shards_takes_every_id_into_the_vocabulary_by_default(cluster, tmp_path, tokens):
    """The largest id is the last token, which starts no window; with the vocabulary below it no
    model of these tokens can be built."""
    text = np.array(tokens[:3000])
    text[-1] = int(text.max()) + 3
    path = write_tokens(tmp_path / "tokens.u16", text)
    corvela_ray.build_shards(path, tmp_path / "m", N, 2)
    model = corvela_ray.ShardedModel.open(tmp_path / "m")
    single = corvela.PySmoothedTrie(N, 0)
    single.fit(text, N, int(text.max()) + 1)
    assert model.vocabulary_size == int(text.max()) + 1
    assert model.count_nodes() == single.count_nodes()
    np.testing.assert_allclose(model.score(text[:40]), single.score(text[:40]), rtol=0, atol=1e-12)
    with pytest.raises(ValueError, match=f"root_capacity 100 does not hold token id {int(text.max())} of {path}"):
        corvela_ray.build_shards(path, tmp_path / "small", N, 2, root_capacity=100)


@pytest.mark.parametrize("content,message", [
    (b"", "has 0 usable tokens, fewer than one window"),
    (b"\x01\x00\x02\x00", "has 2 usable tokens, fewer than one window"),
    (b"\x01\x00\x02", "has 3 bytes, not a whole number of uint16 tokens"),
])
def test_build_shards_refuses_corpora_without_a_window(cluster, tmp_path, content, message):
    path = tmp_path / "tokens.u16"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=f"token file {path} {message}"):
        corvela_ray.build_shards(path, tmp_path / "m", N, 2)


def listening_addresses(pids: set[int]) -> set[str]:
    """The local addresses of the TCP sockets the given processes listen on (from /proc)."""
    inodes = set()
    for pid in pids:
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        except OSError:
            continue  # the process ended meanwhile
    out = set()
    for table, width in (("/proc/net/tcp", 4), ("/proc/net/tcp6", 16)):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] != "0A" or fields[9] not in inodes:  # 0A: listening
                    continue
                raw = bytes.fromhex(fields[1].split(":")[0])
                words = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))  # host-order words
                address = ipaddress.ip_address(words)
                if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
                    address = address.ipv4_mapped
                out.add(str(address))
    return out


def descendants(root: int) -> set[int]:
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry))
    out, todo = set(), [root]
    while todo:
        pid = todo.pop()
        out.add(pid)
        todo.extend(children.get(pid, []))
    return out


def test_the_test_cluster_serves_on_loopback_only(built):
    """Every Ray process of the test cluster (this process and what it started) registers and
    listens on 127.0.0.1 only."""
    model = corvela_ray.ShardedModel.open(built(None, 2))
    assert {ray.get(a.node_ip_address.remote()) for a in model._actors} == {"127.0.0.1"}
    assert {n["NodeManagerAddress"] for n in ray.nodes()} == {"127.0.0.1"}
    addresses = listening_addresses(descendants(os.getpid()))
    assert addresses and addresses <= {"127.0.0.1"}, addresses


def test_the_package_exports_its_public_names_from_its_modules():
    """The package's names resolve from its top level, and ShardError keeps the name an actor's
    refusal is found by in Ray's error text."""
    public = ["build_shards", "first_token_counts", "assign_first_tokens", "ShardedModel", "ShardError",
              "read_manifest", "shard_fingerprint", "shard_checksum"]
    assert corvela_ray.__all__ == public
    assert all(callable(getattr(corvela_ray, name)) for name in public)
    assert corvela_ray.ShardError.__module__ == "corvela_ray"
    assert {m.__name__ for m in (corvela_ray.build, corvela_ray.manifest, corvela_ray.actor, corvela_ray.model)} == {
        "corvela_ray.build", "corvela_ray.manifest", "corvela_ray.actor", "corvela_ray.model"}
