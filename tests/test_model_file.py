"""The model file: save_model, open, pickling by path, refusal of damaged files."""

from __future__ import annotations

import multiprocessing
import pickle
import struct

from pathlib import Path

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS, same_distributions

T = corvela.PySmoothedTrie

# Header fields (offset, struct format) of the file layout.
HEADER = 64
ENTRY = 24


def fitted(tokens, n, capacity, smoothing=None):
    m = T(n, capacity)
    m.fit(tokens, n, capacity, smoothing_name=smoothing)
    return m


def observe(m, n, vocab):
    """Everything a model answers that the file must keep: counts, node census, both distributions."""
    histories = [[], [1], [1, 2], [2, 3, 1], [3, 1, 2, 3][: max(n - 1, 0)], [0, 0, 0, 0]]
    patterns = [[], [1], [None, 2], [1, 2], [1, None, 3], [None, None, None]]
    return {
        "counts": [m.get_count(p[:n]) for p in patterns],
        "nodes": m.count_nodes(),
        "smoothed": [m.get_smoothed_probabilities(h) for h in histories if all(t < max(vocab, 1) for t in h)],
        "unsmoothed": [m.get_unsmoothed_probabilities(h) for h in histories if all(t < max(vocab, 1) for t in h)],
    }


def same(a, b) -> bool:
    if a["counts"] != b["counts"] or a["nodes"] != b["nodes"]:
        return False
    for key in ("smoothed", "unsmoothed"):
        if len(a[key]) != len(b[key]) or not all(same_distributions(x, y) for x, y in zip(a[key], b[key])):
            return False
    return True


KINDS = [
    pytest.param(SMALL_TOKENS, n, cap, sm, id=f"n{n}-V{cap}-{sm or 'kn'}")
    for n in (1, 2, 3, 5)
    for cap in (5, 8)  # every id below V (a follower at or above V is an index error)
    for sm in (None, "stupid_backoff")
] + [
    pytest.param([], 3, 0, None, id="empty-trie"),
    pytest.param([], 2, 4, "stupid_backoff", id="no-windows"),
    pytest.param(SMALL_TOKENS, 0, 3, None, id="n0"),
    pytest.param([0] * 50, 4, 1, None, id="V1-one-token"),
]


@pytest.mark.parametrize("tokens, n, cap, smoothing", KINDS)
def test_round_trip_matches_source_and_classic_files(tmp_path, tokens, n, cap, smoothing):
    source = fitted(tokens, n, cap, smoothing)
    source.set_all_ruleset_by_length(min(n, 3))  # a ruleset that is not the default one
    path = str(tmp_path / "m.cvm")
    source.save_model(path)
    opened = T.open(path)
    vocab = len(source.get_unsmoothed_probabilities([])[0][1]) if source.get_unsmoothed_probabilities([]) else cap
    expected = observe(source, n, vocab)
    assert same(observe(opened, n, vocab), expected)

    source.save(str(tmp_path / "classic"))
    loaded = T(n, cap)
    if smoothing:
        loaded.fit_smoothing(smoothing)
    loaded.load(str(tmp_path / "classic"))
    assert same(observe(loaded, n, vocab), expected)

    # An opened model saves again to the same bytes, even over its own (still mapped) file.
    before = open(path, "rb").read()
    opened.save_model(path)
    assert open(path, "rb").read() == before
    assert opened.count_nodes() == source.count_nodes()


def test_pickles_as_its_path_until_changed(tmp_path):
    m = fitted(SMALL_TOKENS, 3, 5)
    with pytest.raises(TypeError, match="save it first"):
        pickle.dumps(m)
    path = tmp_path / "m.cvm"
    m.save_model(str(path))
    opened = T.open(str(path))
    data = pickle.dumps(opened)
    assert str(path).encode() in data and len(data) < 500
    again = pickle.loads(data)
    assert again.get_count([1, 2]) == 2
    for change in (lambda m: m.set_suffix_ruleset_by_length(2), lambda m: m.fit(SMALL_TOKENS, 3, 5),
                   lambda m: m.fit_smoothing("stupid_backoff")):
        changed = T.open(str(path))
        change(changed)  # no longer what the file holds
        with pytest.raises(TypeError, match="save_model"):
            pickle.dumps(changed)


def _query(model_and_history):
    model, history = model_and_history
    return model.get_count(history), model.get_smoothed_probabilities(history)[0][1][:3]


def test_opened_model_in_a_spawn_pool(tmp_path):
    m = fitted(SMALL_TOKENS, 3, 5)
    path = str(tmp_path / "m.cvm")
    m.save_model(path)
    opened = T.open(path)
    work = [(opened, [1, 2]), (opened, [2, 3]), (opened, [3, 1])]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.map(_query, work)
    assert got == [_query(w) for w in work]


def _good_file(tmp_path) -> bytes:
    m = fitted(SMALL_TOKENS, 3, 5)
    m.save_model(str(tmp_path / "good.cvm"))
    return (tmp_path / "good.cvm").read_bytes()


def _patch(data: bytes, offset: int, fmt: str, value) -> bytes:
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def _entry(data: bytes, i: int) -> tuple[int, int, int, int]:
    return struct.unpack_from("<IIQQ", data, HEADER + ENTRY * i)


