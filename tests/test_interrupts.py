"""Signals and KeyboardInterrupt/SystemExit from log handlers stop running calls; other threads run
while a call works."""

from __future__ import annotations

import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import corvela

CORPUS = Path(__file__).resolve().parent.parent / "data" / "corpus.u16"

# A child that fits a model, reports "ready", then runs a call that takes far longer than the tests
# wait: a batch scoring call, or fits of a large corpus. On the stop it checks that the model
# answers as after the last call that ended and exits with a code that says what it caught.
CHILD = textwrap.dedent(f"""
    import signal, sys, numpy as np, corvela
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(43))
    tokens = np.fromfile({str(CORPUS)!r}, dtype=np.uint16)[:400_000]
    m = corvela.PySmoothedTrie(5, 65536)
    m.fit(tokens, 5, 65536)
    before = m.score(tokens[:300]), m.count_nodes()
    large = np.tile(tokens, 200)  # 80 M tokens
    print("ready", flush=True)
    try:
        for _ in range(1000):
            if sys.argv[1] == "score":
                m.score(tokens)  # all default rules over 400,000 positions: tens of seconds
            else:
                m.fit(large, 5, 65536)
                # A fit that ended before the signal (a fast machine): the stopped one must leave
                # this model. Every fit of `large` makes the same one.
                before = m.score(tokens[:300]), m.count_nodes()
        sys.exit(1)
    except KeyboardInterrupt:
        code = 42
    except SystemExit as e:
        code = e.code
    after = m.score(tokens[:300]), m.count_nodes()
    assert np.array_equal(after[0], before[0], equal_nan=True) and after[1] == before[1]
    sys.exit(code)
""")


