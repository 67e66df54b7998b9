"""Smoke run of the research example on a small held-out slice."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent


def run_example(tmp_path, *extra):
    chart = tmp_path / "agreement.png"
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "rule_agreement.py"), "--train", "200000", "--chunk", "10",
         "--chart", str(chart), *extra],
        capture_output=True, text=True, timeout=600, check=True).stdout
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    return out


def test_rule_agreement_example_runs(tmp_path):
    out = run_example(tmp_path, "--positions", "30")
    assert "610 rules of an 8-gram model against the 7-gram stand-in, 30 positions" in out
    lines = out.splitlines()
    first = lines.index("held-out perplexity of every rule over 30 positions (lowest first):") + 1
    figures = [line.split()[-1] for line in lines[first: first + 610]]
    # The uniform base gives every held-out token mass: every rule's perplexity is finite.
    assert len(figures) == 610 and all(math.isfinite(float(f)) for f in figures), out
    assert "top-1 agreement of the closest rule with the reference" in out
    for heading in ("closest rule by shape", "closest rule by length"):
        assert heading in out


def test_rule_agreement_example_takes_a_saved_reference(tmp_path):
    rng = np.random.default_rng(0)
    v = int(np.fromfile(ROOT / "data" / "corpus.u16", dtype=np.uint16).max()) + 1
    tokens = rng.integers(0, v, 40).astype(np.uint16)
    positions = np.arange(7, 27)
    reference = rng.dirichlet(np.ones(v), size=len(positions)).astype(np.float16)
    saved = tmp_path / "reference.npz"
    np.savez(saved, reference=reference, positions=positions, tokens=tokens)
    out = run_example(tmp_path, "--reference", str(saved), "--metric", "kl")
    assert f"against {saved}, 20 positions" in out
    assert "(kl, 20 positions)" in out
