"""The model file: save_model, open, pickling by path, refusal of damaged files."""

from __future__ import annotations

import json
import math
import multiprocessing
import os
import pickle
import random
import struct
import threading

from pathlib import Path

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS, run_python, same_distributions
from test_uniform_base import out_of_range_case

T = corvela.PySmoothedTrie

# Header fields (offset, struct format) of the file layout.
HEADER = 64
ENTRY = 32
MASK = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)


def _rotl(x: int, r: int) -> int:
    return ((x << r) | (x >> (64 - r))) & MASK


def _round(acc: int, lane: int) -> int:
    return _rotl((acc + lane * P2) & MASK, 31) * P1 & MASK


def checksum(data: bytes) -> int:
    """The model file's section checksum (XXH64, seed 0), to reseal files the tests damage."""
    n, p = len(data), 0
    if n >= 32:
        v = [(P1 + P2) & MASK, P2, 0, (-P1) & MASK]
        while n - p >= 32:
            v = [_round(v[i], struct.unpack_from("<Q", data, p + 8 * i)[0]) for i in range(4)]
            p += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & MASK
        for x in v:
            h = ((h ^ _round(0, x)) * P1 + P4) & MASK
    else:
        h = P5
    h = (h + n) & MASK
    while n - p >= 8:
        h = (_rotl(h ^ _round(0, struct.unpack_from("<Q", data, p)[0]), 27) * P1 + P4) & MASK
        p += 8
    if n - p >= 4:
        h = (_rotl(h ^ (struct.unpack_from("<I", data, p)[0] * P1 & MASK), 23) * P2 + P3) & MASK
        p += 4
    while p < n:
        h = _rotl(h ^ (data[p] * P5 & MASK), 11) * P1 & MASK
        p += 1
    h = (h ^ (h >> 33)) * P2 & MASK
    h = (h ^ (h >> 29)) * P3 & MASK
    return h ^ (h >> 32)


def reseal(data: bytes) -> bytes:
    """The bytes with every checksum that can be read rewritten to match, so that damage reaches
    the checks behind the checksums (the header's section count says how long the table is)."""
    if len(data) < HEADER:
        return data
    b = bytearray(data)
    count = struct.unpack_from("<I", b, 40)[0]
    table_end = HEADER + ENTRY * count
    if table_end > len(b):
        return data
    for i in range(count):
        _, _, offset, size, _ = struct.unpack_from("<IIQQQ", b, HEADER + ENTRY * i)
        if offset <= len(b) and size <= len(b) - offset:
            struct.pack_into("<Q", b, HEADER + ENTRY * i + 24, checksum(bytes(b[offset:offset + size])))
    struct.pack_into("<Q", b, 56, checksum(bytes(b[:56]) + bytes(b[HEADER:table_end])))
    return bytes(b)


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
    return struct.unpack_from("<IIQQ", data, HEADER + ENTRY * i)  # the checksum left out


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
        # The header's counts against the levels.
        "root count off by one": lambda: _patch(data, 24, "<I", 7 + 1),
        "n below the depth": lambda: _patch(data, 16, "<I", 2),
        "n above the depth": lambda: _patch(data, 16, "<I", 4),
        # Smoothing parameters: the checks of the parameter files.
        "NaN discount": lambda: _patch(data, _entry(data, 8)[2] + 40 + 8 * 4, "<d", float("nan")),
        "negative unigram entry": lambda: _patch(data, _entry(data, 8)[2] + 40 + 8 * 11, "<d", -0.25),
        "discount out of range": lambda: _patch(data, _entry(data, 8)[2] + 40, "<d", 1e300),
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
    ("root count off by one", "root count 8 does not match the depth-1 counts, which add up to 7"),
    ("n below the depth", "depth 3 does not fit n_gram_max_length 2"),
    ("n above the depth", "depth 3 does not fit n_gram_max_length 4"),
    ("NaN discount", "d2[1] is NaN, outside"),
    ("negative unigram entry", "unigram[2] is -0.25, outside [0, 1]"),
    ("discount out of range", "d1[0] is 1e300, outside [0, 1]"),
]


