"""Saving and loading a model (three files per base name), the ruleset commands and the cache commands."""

from __future__ import annotations

import os
import pathlib
import platform
import re
import textwrap

import pytest

import corvela
from conftest import SMALL_TOKENS, run_python, same_distributions

CORPUS = pathlib.Path(__file__).resolve().parent.parent / "data" / "corpus.u16"

HISTORY = [1, 2, 3, 1]


def records(caplog, name: str) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == name]


def stored_rules(m, tmp_path: pathlib.Path) -> str:
    """The model's ruleset exactly as stored: the text of its ruleset file."""
    m.save(str(tmp_path / "rules_probe"))
    return (tmp_path / "rules_probe_ruleset.json").read_text(encoding="utf-8")


def snapshot(m):
    return (m.count_nodes(), m.get_count([]), m.get_count([1, 2]),
            m.get_smoothed_probabilities(HISTORY), m.get_unsmoothed_probabilities(HISTORY))


def same_snapshot(a, b) -> bool:
    return a[:3] == b[:3] and same_distributions(a[3], b[3]) and same_distributions(a[4], b[4])


@pytest.mark.parametrize("smoothing, parameter_file", [(None, "m_smoothing.json"),
                                                       ("stupid_backoff", "m_stupid_backoff.json")])
def test_round_trip(tmp_path, smoothing, parameter_file):
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(SMALL_TOKENS, 3, 5, smoothing_name=smoothing)
    base = str(tmp_path / "m")
    m.save(base)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["m.trie", parameter_file, "m_ruleset.json"])
    assert (tmp_path / "m_ruleset.json").read_bytes() == b'["-","+","+-","++","+*"]'

    # The kind of smoothing is not in the files: the loading object must have the same kind installed.
    other = corvela.PySmoothedTrie(2, 3)
    other.fit([0, 0, 0], 2, 3, smoothing_name=smoothing)
    other.load(base)
    assert same_snapshot(snapshot(other), snapshot(m))
    other.save(str(tmp_path / "again"))
    for name in ("m.trie", parameter_file, "m_ruleset.json"):
        assert (tmp_path / name.replace("m", "again", 1)).read_bytes() == (tmp_path / name).read_bytes()


def test_fresh_model_files(tmp_path):
    corvela.PySmoothedTrie(7, 16384).save(str(tmp_path / "fresh"))
    assert (tmp_path / "fresh.trie").stat().st_size == 16 + 16384 * 14
    assert (tmp_path / "fresh_ruleset.json").read_text().startswith('["-","+","+-","++","+*",')


def test_save_and_load_log_records(model, tmp_path, caplog):
    caplog.clear()
    model.save(str(tmp_path / "m"))
    model.load(str(tmp_path / "m"))
    trie = [m for _, m in records(caplog, "corvela.trie")]
    assert trie[0] == "----- Saving trie -----"
    assert trie[1].startswith("Time taken to save trie: ")
    assert trie[2] == "Size of saved file: 0.00 MB"
    assert trie[3] == "----- Loading trie -----"
    assert trie[4].startswith("Time taken to load trie: ")
    smoothing = [m for _, m in records(caplog, "corvela.smoothing")]
    assert smoothing[:2] == ["----- Saving smoothing to file -----", "----- Loading smoothing from file -----"]


def test_ruleset_file_is_kept_in_file_order(model, tmp_path):
    base = str(tmp_path / "m")
    model.save(base)
    (tmp_path / "m_ruleset.json").write_text(' [ "++" , "+" ]\n')
    model.load(base)
    assert [r for r, _ in model.get_unsmoothed_probabilities(HISTORY)] == ["++", "+"]
    assert stored_rules(model, tmp_path) == '["++","+"]'

    (tmp_path / "m_ruleset.json").write_text('["\\u00e9\\ud83d\\ude00", "a\\"\\\\\\u001b\\t"]')
    model.load(base)
    assert stored_rules(model, tmp_path) == '["\u00e9\U0001F600","a\\"\\\\\\u001b\\t"]'

    (tmp_path / "m_ruleset.json").write_text("[]")
    model.load(base)
    assert model.get_smoothed_probabilities(HISTORY) == []
    assert model.get_unsmoothed_probabilities(HISTORY) == []


