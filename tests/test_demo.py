"""The demo script renders its generated chunk, every colour of the scale shows in it, and it is
the picture at the top of the README."""

import os
import subprocess
import sys
from pathlib import Path

import quilvane
import reference

REPO = Path(__file__).resolve().parents[1]
DEMO = REPO / "examples" / "demo.py"


def test_demo_shows_every_colour(tmp_path, read_png):
    out = tmp_path / "demo.png"
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join(
            [str(Path(quilvane.__file__).parent), *filter(None, [os.environ.get("PYTHONPATH")])]
        ),
    )
    printed = subprocess.run(
        [sys.executable, str(DEMO), str(out)], check=True, capture_output=True, text=True, env=env
    ).stdout
    assert printed == f"{out}\n"
    seen = set(map(tuple, read_png(out).reshape(-1, 4).tolist()))
    assert seen == {tuple(c) for c in reference.BAND_COLOURS.tolist()} | {reference.NO_DATA_COLOUR}
    assert out.read_bytes() == (REPO / "docs" / "demo.png").read_bytes(), (
        "the README's picture is not the demo's"
    )
