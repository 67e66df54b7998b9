"""`corvela study` and `corvela reference` from the shell: the table, the files it writes, and the
one-line failures (another width of rows; torch missing)."""

from __future__ import annotations

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import corvela

COMMAND = Path(sys.executable).with_name("corvela")
N, V = 4, 30


def run(*args) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=300, check=False)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("study")
    rng = np.random.default_rng(5)
    text = rng.integers(0, V, 3000).astype(np.uint16)
    model = corvela.PySmoothedTrie(N, V)
    model.fit(text, N, V, smoothing_name="modified_kneser_ney_uniform")
    model.save_model(str(d / "model.cvm"))
    positions = np.arange(100, 400, 10)
    rows = rng.dirichlet(np.full(V, 0.5), size=len(positions)).astype(np.float16)
    np.savez(d / "ref.npz", reference=rows, positions=positions, tokens=text, model=np.array("hand-made"),
             logprob=np.log(rows[np.arange(len(positions)), text[positions]].astype(np.float64)))
    np.savez(d / "wide.npz", reference=np.full((2, V + 1), 1 / (V + 1), np.float16), positions=[5, 6], tokens=text)
    return d


def test_study_writes_its_table_and_prints_it(files, tmp_path):
    done = run("study", files / "model.cvm", files / "ref.npz", "--all-rules", N - 1, "--metric", "kl",
               "--tie-break", "shortest", "--write-json", tmp_path / "t.json", "--csv", tmp_path / "t.csv",
               "--chart", tmp_path / "t.png")
    assert done.returncode == 0, done.stderr
    assert "against hand-made: 30 positions, kl, ties broken 'shortest'" in done.stdout
    table = json.loads((tmp_path / "t.json").read_text())
    assert table["positions"] == 30 and table["tie_break"] == "shortest" and sum(table["wins"]) == 30
    assert len((tmp_path / "t.csv").read_text().splitlines()) == len(table["rules"]) + 1
    assert (tmp_path / "t.png").read_bytes()[:4] == b"\x89PNG"
    as_json = run("study", files / "model.cvm", files / "ref.npz", "--rule", "+", "--rule", "++", "--json")
    assert as_json.returncode == 0 and json.loads(as_json.stdout)["rules"] == ["+", "++"]


def test_study_refuses_rows_of_another_width_in_one_line(files):
    done = run("study", files / "model.cvm", files / "wide.npz")
    assert done.returncode == 1 and len(done.stderr.splitlines()) == 1
    assert f"{V + 1} entries but the model's vocabulary is {V}" in done.stderr


@pytest.mark.skipif(importlib.util.find_spec("torch") is not None, reason="torch is installed here")
def test_reference_without_torch_says_how_to_install_it(files, tmp_path):
    done = run("reference", "distilbert/distilgpt2", files / "ref.npz", tmp_path / "out.npz")
    assert done.returncode == 1 and done.stderr.strip().splitlines() == [
        done.stderr.strip()] and "pip install corvela[reference]" in done.stderr
