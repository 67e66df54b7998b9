"""Smoke run of the research example on a small held-out slice, and what it refuses before work."""

from __future__ import annotations

import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = str(ROOT / "examples" / "rule_agreement.py")


def run_example(tmp_path, *extra, check=True):
    chart = tmp_path / "agreement.png"
    done = subprocess.run([sys.executable, EXAMPLE, "--train", "200000", "--chunk", "10", "--chart", str(chart), *extra],
                          capture_output=True, text=True, timeout=600, check=check)
    if check:
        assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    return done


def test_rule_agreement_example_runs(tmp_path):
    out = run_example(tmp_path, "--positions", "30").stdout
    assert "610 rules of an 8-gram model (modified_kneser_ney_uniform) against the 7-gram stand-in, 30 positions" in out
    lines = out.splitlines()
    first = lines.index("held-out perplexity of every rule over 30 positions (lowest first):") + 1
    figures = [line.split()[-1] for line in lines[first: first + 610]]
    # The uniform base gives every held-out token mass: every rule's perplexity is finite.
    assert len(figures) == 610 and all(math.isfinite(float(f)) for f in figures), out
    assert "top-1 agreement of the closest rule with the reference" in out
    assert "broken by 'first'" in out
    for heading in ("closest rule by shape", "closest rule by length"):
        assert heading in out


def saved_reference(tmp_path, width=None):
    rng = np.random.default_rng(0)
    v = int(np.fromfile(ROOT / "data" / "corpus.u16", dtype=np.uint16).max()) + 1
    tokens = rng.integers(0, v, 40).astype(np.uint16)
    positions = np.arange(7, 27)
    reference = rng.dirichlet(np.ones(width or v), size=len(positions)).astype(np.float16)
    saved = tmp_path / "reference.npz"
    np.savez(saved, reference=reference, positions=positions, tokens=tokens)
    return saved, v


def test_rule_agreement_example_takes_a_saved_reference(tmp_path):
    saved, _ = saved_reference(tmp_path)
    out = run_example(tmp_path, "--reference", str(saved), "--metric", "kl", "--tie-break", "longest",
                      "--rules", "+,++,+*+,+-++", "--smoothing", "interpolated_kneser_ney",
                      "--json", str(tmp_path / "t.json")).stdout
    assert f"4 rules of an 8-gram model (interpolated_kneser_ney) against {saved}, 20 positions" in out
    assert "(kl, 20 positions;" in out and "broken by 'longest'" in out
    assert (tmp_path / "t.json").exists()


@pytest.mark.parametrize("extra, message", [
    (["--held-out", "0"], "--held-out must be positive"),
    (["--vocabulary", "70000"], "the reference's rows have 56902 entries but --vocabulary is 70000"),
    (["--vocabulary", "100"], "the reference's rows have 56902 entries but --vocabulary is 100"),
])
def test_rule_agreement_example_refuses_before_fitting(tmp_path, extra, message):
    saved, v = saved_reference(tmp_path)
    assert v == 56902
    done = run_example(tmp_path, "--reference", str(saved), *extra, check=False)
    assert done.returncode == 2 and message in done.stderr and done.stdout == ""
