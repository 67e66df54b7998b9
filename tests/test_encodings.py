"""Plain and compact model files: a model answers every query alike from either, converts from one to
the other without loss, and refuses the encoding names it does not know."""

from __future__ import annotations

import pickle
import random
import struct

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS
from test_model_file import ENTRY, HEADER, assert_refused, reseal

T = corvela.PySmoothedTrie


def _skewed_tokens() -> list[int]:
    # Zipf-like over 300 ids: most n-grams are seen once, a few very often, so a level holds many
    # distinct counts (count codes of several bits) and thousands of nodes (many select and rank blocks).
    rng = random.Random(11)
    weights = [1.0 / (rank + 1) ** 1.1 for rank in range(300)]
    return rng.choices(range(300), weights=weights, k=6000)


def _scaled(path, factor: int) -> None:
    """Multiplies every count of a plain model file, and its root count, by `factor`: the same trie
    with counts near 2^32 (every node still the sum of its children). Reseals the checksums."""
    b = bytearray(path.read_bytes())
    count = struct.unpack_from("<I", b, 40)[0]
    for i in range(count):
        kind, _, offset, size, _ = struct.unpack_from("<IIQQQ", b, HEADER + ENTRY * i)
        if kind == 2:  # a count array
            values = np.frombuffer(bytes(b[offset:offset + size]), dtype="<u4").astype(np.uint64) * factor
            assert values.max(initial=0) < 2**32
            b[offset:offset + size] = values.astype("<u4").tobytes()
    struct.pack_into("<I", b, 24, struct.unpack_from("<I", b, 24)[0] * factor)
    path.write_bytes(reseal(bytes(b)))


