"""The module's dynamic symbol table: the encoder copies and their settings are compiled in with
static linkage, so PyInit_quilvane is the only symbol that the module defines for others."""

import shutil
import subprocess

import pytest

import quilvane


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm (binutils) is not installed")
def test_only_the_init_function_is_exported():
    listing = subprocess.run(["nm", "-D", "--defined-only", quilvane.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_quilvane"]