def _damage(name: str, data: bytes) -> bytes:
    # Table of the n = 3 model: key, count, first_child of depths 1 and 2, key and count of depth 3,
    # then smoothing (8) and ruleset (9).
    fc_entry = 2
    _, _, fc_off, fc_size = _entry(data, fc_entry)
    count2 = 4  # key[2], count[2]
    return {
        "empty": lambda: b"",
        "header cut": lambda: data[:40],
        "table cut": lambda: data[:HEADER + 10],
        "cut in a level": lambda: data[: fc_off + 4],
        "last byte cut": lambda: data[:-1],
        "trailing byte": lambda: data + b"\0",
        "bad magic": lambda: b"X" + data[1:],
        "other byte order": lambda: _patch(data, 12, "<I", 0x04030201),
        "future version": lambda: _patch(data, 8, "<I", 99),
        "huge depth": lambda: _patch(data, 20, "<I", 0xFFFFFFFF),
        "depth and count disagree": lambda: _patch(data, 20, "<I", 2),
        "wrong vocabulary": lambda: _patch(data, 32, "<Q", 6),
        "section kind swapped": lambda: _patch(data, HEADER + ENTRY * 1, "<I", 1),
        "section past the end": lambda: _patch(data, HEADER + ENTRY * fc_entry + 16, "<Q", 1 << 62),
        "section offset wraps": lambda: _patch(data, HEADER + ENTRY * fc_entry + 8, "<Q", (1 << 64) - 64),
        "misaligned section": lambda: _patch(data, HEADER + ENTRY * fc_entry + 8, "<Q", fc_off + 4),
        "overlapping sections": lambda: _patch(data, HEADER + ENTRY * count2 + 8, "<Q", _entry(data, 3)[2]),
        "child link beyond next level": lambda: _patch(data, fc_off + fc_size - 4, "<I", 1 << 30),
        "child links out of order": lambda: _patch(data, fc_off + 4, "<I", 1 << 20),
        "unknown smoothing": lambda: _patch(data, 28, "<I", 7),
        "key beyond the vocabulary": lambda: _patch(data, _entry(data, 0)[2] + 8, "<H", 200),
        "Kneser-Ney arrays too long": lambda: _patch(data, _entry(data, 8)[2] + 8, "<Q", 1 << 61),
        "ruleset not JSON": lambda: data[: _entry(data, 9)[2]] + b"{" + data[_entry(data, 9)[2] + 1:],
    }[name]()


DAMAGE = [
    ("empty", "shorter than the header"),
    ("header cut", "shorter than the header"),
    ("table cut", "truncated"),
    ("cut in a level", "truncated"),
    ("last byte cut", "truncated"),
    ("trailing byte", "trailing bytes"),
    ("bad magic", "not a model file"),
    ("other byte order", "other byte order"),
    ("future version", "unsupported version 99"),
    ("huge depth", "depth"),
    ("depth and count disagree", "section count"),
    ("wrong vocabulary", "vocabulary size"),
    ("section kind swapped", "is not section count of depth 1"),
    ("section past the end", "runs past the end"),
    ("section offset wraps", "runs past the end"),
    ("misaligned section", "not aligned"),
    ("overlapping sections", "overlaps"),
    ("child link beyond next level", "inconsistent child links"),
    ("child links out of order", "inconsistent child links"),
    ("unknown smoothing", "unknown smoothing kind 7"),
    ("key beyond the vocabulary", "index out of bounds"),
    ("Kneser-Ney arrays too long", "shorter than its arrays"),
    ("ruleset not JSON", "ruleset"),
]


@pytest.mark.parametrize("name, message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_files_are_refused_naming_file_and_fault(tmp_path, name, message):
    bad = tmp_path / "bad.cvm"
    bad.write_bytes(_damage(name, _good_file(tmp_path)))
    with pytest.raises(BaseException) as info:
        T.open(str(bad))
    assert type(info.value).__name__ == "CorvelaError"
    text = str(info.value)
    assert text.startswith(f"Unable to open model file {bad}: ") and message in text, text


def test_open_refuses_missing_paths_and_directories(tmp_path):
    for path in (tmp_path / "missing.cvm", tmp_path):
        with pytest.raises(BaseException) as info:
            T.open(str(path))
        assert type(info.value).__name__ == "CorvelaError" and str(path) in str(info.value)


@pytest.mark.parametrize("n, smoothing", [(5, None), (3, "stupid_backoff"), (1, None)])
def test_fit_to_file_within_a_budget_makes_the_in_memory_models_file(tmp_path, caplog, n, smoothing):
    tokens = np.fromfile(Path(__file__).resolve().parent.parent / "data" / "corpus.u16", dtype=np.uint16)[:200_000]
    tokens.tofile(tmp_path / "tokens.u16")
    on_disk = np.memmap(tmp_path / "tokens.u16", dtype=np.uint16, mode="r")
    in_memory = T(n, 65536)
    in_memory.fit(tokens, n, 65536, smoothing_name=smoothing)
    in_memory.save_model(str(tmp_path / "a.cvm"))
    budget = 1 << 20
    with caplog.at_level("INFO", logger="corvela.trie"):
        built = T.fit_to_file(str(tmp_path / "b.cvm"), on_disk, n, 65536, budget, smoothing_name=smoothing)
    expected = (tmp_path / "a.cvm").read_bytes()
    assert (tmp_path / "b.cvm").read_bytes() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.cvm", "b.cvm", "tokens.u16"]  # no scratch left
    if n == 5:
        assert len(expected) >= 4 * budget
        groups = [r.getMessage() for r in caplog.records if " groups" in r.getMessage()]
        assert groups and int(groups[-1].split()[-2]) > 4
    assert built.count_nodes() == in_memory.count_nodes()
    assert pickle.loads(pickle.dumps(built)).get_count([None] * n) == in_memory.get_count([None] * n)


def test_fit_to_file_refuses_a_budget_that_would_need_too_many_groups(tmp_path):
    tokens = np.arange(5000, dtype=np.uint16)
    with pytest.raises(BaseException) as info:
        T.fit_to_file(str(tmp_path / "m.cvm"), tokens, 3, 65536, 100)
    assert type(info.value).__name__ == "CorvelaError" and "give at least" in str(info.value)
    assert list(tmp_path.iterdir()) == []
