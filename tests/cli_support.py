"""Shared by the command-line tests: running quilvane-render in the test process, and the
picture that one process_chunk call makes of the same bytes."""

import quilvane
import quilvane_render


def run(capsys, *argv):
    """quilvane-render with argv: its exit status, stdout and stderr."""
    try:
        code = quilvane_render.main([str(arg) for arg in argv])
    except SystemExit as exit:
        code = exit.code
    out, err = capsys.readouterr()
    return code, out, err


def direct(tmp_path, data, name="direct.png"):
    """The picture of one process_chunk call on data."""
    target = tmp_path / name
    quilvane.process_chunk(data, len(data), str(target))
    return target.read_bytes()
