"""The `corvela` command, run as a user runs it: the installed console script in a subprocess.
Every subcommand against the same work done through the Python class; exit statuses and the one
line a failure prints; options refused before any work; Ctrl-C and SIGTERM at every stage."""

from __future__ import annotations

import glob
import io
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import corvela
import corvela_cli

CORPUS = Path(__file__).resolve().parent.parent / "data" / "corpus.u16"
COMMAND = Path(sys.executable).with_name("corvela")
N = 4


def run(*args: str | os.PathLike[str], timeout: float = 300) -> subprocess.CompletedProcess[str]:
    return subprocess.run([str(COMMAND), *map(str, args)], capture_output=True, text=True, timeout=timeout,
                          check=False)


def ok(*args: str | os.PathLike[str]) -> str:
    result = run(*args)
    assert result.returncode == 0, result.stderr
    return result.stdout


def ok_json(*args: str | os.PathLike[str]) -> dict:
    return json.loads(ok(*args, "--json"))


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A training file whose largest id is its last token (it starts no window), a held-out file
    longer than one scoring chunk, and the model `corvela fit` makes of the training file."""
    d = tmp_path_factory.mktemp("cli")
    corpus = np.fromfile(CORPUS, dtype=np.uint16)
    train = corpus[:60_000].copy()
    train[-1] = int(train.max()) + 5
    held = corpus[-70_000:].copy()
    train.tofile(d / "train.u16")
    held.tofile(d / "held.u16")
    ok("fit", d / "train.u16", d / "model.cvm", "-n", N, "--encoding", "plain")
    return d, train, held


def test_the_console_script_is_installed():
    assert COMMAND.is_file(), f"no console script beside {sys.executable}"
    assert "fit" in ok("--help") and "shards" in ok("shards", "--help")
    assert "(default: interpolated_kneser_ney)" in " ".join(ok("fit", "--help").split())


def test_fit_writes_the_model_of_the_class_and_takes_every_id_by_default(files):
    d, train, _ = files
    vocabulary = int(train.max()) + 1
    model = corvela.PySmoothedTrie(N, vocabulary)
    model.fit(train, N, vocabulary, smoothing_name="interpolated_kneser_ney")  # the command's default
    model.save_model(str(d / "reference.cvm"))
    assert (d / "model.cvm").read_bytes() == (d / "reference.cvm").read_bytes()

    np.save(d / "train.npy", train.astype(np.int64))  # a .npy of another integer type
    ok("fit", d / "train.npy", d / "from_npy.cvm", "-n", N)
    ok("fit", d / "train.u16", d / "budget.cvm", "-n", N, "--memory-budget", "1M")  # out of core
    for other in ("from_npy.cvm", "budget.cvm"):
        assert (d / other).read_bytes() == (d / "reference.cvm").read_bytes(), other

    ok("fit", d / "train.u16", d / "short.cvm", "-n", 3, "--max-tokens", 1000, "--vocabulary", 60_000)
    short = corvela.PySmoothedTrie(3, 60_000)
    short.fit(train[:1000], 3, 60_000)
    assert corvela.PySmoothedTrie.open(str(d / "short.cvm")).count_nodes() == short.count_nodes()


@pytest.mark.parametrize("kind", corvela.PySmoothedTrie.smoothing_kinds())
def test_fit_passes_the_smoothing_kind_on(files, kind):
    d, train, _ = files
    ok("fit", d / "train.u16", d / f"{kind}.cvm", "-n", 3, "--smoothing", kind)
    info = ok_json("info", d / f"{kind}.cvm")
    assert info["smoothing"] == kind
    want = corvela.PySmoothedTrie(3, 0)
    want.fit(train, 3, int(train.max()) + 1, smoothing_name=kind)
    got = corvela.PySmoothedTrie.open(str(d / f"{kind}.cvm"))
    np.testing.assert_array_equal(got.score(train[:200]), want.score(train[:200]))


def test_info_describes_the_model_with_every_depth(files, tmp_path):
    """Depths 1 .. n, the deepest included (count_nodes leaves it out): depth 1 holds every id of the
    vocabulary, depth d > 1 the distinct d-token prefixes of the n-token windows."""
    d, train, _ = files
    model = corvela.PySmoothedTrie.open(str(d / "model.cvm"))
    info = ok_json("info", d / "model.cvm")
    windows = np.lib.stride_tricks.sliding_window_view(train, N)
    nodes = [int(train.max()) + 1] + [len(np.unique(windows[:, :k], axis=0)) for k in range(2, N + 1)]
    assert model.count_nodes()[1:] == nodes[:-1]
    size = (d / "model.cvm").stat().st_size
    assert info == info | {
        "n_gram_max_length": N, "vocabulary_size": int(train.max()) + 1, "nodes_per_depth": nodes,
        "nodes": sum(nodes), "bytes_per_node": round(size / sum(nodes), 2), "smoothing": "interpolated_kneser_ney",
        "ruleset_size": len(model.get_rule_set()), "file_bytes": size, "encoding": "plain"}
    assert info["smoothing_parameters"]["d1"] == [round(x, 6) for x in model.smoothing_parameters()["d1"]]
    text = ok("info", d / "model.cvm")
    assert f"nodes per depth   {' '.join(map(str, nodes))} (depths 1 .. {N}" in text and "interpolated_kneser_ney" in text
    # A compact file's levels are read from their own headers; an n = 1 model has its one depth.
    model.save_model(str(tmp_path / "compact.cvm"), encoding="compact")
    assert ok_json("info", tmp_path / "compact.cvm")["nodes_per_depth"] == nodes
    ok("fit", d / "train.u16", tmp_path / "one.cvm", "-n", 1)
    one = ok_json("info", tmp_path / "one.cvm")
    assert (one["n_gram_max_length"], one["nodes_per_depth"]) == (1, [int(train.max()) + 1])


def test_score_reports_each_rule_as_the_class_computes_it(files):
    """The held-out file is longer than one scoring chunk: positions after the first chunk need
    the history that the chunk before holds."""
    d, _, held = files
    model = corvela.PySmoothedTrie.open(str(d / "model.cvm"))
    rules = ["+++", "*++", "+", ""]
    got = ok_json("score", d / "model.cvm", d / "held.u16", *[f"--rule={r}" for r in rules])
    p = model.score(held, rules)
    answered = (~np.isnan(p)).sum(axis=0)
    zeros = (p == 0).sum(axis=0)
    assert got["positions"] == len(held) and got["rules"] == rules
    assert got["answered"] == dict(zip(rules, answered.tolist()))
    assert got["zeros"] == dict(zip(rules, zeros.tolist()))
    for r in rules:
        want = model.perplexity(held, r)
        assert got["perplexity"][r] == (want if np.isfinite(want) else None)
    default = ok_json("score", d / "model.cvm", d / "held.u16")
    assert default["rules"] == model.get_rule_set()
    assert "zero rate" in ok("score", d / "model.cvm", d / "held.u16", "--rule", "++")


def test_top_k_lists_the_class_s_ranking(files):
    d, _, held = files
    model = corvela.PySmoothedTrie.open(str(d / "model.cvm"))
    history = [int(x) for x in held[100:103]]
    got = ok_json("top-k", d / "model.cvm", "--history", " ".join(map(str, history)), "-k", 4,
                  "--rule", "+++", "--rule", "-+", "--rule", "++++")
    ids, probs = model.top_k(np.array(history), 4, np.array([3]), ["+++", "-+", "++++"])
    for j, rule in enumerate(["+++", "-+"]):
        assert got["top_k"][rule] == [[int(i), float(q)] for i, q in zip(ids[0, j], probs[0, j]) if i >= 0]
    assert got["top_k"]["++++"] is None  # longer than the history
    assert "(longer than the history)" in ok("top-k", d / "model.cvm", "--history", "1", "--rule", "++")


def test_convert_goes_to_the_classic_files_and_back(files):
    d, _, _ = files
    ok("convert", d / "model.cvm", d / "classic")
    for suffix in (".trie", "_interpolated_kneser_ney.json", "_ruleset.json"):
        assert (d / f"classic{suffix}").is_file()
    ok("convert", d / "classic", d / "back.cvm")
    assert (d / "back.cvm").read_bytes() == (d / "model.cvm").read_bytes()


# (arguments after SOURCE TARGET, SOURCE, TARGET, what is written: the encoding of a model file at
# TARGET, or "classic" for the three files named after TARGET). Classic files under a name ending
# in .cvm only when --to asks for them.
CONVERSIONS = [
    ([], "model.cvm", "out.cvm", "plain"),
    (["--encoding", "compact"], "model.cvm", "out.cvm", "compact"),
    (["--encoding", "compact"], "model.cvm", "out", "compact"),  # an encoding asks for a model file
    (["--encoding", "plain"], "compact.cvm", "out", "plain"),
    ([], "compact.cvm", "out", "classic"),
    (["--to", "classic"], "model.cvm", "out.cvm", "classic"),
    ([], "classic", "out.cvm", "plain"),
    (["--encoding", "compact"], "classic", "out", "compact"),
    (["--to", "model"], "model.cvm", "out", "plain"),
]


@pytest.mark.parametrize("options, source, target, written", CONVERSIONS)
def test_convert_writes_what_it_is_asked_for(files, tmp_path, options, source, target, written):
    d, _, held = files
    model = corvela.PySmoothedTrie.open(str(d / "model.cvm"))
    sources = tmp_path / "sources"
    sources.mkdir()
    model.save_model(str(sources / "model.cvm"))
    model.save_model(str(sources / "compact.cvm"), encoding="compact")
    model.save(str(sources / "classic"))
    out = tmp_path / "out"
    out.mkdir()
    ok("convert", sources / source, out / target, *options)
    if written == "classic":
        assert sorted(p.name for p in out.iterdir()) == sorted(
            f"{target}{suffix}" for suffix in (".trie", "_interpolated_kneser_ney.json", "_ruleset.json"))
        loaded = corvela.PySmoothedTrie(1, 0)
        loaded.load(str(out / target))
    else:
        assert [p.name for p in out.iterdir()] == [target]
        assert (out / target).read_bytes() == (sources / f"{'model' if written == 'plain' else 'compact'}.cvm").read_bytes()
        loaded = corvela.PySmoothedTrie.open(str(out / target))
        assert loaded.encoding() == written
    np.testing.assert_array_equal(loaded.score(held[:300]), model.score(held[:300]))


def level_bytes(data: bytes) -> int:
    """Bytes of a model file's level sections (kinds 1, 2, 3: plain arrays; 7: compact levels)."""
    count = struct.unpack_from("<I", data, 40)[0]
    entries = (struct.unpack_from("<IIQQ", data, 64 + 32 * i) for i in range(count))
    return sum(size for kind, _, _, size in entries if kind in (1, 2, 3, 7))