@pytest.mark.parametrize("name, message", DAMAGE, ids=[d[0] for d in DAMAGE])
def test_damaged_files_are_refused_naming_file_and_fault(tmp_path, name, message):
    # As damaged, the checksums refuse the file (or the cut shows first); resealed, the damage
    # reaches the structural check that names it.
    assert_refused(tmp_path, _damage(name, _good_file(tmp_path)), message)


def assert_refused(tmp_path, damaged, message):
    """As damaged, the file is refused (by its checksums or its cut); resealed, with `message`."""
    for data, expected in ((damaged, None), (reseal(damaged), message)):
        bad = tmp_path / "bad.cvm"
        bad.write_bytes(data)
        with pytest.raises(BaseException) as info:
            T.open(str(bad))
        assert type(info.value).__name__ == "CorvelaError"
        text = str(info.value)
        assert text.startswith(f"Unable to open model file {bad}: "), text
        assert expected is None or expected in text, text


def test_open_refuses_missing_paths_and_directories(tmp_path):
    for path in (tmp_path / "missing.cvm", tmp_path):
        with pytest.raises(BaseException) as info:
            T.open(str(path))
        assert type(info.value).__name__ == "CorvelaError" and str(path) in str(info.value)


@pytest.mark.parametrize("n, smoothing", [(5, None), (3, "stupid_backoff"), (1, None), (4, "interpolated_kneser_ney")])
def test_fit_to_file_within_a_budget_makes_the_in_memory_models_file(tmp_path, caplog, n, smoothing):
    tokens = np.fromfile(Path(__file__).resolve().parent.parent / "data" / "corpus.u16", dtype=np.uint16)[:200_000]
    tokens.tofile(tmp_path / "tokens.u16")
    on_disk = np.memmap(tmp_path / "tokens.u16", dtype=np.uint16, mode="r")
    in_memory = T(n, 65536)
    in_memory.fit(tokens, n, 65536, smoothing_name=smoothing)
    in_memory.save_model(str(tmp_path / "a.cvm"))
    budget = 1 << 20
    with caplog.at_level("INFO", logger="corvela"):
        built = T.fit_to_file(str(tmp_path / "b.cvm"), on_disk, n, 65536, budget, smoothing_name=smoothing)
    expected = (tmp_path / "a.cvm").read_bytes()
    # The levels are built in groups within the budget; the left extensions the file stores are
    # built after them, outside it, which a warning says when their build needs more.
    warned = [r.getMessage() for r in caplog.records if "not bounded by it" in r.getMessage()]
    assert len(warned) == (1 if n > 1 else 0), warned
    assert (tmp_path / "b.cvm").read_bytes() == expected
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.cvm", "b.cvm", "tokens.u16"]  # no scratch left
    if n >= 4:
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


def test_open_of_a_fifo_is_refused_at_once(tmp_path):
    fifo = tmp_path / "m.cvm"
    os.mkfifo(fifo)
    # In its own process: an open that waits for a writer would hang the test run.
    result = run_python(f"""
        import corvela
        try:
            corvela.PySmoothedTrie.open({str(fifo)!r})
        except BaseException as e:
            print(type(e).__name__, e)
        """, timeout=60)
    assert result.stdout.strip() == f"CorvelaError Unable to open model file {fifo}: not a regular file (a FIFO)", \
        result.stdout + result.stderr


def _refusal(call) -> str:
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "CorvelaError"
    return str(info.value)


