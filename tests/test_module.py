"""The module, the class PySmoothedTrie and the fatal error."""

from __future__ import annotations

import inspect
import pydoc
import re
import shutil
import subprocess
import sys
import tomllib
import weakref
from pathlib import Path

import pytest

import corvela
from conftest import SMALL_TOKENS, fatal_error_class, run_python

CLASS_DOC = (
    "A high-performance n-gram language model implementation using a trie-based data structure.\n\n"
    "Supports various smoothing techniques and efficient storage/retrieval of n-grams."
)

# (method, signature, doc text) in the order of the method table.
METHODS = [
    ("save", "($self, filename)",
     "Save the model to a file.\n\nArgs:\nfilename (str): Path where to save the model. "
     "Example: 'model' -> model.trie & model.smoothing"),
    ("load", "($self, filename)",
     "Load a model from a file.\n\nArgs:\nfilename (str): Path to the saved model. "
     "Example: 'model' -> model.trie & model.smoothing"),
    ("reset_cache", "($self)", "Reset internal caches to free memory or if the model is changed"),
    ("fit", "($self, tokens, n_gram_max_length, root_capacity, max_tokens=None, smoothing_name=None)",
     "Fit the trie model with the given tokens.\n\nArgs:\n"
     "tokens (List[int]): List of token IDs (must be uint16)\n"
     "n_gram_max_length (int): Maximum length of n-grams to store\n"
     "root_capacity (int): Initial capacity (tokenizer size) for optimization\n"
     "max_tokens (Optional[int]): Maximum number of tokens to use\n"
     "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')\n\n"
     "Example:\n>>> trie.fit([1, 2, 3, 4, 5], n_gram_max_length=3, root_capacity=2**14)"),
    ("set_rule_set", "($self, rule_set)",
     "Set custom rules.\n\nArgs:\nrule_set (List[str]): List of smoothing rules. Example: ['+', '++', '+*-']"),
    ("set_all_ruleset_by_length", "($self, rule_length)",
     "Set all: +, *, - ruleset by n-gram length.\n\nArgs:\nrule_length (int): Length of ruleset to set"),
    ("set_suffix_ruleset_by_length", "($self, rule_length)",
     "Set suffix: + ruleset by n-gram length.\n\nArgs:\nrule_length (int): Length of ruleset to set"),
    ("set_subgram_ruleset_by_length", "($self, rule_length)",
     "Set subgram: +, - ruleset by n-gram length.\n\nArgs:\nrule_length (int): Length of ruleset to set"),
    ("get_count", "($self, rule)",
     "Get count for a specific n-gram pattern.\n\nArgs:\n"
     "rule (List[Optional[int]]): List of token IDs (must be uint16). Example: [None, 1, 2]"),
    ("fit_smoothing", "($self, smoothing_name=None)",
     "Fit the smoothing model with the given smoothing name.\n\nArgs:\n"
     "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')"),
    ("debug_cache_sizes", "($self)", "Writes cache sizes to the log (Debug level)"),
    ("get_smoothed_probabilities", "($self, history, rule_set=None)",
     "Get smoothed probabilities for a given history.\n\nArgs:\n"
     "history (List[int]): List of token IDs (must be uint16)\n"
     "rule_set (List[str]): List of smoothing rules. Example: ['+', '++', '+*-']"),
    ("get_unsmoothed_probabilities", "($self, history)",
     "Get unsmoothed probabilities for a given history.\n\nArgs:\n"
     "history (List[int]): List of token IDs (must be uint16)"),
    ("count_nodes", "($self)", "Get number of nodes at each level"),
    ("save_model", "($self, path, encoding='plain')",
     "Save the whole model (trie, smoothing, ruleset) to one model file.\n\nArgs:\n"
     "path (str): Path of the model file. Example: 'model.cvm'\n"
     "encoding (str): How the levels are written: 'plain' (arrays, the fastest to query) or 'compact'\n"
     "(coded, about a third of the bytes); a model file of either kind opens with open()"),
    ("open", "($type, path, verify=False, identity=None)",
     "Open a model file written by save_model: the file is mapped read-only and\n"
     "shared between processes, not read or copied. The model pickles as its path and the file's identity\n"
     "while unchanged. Opening checks the header, the section table, the smoothing and the ruleset (with\n"
     "their checksums); verify=True also checks every level, as verify() does.\n\nArgs:\n"
     "path (str): Path of the model file. Example: 'model.cvm'\n"
     "verify (bool): Also read and check every level section before returning\n"
     "identity (Optional[Tuple[int, int]]): (size, checksum) the file must have; pickling passes it so that\n"
     "a model is never unpickled from a file replaced since"),
    ("fit_to_file",
     "($type, path, tokens, n_gram_max_length, root_capacity, memory_budget, max_tokens=None, smoothing_name=None, "
     "encoding='plain', metadata=None)",
     "Fit a model straight into a model file within a memory budget, then open it.\n\n"
     "Windows are grouped by first token into groups whose build fits the budget; each group is built\n"
     "and written in turn (scratch files go next to path). The model equals fit() then save_model(path, encoding).\n"
     "A compact file is coded one level at a time, which holds one level's codes besides the budget.\n"
     "The budget bounds the anonymous memory of the levels' build. The scratch and model files are mapped:\n"
     "their pages are the page cache's, shared and dropped under pressure, and show as resident memory\n"
     "besides. The left extensions stored with the model are built after the levels, in memory, outside\n"
     "the budget (their peak is logged first: about 7 bytes a node at n = 5).\n\nArgs:\n"
     "path (str): Path of the model file to write\n"
     "tokens (List[int]): List of token IDs (must be uint16); a uint16 numpy array or numpy.memmap is read in place\n"
     "n_gram_max_length (int): Maximum length of n-grams to store\n"
     "root_capacity (int): Initial capacity (tokenizer size) for optimization\n"
     "memory_budget (int): Bytes of anonymous memory the levels' build may use beyond the tokens\n"
     "max_tokens (Optional[int]): Maximum number of tokens to use\n"
     "smoothing_name (Optional[str]): Smoothing method name (default: 'modified_kneser_ney')\n"
     "encoding (str): How the levels are written: 'plain' or 'compact', as for save_model\n"
     "metadata (Optional[dict]): What the tokens are, as set_metadata takes it"),
    ("smoothing_kinds", "()",
     "The smoothing names that fit, fit_smoothing, fit_to_file and _fit_shard accept, as a tuple of str,\n"
     "the default ('modified_kneser_ney') first. Example: choices=PySmoothedTrie.smoothing_kinds()"),
]