def test_compact_encoding_from_fit_fit_to_file_and_convert(files, tmp_path):
    # The three writers of a compact file make the same bytes, which info describes and the class
    # reads as it reads the plain file. The size compares the level codings: the left extensions,
    # which both encodings store alike, are left out.
    d, train, held = files
    kind = ("--smoothing", "modified_kneser_ney")
    ok("fit", d / "train.u16", tmp_path / "plain.cvm", "-n", N, *kind)
    ok("fit", d / "train.u16", tmp_path / "fit.cvm", "-n", N, "--encoding", "compact", *kind)
    ok("fit", d / "train.u16", tmp_path / "budget.cvm", "-n", N, "--encoding", "compact", "--memory-budget", 1 << 20,
       *kind)
    ok("convert", tmp_path / "plain.cvm", tmp_path / "classic")
    ok("convert", tmp_path / "classic", tmp_path / "converted.cvm", "--encoding", "compact")
    compact = (tmp_path / "fit.cvm").read_bytes()
    assert (tmp_path / "budget.cvm").read_bytes() == compact == (tmp_path / "converted.cvm").read_bytes()
    assert level_bytes(compact) < level_bytes((tmp_path / "plain.cvm").read_bytes()) / 2
    info = ok_json("info", tmp_path / "fit.cvm", "--verify")
    assert info["encoding"] == "compact" and info["verified"] is True and info["file_bytes"] == len(compact)
    plain, opened = (corvela.PySmoothedTrie.open(str(p)) for p in (tmp_path / "plain.cvm", tmp_path / "fit.cvm"))
    np.testing.assert_array_equal(opened.score(held[:500]), plain.score(held[:500]))


