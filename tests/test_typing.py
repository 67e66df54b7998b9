"""The type stub: where type checkers find it, what mypy makes of it, and that it names every
method's parameters as the extension does."""

from __future__ import annotations

import ast
import inspect
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import corvela

ROOT = Path(__file__).resolve().parent.parent
SOURCE_STUB = ROOT / "src" / "lib" / "corvela.pyi"


def installed() -> bool:
    """Whether corvela was imported from an installed package rather than a build tree."""
    module_dir = Path(corvela.__file__).resolve().parent
    return module_dir in {Path(sysconfig.get_path(k)).resolve() for k in ("purelib", "platlib")}


def stub_path() -> Path:
    """The stub that type checkers use with this module: the installed stub package beside an
    installed module, else the source stub."""
    if not installed():
        return SOURCE_STUB
    return Path(corvela.__file__).resolve().parent / "corvela-stubs" / "__init__.pyi"


def test_the_installed_stub_is_a_stub_package_beside_the_module():
    if not installed():
        pytest.skip("corvela is imported from a build tree")
    site = Path(corvela.__file__).resolve().parent
    assert stub_path().read_text() == SOURCE_STUB.read_text()
    # Loose top-level files are invisible to checkers and clash with other distributions.
    assert not (site / "corvela.pyi").exists() and not (site / "py.typed").exists()


GOOD = """\
    import corvela
    from corvela import PySmoothedTrie

    version: str = corvela.__version__
    m = PySmoothedTrie(n_gram_max_length=3, root_capacity=5)
    m.fit([1, 2, 3, 1, 2], 3, 5, max_tokens=None, smoothing_name="stupid_backoff")
    n: int = m.get_count([None, 1, 2])
    nodes: list[int] = m.count_nodes()
    for rule, probs in m.get_smoothed_probabilities((1, 2), rule_set=["+", "+*"]):
        total: float = sum(probs)
        label: str = rule
    m.set_rule_set(["+"])
    m.save("model")
"""

# Each line that mypy must reject carries the error code it must give.
BAD = """\
    import corvela
    from corvela import PySmoothedTrie

    m = PySmoothedTrie(3)  # E: call-arg
    m.fit(["1", "2"], 3, 5)  # E: list-item
    m.get_count(["1"])  # E: list-item
    m.fit_smoothing(smoothing="x")  # E: call-arg
    m.save(5)  # E: arg-type
    m.no_such_method()  # E: attr-defined
    text: str = m.count_nodes()  # E: assignment
    corvela.CorvelaError  # E: attr-defined
    class Sub(PySmoothedTrie): ...  # E: misc
"""


def test_mypy_accepts_correct_use_and_rejects_misuse(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if not installed():
        env["MYPYPATH"] = str(SOURCE_STUB.parent)
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--no-incremental", "--cache-dir", os.devnull, "good.py", "bad.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, check=False,
    )
    assert r.returncode == 1, r.stdout + r.stderr
    found = set(re.findall(r"^(\w+\.py):(\d+): error: .*\[([\w-]+)\]$", r.stdout, re.MULTILINE))
    expected = {
        ("bad.py", str(number), code)
        for number, line in enumerate(textwrap.dedent(BAD).splitlines(), 1)
        for code in re.findall(r"# E: ([\w-]+)", line)
    }
    assert found == expected, r.stdout


def test_the_sharded_model_package_passes_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    env = dict(os.environ)
    env.pop("MYPYPATH", None)
    if not installed():
        env["MYPYPATH"] = str(SOURCE_STUB.parent)
    r = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--show-error-codes", "--no-incremental", "--cache-dir",
         os.devnull, str(ROOT / "corvela_ray")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, check=False,
    )
    assert r.returncode == 0, r.stdout + r.stderr


def runtime_parameters(fn) -> list[tuple[str, bool]]:
    """(name, has a default) for each parameter after self, from the text signature."""
    params = list(inspect.signature(fn).parameters.values())
    if params and params[0].name == "self":
        params = params[1:]
    return [(p.name, p.default is not inspect.Parameter.empty) for p in params]


def stub_parameters(fn: ast.FunctionDef) -> list[tuple[str, bool]]:
    """(name, has a default) for each parameter after self or cls."""
    args = fn.args.posonlyargs + fn.args.args
    defaults = [False] * (len(args) - len(fn.args.defaults)) + [True] * len(fn.args.defaults)
    assert not fn.args.kwonlyargs and fn.args.vararg is None and fn.args.kwarg is None, fn.name
    return [(a.arg, d) for a, d in zip(args, defaults)][1:]


def stub_methods() -> dict[str, ast.FunctionDef]:
    tree = ast.parse(stub_path().read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "PySmoothedTrie"]
    return {n.name: n for n in cls.body if isinstance(n, ast.FunctionDef)}


def test_stub_names_every_method_and_parameter_as_the_extension_does():
    T = corvela.PySmoothedTrie
    methods = stub_methods()
    # Every method the type defines (dunders come from object and need no stub entry), read from
    # the type itself so that a method added later must be added to the stub too.
    runtime = {name for name, value in vars(T).items() if not name.startswith("__") and callable(value)}
    assert runtime, "the type defines no methods"
    assert {name for name in methods if not name.startswith("__")} == runtime
    assert stub_parameters(methods["__new__"]) == runtime_parameters(T)
    for name in sorted(runtime):
        assert stub_parameters(methods[name]) == runtime_parameters(getattr(T, name)), name