BATCH_METHODS = ["get_rule_set", "distributions", "score", "perplexity", "top_k", "rule_distances", "closest_rules",
                 "closest_of", "get_counts"]
# smoothing_parameters is the user's; the others are the plumbing corvela_ray calls, named as
# internal helpers are.
SHARD_METHODS = [
    "_fit_shard", "_smoothing_statistics", "_set_smoothing_statistics", "smoothing_parameters", "_followers",
    "_follower_summaries", "_adjusted_followers", "_left_extension_parts", "_install_left_extensions",
    "_score_levels", "_combine_levels", "_backoff_contexts", "_from_followers",
]
FILE_CHECK_METHODS = ["verify"]
ENCODING_METHODS = [
    ("encoding", "($self)",
     "How the model's levels are held: 'compact' for a model opened from a compact model file,\nelse 'plain'."),
]
METADATA_METHODS = [
    ("set_metadata", "($self, metadata)",
     "Set what the model's tokens are (the tokenizer's name, its vocabulary size, the separator):\n"
     "a dict of str keys and str or int values (at most 64 KiB as JSON), kept by save_model and open.\n"
     "None or {} clears it; fit and load clear it too. Example: {'tokenizer': 'openai-community/gpt2'}"),
    ("metadata", "($self)",
     "What the model's tokens are, as set_metadata or the model file gave it: a new dict ({} when unset)."),
]


def test_module_surface():
    assert [name for name in vars(corvela) if not name.startswith("__")] == ["PySmoothedTrie"]
    assert corvela.__all__ == ["PySmoothedTrie"]
    assert corvela.__doc__ == ""
    # Beside what every extension module has, only the dunders __all__ and __version__.
    standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert {name for name in vars(corvela) if name.startswith("__")} - standard == {"__all__", "__version__"}
    project = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
    assert corvela.__version__ == project["project"]["version"]


@pytest.mark.skipif(not sys.platform.startswith("linux") or shutil.which("nm") is None,
                    reason="reads the ELF dynamic symbol table with nm")
