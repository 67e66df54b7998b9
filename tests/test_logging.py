"""The logging bridge: records reach Python's `logging`; per-target level probe; errors in handlers."""

from __future__ import annotations

import ast
import logging

import pytest

import corvela
from conftest import SMALL_TOKENS, run_python


def records(caplog, name: str) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == name]


def test_construction_records(caplog):
    caplog.clear()
    corvela.PySmoothedTrie(3, 5)
    assert records(caplog, "corvela.smoothed_trie") == [
        (20, "----- Configuring number of threads to use for parallel operations -----"),
        (20, "Ruleset size: 5"),
        (10, 'Ruleset: ["-", "+", "+-", "++", "+*"]'),
        (20, "----- Creating smoothed trie -----"),
    ]
    r = next(r for r in caplog.records if r.name == "corvela.smoothed_trie")
    assert r.pathname.endswith("smoothed_trie.cpp") and r.filename == "smoothed_trie.cpp"
    assert r.lineno > 0 and r.args == () and r.exc_info is None and r.levelname == "INFO"


def test_records_of_every_target(model, caplog):
    caplog.clear()
    model.fit(SMALL_TOKENS, 3, 5)
    trie = records(caplog, "corvela.trie")
    assert trie[0] == (20, "----- Trie fitting -----")
    assert any(m.startswith("Time taken to fit trie: ") for _, m in trie)
    assert records(caplog, "corvela.smoothed_trie")[:2] == [(20, "----- Setting ruleset -----"), (20, "Ruleset size: 5")]
    assert (20, "----- Resetting smoothing cache -----") in records(caplog, "corvela.smoothing")
    caplog.clear()
    with pytest.warns(UserWarning):  # characters that read as '+'
        model.set_rule_set(["a\"b", "\\", "\x1b"])
    assert records(caplog, "corvela.smoothed_trie")[-1] == (10, 'Ruleset: ["\\\\", "\\u{1b}", "a\\"b"]')


def test_error_records_and_the_fatal_error(model, caplog):
    caplog.clear()
    with pytest.raises(BaseException, match="^Unable to open file"):
        model.load("/nonexistent-dir/model")
    errors = [m for level, m in records(caplog, "corvela.trie") if level == 40]
    assert errors and errors[0].startswith("Unable to open file /nonexistent-dir/model.trie: ")


class Boom(logging.Filter):
    def filter(self, record):
        raise ZeroDivisionError("raised by a logging filter")


@pytest.fixture
def boom():
    added = []

    def install(name):
        logging.getLogger(name).addFilter(f := Boom())
        added.append((name, f))

    yield install
    for name, f in added:
        logging.getLogger(name).removeFilter(f)


def test_python_errors_while_logging_are_printed_and_ignored(model, boom, capfd):
    boom("corvela.smoothed_trie")
    model.set_rule_set(["+"])  # returns normally
    assert model.get_count([1, 2]) == 2
    err = capfd.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError: raised by a logging filter" in err


def test_python_errors_while_logging_do_not_replace_the_call_error(model, boom, capfd):
    boom("corvela.trie")
    with pytest.raises(BaseException, match="^Unable to open file") as info:
        model.load("/nonexistent-dir/model")
    assert not isinstance(info.value, ZeroDivisionError)
    assert "ZeroDivisionError" in capfd.readouterr().err


PROBE = """
import logging, sys
calls = []

class Spy(logging.Logger):
    def isEnabledFor(self, level):
        calls.append((self.name, level))
        return super().isEnabledFor(level)

logging.setLoggerClass(Spy)
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(name)s %(levelname)s %(message)s")
logging.getLogger("corvela.trie").setLevel(logging.CRITICAL)
import corvela

def take(name):
    out = [level for n, level in calls if n == name]
    calls.clear()
    return out

m = corvela.PySmoothedTrie(3, 5)
print("NEW", take("corvela.smoothed_trie"))
logging.getLogger("corvela.smoothed_trie").setLevel(logging.DEBUG)
m.set_rule_set(["+"])
print("SET", take("corvela.smoothed_trie"))
m.fit([1, 2, 3, 1, 2], 3, 5)
logging.getLogger("corvela.trie").setLevel(logging.DEBUG)
m.fit([1, 2, 3, 1, 2], 3, 5)
print("TRIE", take("corvela.trie"))
"""


def test_level_probe_at_first_record_is_kept():
    r = run_python(PROBE)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    calls = {line.split(" ", 1)[0]: ast.literal_eval(line.split(" ", 1)[1])
             for line in lines if line.split(" ", 1)[0] in ("NEW", "SET", "TRIE")}
    # First record: probe 5, 10, 20 (INFO accepted), then isEnabledFor(20) per info record; the
    # debug record is dropped without a call.
    assert calls["NEW"] == [5, 10, 20, 20, 20, 20]
    # Made more verbose later: no effect, debug records still dropped without calls.
    assert calls["SET"] == [20, 20]
    assert not any("DEBUG" in line for line in lines)
    # A target whose logger accepted nothing at its first record never calls Python again.
    assert calls["TRIE"] == [5, 10, 20, 30, 40]
    assert not any(line.startswith("corvela.trie") for line in lines)
    assert "corvela.smoothed_trie INFO Ruleset size: 5" in lines