def test_info_verify_checks_the_level_checksums(files, tmp_path):
    d, _, _ = files
    assert ok_json("info", d / "model.cvm", "--verify")["verified"] is True
    damaged = bytearray((d / "model.cvm").read_bytes())
    damaged[len(damaged) // 2] ^= 0x01  # inside a level section, which open does not read
    (tmp_path / "damaged.cvm").write_bytes(damaged)
    result = run("info", tmp_path / "damaged.cvm", "--verify")
    assert result.returncode == 1 and str(tmp_path / "damaged.cvm") in result.stderr


def test_failures_print_one_line_and_the_right_status(files, tmp_path):
    d, _, _ = files
    (tmp_path / "odd.u16").write_bytes(b"\x01\x00\x02")
    (tmp_path / "empty.u16").write_bytes(b"")
    np.save(tmp_path / "floats.npy", np.zeros(5))
    model = d / "model.cvm"
    # Sparse token files of 2^32 + 2 tokens: the window limit is checked from their size (the raw
    # file) or header (.npy) before a token is read, and --max-tokens brings them under it.
    too_many = (1 << 32) + 2
    with open(tmp_path / "huge.u16", "wb") as f:
        f.truncate(2 * too_many)
    np.lib.format.open_memmap(tmp_path / "huge.npy", mode="w+", dtype=np.uint16, shape=(too_many,)).flush()
    cases = [
        (["fit", tmp_path / "huge.u16", tmp_path / "x.cvm", "-n", 2], 1,
         f"{too_many} tokens make {too_many - 1} windows of 2 tokens, more than 4294967295"),
        (["fit", tmp_path / "huge.npy", tmp_path / "x.cvm", "-n", 1, "--max-tokens", too_many - 1], 1,
         f"{too_many - 1} tokens make {too_many - 1} windows of 1 tokens, more than 4294967295"),
        (["fit", tmp_path / "missing.u16", tmp_path / "x.cvm", "-n", 3], 1, "missing.u16: No such file"),
        (["fit", tmp_path / "odd.u16", tmp_path / "x.cvm", "-n", 3], 1, "odd.u16 has 3 bytes"),
        (["fit", tmp_path / "empty.u16", tmp_path / "x.cvm", "-n", 3], 1, "empty.u16 holds no tokens"),
        (["fit", tmp_path / "floats.npy", tmp_path / "x.cvm", "-n", 3], 1, "floats.npy holds a float64 array"),
        (["fit", d / "train.u16", tmp_path / "x.cvm", "-n", 3, "--vocabulary", 10], 1, "outside --vocabulary 10"),
        (["fit", d / "train.u16", tmp_path / "no-dir" / "x.cvm", "-n", 2], 1, "no-dir does not exist"),
        (["info", d / "held.u16"], 1, "cannot open model file"),
        (["info", tmp_path], 1, "not a regular file"),
        (["score", model, tmp_path / "empty.u16"], 1, "empty.u16 holds no tokens"),
        (["convert", tmp_path / "nothing", tmp_path / "out"], 1, "nothing.trie is missing"),
        (["shards", "info", tmp_path], 1, "no shard manifest"),
        (["shards", "build", d / "train.npy", tmp_path / "s", "-n", 2, "-S", 2], 1, "raw uint16 token file"),
        (["fit", d / "train.u16", tmp_path / "x.cvm"], 2, "required: -n"),
        (["fit", d / "train.u16", tmp_path / "x.cvm", "-n", 0], 2, "-n: 0 is out of range"),
        (["fit", d / "train.u16", tmp_path / "x.cvm", "-n", 2, "--memory-budget", "lots"], 2, "not a size"),
        (["fit", d / "train.u16", tmp_path / "x.cvm", "-n", 2, "--smoothing", "other"], 2, "invalid choice"),
        # Options are refused before any work: before the token file is even looked at.
        (["fit", tmp_path / "missing.u16", tmp_path / "x.cvm", "-n", 3, "--encoding", "compresed"], 2,
         "invalid choice: 'compresed'"),
        (["fit", tmp_path / "missing.u16", tmp_path / "x.cvm", "-n", 3, "--smoothing", "interpolated_kneserney"], 2,
         "invalid choice: 'interpolated_kneserney'"),
        (["fit", tmp_path / "missing.u16", tmp_path / "x.cvm", "-n", 3, "--smoothing", "mkn"], 2, "invalid choice"),
        (["shards", "build", tmp_path / "missing.u16", tmp_path / "s", "-n", 2, "-S", 2, "--smoothing", "bogus"], 2,
         "invalid choice: 'bogus'"),
        (["score", model, tmp_path / "missing.u16", "--rule", "+a+"], 2, "not a rule: '+a+'"),
        (["top-k", model, "--history", "1 2", "--rule", "+/"], 2, "not a rule"),
        (["convert", tmp_path / "nothing", tmp_path / "x.cvm", "--encoding", "bogus"], 2, "invalid choice: 'bogus'"),
        (["convert", tmp_path / "nothing", tmp_path / "x", "--to", "classic", "--encoding", "compact"], 2,
         "--to classic"),
        (["score", model, d / "held.u16", "--rule", "+x"], 2, "not a rule"),
        (["top-k", model, "--history", "1 70000"], 2, "token id 70000"),
        (["shards", "build", d / "train.u16", tmp_path / "s", "-n", 2], 2, "required: -S"),
        (["no-such-command"], 2, "invalid choice"),
    ]
    for args, status, message in cases:
        result = run(*args)
        assert (result.returncode, message in result.stderr) == (status, True), (args, result.stderr)
        assert "Traceback" not in result.stderr
        if status == 1:
            assert result.stderr.count("\n") == 1 and result.stderr.startswith("corvela: "), result.stderr
    assert not (tmp_path / "x.cvm").exists()


def test_ctrl_c_stops_a_fit_with_status_130(tmp_path):
    np.random.default_rng(0).integers(0, 5000, 8_000_000, dtype=np.uint16).tofile(tmp_path / "big.u16")
    process = subprocess.Popen([str(COMMAND), "fit", str(tmp_path / "big.u16"), str(tmp_path / "big.cvm"), "-n", "6"],
                               stderr=subprocess.PIPE)
    assert process.stderr is not None
    seen = b""
    deadline = time.monotonic() + 60
    while b"%|" not in seen:  # the trie build has drawn its first progress line: seconds to go
        ready, _, _ = select.select([process.stderr], [], [], max(0.0, deadline - time.monotonic()))
        assert ready and process.poll() is None, seen
        seen += os.read(process.stderr.fileno(), 4096)
    process.send_signal(signal.SIGINT)
    rest = process.communicate(timeout=60)[1]
    err = (seen + rest).decode()
    assert process.returncode == 130, err
    assert err.endswith("corvela: interrupted\n") and "Traceback" not in err
    assert "100%" not in err, err  # the stopped build's bar ends where it stopped
    assert not (tmp_path / "big.cvm").exists()


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """Tokens whose fit runs for a second or more and whose model file takes a few tenths of a second
    to write: long enough to stop each stage of a command from outside."""
    d = tmp_path_factory.mktemp("large")
    np.random.default_rng(0).integers(0, 5000, 2_000_000, dtype=np.uint16).tofile(d / "tokens.u16")
    ok("fit", d / "tokens.u16", d / "model.cvm", "-n", 6)
    return d


# (command after `corvela`, what shows the stage has begun, the signal, the exit status). {tokens} and
# {model} are the large fixture's; {target} is the only file of an otherwise empty folder, holding
# an old model that must outlive the stop. "progress": the fit has drawn its first progress line;
# else a glob in the target's folder: the out-of-core fit's scratch folder, the save's temporary.
STOPS = [
    ("fit {tokens} {target} -n 6", "progress", signal.SIGTERM, 143),
    ("fit {tokens} {target} -n 6 --memory-budget 4M", ".corvela-fit-*", signal.SIGTERM, 143),
    ("fit {tokens} {target} -n 6", "target.cvm.tmp-*", signal.SIGTERM, 143),
    ("fit {tokens} {target} -n 6", "target.cvm.tmp-*", signal.SIGINT, 130),
    ("convert {model} {target} --encoding compact", "target.cvm.tmp-*", signal.SIGTERM, 143),
    ("convert {model} {target}", "target.cvm.tmp-*", signal.SIGTERM, 143),
]


@pytest.mark.parametrize("command, stage, sent, status", STOPS)
def test_a_stopped_command_leaves_no_temporaries_and_the_old_target(large, tmp_path, command, stage, sent, status):
    folder = tmp_path / "out"
    folder.mkdir()
    old = b"the old target, whatever it holds"
    (folder / "target.cvm").write_bytes(old)
    args = command.format(tokens=large / "tokens.u16", model=large / "model.cvm", target=folder / "target.cvm").split()
    with open(tmp_path / "stderr", "w+b") as err:
        process = subprocess.Popen([str(COMMAND), *args], stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 120

        def begun() -> bool:
            if stage == "progress":
                return b"%|" in (tmp_path / "stderr").read_bytes()
            return bool(glob.glob(str(folder / stage)))

        while not begun():
            assert process.poll() is None, f"finished before the stage {stage}: {(tmp_path / 'stderr').read_bytes()!r}"
            assert time.monotonic() < deadline
            time.sleep(0.002)
        process.send_signal(sent)
        process.wait(timeout=60)
    text = (tmp_path / "stderr").read_text()
    assert process.returncode == status, text
    assert text.endswith("corvela: terminated\n" if sent == signal.SIGTERM else "corvela: interrupted\n")
    assert "Traceback" not in text
    assert [p.name for p in folder.iterdir()] == ["target.cvm"]  # no temporary, no scratch folder
    assert (folder / "target.cvm").read_bytes() == old


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_the_progress_bar_is_drawn_on_a_terminal_only():
    screen = Terminal()
    bar = corvela_cli.Progress("scoring", 4, screen)
    for done in (1, 4):
        bar.update(done)
    bar.close()
    assert screen.getvalue().startswith("\rscoring [#######") and "4/4 100%" in screen.getvalue()
    plain = io.StringIO()
    bar = corvela_cli.Progress("scoring", 4, plain)
    bar.update(4)
    bar.close()
    assert plain.getvalue() == ""


def test_shards_build_and_info(files, tmp_path):
    """On a local Ray of its own (on loopback: the tests' environment says so)."""
    d, train, _ = files
    shards = tmp_path / "shards"
    out = ok("shards", "build", d / "train.u16", shards, "-n", 3, "-S", 2, "--smoothing", "stupid_backoff")
    assert out.startswith(f"2 shards in {shards}")
    info = ok_json("shards", "info", shards, "--verify")
    assert info | {"n_gram_max_length": 3, "vocabulary_size": int(train.max()) + 1, "windows": len(train) - 2,
                   "smoothing": "stupid_backoff"} == info
    assert [s["state"] for s in info["shards"]] == ["verified", "verified"]
    with open(shards / info["shards"][1]["file"], "r+b") as f:
        f.seek(100)
        f.write(b"\xff")
    result = run("shards", "info", shards)
    assert result.returncode == 1 and "shard-0001-of-0002.corvela checksum differs" in result.stderr


def test_the_command_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    package = Path(corvela_cli.__file__).parent
    # Errors of the modules it imports (corvela_ray) are theirs to report.
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--no-error-summary",
                             str(package)],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