def run_and_signal(action: str, sig: int) -> tuple[int, float]:
    child = subprocess.Popen([sys.executable, "-c", CHILD, action], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(sig)
        code = child.wait(timeout=60)
        return code, time.monotonic() - sent
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("action", ["score", "fit"])
def test_sigint_and_sigterm_stop_a_long_call_and_leave_the_model_as_it_was(action):
    for sig, expected in ((signal.SIGINT, 42), (signal.SIGTERM, 43)):
        code, seconds = run_and_signal(action, sig)
        assert code == expected, (action, sig, code)
        # The call polls every 50 ms; a generous bound keeps a loaded machine from failing this.
        assert seconds < 10, (action, sig, seconds)


def test_keyboard_interrupt_from_a_log_handler_stops_a_fit_and_keeps_the_model(tmp_path):
    script = textwrap.dedent("""
        import logging, corvela
        class Stop(logging.Handler):
            def emit(self, record):
                if "Trie fitting" in record.getMessage():
                    raise KeyboardInterrupt
        log = logging.getLogger("corvela")
        log.setLevel(logging.INFO)
        log.addHandler(Stop())
        m = corvela.PySmoothedTrie(3, 8)
        try:
            m.fit([1, 2, 3, 1, 2, 3], 3, 8)
        except KeyboardInterrupt:
            assert m.count_nodes() == [1, 8, 0], m.count_nodes()
            print("stopped")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "stopped"


def test_ordinary_handler_errors_are_printed_and_ignored():
    script = textwrap.dedent("""
        import logging, corvela
        class Broken(logging.Handler):
            def emit(self, record):
                raise ValueError("handler fault")
        log = logging.getLogger("corvela")
        log.setLevel(logging.INFO)
        log.addHandler(Broken())
        m = corvela.PySmoothedTrie(3, 8)
        m.fit([1, 2, 3, 1, 2, 3], 3, 8)
        print(m.count_nodes())
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "[1, 8, 3]", out.stderr
    assert "handler fault" in out.stderr


@pytest.mark.parametrize("call", ["fit", "score"])
def test_other_threads_run_while_a_long_call_works(call):
    tokens = np.fromfile(CORPUS, dtype=np.uint16)[:200_000]
    m = corvela.PySmoothedTrie(4, 65536)
    m.fit(tokens, 4, 65536)
    ticks = 0
    done = threading.Event()

    def count() -> None:
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    worker = threading.Thread(target=count)
    worker.start()
    try:
        if call == "fit":
            m.fit(np.tile(tokens, 20), 4, 65536)
        else:
            m.score(tokens[:50_000])
    finally:
        done.set()
        worker.join()
    # With the interpreter lock held throughout, the counting thread would barely run.
    assert ticks > 10_000


def test_a_running_batch_call_is_a_shared_borrow():
    tokens = np.fromfile(CORPUS, dtype=np.uint16)[:200_000]
    m = corvela.PySmoothedTrie(4, 65536)
    m.fit(tokens, 4, 65536)
    rules = len(m.get_rule_set())
    started = threading.Event()
    result = {}

    def run() -> None:
        started.set()
        result["scores"] = m.score(tokens[:100_000])

    worker = threading.Thread(target=run)
    worker.start()
    started.wait()
    time.sleep(0.05)
    outcomes = []
    while worker.is_alive():
        try:
            m.fit([1, 2, 3], 3, 8)
            outcomes.append("fitted")
        except RuntimeError as e:
            outcomes.append(str(e))
        outcomes.append(m.get_count([None]))  # shared calls run alongside
        time.sleep(0.01)
    worker.join()
    # An exclusive call is refused while the batch call runs; shared calls are answered meanwhile.
    assert outcomes[0] == "Already borrowed" and isinstance(outcomes[1], int)
    assert result["scores"].shape == (100_000, rules)


def test_a_signal_stops_distributions_of_many_rules_within_the_call():
    # A timer's handler raises KeyboardInterrupt a tenth into the call; the child measures when the
    # call stopped, against how long the same call takes whole (both from cold caches). Stopping
    # only at the end of the call would take all of it. "finished" (the call outran the timer) fails.
    # The child keeps to two CPUs: with a dozen pool threads the whole call takes about 0.1 s, most
    # of it before the rules' work starts, and nothing is left to stop.
    script = textwrap.dedent(f"""
        import itertools, os, signal, time
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import numpy as np, corvela
        tokens = np.fromfile({str(CORPUS)!r}, dtype=np.uint16)[:400_000]
        m = corvela.PySmoothedTrie(7, 65536)
        m.fit(tokens, 7, 65536)
        rules = ["".join(p) for k in range(1, 7) for p in itertools.product("+*-", repeat=k)]  # 1,092
        history = tokens[1000:1006]
        # The first call also pays for the process's fresh memory: time the second, from cold caches.
        m.distributions(history, rules)
        m.reset_cache()
        start = time.monotonic()
        m.distributions(history, rules)
        whole = time.monotonic() - start
        def stop(*_):
            raise KeyboardInterrupt
        signal.signal(signal.SIGALRM, stop)
        m.reset_cache()
        signal.setitimer(signal.ITIMER_REAL, whole / 10)
        start = time.monotonic()
        try:
            m.distributions(history, rules)
            print("finished")
        except KeyboardInterrupt:
            print(whole, time.monotonic() - start)
        """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    whole, stopped = map(float, result.stdout.split())
    # The handler runs at the call's next poll (every 50 ms), long before the call would end.
    assert stopped < whole / 10 + max(0.1, whole / 4), (whole, stopped)


# A child that runs one batch call far longer than the test waits (each from a single call, so a
# signal between calls proves nothing), reports "ready" just before it, and on KeyboardInterrupt
# prints how long the call took to return after the signal was sent (the parent sends SIGINT and
# passes the moment through a file).
BATCH_CHILD = textwrap.dedent(f"""
    import os, sys, time
    # Two CPUs, so that every call lasts several seconds however many the machine has.
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import numpy as np, corvela
    kind, stamp = sys.argv[1], sys.argv[2]
    tokens = np.fromfile({str(CORPUS)!r}, dtype=np.uint16)[:400_000]
    m = corvela.PySmoothedTrie(5, 65536)
    m.fit(tokens, 5, 65536, None, "modified_kneser_ney_uniform")
    m.set_all_ruleset_by_length(4)  # 120 rules
    positions = np.arange(8, len(tokens))
    # One row shared by every position (stride 0): no memory per position.
    row = np.full(65536, 1 / 65536, dtype=np.float32)
    reference = np.broadcast_to(row, (len(positions), 65536))
    calls = {{
        "score": lambda: m.score(tokens),
        "top_k": lambda: m.top_k(tokens, 1, positions[:200_000]),
        "rule_distances": lambda: m.rule_distances(tokens, positions, reference),
        "closest_rules": lambda: m.closest_rules(tokens, positions, reference, metric="kl"),
    }}
    print("ready", flush=True)
    try:
        calls[kind]()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(time.time() - float(open(stamp).read()), flush=True)
""")


@pytest.mark.parametrize("kind", ["score", "top_k", "rule_distances", "closest_rules"])
def test_sigint_stops_every_kind_of_batch_call_promptly(kind, tmp_path):
    stamp = tmp_path / "sent"
    child = subprocess.Popen([sys.executable, "-c", BATCH_CHILD, kind, str(stamp)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        stamp.write_text(repr(time.time()))
        child.send_signal(signal.SIGINT)
        out = child.stdout.readline().strip()
        child.wait(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert out != "finished", kind  # the call outran the signal: the test proves nothing
    # Loose on purpose (a loaded machine); the benchmark gives the figure.
    assert float(out) < 2.0, (kind, out)