@pytest.mark.parametrize("content, error", [
    (b'["+"] x', "^Unable to parse ruleset: "),
    (b'["+", 1]', "^Unable to parse ruleset: "),
    (b'{"rules": ["+"]}', "^Unable to parse ruleset: "),
    (b'["\xff"]', "^Unable to read ruleset file: "),
    (None, "^Unable to read ruleset file: "),
])
def test_ruleset_failures_keep_the_loaded_trie_and_the_old_ruleset(tmp_path, content, error):
    saved = corvela.PySmoothedTrie(3, 5)
    saved.fit(SMALL_TOKENS, 3, 5)
    base = str(tmp_path / "m")
    saved.save(base)
    ruleset = tmp_path / "m_ruleset.json"
    if content is None:
        ruleset.unlink()
    else:
        ruleset.write_bytes(content)

    m = corvela.PySmoothedTrie(3, 5)
    m.set_rule_set(["+"])
    with pytest.raises(BaseException, match=error) as info:
        m.load(base)
    assert not isinstance(info.value, Exception)
    # Steps before the failure stay done: the trie and the parameters are the saved ones.
    assert m.count_nodes() == saved.count_nodes() and m.get_count([]) == 7
    assert stored_rules(m, tmp_path) == '["+"]'


def test_failures_before_the_ruleset(model, tmp_path, caplog):
    before = snapshot(model)
    # Each failure names the file and the cause.
    with pytest.raises(BaseException, match=f"^Unable to open file {tmp_path}/absent.trie: No such file or directory"):
        model.load(str(tmp_path / "absent"))
    assert same_snapshot(snapshot(model), before)

    other = corvela.PySmoothedTrie(2, 3)
    other.fit([0, 1, 0, 1], 2, 3)
    other.save(str(tmp_path / "o"))
    cut = (tmp_path / "o.trie").read_bytes()[:-1]
    (tmp_path / "o.trie").write_bytes(cut)
    caplog.clear()
    with pytest.raises(BaseException, match=re.escape(
            f"Deserialization failed: io error: failed to fill whole buffer (file {tmp_path}/o.trie)")):
        model.load(str(tmp_path / "o"))
    assert (40, "Deserialization failed: io error: failed to fill whole buffer") in records(caplog, "corvela.trie")
    assert same_snapshot(snapshot(model), before)

    with pytest.raises(BaseException, match=f"^Unable to create file {tmp_path}/missing/m.trie: "
                                            r"No such file or directory \(os error 2\)$"):
        model.save(str(tmp_path / "missing" / "m"))


def test_generated_rulesets(model, tmp_path):
    model.set_suffix_ruleset_by_length(3)
    assert stored_rules(model, tmp_path) == '["+","++","+++"]'
    model.set_subgram_ruleset_by_length(2)
    assert stored_rules(model, tmp_path) == '["-","+","+-","++"]'
    model.set_all_ruleset_by_length(2)
    assert stored_rules(model, tmp_path) == '["-","+","+-","++","+*"]'
    model.set_rule_set(["+", "++", "+*-"])
    assert stored_rules(model, tmp_path) == '["+","++","+*-"]'


def test_set_rule_set_argument_errors(model):
    with pytest.raises(TypeError, match="^argument 'rule_set': "):
        model.set_rule_set("++")
    with pytest.raises(TypeError, match="^argument 'rule_set': "):
        model.set_rule_set(["+", 1])


def test_cache_commands(model, tmp_path, caplog):
    model.get_smoothed_probabilities(HISTORY)

    def sizes():
        caplog.clear()
        model.debug_cache_sizes()
        return records(caplog, "corvela.smoothed_trie")

    after_query = sizes()
    assert [m.split(": ")[0] for _, m in after_query] == ["CACHE_S size", "CACHE_C size", "CACHE_N size"]
    assert int(after_query[0][1].split(": ")[1]) > 1
    model.reset_cache()
    assert sizes() == [(10, "CACHE_S size: 1"), (10, "CACHE_C size: 1"), (10, "CACHE_N size: 1")]
    model.get_smoothed_probabilities(HISTORY)
    model.save(str(tmp_path / "m"))
    model.load(str(tmp_path / "m"))
    assert sizes() == [(10, "CACHE_S size: 1"), (10, "CACHE_C size: 1"), (10, "CACHE_N size: 1")]
    fresh = corvela.PySmoothedTrie(3, 5)
    fresh.reset_cache()
    caplog.clear()
    fresh.debug_cache_sizes()
    assert records(caplog, "corvela.smoothed_trie") == [(10, "CACHE_S size: 1"), (10, "CACHE_C size: 1"),
                                                        (10, "CACHE_N size: 1")]