def test_every_single_bit_flip_is_refused_at_open_or_by_verify(tmp_path):
    good = _good_file(tmp_path)
    path = tmp_path / "m.cvm"
    path.write_bytes(good)
    T.open(str(path), verify=True).verify()  # the undamaged file passes both
    rng = random.Random(5)
    # Every bit of the header and table, and a sample of the bits of the sections and padding.
    head = HEADER + ENTRY * 10
    bits = list(range(head * 8)) + rng.sample(range(head * 8, len(good) * 8), 600)
    accepted = []
    for bit in bits:
        flipped = bytearray(good)
        flipped[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(bytes(flipped))
        try:
            m = T.open(str(path))
        except BaseException as e:  # noqa: BLE001  (the fatal error is a BaseException)
            assert type(e).__name__ == "CorvelaError", e
            continue
        text = _refusal(m.verify)
        if not text.startswith(f"Unable to verify model file {path}: "):
            accepted.append((bit, text))
    assert accepted == []


def test_verify_names_the_damaged_level_and_open_verify_refuses_it(tmp_path):
    good = _good_file(tmp_path)
    _, _, count2, _ = _entry(good, 4)  # count[2]
    damaged = reseal(_patch(good, count2, "<I", 5))  # consistent checksums: the count sums catch it
    path = tmp_path / "m.cvm"
    for data, problem in (
        (_patch(good, count2, "<I", 5), "section count of depth 2 is damaged: its checksum is"),
        (damaged, "the counts of depth 2 add up to"),
    ):
        path.write_bytes(data)
        m = T.open(str(path))  # levels are not read at open
        text = _refusal(m.verify)
        assert text.startswith(f"Unable to verify model file {path}: {problem}"), text
        assert _refusal(lambda: T.open(str(path), verify=True)) == text
    fitted(SMALL_TOKENS, 3, 5).verify()  # a model built in memory checks its counts


def _interpolated_file(tmp_path) -> bytes:
    """An interpolated Kneser-Ney model of n = 3: its table ends with the left extensions (entry 10)."""
    m = fitted(SMALL_TOKENS, 3, 5, "interpolated_kneser_ney")
    m.save_model(str(tmp_path / "ikn.cvm"))
    return (tmp_path / "ikn.cvm").read_bytes()


def _without_left_extensions(data: bytes, version: int) -> bytes:
    """The same model as a file of `version` without the left extensions section (the last one)."""
    count = struct.unpack_from("<I", data, 40)[0]
    assert _entry(data, count - 1)[0] == 6
    _, _, rules_off, rules_size = _entry(data, count - 2)
    b = bytearray(data[: rules_off + rules_size])
    struct.pack_into("<I", b, 8, version)
    struct.pack_into("<I", b, 40, count - 1)
    struct.pack_into("<Q", b, 48, len(b))
    # One entry fewer, the sections where they were: zeros from the table's end to the first one.
    shorter_end, first = HEADER + ENTRY * (count - 1), _entry(data, 0)[2]
    return reseal(bytes(b[:shorter_end]) + bytes(first - shorter_end) + bytes(b[first:]))


WILDCARD_RULES = ["*+", "**+", "*-+", "*++", "+*+", "***"]


CORPUS_TOKENS = np.fromfile(Path(__file__).resolve().parent.parent / "data" / "corpus.u16", dtype=np.uint16)


def _wildcard_answers(m):
    """Scores under rules that start with wildcards (the left extensions serve them), and counts."""
    tokens = CORPUS_TOKENS[-300:]
    return m.score(tokens, WILDCARD_RULES), [m.get_count(p) for p in ([None, 2], [None, None, 1], [None, 1, 2])]


@pytest.mark.parametrize("encoding", ["plain", "compact"])
@pytest.mark.parametrize("smoothing", T.smoothing_kinds())
def test_files_of_every_kind_hold_the_left_extensions_a_query_builds(tmp_path, caplog, smoothing, encoding):
    # The section a save writes holds what the first wildcard query of a process builds: a file
    # without it (version 3 or, plain, the version 2 of before) opens, answers alike, says that it
    # builds them, and saves again to the file with the section.
    m = fitted(CORPUS_TOKENS[:5000], 4, 65536, smoothing)
    with caplog.at_level("INFO", logger="corvela.trie"):
        want = _wildcard_answers(m)
    # Whether these queries read them at all (stupid backoff's do not): then a file without them
    # builds them once, and says so.
    reads = any("Building left extensions" in r.getMessage() for r in caplog.records)
    assert reads or smoothing == "stupid_backoff"
    path, again = tmp_path / "m.cvm", tmp_path / "again.cvm"
    m.save_model(str(path), encoding=encoding)
    good = path.read_bytes()
    count = struct.unpack_from("<I", good, 40)[0]
    assert (struct.unpack_from("<I", good, 8)[0], _entry(good, count - 1)[:2]) == (3, (6, 0))
    olds = [_without_left_extensions(good, 3)] + ([_without_left_extensions(good, 2)] if encoding == "plain" else [])
    for k, data in enumerate([good] + olds):
        path = tmp_path / f"m{k}.cvm"  # a new file each: a mapped file is never rewritten in place
        path.write_bytes(data)
        caplog.clear()
        with caplog.at_level("INFO", logger="corvela.trie"):
            opened = T.open(str(path), verify=True)
            got = _wildcard_answers(opened)
        np.testing.assert_array_equal(got[0], want[0])
        assert got[1] == want[1]
        built = [r.getMessage() for r in caplog.records if "holds no left extensions" in r.getMessage()]
        assert len(built) == (0 if data is good or not reads else 1), [r.getMessage() for r in caplog.records]
        opened.save_model(str(again), encoding=encoding)
        assert again.read_bytes() == good


def test_interpolated_file_keeps_its_left_extensions_and_opens_without_them(tmp_path):
    good = _interpolated_file(tmp_path)
    kind, depth, offset, size = _entry(good, 10)
    assert (struct.unpack_from("<I", good, 8)[0], struct.unpack_from("<I", good, 40)[0], kind, depth) == (3, 11, 6, 0)
    assert struct.unpack_from("<I", good, offset)[0] == 3  # the aggregate of a depth-3 trie
    want = observe(fitted(SMALL_TOKENS, 3, 5, "interpolated_kneser_ney"), 3, 5)
    path = tmp_path / "m.cvm"
    # With the section; without it, as version 3 and as the version-2 files written before it
    # existed: each opens and answers alike, building the aggregate on first use.
    for data in (good, _without_left_extensions(good, 3), _without_left_extensions(good, 2)):
        path.write_bytes(data)
        opened = T.open(str(path), verify=True)
        assert same(observe(opened, 3, 5), want)
        opened.save_model(str(tmp_path / "again.cvm"))
        assert (tmp_path / "again.cvm").read_bytes() == good  # a save stores the aggregate again


LEFT_EXTENSION_DAMAGE = [
    # (name, patch of the resealed file's bytes, message at open)
    ("depth", lambda d, off: _patch(d, off, "<I", 2), "left extensions: depth 2 is not the trie's 3"),
    ("tail nodes", lambda d, off: _patch(d, off + 4, "<I", 4), "left extensions: 4 tail nodes, more than"),
    ("ends", lambda d, off: _patch(d, off + 8, "<I", 1), "left extensions: ends of 1 and 0 tokens"),
    # After the head (16 bytes), two large-count numbers and the five 16-bit counts of depth 1.
    ("padding", lambda d, off: _patch(d, off + 32 + 10, "<B", 1), "left extensions: padding is not zero"),
    ("section in a version-2 file", lambda d, off: _patch(d, 8, "<I", 2), "section count 11 does not match"),
]


@pytest.mark.parametrize("name, damage, message", LEFT_EXTENSION_DAMAGE, ids=[d[0] for d in LEFT_EXTENSION_DAMAGE])
def test_damaged_left_extensions_are_refused_at_open(tmp_path, name, damage, message):
    good = _interpolated_file(tmp_path)
    path = tmp_path / "bad.cvm"
    path.write_bytes(reseal(damage(good, _entry(good, 10)[2])))
    text = _refusal(lambda: T.open(str(path)))
    assert text.startswith(f"Unable to open model file {path}: {message}"), text


def test_verify_checks_the_left_extensions_checksum(tmp_path):
    good = _interpolated_file(tmp_path)
    _, _, offset, size = _entry(good, 10)
    path = tmp_path / "m.cvm"
    path.write_bytes(_patch(good, offset + 32, "<H", 7))  # an extension count: not read at open
    text = _refusal(T.open(str(path)).verify)
    assert text.startswith(f"Unable to verify model file {path}: section left_extensions is damaged"), text


def test_unpickled_model_refuses_a_file_replaced_since(tmp_path):
    path = tmp_path / "m.cvm"
    fitted(SMALL_TOKENS, 3, 5).save_model(str(path))
    data = pickle.dumps(T.open(str(path)))
    assert pickle.loads(data).get_count([4, 1]) == 1
    fitted(SMALL_TOKENS[:-1], 3, 5).save_model(str(path))  # another model at the same path (no window 4 1 2)
    text = _refusal(lambda: pickle.loads(data))
    assert text.startswith(f"Unable to open model file {path}: not the file this model was made from"), text
    assert "replaced or changed" in text
    assert pickle.loads(pickle.dumps(T.open(str(path)))).get_count([4, 1]) == 0


def test_files_of_the_first_version_still_open(tmp_path):
    # A file written before checksums existed: same layout with 24-byte table entries.
    old = Path(__file__).resolve().parent / "fuzz" / "seeds" / "model_file" / "kneser_ney_version1"
    assert struct.unpack_from("<I", old.read_bytes(), 8)[0] == 1
    path = tmp_path / "old.cvm"
    path.write_bytes(old.read_bytes())
    opened = T.open(str(path), verify=True)
    assert same(observe(opened, 3, 5), observe(fitted(SMALL_TOKENS, 3, 5), 3, 5))
    assert pickle.loads(pickle.dumps(opened)).get_count([1, 2]) == 2
    opened.save_model(str(tmp_path / "new.cvm"))
    assert (tmp_path / "new.cvm").read_bytes() == _good_file(tmp_path)


KNESER_NEY_KINDS = [None, "modified_kneser_ney_uniform", "interpolated_kneser_ney"]
JSON_SUFFIX = {None: "_smoothing.json", "modified_kneser_ney_uniform": "_smoothing.json",
               "interpolated_kneser_ney": "_interpolated_kneser_ney.json", "stupid_backoff": "_stupid_backoff.json"}
BOUND = "17179869184"
# (field, index, value, problem): values no fit gives, refused by one check wherever parameters
# enter. A value JSON cannot spell (NaN, inf) is tried through the model file only.
BAD_PARAMETERS = [
    ("d1", 0, -0.37, "d1[0] is -0.37, outside [0, 1]"),
    ("d1", 2, 1.5, "d1[2] is 1.5, outside [0, 1]"),
    ("d2", 1, 2.5, "d2[1] is 2.5, outside [-" + BOUND + ", 2]"),
    ("d2", 1, 1e300, "d2[1] is 1e300, outside [-" + BOUND + ", 2]"),
    ("d3", 2, -1e300, "d3[2] is -1e300, outside [-" + BOUND + ", 3]"),
    ("d3", 0, 3.25, "d3[0] is 3.25, outside [-" + BOUND + ", 3]"),
    ("d2", 0, float("-inf"), "d2[0] is -inf, outside [-" + BOUND + ", 2]"),
    ("d1", 1, float("nan"), "d1[1] is NaN, outside [0, 1]"),
    ("unigram", 2, -0.25, "unigram[2] is -0.25, outside [0, 1]"),
    ("unigram", 0, 1.5, "unigram[0] is 1.5, outside [0, 1]"),
]
PARAMETER_CASES = [
    pytest.param(kind, *case, id=f"{kind or 'modified_kneser_ney'}-{case[0]}[{case[1]}]={case[2]}")
    for kind in KNESER_NEY_KINDS for case in BAD_PARAMETERS
] + [
    pytest.param("stupid_backoff", "backoff_factor", None, -0.5, "backoff_factor is -0.5, outside [0, 1]",
                 id="stupid_backoff-negative"),
    pytest.param("stupid_backoff", "backoff_factor", None, 1.5, "backoff_factor is 1.5, outside [0, 1]",
                 id="stupid_backoff-above-1"),
]


def _smoothing_section(data: bytes) -> int:
    """The offset of the smoothing section (kind 4) in the table."""
    count = struct.unpack_from("<I", data, 40)[0]
    return next(_entry(data, i)[2] for i in range(count) if _entry(data, i)[0] == 4)


@pytest.mark.parametrize("smoothing, field, index, value, problem", PARAMETER_CASES)
def test_every_entry_refuses_the_same_parameters(tmp_path, smoothing, field, index, value, problem):
    """The parameter file (load) and a model file resealed after the edit (open, open with verify)
    are refused naming the file and the value, for every kind."""
    m = fitted(SMALL_TOKENS, 3, 5, smoothing)
    m.save(str(tmp_path / "m"))
    m.save_model(str(tmp_path / "m.cvm"))
    data = (tmp_path / "m.cvm").read_bytes()
    section = _smoothing_section(data)
    if smoothing == "stupid_backoff":
        at = section + 8
    else:
        at = section + 40 + 8 * ({"d1": 0, "d2": 3, "d3": 6, "unigram": 9}[field] + index)
    (tmp_path / "m.cvm").write_bytes(reseal(_patch(data, at, "<d", value)))
    for verify in (False, True):
        opened = _refusal(lambda: T.open(str(tmp_path / "m.cvm"), verify=verify))
        assert opened == f"Unable to open model file {tmp_path}/m.cvm: smoothing parameters: {problem}"

    if not math.isfinite(value):
        return
    suffix = JSON_SUFFIX[smoothing]
    document = json.loads((tmp_path / f"m{suffix}").read_text())
    if index is None:
        document[field] = value
    else:
        document[field][index] = value
    (tmp_path / f"m{suffix}").write_text(json.dumps(document))
    target = fitted(SMALL_TOKENS, 3, 5, smoothing)
    before = target.smoothing_parameters()
    loaded = _refusal(lambda: target.load(str(tmp_path / "m")))
    assert loaded == f"Unable to load file {tmp_path}/m{suffix}: {problem}"
    after = target.smoothing_parameters()
    assert all(np.array_equal(before[k], after[k]) for k in before if k != "name")


@pytest.mark.parametrize("smoothing", KNESER_NEY_KINDS)
def test_a_fitted_negative_discount_saves_and_loads(tmp_path, smoothing):
    """Negative d2 and d3 are estimates a fit makes from unusual counts of counts: saved models
    holding them load and open again (the check refuses only what no fit gives)."""
    m = fitted(out_of_range_case(), 3, 200, smoothing)
    assert m.smoothing_parameters()["d2"][0] < 0
    m.save(str(tmp_path / "m"))
    m.save_model(str(tmp_path / "m.cvm"))
    loaded = T(3, 200)
    loaded.load(str(tmp_path / "m"))
    opened = T.open(str(tmp_path / "m.cvm"), verify=True)
    for other in (loaded, opened):
        assert np.array_equal(other.smoothing_parameters()["d2"], m.smoothing_parameters()["d2"])


@pytest.mark.parametrize("smoothing", KNESER_NEY_KINDS)
def test_set_smoothing_statistics_refuses_an_estimate_out_of_range(smoothing):
    """Figures summed elsewhere whose estimate no single fit could give (d2 = 2 - 2^40 from a huge
    count of three) are refused naming the argument; the model keeps its smoothing."""
    m = fitted(SMALL_TOKENS, 3, 5, smoothing)
    counts, predecessors = m._smoothing_statistics()
    before = m.smoothing_parameters()
    counts = counts.copy()
    counts[1] = [1, 1, 3 << 40, 1]
    text = _refusal(lambda: m._set_smoothing_statistics(counts, predecessors))
    assert text.startswith("Smoothing statistics give parameters that cannot serve (counts_of_counts, predecessors): ")
    assert "d2[1] is -" in text and ", outside [-" + BOUND + ", 2]" in text, text
    after = m.smoothing_parameters()
    assert all(np.array_equal(before[k], after[k]) for k in before if k != "name")


@pytest.mark.parametrize("kind", ["model file", "three files"])
def test_concurrent_saves_to_one_target_leave_one_whole_model(tmp_path, kind):
    a = fitted(SMALL_TOKENS, 3, 5)
    b = fitted(SMALL_TOKENS[::-1] * 3, 3, 5)
    target = str(tmp_path / "m")
    names = ["m"] if kind == "model file" else ["m.trie", "m_smoothing.json", "m_ruleset.json"]

    def save(m, where):
        (m.save_model if kind == "model file" else m.save)(where)

    wholes = []
    for m in (a, b):  # each model's own files, saved alone
        save(m, str(tmp_path / "alone"))
        wholes.append([(tmp_path / n.replace("m", "alone", 1)).read_bytes() for n in names])
    assert wholes[0] != wholes[1]

    for _ in range(100):  # an interleaving is rare per round
        barrier = threading.Barrier(2)
        errors = []

        def run(m):
            try:
                barrier.wait()
                save(m, target)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        threads = [threading.Thread(target=run, args=(m,)) for m in (a, b)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert [(tmp_path / n).read_bytes() for n in names] in wholes
    assert sorted(p.name for p in tmp_path.iterdir() if ".tmp" in p.name) == []


@pytest.mark.parametrize("encoding", ["plain", "compact"])
@pytest.mark.parametrize("depth, entry", [(2, 3), (3, 6)])
def test_verify_refuses_keys_not_below_the_vocabulary(tmp_path, encoding, depth, entry):
    """Opening leaves keys unread; verify() finds a key >= V at any depth and names the file, in
    either encoding (the compact file is written from the damaged plain one)."""
    data = _good_file(tmp_path)
    path = tmp_path / "bad.cvm"
    path.write_bytes(reseal(_patch(data, _entry(data, entry)[2], "<H", 5)))  # V = 5
    if encoding == "compact":
        T.open(str(path)).save_model(str(tmp_path / "compact.cvm"), encoding="compact")
        path = tmp_path / "compact.cvm"
    opened = T.open(str(path))
    assert opened.encoding() == encoding
    problem = f"the key of node 0 of depth {depth} is 5, not below the vocabulary size 5"
    assert _refusal(opened.verify) == f"Unable to verify model file {path}: {problem}"
    assert _refusal(lambda: T.open(str(path), verify=True)) == f"Unable to verify model file {path}: {problem}"


GPT2_METADATA = {"tokenizer": "openai-community/gpt2", "vocabulary_size": 50257, "separator": 50256, "note": "é ✓"}


@pytest.mark.parametrize("encoding, smoothing", [("plain", None), ("compact", "interpolated_kneser_ney")])
def test_metadata_is_kept_by_save_model_open_pickle_and_fit_to_file(tmp_path, encoding, smoothing):
    m = T(3, 5)
    m.fit(SMALL_TOKENS, 3, 5, None, smoothing)
    assert m.metadata() == {}
    m.save_model(str(tmp_path / "without.cvm"), encoding=encoding)
    plain_bytes = (tmp_path / "without.cvm").read_bytes()
    m.set_metadata(GPT2_METADATA)
    assert m.metadata() == GPT2_METADATA
    m.save_model(str(tmp_path / "with.cvm"), encoding=encoding)
    opened = T.open(str(tmp_path / "with.cvm"), verify=True)
    assert opened.metadata() == GPT2_METADATA
    assert pickle.loads(pickle.dumps(opened)).metadata() == GPT2_METADATA
    assert same_distributions(opened.get_smoothed_probabilities([1, 2]), m.get_smoothed_probabilities([1, 2]))
    # Only the version and the last section differ from the file without metadata.
    with_bytes = (tmp_path / "with.cvm").read_bytes()
    assert struct.unpack_from("<I", with_bytes, 8)[0] == 4
    assert struct.unpack_from("<I", plain_bytes, 8)[0] in (2, 3)
    assert T.open(str(tmp_path / "without.cvm")).metadata() == {}

    fitted = T.fit_to_file(str(tmp_path / "fitted.cvm"), SMALL_TOKENS, 3, 5, 1 << 20, None, smoothing,
                           encoding=encoding, metadata=GPT2_METADATA)
    assert fitted.metadata() == GPT2_METADATA and T.open(str(tmp_path / "fitted.cvm")).metadata() == GPT2_METADATA
    assert (tmp_path / "fitted.cvm").read_bytes() == with_bytes

    # It describes the tokens: a new fit or load clears it, as None and {} do.
    opened.set_metadata(None)
    assert opened.metadata() == {}
    m.fit(SMALL_TOKENS, 3, 5)
    assert m.metadata() == {}


@pytest.mark.parametrize("value, error, says", [
    ([("a", 1)], TypeError, "must be a dict"),
    ({1: "a"}, TypeError, "keys must be str"),
    ({"a": True}, TypeError, "must be str or int, not bool"),
    ({"a": 1.5}, TypeError, "must be str or int, not float"),
    ({"a": {"b": 1}}, TypeError, "must be str or int, not dict"),
    ({"a": 1 << 64}, ValueError, "outside 64-bit integers"),
    ({"a": "x" * 70_000}, ValueError, "more than 65536"),
])
def test_set_metadata_refuses_what_the_file_cannot_hold(model, value, error, says):
    model.set_metadata({"kept": 1})
    with pytest.raises(error, match=says):
        model.set_metadata(value)
    assert model.metadata() == {"kept": 1}
