"""Smoke run of the research example on a small held-out slice."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_rule_agreement_example_runs(tmp_path):
    chart = tmp_path / "wins.png"
    out = subprocess.run(
        [sys.executable, str(ROOT / "examples" / "rule_agreement.py"), "--positions", "30", "--chunk", "10",
         "--chart", str(chart)],
        capture_output=True, text=True, timeout=600, check=True).stdout
    assert "held-out perplexity of the 5-gram rules" in out
    # The uniform base gives every held-out token mass: every rule's perplexity is finite.
    figures = [line.split()[-1] for line in out.splitlines()[1:] if line.startswith("  ") and "closest" not in line]
    assert figures and all(f not in ("inf", "nan") for f in figures), out
    assert "top-1 agreement of the closest rule" in out
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