def test_doc_strings():
    example = "Example: 'model' -> model.trie & model.smoothing"
    save = corvela.PySmoothedTrie.save
    load = corvela.PySmoothedTrie.load
    assert save.__text_signature__ == "($self, filename)"
    assert save.__doc__ == f"Save the model to a file.\n\nArgs:\nfilename (str): Path where to save the model. {example}"
    assert load.__doc__ == f"Load a model from a file.\n\nArgs:\nfilename (str): Path to the saved model. {example}"
    assert corvela.PySmoothedTrie.reset_cache.__doc__ == "Reset internal caches to free memory or if the model is changed"
    assert corvela.PySmoothedTrie.debug_cache_sizes.__doc__ == "Writes cache sizes to the log (Debug level)"


# ---- which smoothing kind a load installs ---------------------------------------------------------

@pytest.mark.parametrize("saved, installed, other_file, loaded", [
    # Only one kind's file: that kind is installed, whichever the loading object had.
    ("stupid_backoff", None, False, "stupid_backoff"),
    (None, "stupid_backoff", False, None),
    ("stupid_backoff", "stupid_backoff", False, "stupid_backoff"),
    # Both kinds' files: the installed kind reads its own.
    ("stupid_backoff", None, True, None),
    (None, "stupid_backoff", True, "stupid_backoff"),
])
def test_load_installs_the_kind_whose_file_is_present(tmp_path, saved, installed, other_file, loaded):
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(SMALL_TOKENS, 3, 5, smoothing_name=saved)
    base = str(tmp_path / "m")
    m.save(base)
    if other_file:
        o = corvela.PySmoothedTrie(3, 5)
        o.fit(SMALL_TOKENS, 3, 5, smoothing_name="stupid_backoff" if saved is None else None)
        o.save(str(tmp_path / "o"))
        suffix = "_stupid_backoff.json" if saved is None else "_smoothing.json"
        (tmp_path / f"m{suffix}").write_bytes((tmp_path / f"o{suffix}").read_bytes())
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("m")}

    fresh = corvela.PySmoothedTrie(2, 3)
    if installed:
        fresh.fit_smoothing(installed)
    fresh.load(base)
    expected = corvela.PySmoothedTrie(3, 5)
    expected.fit(SMALL_TOKENS, 3, 5, smoothing_name=loaded)
    assert same_snapshot(snapshot(fresh), snapshot(expected))
    # The files are read, never rewritten; saving again writes the installed kind's file.
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name.startswith("m")} == files
    fresh.save(str(tmp_path / "again"))
    parameter_file = "_stupid_backoff.json" if loaded else "_smoothing.json"
    assert (tmp_path / f"again{parameter_file}").read_bytes() == files[f"m{parameter_file}"]


# ---- paths ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["save", "load"])
def test_path_with_a_nul_byte_is_refused_before_anything_is_touched(model, tmp_path, method):
    before = snapshot(model)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        getattr(model, method)(str(tmp_path / "a\0b"))
    assert list(tmp_path.iterdir()) == []
    assert same_snapshot(snapshot(model), before)


# ---- failed saves ---------------------------------------------------------------------------------

# Each case runs the save in a child process (file size limits and user ids are per process):
# (folder set-up, code run in the child before the save, expected error).
FAILED_SAVES = {
    "trie past the file size limit": (None, "limit(1000)", r"CorvelaError: Serialization failed: io error: "
                                      r"File too large \(os error 27\) \(file .*/m\.trie\)"),
    "ruleset past the file size limit": (None, "new = corvela.PySmoothedTrie(2, 3); new.set_all_ruleset_by_length(7); limit(2000)",
                                         r"CorvelaError: Unable to write ruleset file: File too large \(os error 27\)"),
    "read-only folder": ("read_only", "drop_root()",
                         r"CorvelaError: Unable to create file .*/m\.trie: Permission denied \(os error 13\)"),
    "parameter file name taken by a folder": ("folder", "new.fit_smoothing('stupid_backoff')",
                                              r"CorvelaError: Unable to write file .*/m_stupid_backoff\.json: "
                                              r"Is a directory \(os error 21\)"),
}


@pytest.mark.parametrize("case", FAILED_SAVES)
def test_failed_save_keeps_the_previous_model(model, tmp_path, case):
    setup, before_save, error = FAILED_SAVES[case]
    folder = tmp_path / "models"
    folder.mkdir()
    base = str(folder / "m")
    model.save(base)
    if setup == "folder":
        (folder / "m_stupid_backoff.json").mkdir()
    old_files = {p.name: (p.read_bytes() if p.is_file() else None) for p in folder.iterdir()}
    if setup == "read_only":
        folder.chmod(0o555)
    try:
        result = run_python(f"""
            import os, resource, signal
            import corvela
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG

            def limit(size):
                resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))

            def drop_root():  # root writes into read-only folders
                if os.geteuid() == 0:
                    os.setgid(65534)
                    os.setuid(65534)

            new = corvela.PySmoothedTrie(2, 300)
            new.fit(list(range(300)) * 2, 2, 300)
            {before_save}
            try:
                new.save({base!r})
                print("saved")
            except BaseException as e:
                print(type(e).__name__ + ": " + str(e))
            """)
    finally:
        folder.chmod(0o755)
    assert re.fullmatch(error, result.stdout.strip()), result.stdout + result.stderr
    assert {p.name: (p.read_bytes() if p.is_file() else None) for p in folder.iterdir()} == old_files
    reloaded = corvela.PySmoothedTrie(2, 3)
    reloaded.load(base)
    assert same_snapshot(snapshot(reloaded), snapshot(model))