def test_the_module_exports_only_its_init_function():
    r = subprocess.run(["nm", "-D", "--defined-only", corvela.__file__],
                       capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in r.stdout.splitlines()] == ["PyInit_corvela"]


def test_class_surface():
    T = corvela.PySmoothedTrie
    assert T.__name__ == "PySmoothedTrie" and T.__bases__ == (object,)
    assert T.__doc__ == CLASS_DOC
    assert T.__text_signature__ == "(n_gram_max_length, root_capacity)"
    assert str(inspect.signature(T)) == "(n_gram_max_length, root_capacity)"
    assert "__init__" not in vars(T)
    # The fourteen original methods keep their order; the model-file, batch and shard methods follow them.
    expected = ([m for m, _, _ in METHODS] + BATCH_METHODS + SHARD_METHODS + FILE_CHECK_METHODS
                + [m for m, _, _ in ENCODING_METHODS] + ["memory_usage"] + [m for m, _, _ in METADATA_METHODS])
    assert [name for name in vars(T) if not name.startswith("__")] == expected
    plumbing = [m for m in SHARD_METHODS if m.startswith("_")]
    assert not any(hasattr(T, m[1:]) for m in plumbing)  # no aliases under the old names
    for m in plumbing:
        assert getattr(T, m).__text_signature__ is not None, m  # read only when the doc names the method
    for name, signature, doc in METHODS + ENCODING_METHODS + METADATA_METHODS:
        method = getattr(T, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


def test_smoothing_kinds_names_what_fit_installs_the_default_first():
    kinds = corvela.PySmoothedTrie.smoothing_kinds()
    assert kinds == ("modified_kneser_ney", "modified_kneser_ney_uniform", "interpolated_kneser_ney",
                     "stupid_backoff")
    for kind in kinds:
        m = corvela.PySmoothedTrie(2, 3)
        m.fit([0, 1, 2, 0, 1], 2, 3, smoothing_name=kind)
        assert m.smoothing_parameters()["name"] == kind
    m = corvela.PySmoothedTrie(2, 3)
    m.fit([0, 1, 2, 0, 1], 2, 3)
    assert m.smoothing_parameters()["name"] == kinds[0] and m.smoothing_kinds() == kinds


def test_help_shows_the_users_methods_and_hides_the_plumbing():
    text = pydoc.render_doc(corvela.PySmoothedTrie, renderer=pydoc.plaintext)
    listed = set(re.findall(r"^ \|  (\w+)\(", text, re.MULTILINE))
    users = {m for m, _, _ in METHODS} | set(BATCH_METHODS) | set(FILE_CHECK_METHODS) | {"smoothing_parameters"}
    assert users <= listed
    assert not listed & {m for m in SHARD_METHODS if m.startswith("_")}
    assert not listed & {m[1:] for m in SHARD_METHODS if m.startswith("_")}


def test_class_cannot_be_subclassed_and_has_no_dict_or_weakref():
    with pytest.raises(TypeError):
        type("Sub", (corvela.PySmoothedTrie,), {})
    m = corvela.PySmoothedTrie(2, 4)
    assert not hasattr(m, "__dict__")
    with pytest.raises(AttributeError):
        m.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(m)


def test_fatal_error_is_a_base_exception_outside_the_module():
    cls = fatal_error_class()
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert cls.__name__ == "CorvelaError" and cls.__module__ == "corvela"
    assert cls not in vars(corvela).values()
    # `except Exception` lets it through.
    m = corvela.PySmoothedTrie(2, 4)
    with pytest.raises(cls, match="^Unable to open file"):
        try:
            m.load("/nonexistent-dir/model")
        except Exception:  # noqa: BLE001
            pytest.fail("the fatal error was caught by `except Exception`")


def test_engine_errors_raise_the_fatal_error_and_keep_the_model():
    cls = fatal_error_class()
    m = corvela.PySmoothedTrie(2, 8)
    m.fit(SMALL_TOKENS, 2, 8)
    before = m.count_nodes()
    # Root capacity 0: only 5 and 1 start a window, so V = 2 and the depth-2 token 5 is out of range.
    with pytest.raises(cls, match=r"^index out of bounds: the len is 2 but the index is 5$"):
        m.fit([5, 1, 5, 2], 2, 0)
    m.fit(SMALL_TOKENS, 2, 8)
    assert m.count_nodes() == before


@pytest.mark.parametrize("call", ["fit", "fit_shard", "fit_to_file"])
def test_a_failed_fit_leaves_the_model_as_it_was(tmp_path, call):
    # Ids 3 and 4 never start a window, so with root capacity 0 they are followers at or above V = 3.
    cls = fatal_error_class()
    m = corvela.PySmoothedTrie(3, 5)
    m.fit(SMALL_TOKENS, 3, 5, smoothing_name="stupid_backoff")
    m.set_suffix_ruleset_by_length(2)
    path = tmp_path / "m.cvm"
    m.save_model(str(path))
    before = (m.count_nodes(), m.get_rule_set(), m.smoothing_parameters(), m.get_smoothed_probabilities([1, 2]),
              m.get_count([1, None]), path.read_bytes())
    failing = {
        "fit": lambda: m.fit([0, 1, 2, 3, 4], 3, 0),
        "fit_shard": lambda: m._fit_shard([0, 1, 2, 3, 4], 3, [0, 1, 2], [0, 1, 2]),
        "fit_to_file": lambda: corvela.PySmoothedTrie.fit_to_file(str(path), [0, 1, 2, 3, 4], 3, 0, 1 << 20),
    }[call]
    with pytest.raises(cls, match=r"^index out of bounds: the len is 3 but the index is 3$"):
        failing()
    after = (m.count_nodes(), m.get_rule_set(), m.smoothing_parameters(), m.get_smoothed_probabilities([1, 2]),
             m.get_count([1, None]), path.read_bytes())
    assert after == before
    m.save_model(str(tmp_path / "again.cvm"))  # what it saves opens
    assert corvela.PySmoothedTrie.open(str(tmp_path / "again.cvm")).count_nodes() == before[0]


def test_lengths_whose_default_ruleset_cannot_be_held_are_refused_before_any_work():
    cls = fatal_error_class()
    message = "^n_gram_max_length 16 needs a default ruleset of length 15: Ruleset length 15 is too large"
    with pytest.raises(cls, match=message):
        corvela.PySmoothedTrie(16, 8)
    m = corvela.PySmoothedTrie(3, 8)
    m.fit(SMALL_TOKENS, 3, 8)
    before = (m.count_nodes(), m.get_count([1, 2]))
    with pytest.raises(cls, match=message):
        m.fit(SMALL_TOKENS, 16, 8)
    assert (m.count_nodes(), m.get_count([1, 2])) == before


def test_errors_inside_pool_tasks_reach_the_caller():
    cls = fatal_error_class()
    m = corvela.PySmoothedTrie(2, 0)
    # V = 2 (ids 0 and 1), but 3 follows 1. Stupid backoff estimates nothing at fit time.
    m.fit([1, 0, 1, 3], 2, 2, None, "stupid_backoff")
    message = "^index out of bounds: the len is 2 but the index is 3$"
    with pytest.raises(cls, match=message):
        m.get_smoothed_probabilities([1])  # one task per rule on the pool
    with pytest.raises(cls, match=message):
        m.get_unsmoothed_probabilities([1])
    # (0) is followed by 1 only: 0 scores 0.4 times its first-token frequency 1/3.
    rule, dist = m.get_smoothed_probabilities([0])[1]
    assert rule == "+" and dist == pytest.approx([0.4 / 3 / (1 + 0.4 / 3), 1 / (1 + 0.4 / 3)], rel=1e-12)


def test_several_models_share_the_pool():
    first = corvela.PySmoothedTrie(3, 5)
    second = corvela.PySmoothedTrie(3, 5)
    first.fit(SMALL_TOKENS, 3, 5)
    second.fit([4, 3, 2, 1] * 3, 3, 5)
    assert first.get_count([1, 2]) == 2 and second.get_count([1, 2]) == 0
    del second
    assert first.count_nodes() == [1, 5, 5]


def test_import_fails_with_the_fatal_error_without_logging():
    r = run_python("""
        import sys
        sys.modules["logging"] = None
        try:
            import corvela
        except BaseException as e:
            print(type(e).__name__, type(e).__bases__[0].__name__, "|", e)
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "CorvelaError BaseException | Failed to initialize python logging"
