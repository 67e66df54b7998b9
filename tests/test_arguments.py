"""Argument binding and conversion, access (borrow) rules, and buffer inputs."""

from __future__ import annotations

import array
import logging
import re
import warnings

import numpy as np
import pytest

import corvela
from conftest import SMALL_TOKENS, outcome

OUT_OF_RANGE = "out of range integral type conversion attempted"
C_LONG = "Python int too large to convert to C long"


class Index:
    """Not an int, but usable as one through __index__."""

    def __init__(self, v: int):
        self.v = v

    def __index__(self) -> int:
        return self.v


# ---- arity --------------------------------------------------------------------------------------

ARITY = [
    ("fit", (), {}, "PySmoothedTrie.fit() missing 3 required positional arguments: "
                    "'tokens', 'n_gram_max_length', and 'root_capacity'"),
    ("fit", ([1],), {}, "PySmoothedTrie.fit() missing 2 required positional arguments: "
                        "'n_gram_max_length' and 'root_capacity'"),
    ("fit", ([1], 2), {}, "PySmoothedTrie.fit() missing 1 required positional argument: 'root_capacity'"),
    ("fit", ([1], 2, 3, None, None, 6), {},
     "PySmoothedTrie.fit() takes from 3 to 5 positional arguments but 6 were given"),
    ("fit", ([1], 2, 3), {"colour": 1}, "PySmoothedTrie.fit() got an unexpected keyword argument 'colour'"),
    ("fit", ([1], 2, 3), {"tokens": [1]}, "PySmoothedTrie.fit() got multiple values for argument 'tokens'"),
    # Keywords are checked before the positional count, as for Python functions.
    ("fit", ([1], 2, 3, 4, 5, 6), {"tokens": [1]}, "PySmoothedTrie.fit() got multiple values for argument 'tokens'"),
    ("get_count", (), {}, "PySmoothedTrie.get_count() missing 1 required positional argument: 'rule'"),
    ("get_count", ([1], [2]), {}, "PySmoothedTrie.get_count() takes 1 positional argument but 2 were given"),
    ("count_nodes", (1,), {}, "PySmoothedTrie.count_nodes() takes 0 positional arguments but 1 was given"),
    ("count_nodes", (), {"x": 1}, "PySmoothedTrie.count_nodes() got an unexpected keyword argument 'x'"),
    ("fit_smoothing", (None, None), {},
     "PySmoothedTrie.fit_smoothing() takes from 0 to 1 positional arguments but 2 were given"),
    ("get_smoothed_probabilities", (), {"rule_set": None},
     "PySmoothedTrie.get_smoothed_probabilities() missing 1 required positional argument: 'history'"),
]


