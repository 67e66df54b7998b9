"""Prints where the Python environment that runs the build keeps oneTBB and the JSON library.

The PyPI packages `tbb-devel` (oneTBB's headers, link library and CMake package) and
`nlohmann-json` (the header-only JSON library) put their files in the environment's prefix and in
site-packages. CMake reads two lines, `tbb=<directory of TBBConfig.cmake>` and
`json=<directory holding nlohmann/json.hpp>`; a value is empty when its package is not installed.
The packages are located without importing them.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
from pathlib import Path


def tbb_config_dir() -> str:
    try:
        dist = importlib.metadata.distribution("tbb-devel")
    except importlib.metadata.PackageNotFoundError:
        return ""
    for file in dist.files or ():
        if file.name.lower() == "tbbconfig.cmake":
            path = Path(str(file.locate())).resolve()
            if path.is_file():
                return path.parent.as_posix()
    return ""


def json_include_dir() -> str:
    found = importlib.util.find_spec("nlohmann_json")
    if found is None or not found.submodule_search_locations:
        return ""
    for location in found.submodule_search_locations:
        include = Path(location) / "include"
        if (include / "nlohmann" / "json.hpp").is_file():
            return include.resolve().as_posix()
    return ""


if __name__ == "__main__":
    print(f"tbb={tbb_config_dir()}")
    print(f"json={json_include_dir()}")
