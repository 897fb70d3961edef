"""Where the real radar chunks live (../shared/data/volume-185 beside the clone), and what a test
that needs them does without them: it skips where ../shared is absent, and fails where ../shared
is there but its data cannot be read, since that is a broken set-up rather than a missing one
(a link whose target this process cannot see, say)."""

import os
from pathlib import Path

SHARED = Path(__file__).resolve().parents[2] / "shared"
REAL_DATA = SHARED / "data" / "volume-185"


def real_data_missing(shared=SHARED):
    """None when the real chunks can be read; otherwise (fail, why)."""
    data = shared / "data" / "volume-185"
    if data.is_dir() and any(data.iterdir()):
        return None
    if not os.path.lexists(shared):
        return False, f"no real radar data: {shared} is absent"
    seen = f", a link to {os.readlink(shared)}," if shared.is_symlink() else ""
    return True, f"{shared}{seen} is there, but no real chunks can be read in {data}"