# (tokens, n, root capacity, smoothing, count factor)
TRIES = [
    pytest.param([0] * 50, 4, 1, None, 1, id="V1"),
    pytest.param(SMALL_TOKENS, 1, 5, None, 1, id="n1"),
    pytest.param([], 3, 0, None, 1, id="empty-trie"),
    pytest.param([], 2, 4, "stupid_backoff", 1, id="no-windows"),
    pytest.param(SMALL_TOKENS, 3, 5, None, 1, id="small"),
    pytest.param(SMALL_TOKENS * 3, 4, 5, "interpolated_kneser_ney", 1, id="interpolated"),
    pytest.param(_skewed_tokens(), 5, 300, None, 1, id="skewed"),
    # 2^32 - 1 = 3 * 5 * 17 * 257 * 65537; the root count is 10 windows times the factor.
    pytest.param([0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 2], 2, 3, "stupid_backoff", (2**32 - 1) // 10, id="counts-near-2^32"),
]


def _outcome(call):
    try:
        return ("value", call())
    except BaseException as e:  # noqa: BLE001  (the fatal error is a BaseException)
        return ("error", type(e).__name__, str(e))


def _answers(m, v: int, tmp_path, tag: str) -> dict:
    """Every query kind, on a fixed sequence over ids below v, with its errors; plus the files the
    model writes."""
    rng = np.random.default_rng(3)
    tokens = rng.integers(0, max(v, 1), size=40).astype(np.uint16)
    positions = np.arange(0, 40, 3)
    reference = rng.random((len(positions), max(v, 1)))
    reference /= reference.sum(axis=1, keepdims=True)
    patterns = [[], [0], [1], [None], [0, 1], [None, 1], [1, None], [None, None], [0, None, 1], [None, None, None]]
    patterns += [list(map(int, tokens[i:i + k])) for i in range(0, 30, 4) for k in (1, 2, 3, 4, 5)]
    m.save(str(tmp_path / f"classic-{tag}"))
    m.save_model(str(tmp_path / f"plain-{tag}.cvm"))
    return {
        "counts": _outcome(lambda: m.get_counts(patterns).tolist()),
        "nodes": m.count_nodes(),
        "distributions": [_outcome(lambda h=h: m.distributions(tokens[:h]).tobytes()) for h in (0, 1, 2, 5, 17)],
        "unsmoothed": _outcome(lambda: m.distributions(tokens[:4], smoothed=False).tobytes()),
        "score": _outcome(lambda: m.score(tokens).tobytes()),
        "top_k": _outcome(lambda: [a.tobytes() for a in m.top_k(tokens, 3)]),
        "rule_distances": _outcome(lambda: m.rule_distances(tokens, positions, reference).tobytes()),
        "trie file": (tmp_path / f"classic-{tag}.trie").read_bytes(),
        "plain model file": (tmp_path / f"plain-{tag}.cvm").read_bytes(),
    }


@pytest.mark.parametrize("tokens, n, cap, smoothing, factor", TRIES)
def test_both_encodings_answer_every_query_alike(tmp_path, tokens, n, cap, smoothing, factor):
    source = T(n, cap)
    source.fit(tokens, n, cap, smoothing_name=smoothing)
    source.set_all_ruleset_by_length(min(n, 3))
    plain, compact = tmp_path / "plain.cvm", tmp_path / "compact.cvm"
    source.save_model(str(plain))
    if factor > 1:
        _scaled(plain, factor)
        T.open(str(plain), verify=True).save_model(str(plain))  # written again by the writer
    T.open(str(plain)).save_model(str(compact), encoding="compact")
    a, b = T.open(str(plain), verify=True), T.open(str(compact), verify=True)
    assert a.encoding() == "plain"
    # A trie without levels (n = 0 or no root children) has no level section to say its encoding.
    has_levels = struct.unpack_from("<I", plain.read_bytes(), 40)[0] > 2
    assert b.encoding() == ("compact" if has_levels else "plain")
    if factor > 1:
        assert max(b.get_counts([[None], [0], [1]]).tolist()) > 2**31
    expected = _answers(a, cap, tmp_path, "plain")
    assert _answers(b, cap, tmp_path, "compact") == expected
    # The compact model writes the plain file it was made from, and its own file again.
    assert expected["plain model file"] == plain.read_bytes()
    before = compact.read_bytes()
    b.save_model(str(compact), encoding="compact")  # over its own, still mapped, file
    assert compact.read_bytes() == before
    assert pickle.loads(pickle.dumps(b)).encoding() == b.encoding()


def test_skewed_compact_file_is_under_a_third_of_the_plain_one(tmp_path):
    m = T(5, 300)
    m.fit(_skewed_tokens(), 5, 300)
    m.save_model(str(tmp_path / "p.cvm"))
    m.save_model(str(tmp_path / "c.cvm"), encoding="compact")
    # The level sections: the left extensions, stored alike by both, are left out.
    assert _level_bytes(tmp_path / "c.cvm") < _level_bytes(tmp_path / "p.cvm") / 3


def _level_bytes(path) -> int:
    """Bytes of a model file's level sections (kinds 1, 2, 3: plain arrays; 7: compact levels)."""
    data = path.read_bytes()
    count = struct.unpack_from("<I", data, 40)[0]
    entries = (struct.unpack_from("<IIQQ", data, HEADER + ENTRY * i) for i in range(count))
    return sum(size for kind, _, _, size in entries if kind in (1, 2, 3, 7))


def test_fit_to_file_writes_either_encoding_of_the_in_memory_model(tmp_path):
    tokens = np.array(_skewed_tokens(), dtype=np.uint16)
    m = T(4, 300)
    m.fit(tokens, 4, 300)
    m.save_model(str(tmp_path / "expected.cvm"), encoding="compact")
    # A budget this small builds many groups, each coded into the compact levels at the end.
    fitted = T.fit_to_file(str(tmp_path / "fit.cvm"), tokens, 4, 300, 64 << 10, encoding="compact")
    assert fitted.encoding() == "compact"
    assert (tmp_path / "fit.cvm").read_bytes() == (tmp_path / "expected.cvm").read_bytes()


@pytest.mark.parametrize("encoding, error, text", [
    ("packed", ValueError, "unknown encoding 'packed': the accepted ones are 'plain' and 'compact'"),
    ("Compact", ValueError, "unknown encoding 'Compact': the accepted ones are 'plain' and 'compact'"),
    (7, TypeError, "argument 'encoding'"),
])
def test_unknown_encodings_are_refused_before_any_work(tmp_path, encoding, error, text):
    m = T(2, 5)
    m.fit(SMALL_TOKENS, 2, 5)
    for call in (lambda: m.save_model(str(tmp_path / "m.cvm"), encoding=encoding),
                 lambda: T.fit_to_file(str(tmp_path / "m.cvm"), SMALL_TOKENS, 2, 5, 1 << 20, encoding=encoding)):
        with pytest.raises(error) as info:
            call()
        assert text in str(info.value)
        assert not (tmp_path / "m.cvm").exists()


def _compact_file(tmp_path) -> bytes:
    m = T(3, 5)
    m.fit(SMALL_TOKENS, 3, 5)
    m.save_model(str(tmp_path / "good.cvm"), encoding="compact")
    return (tmp_path / "good.cvm").read_bytes()


def _level(data: bytes, i: int) -> tuple[int, int]:
    return struct.unpack_from("<QQ", data, HEADER + ENTRY * i + 8)  # offset, bytes


def _patched(data: bytes, offset: int, fmt: str, value) -> bytes:
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


def _damage(name: str, data: bytes) -> bytes:
    # Table of the n = 3 compact model: levels of depths 1, 2, 3, then smoothing (3) and ruleset (4).
    off1, _ = _level(data, 0)
    off2, _ = _level(data, 1)
    off3, size3 = _level(data, 2)
    return {
        "cut in a level": lambda: data[: off2 + 30],
        "level section shorter than its header": lambda: _patched(data, HEADER + ENTRY * 2 + 16, "<Q", 8),
        "bad level magic": lambda: _patched(data, off2, "<I", 0x4C564331 ^ 1),
        "unknown level flags": lambda: _patched(data, off2 + 4, "<I", 2),
        "node count above 2^32": lambda: _patched(data, off3 + 8, "<Q", 1 << 40),
        "node count off by one": lambda: _patched(data, off3 + 8, "<Q", struct.unpack_from("<Q", data, off3 + 8)[0] + 1),
        "links past the next level": lambda: _patched(data, off1 + 24, "<Q", 1 << 20),
        "deepest level with links": lambda: _patched(data, off3 + 4, "<I", 1),
        "blob size field": lambda: _patched(data, off2 + 48, "<Q", 1 << 50),
        "unknown key code": lambda: _patched(data, off2 + 44, "<I", 9),
        "count code width above 32": lambda: _patched(data, off2 + 40, "<I", 40),
        "levels of both encodings": lambda: _patched(data, HEADER + ENTRY * 1, "<I", 1),
        "compact levels in a version-2 file": lambda: _patched(data, 8, "<I", 2),
        "last byte of a level cut": lambda: data[: off3 + size3 - 1],
    }[name]()


COMPACT_DAMAGE = [
    ("cut in a level", "truncated"),
    ("level section shorter than its header", "section level of depth 3 is shorter than a level header"),
    ("bad level magic", "section level of depth 2: "),
    ("unknown level flags", "section level of depth 2: "),
    ("node count above 2^32", "section level of depth 3 holds more than 2^32 - 1 nodes"),
    ("node count off by one", "section level of depth 3: "),
    ("links past the next level", "section level of depth 1: "),
    ("deepest level with links", "section level of depth 3: "),
    ("blob size field", "section level of depth 2: "),
    ("unknown key code", "section level of depth 2: "),
    ("count code width above 32", "section level of depth 2: "),
    ("levels of both encodings", "table entry 1 is not section level of depth 2"),
    ("compact levels in a version-2 file", "section count 6 does not match depth 3 (expected 10)"),
    ("last byte of a level cut", "truncated"),
]


@pytest.mark.parametrize("name, message", COMPACT_DAMAGE, ids=[d[0] for d in COMPACT_DAMAGE])
def test_damaged_compact_files_are_refused_naming_file_and_fault(tmp_path, name, message):
    assert_refused(tmp_path, _damage(name, _compact_file(tmp_path)), message)


def test_resealed_bit_flips_in_compact_levels_are_refused_or_read_safely(tmp_path):
    # With the checksums rewritten, a flipped bit reaches the level checks. Whatever open() accepts
    # must answer every query without reading outside the file; verify() may still refuse it.
    m = T(4, 300)
    m.fit(_skewed_tokens()[:1500], 4, 300)
    m.save_model(str(tmp_path / "good.cvm"), encoding="compact")
    good = (tmp_path / "good.cvm").read_bytes()
    start, _ = _level(good, 0)
    end = sum(_level(good, 3))
    rng = random.Random(9)
    path = tmp_path / "m.cvm"
    patterns = [[None] * k for k in range(5)] + [[t, None] for t in range(0, 300, 7)]
    refused = 0
    for bit in rng.sample(range(start * 8, end * 8), 400):
        flipped = bytearray(good)
        flipped[bit // 8] ^= 1 << (bit % 8)
        path.write_bytes(reseal(bytes(flipped)))
        try:
            opened = T.open(str(path))
        except BaseException as e:  # noqa: BLE001
            assert type(e).__name__ == "CorvelaError", e
            refused += 1
            continue
        for call in (lambda: opened.get_counts(patterns), lambda: opened.score(np.arange(0, 300, 3, dtype=np.uint16)),
                     opened.verify):
            try:
                call()
            except BaseException as e:  # noqa: BLE001
                assert type(e).__name__ in ("CorvelaError", "IndexError"), e
    assert refused > 0
