"""Shared set-up for the Python tests of corvela.

The logging bridge notes each target's logger level at that target's first record and keeps it
for the rest of the process. The corvela loggers are therefore set to DEBUG here, before any test
makes a model, so that every test sees every record whatever the test order; tests filter what
they look at by logger name. Behaviour that depends on the first record runs in a subprocess.
"""

from __future__ import annotations

import logging
import math
import os
import subprocess
import sys
import textwrap

import pytest

logging.getLogger("corvela").setLevel(logging.DEBUG)

# Every Ray process the tests start (in this process, and in the command-line tool's subprocesses,
# which inherit the environment) serves this machine only. On Linux Ray takes a loopback address
# given as the node's address for "this machine" and registers the external interface address
# instead, and its servers then listen on all interfaces; in single-machine mode (this variable,
# read when ray is imported, hence before any test module imports it) the node's address is
# 127.0.0.1 and every Ray server listens on it alone.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"

import corvela  # noqa: E402  (imported after the logger levels are set)

# Tokens 1 2 3 1 2 3 4 1 2 with n = 3: windows 123 231 312 123 234 341 412.
SMALL_TOKENS = [1, 2, 3, 1, 2, 3, 4, 1, 2]


@pytest.fixture
def model() -> corvela.PySmoothedTrie:
    """A model fitted on SMALL_TOKENS with n = 3 and root capacity 5 (V = 5)."""
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(SMALL_TOKENS, 3, 5)
    return m


def fatal_error_class() -> type[BaseException]:
    """The module's fatal error class, which is not a module attribute."""
    m = corvela.PySmoothedTrie(2, 4)
    with pytest.raises(BaseException) as info:
        m.load("/nonexistent-dir/model")
    return type(info.value)


def outcome(fn, *args, **kwargs):
    """('ok', result) or (exception type, message): lets two calls be compared, errors included."""
    try:
        return ("ok", fn(*args, **kwargs))
    except BaseException as e:  # noqa: BLE001  (the fatal error is a BaseException)
        return (type(e), str(e))


def same_distributions(a, b) -> bool:
    """Equal rule lists and bit-identical floats (NaN equal to NaN)."""
    if [r for r, _ in a] != [r for r, _ in b]:
        return False
    for (_, x), (_, y) in zip(a, b):
        if len(x) != len(y):
            return False
        for u, v in zip(x, y):
            if not (u == v or (math.isnan(u) and math.isnan(v))):
                return False
    return True


def run_python(code: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter (a fresh logging bridge and pool) and returns the result."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, check=False,
    )


def fit_kind(tokens, n: int, capacity: int, smoothing: str) -> corvela.PySmoothedTrie:
    """A model of `tokens` with n-grams up to n, `capacity` root children and that smoothing kind."""
    m = corvela.PySmoothedTrie(max(n, 1), capacity)
    m.fit(tokens, n, capacity, None, smoothing)
    return m


def reference_discounts(counts_of_counts) -> list[float]:
    """Discounts D1, D2, D3 from counts of counts n1..n4, computed independently of the module
    (0.1 / 0.2 / 0.3 when one of them is zero)."""
    if min(counts_of_counts) == 0:
        return [0.1, 0.2, 0.3]
    n1, n2, n3, n4 = (float(x) for x in counts_of_counts)
    y = n1 / (n1 + 2 * n2)
    return [1 - 2 * y * n2 / n1, 2 - 3 * y * n3 / n2, 3 - 4 * y * n4 / n3]