def test_save_replaces_every_file_and_leaves_no_temporaries(model, tmp_path):
    base = str(tmp_path / "m")
    corvela.PySmoothedTrie(2, 3).save(base)
    model.save(base)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["m.trie", "m_ruleset.json", "m_smoothing.json"]
    reloaded = corvela.PySmoothedTrie(2, 3)
    reloaded.load(base)
    assert same_snapshot(snapshot(reloaded), snapshot(model))


# ---- files that are not model files ---------------------------------------------------------------

NOT_MODEL_FILES = [
    ("m.trie", "fifo", r"Unable to open file {folder}/m\.trie: not a regular file \(a FIFO\)"),
    ("m_smoothing.json", "fifo", r"Unable to read file {folder}/m_smoothing\.json: not a regular file \(a FIFO\)"),
    ("m_ruleset.json", "fifo", r"Unable to read ruleset file: {folder}/m_ruleset\.json: not a regular file \(a FIFO\)"),
    ("m_smoothing.json", "folder", r"Unable to read file {folder}/m_smoothing\.json: not a regular file \(a directory\)"),
    ("m.trie", "/dev/zero", r"Unable to open file {folder}/m\.trie: not a regular file \(a character device\)"),
    ("m_smoothing.json", "/dev/zero",
     r"Unable to read file {folder}/m_smoothing\.json: not a regular file \(a character device\)"),
    ("m_ruleset.json", "oversized", r"Unable to read ruleset file: {folder}/m_ruleset\.json: the file holds "
                                    r"1073741825 bytes, more than the 1073741824 bytes a document may have"),
    ("m_smoothing.json", "oversized", r"Unable to read file {folder}/m_smoothing\.json: the file holds "
                                      r"1073741825 bytes, more than the 1073741824 bytes a document may have"),
]


@pytest.mark.parametrize("name, kind, error", NOT_MODEL_FILES)
def test_load_refuses_files_that_are_not_regular_or_too_large(model, tmp_path, name, kind, error):
    base = str(tmp_path / "m")
    model.save(base)
    target = tmp_path / name
    target.unlink()
    if kind == "fifo":
        os.mkfifo(target)
    elif kind == "folder":
        target.mkdir()
    elif kind == "oversized":
        with open(target, "wb") as f:  # sparse: takes no space
            f.truncate(2**30 + 1)
    else:
        target.symlink_to(kind)
    # In a child process with a timeout: a FIFO must be refused, not waited on.
    result = run_python(f"""
        import corvela
        try:
            corvela.PySmoothedTrie(3, 5).load({base!r})
            print("loaded")
        except BaseException as e:
            print(str(e))
        """, timeout=60)
    assert re.fullmatch(error.format(folder=re.escape(str(tmp_path))), result.stdout.strip()), result.stdout


# ---- parameters that do not fit the trie ----------------------------------------------------------

def saved_files(tmp_path, name, n, root_capacity, smoothing=None):
    m = corvela.PySmoothedTrie(n, root_capacity)
    m.fit(SMALL_TOKENS, n, root_capacity, smoothing_name=smoothing)
    m.save(str(tmp_path / name))
    return m


