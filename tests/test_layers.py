"""The layer check of ./dev check style: the tree keeps its layers, and an include across one,
upward or to a peer, is named with its file and line."""

import pathlib
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
CHECK = REPO / "tools" / "check_layers.py"
LAYERS = "# lowest first\ninclude\nbzip2 png\nlevel2\nrender\n"


def check(repo):
    done = subprocess.run([sys.executable, CHECK, repo], capture_output=True, text=True, timeout=60)
    return done.returncode, done.stderr


def test_the_tree_keeps_its_layers():
    assert check(REPO) == (0, "")


@pytest.mark.parametrize(
    "path, text, crossing",
    [
        ("level2/a.cpp", '#include "level2/b.hpp"\n#include "png/writer.hpp"\n', None),
        ("render/a.cpp", '#include "quilvane/polar_grid.hpp"\n#include <vector>\n', None),
        ("level2/a.cpp", '#include "tests/stb/x.hpp"\n', None),  # outside the layers
        (
            "level2/a.cpp",
            '\n#include "render/sweep.hpp"\n',
            "level2/a.cpp:2: includes render/sweep.hpp: render/ is a higher layer than level2/",
        ),
        (
            "bzip2/a.inc",
            '#  include "png/kernels.hpp"\n',
            "bzip2/a.inc:1: includes png/kernels.hpp: png/ is a peer of bzip2/",
        ),
        (
            "include/quilvane/a.hpp",
            '#include "level2/volume.hpp"\n',
            "include/quilvane/a.hpp:1: includes level2/volume.hpp: level2/ is a higher layer than include/",
        ),
    ],
)
def test_includes_across_a_layer_are_named(tmp_path, path, text, crossing):
    (tmp_path / "cmake").mkdir()
    (tmp_path / "cmake" / "layers.txt").write_text(LAYERS)
    (tmp_path / path).parent.mkdir(parents=True)
    (tmp_path / path).write_text(text)
    code, err = check(tmp_path)
    if crossing is None:
        assert (code, err) == (0, "")
    else:
        assert code == 1
        assert err == f"{crossing} (cmake/layers.txt)\n"