@pytest.mark.parametrize("method,args,kwargs,message", ARITY)
def test_arity_errors_use_the_function_wording(model, method, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(model, method)(*args, **kwargs)
    assert str(info.value) == message


def test_constructor_arity_and_keywords():
    with pytest.raises(TypeError) as info:
        corvela.PySmoothedTrie(3)
    assert str(info.value) == "PySmoothedTrie.__new__() missing 1 required positional argument: 'root_capacity'"
    with pytest.raises(TypeError) as info:
        corvela.PySmoothedTrie(3, 5, 7)
    assert str(info.value) == "PySmoothedTrie.__new__() takes 2 positional arguments but 3 were given"
    assert corvela.PySmoothedTrie(root_capacity=5, n_gram_max_length=3).count_nodes() == [1, 5, 0]


def test_every_parameter_can_be_passed_by_keyword(model):
    model.fit(tokens=SMALL_TOKENS, n_gram_max_length=3, root_capacity=5, max_tokens=None, smoothing_name=None)
    assert model.get_count(rule=[1, 2]) == 2
    out = model.get_smoothed_probabilities(history=[1, 2], rule_set=["+"])
    assert [r for r, _ in out] == ["+"]
    assert [r for r, _ in model.get_unsmoothed_probabilities(history=[1, 2])] == ["-", "+", "+-", "++", "+*"]
    model.fit_smoothing(smoothing_name="stupid_backoff")
    model.set_rule_set(rule_set=["+"])
    model.set_suffix_ruleset_by_length(rule_length=2)
    assert [r for r, _ in model.get_unsmoothed_probabilities([1, 2])] == ["+", "++"]


# ---- conversion ---------------------------------------------------------------------------------

# (method, args, exception type, message); args are complete and valid except for the bad one.
CONVERSION = [
    ("fit", ("123", 3, 5), TypeError,
     "argument 'tokens': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("fit", (7, 3, 5), TypeError, "argument 'tokens': 'int' object is not a sequence"),
    ("fit", ({1: 2}, 3, 5), TypeError, "argument 'tokens': 'dict' object is not a sequence"),
    ("fit", ([1, 65536], 3, 5), OverflowError, OUT_OF_RANGE),
    ("fit", ([1, -1], 3, 5), OverflowError, OUT_OF_RANGE),
    ("fit", ([1, 2**63], 3, 5), OverflowError, C_LONG),
    ("fit", ([1, 1.0], 3, 5), TypeError, "argument 'tokens': 'float' object cannot be interpreted as an integer"),
    ("fit", ([1, None], 3, 5), TypeError, "argument 'tokens': 'NoneType' object cannot be interpreted as an integer"),
    ("fit", ([1, Index(70000)], 3, 5), OverflowError, OUT_OF_RANGE),
    ("fit", ([1], 2**32, 5), OverflowError, OUT_OF_RANGE),
    ("fit", ([1], -1, 5), OverflowError, OUT_OF_RANGE),
    ("fit", ([1], 2**64, 5), OverflowError, C_LONG),
    ("fit", ([1], "3", 5), TypeError, "argument 'n_gram_max_length': 'str' object cannot be interpreted as an integer"),
    ("fit", ([1], 3, -1), OverflowError, "can't convert negative int to unsigned"),
    ("fit", ([1], 3, 2**64), OverflowError, "int too big to convert"),
    ("fit", ([1], 3, 5.0), TypeError, "argument 'root_capacity': 'float' object cannot be interpreted as an integer"),
    ("fit", ([1], 3, 5, -1), OverflowError, "can't convert negative int to unsigned"),
    ("fit", ([1], 3, 5, "9"), TypeError, "argument 'max_tokens': 'str' object cannot be interpreted as an integer"),
    ("fit", ([1], 3, 5, None, 1), TypeError, "argument 'smoothing_name': must be str, not int"),
    # The first parameter that fails is reported.
    ("fit", ("123", "x", "y"), TypeError,
     "argument 'tokens': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("fit", ([1, 70000], "x", 5), OverflowError, OUT_OF_RANGE),
    ("get_count", ("12",), TypeError,
     "argument 'rule': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("get_count", ([None, "1"],), TypeError, "argument 'rule': 'str' object cannot be interpreted as an integer"),
    ("get_count", ([None, 65536],), OverflowError, OUT_OF_RANGE),
    ("set_rule_set", ("++",), TypeError,
     "argument 'rule_set': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("set_rule_set", (["+", 1],), TypeError, "argument 'rule_set': must be str, not int"),
    ("set_rule_set", ([b"+"],), TypeError, "argument 'rule_set': must be str, not bytes"),
    ("set_all_ruleset_by_length", (2**32,), OverflowError, OUT_OF_RANGE),
    ("set_suffix_ruleset_by_length", ("2",), TypeError,
     "argument 'rule_length': 'str' object cannot be interpreted as an integer"),
    ("get_smoothed_probabilities", ([1], "+"), TypeError,
     "argument 'rule_set': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("get_smoothed_probabilities", ([1, 2**16],), OverflowError, OUT_OF_RANGE),
    ("get_unsmoothed_probabilities", ("1",), TypeError,
     "argument 'history': a str cannot be taken as a list; pass a list, tuple or other sequence"),
    ("save", (1,), TypeError, "argument 'filename': must be str, not int"),
    ("load", (None,), TypeError, "argument 'filename': must be str, not NoneType"),
    ("fit_smoothing", (b"stupid_backoff",), TypeError, "argument 'smoothing_name': must be str, not bytes"),
]


@pytest.mark.parametrize("method,args,exc,message", CONVERSION)
def test_conversion_errors_and_model_unchanged(model, method, args, exc, message):
    before = (model.count_nodes(), model.get_unsmoothed_probabilities([1, 2]))
    with pytest.raises(exc) as info:
        getattr(model, method)(*args)
    assert type(info.value) is exc and str(info.value) == message
    assert (model.count_nodes(), model.get_unsmoothed_probabilities([1, 2])) == before


def test_constructor_conversion_errors():
    with pytest.raises(TypeError, match=r"^argument 'n_gram_max_length': 'str' object cannot be interpreted"):
        corvela.PySmoothedTrie("3", 5)
    with pytest.raises(OverflowError, match=f"^{OUT_OF_RANGE}$"):
        corvela.PySmoothedTrie(2**32, 5)
    with pytest.raises(OverflowError, match="^can't convert negative int to unsigned$"):
        corvela.PySmoothedTrie(3, -5)


@pytest.mark.parametrize("tokens", [
    tuple(SMALL_TOKENS),
    [Index(t) for t in SMALL_TOKENS],
    [np.int64(t) for t in SMALL_TOKENS],
    range(0),
    type("Seq", (), {"__getitem__": lambda self, i: SMALL_TOKENS[i],
                                  "__len__": lambda self: len(SMALL_TOKENS)})(),
], ids=["tuple", "index", "numpy-scalars", "range", "getitem-sequence"])
def test_any_sequence_of_ints_is_accepted(tokens):
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(tokens, 3, 5)
    expected = corvela.PySmoothedTrie(3, 5)
    expected.fit(list(tokens), 3, 5)
    assert m.count_nodes() == expected.count_nodes()
    assert m.get_unsmoothed_probabilities([1, 2]) == expected.get_unsmoothed_probabilities([1, 2])


def test_bools_and_range_as_values(model):
    assert model.get_count([True, 2]) == model.get_count([1, 2]) == 2
    assert model.get_count(range(1, 3)) == 2
    model.set_rule_set(("+", "++"))
    assert [r for r, _ in model.get_unsmoothed_probabilities(range(1, 3))] == ["+", "++"]


# ---- buffer inputs ------------------------------------------------------------------------------

def buffer_inputs(values: list[int]):
    """The same values through every kind of integer buffer that can hold them."""
    out = {}
    for dtype in ("int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", ">u2", ">i8"):
        info = np.iinfo(np.dtype(dtype))
        if all(info.min <= v <= info.max for v in values):
            out[f"numpy-{dtype}"] = np.array(values, dtype=dtype)
    if all(0 <= v <= 0xFFFF for v in values):
        strided = np.zeros(2 * len(values), dtype=np.uint16)
        strided[::2] = values
        out["numpy-uint16-strided"] = strided[::2]
        out["array-H"] = array.array("H", values)
        out["memoryview-H"] = memoryview(array.array("H", values))
    for code in ("b", "h", "i", "l", "q", "B", "I", "L", "Q"):
        try:
            out[f"array-{code}"] = array.array(code, values)
        except OverflowError:
            pass
    if all(0 <= v < 256 for v in values):
        out["bytes"] = bytes(values)
        out["bytearray"] = bytearray(values)
        out["memoryview-bytes"] = memoryview(bytes(values))
    return out


@pytest.mark.parametrize("values", [
    SMALL_TOKENS,
    [],
    [1, 2, 300, 65535, 2, 300],
    [1, 2, 65536],
    [1, -1, 3],
    [5, 2**63 - 1],
    [5, 2**64 - 1],
    [0, 2**31],
], ids=["small", "empty", "wide", "65536", "negative", "int64-max", "uint64-max", "2**31"])
def test_buffers_convert_like_lists(values):
    def convert(tokens):
        m = corvela.PySmoothedTrie(2, 0)
        m.fit(tokens, 2, 65536)
        seen = [v for v in values if 0 <= v <= 0xFFFF]
        return [m.get_count([v]) for v in seen] + [m.get_count(list(p)) for p in zip(seen, seen[1:])]

    inputs = buffer_inputs(values)
    assert inputs
    reference = outcome(convert, values)
    for name, buf in inputs.items():
        # The items of a buffer object are numpy scalars or ints: element-wise conversion.
        assert outcome(convert, list(buf)) == reference, name
        assert outcome(convert, buf) == reference, name


def test_buffer_history_equals_list_history(model):
    expected = model.get_smoothed_probabilities([3, 1, 2])
    for name, buf in buffer_inputs([3, 1, 2]).items():
        assert model.get_smoothed_probabilities(buf) == expected, name
        assert model.get_unsmoothed_probabilities(buf) == model.get_unsmoothed_probabilities([3, 1, 2]), name


def test_non_integer_buffers_fall_back_to_element_conversion(model):
    with pytest.raises(TypeError, match="^argument 'tokens': 'numpy.float64' object cannot be interpreted"):
        model.fit(np.array([1.0, 2.0]), 3, 5)
    with pytest.raises(TypeError, match="^argument 'history': "):
        model.get_unsmoothed_probabilities(np.zeros((2, 2), dtype=np.uint16))
    with pytest.raises(TypeError, match="^argument 'history': 'numpy.bool' object cannot be interpreted"):
        model.get_smoothed_probabilities(np.array([True, False]))


def test_fit_reads_a_uint16_array_in_place_and_holds_it_until_done(reenter):
    tokens = array.array("H", [1, 2, 3, 1, 2, 3])
    handler = reenter("corvela.trie", lambda: tokens.append(4))
    model = corvela.PySmoothedTrie(2, 0)
    model.fit(tokens, 2, 5)
    # While the fit runs the array is exported (read in place), so it cannot be resized.
    assert handler.results and all(r[0] is BufferError for r in handler.results)
    tokens.append(4)
    assert model.get_count([3, 1]) == 1 and model.get_count([None]) == 5


# ---- access rules -------------------------------------------------------------------------------

class ReenteringHandler(logging.Handler):
    """Calls `action` on every record it handles and collects what happens."""

    def __init__(self, action):
        super().__init__(logging.DEBUG)
        self.action = action
        self.results: list = []
        self.busy = False

    def emit(self, record):
        if self.busy:  # records logged by the action itself
            return
        self.busy = True
        try:
            self.results.append(outcome(self.action))
        finally:
            self.busy = False


@pytest.fixture
def reenter():
    handlers = []

    def install(logger_name, action):
        h = ReenteringHandler(action)
        logging.getLogger(logger_name).addHandler(h)
        handlers.append((logger_name, h))
        return h

    yield install
    for name, h in handlers:
        logging.getLogger(name).removeHandler(h)


def test_shared_call_during_exclusive_call_is_refused(model, reenter):
    h = reenter("corvela.smoothed_trie", model.count_nodes)
    model.fit(SMALL_TOKENS, 3, 5)
    assert h.results and all(r == (RuntimeError, "Already mutably borrowed") for r in h.results)


def test_exclusive_call_during_any_call_is_refused(model, reenter):
    h = reenter("corvela.smoothed_trie", lambda: model.set_rule_set(["+"]))
    model.debug_cache_sizes()  # shared
    model.fit(SMALL_TOKENS, 3, 5)  # exclusive
    assert h.results and all(r == (RuntimeError, "Already borrowed") for r in h.results)


def test_shared_calls_nest_and_borrows_are_released(model, reenter):
    h = reenter("corvela.smoothed_trie", lambda: model.get_count([1, 2]))
    model.debug_cache_sizes()
    assert h.results and all(r == ("ok", 2) for r in h.results)
    # Released after success and after a conversion failure alike.
    with pytest.raises(OverflowError):
        model.fit([70000], 3, 5)
    model.set_rule_set(["+"])
    assert model.get_count([1, 2]) == 2


def test_other_objects_are_not_blocked(model, reenter):
    other = corvela.PySmoothedTrie(3, 5)
    h = reenter("corvela.smoothed_trie", lambda: other.set_rule_set(["+"]))
    model.fit(SMALL_TOKENS, 3, 5)
    assert h.results and all(r == ("ok", None) for r in h.results)


def test_borrow_is_taken_before_conversion():
    m = corvela.PySmoothedTrie(2, 2**64 - 1)  # the largest size; the root keeps 65536 children
    assert m.count_nodes() == [1, 65536]

    class Reentering:
        def __index__(self):
            return m.get_count([1])

    # The RuntimeError raised inside __index__ is not a TypeError, so it passes unchanged.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.fit([1, Reentering()], 2, 3)
    assert m.count_nodes() == [1, 65536]


def test_error_in_a_reentering_handler_is_printed_not_raised(model, capfd):
    class Raising(logging.Handler):
        def handle(self, record):
            model.set_rule_set(["+"])  # RuntimeError, escapes Handler.handle

    logger = logging.getLogger("corvela.smoothed_trie")
    h = Raising()
    logger.addHandler(h)
    try:
        model.debug_cache_sizes()
    finally:
        logger.removeHandler(h)
    assert "RuntimeError: Already borrowed" in capfd.readouterr().err


# ---- unknown smoothing names and rule characters --------------------------------------------------

KINDS_AND = "'modified_kneser_ney', 'modified_kneser_ney_uniform', 'interpolated_kneser_ney' and 'stupid_backoff'"
KINDS_OR = KINDS_AND.replace(" and ", " or ")
RULE_CHARACTERS = "a rule's characters are '+' (keep the token), '*' (any token) and '-' (drop the position)"
HISTORY = [1, 2, 3]


def _fitted(smoothing=None):
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(SMALL_TOKENS, 3, 5, smoothing_name=smoothing)
    return m


def _state(m):
    """What a warned call may change: the smoothing, the ruleset, the counts."""
    return (m.smoothing_parameters()["name"], m.get_rule_set(), m.count_nodes(),
            [list(p) for _, p in m.get_smoothed_probabilities(HISTORY)])


# The methods of the original surface keep their choice and warn: (name, call, the call with what
# the choice reads as, warning).
WARNED = [
    ("fit", lambda m: m.fit(SMALL_TOKENS, 3, 5, smoothing_name="interpolated_kneserney"),
     lambda m: m.fit(SMALL_TOKENS, 3, 5, smoothing_name="modified_kneser_ney"),
     "unknown smoothing_name 'interpolated_kneserney': 'modified_kneser_ney' is used; the smoothing kinds are "
     + KINDS_AND),
    ("fit_smoothing", lambda m: m.fit_smoothing("mkn"), lambda m: m.fit_smoothing("modified_kneser_ney"),
     "unknown smoothing_name 'mkn': 'modified_kneser_ney' is used; the smoothing kinds are " + KINDS_AND),
    ("set_rule_set", lambda m: m.set_rule_set(["+", "+a"]), lambda m: m.set_rule_set(["+", "++"]),
     "rule_set[1] holds 'a' at byte 1, which reads as '+': " + RULE_CHARACTERS),
    ("get_smoothed_probabilities", lambda m: m.get_smoothed_probabilities(HISTORY, ["-x+"]),
     lambda m: m.get_smoothed_probabilities(HISTORY, ["-++"]),
     "rule_set[0] holds 'x' at byte 1, which reads as '+': " + RULE_CHARACTERS),
]


@pytest.mark.parametrize("name, call, meant, message", WARNED, ids=[w[0] for w in WARNED])
def test_original_methods_keep_their_choice_and_warn(name, call, meant, message):
    m, want = _fitted("stupid_backoff"), _fitted("stupid_backoff")
    with pytest.warns(UserWarning) as caught:
        got = call(m)
    assert [str(w.message) for w in caught] == [message]
    assert caught[0].filename == __file__  # the caller's line
    expected = meant(want)
    if name == "get_smoothed_probabilities":
        assert [list(p) for _, p in got] == [list(p) for _, p in expected]
    else:
        assert _state(m)[0] == _state(want)[0] and _state(m)[2:] == _state(want)[2:]


@pytest.mark.parametrize("name, call, meant, message", WARNED, ids=[w[0] for w in WARNED])
def test_a_warning_raised_as_an_error_leaves_the_model_as_it_was(name, call, meant, message):
    m = _fitted("stupid_backoff")
    before = _state(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(message)):
            call(m)
    assert _state(m) == before
    with pytest.warns(UserWarning):
        call(m)  # not left borrowed: the next call runs


def _refusing_calls(tmp_path):
    tokens = np.array(SMALL_TOKENS, np.uint16)
    positions = np.array([3, 5])
    reference = np.full((2, 5), 0.2)
    return [
        ("score", lambda m: m.score(tokens, ["+", "+x"]), "rule_set[1] holds 'x' at byte 1"),
        ("perplexity", lambda m: m.perplexity(tokens, "+a+"), "rule holds 'a' at byte 1"),
        ("top_k", lambda m: m.top_k(tokens, 2, rule_set=["?"]), "rule_set[0] holds '?' at byte 0"),
        ("distributions", lambda m: m.distributions(HISTORY, ["+\u00e9"]), "rule_set[0] holds U+00E9 at byte 1"),
        ("rule_distances", lambda m: m.rule_distances(tokens, positions, reference, rule_set=["+", "\x00"]),
         "rule_set[1] holds U+0000 at byte 0"),
        ("closest_rules", lambda m: m.closest_rules(tokens, positions, reference, rule_set=["++p"]),
         "rule_set[0] holds 'p' at byte 2"),
        ("fit_to_file", lambda m: corvela.PySmoothedTrie.fit_to_file(
            str(tmp_path / "m.cvm"), tokens, 3, 5, 1 << 20, smoothing_name="bogus"), None),
        ("fit_shard", lambda m: m._fit_shard(tokens, 3, [0, 1, 2], [0, 1, 2, 3, 4], None, "bogus"), None),
    ]


@pytest.mark.parametrize("index", range(8))
def test_newer_methods_refuse_unknown_choices(tmp_path, index):
    name, call, where = _refusing_calls(tmp_path)[index]
    m = _fitted()
    before = _state(m)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a refusal, not a warning
        with pytest.raises(ValueError) as info:
            call(m)
    if where is None:
        assert str(info.value) == "smoothing_name must be " + KINDS_OR + ", not 'bogus'", name
    else:
        assert str(info.value) == where + ": " + RULE_CHARACTERS, name
    assert _state(m) == before and list(tmp_path.iterdir()) == []