@pytest.mark.parametrize("trie, parameters, problem", [
    ((3, 5), ("_smoothing.json", 5, 5, None), "d1 has 5 entries but the trie's n_gram_max_length is 3"),
    ((5, 5), ("_smoothing.json", 3, 5, None), "d1 has 3 entries but the trie's n_gram_max_length is 5"),
    ((3, 5), ("_smoothing.json", 3, 7, None), "vocabulary_size 7 differs from the trie's vocabulary size 5"),
    ((3, 5), ("_stupid_backoff.json", 3, 7, "stupid_backoff"),
     "vocabulary_size 7 differs from the trie's vocabulary size 5"),
    ((3, 5), '{"backoff_factor":0.4,"vocabulary_size":67108864}', "vocabulary_size 67108864 is above 65536"),
    ((3, 5), '{"d1":[0.1,0.1,0.1],"d2":[0.2,1e300,0.2],"d3":[0.3,0.3,0.3],"unigram":[0.2,0.2,0.2,0.2,0.2],'
             '"vocabulary_size":5}', r"d2\[1\] is 1e300, outside \[-17179869184, 2\]"),
])
def test_load_refuses_parameters_that_do_not_fit_the_trie(tmp_path, trie, parameters, problem):
    saved = saved_files(tmp_path, "m", *trie)
    (tmp_path / "m_smoothing.json").unlink()
    if isinstance(parameters, str):
        suffix = "_stupid_backoff.json" if "backoff_factor" in parameters else "_smoothing.json"
        (tmp_path / f"m{suffix}").write_text(parameters)
    else:
        suffix, n, root_capacity, smoothing = parameters
        saved_files(tmp_path, "o", n, root_capacity, smoothing)
        (tmp_path / f"m{suffix}").write_bytes((tmp_path / f"o{suffix}").read_bytes())

    m = corvela.PySmoothedTrie(3, 5)
    m.set_rule_set(["+"])
    with pytest.raises(BaseException, match=f"^Unable to load file {re.escape(str(tmp_path))}/m{suffix}: {problem}$") \
            as info:
        m.load(str(tmp_path / "m"))
    assert not isinstance(info.value, Exception)
    # As for any failure after the trie step: the trie is the file's, the ruleset the old one.
    assert m.count_nodes() == saved.count_nodes()
    assert stored_rules(m, tmp_path) == '["+"]'


# ---- memory ---------------------------------------------------------------------------------------

@pytest.mark.skipif(platform.libc_ver()[0] != "glibc" or "libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="returning free heap to the system is glibc's malloc_trim; ASan's allocator keeps its own")
def test_reset_cache_gives_memory_back():
    result = run_python("""
        import logging, os, random
        logging.getLogger("corvela").setLevel(logging.WARNING)
        import corvela

        def rss_mib():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

        random.seed(1)
        tokens = [random.randrange(5000) for _ in range(200000)]
        m = corvela.PySmoothedTrie(3, 65536)
        m.fit(tokens, 3, 65536)
        base = rss_mib()
        for i in range(30):  # ~100 distributions of 65,536 entries, with their count maps, in the caches
            m.get_smoothed_probabilities(tokens[7 * i:7 * i + 2])
        peak = rss_mib()
        m.reset_cache()
        print(base, peak, rss_mib())
        """)
    base, peak, after = map(float, result.stdout.split())
    assert peak - base > 60, result.stdout
    assert after - base < (peak - base) / 4, result.stdout


def test_a_models_cache_entries_go_with_it():
    result = run_python(f"CORPUS = {str(CORPUS)!r}\n" + textwrap.dedent("""
        import logging, os, numpy
        sizes = []
        class Sizes(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("CACHE_"):
                    sizes.append(int(record.getMessage().split()[-1]))
        logging.getLogger("corvela").setLevel(logging.DEBUG)
        logging.getLogger("corvela").addHandler(Sizes())
        logging.getLogger("corvela").propagate = False
        import corvela

        def rss_mib():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

        tokens = numpy.fromfile(CORPUS, dtype=numpy.uint16)[:300_000]
        m = corvela.PySmoothedTrie(4, 65536)
        m.fit(tokens, 4, 65536, smoothing_name="stupid_backoff")
        kept = corvela.PySmoothedTrie(2, 8)  # another model (a fit resets the caches): its entries stay
        kept.fit([1, 2, 3, 1, 2], 2, 8)
        kept.get_smoothed_probabilities([1])
        kept.debug_cache_sizes()
        base = rss_mib()
        m.score(tokens[200_000:200_600])
        peak = rss_mib()
        m.debug_cache_sizes()
        del m
        kept.debug_cache_sizes()
        print(sizes, base, peak, rss_mib())
        """))
    line = result.stdout.strip().splitlines()[-1]
    sizes, figures = line[: line.index("]") + 1], line[line.index("]") + 1:]
    sizes = eval(sizes)  # noqa: S307  (a list of ints printed by the child)
    base, peak, after = map(float, figures.split())
    kept, full, left = sizes[0:3], sizes[3:6], sizes[6:9]
    assert all(f > k for f, k in zip(full, kept)), sizes
    # Nothing of the dropped model is left (the other's entries may have been evicted meanwhile).
    assert all(x <= k for x, k in zip(left, kept)), sizes
    if platform.libc_ver()[0] == "glibc" and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert peak - base > 60 and after - base < (peak - base) / 4, line
