"""The documentation as a reader meets it: every code block of README.md and docs/*.md carries a
mark saying how it is tested (doc_blocks), the blocks marked to run do run, as they stand, in a
folder laid out like a clone beside its ../shared data, and every link between the pages leads
somewhere."""

import re
import subprocess
import sys

import pytest

import doc_blocks
from cli_support import command_on_path
from doc_blocks import NOT_RUN, REPO, RUNS, RUNS_IN, RUNS_S3
from s3_support import (  # noqa: F401
    REAL_DATA,
    kinds,
    real_chunks,
    s3_environment,
    s3_server,
    synthetic_volume,
)

BLOCK_SECONDS = 240
SHELLS = ("sh", "console", "bash")
# ./dev in the scratch clone: the module is built already, so its two commands that the blocks
# use go straight to what ./dev runs after its build.
DEV = """#!/bin/sh
case "$1" in
  render) shift; exec quilvane-render "$@" ;;
  python) shift; exec python3 "$@" ;;
  *) echo "./dev $1 is not run by the documentation test" >&2; exit 2 ;;
esac
"""
# A command in an indented block would escape the marks.
INDENTED_COMMAND = re.compile(r"^( {4}|\t)(\./dev|quilvane-render|python3?) ")
OUTPUT = re.compile(r"(?<![\w./*-])([\w-][\w./-]*\.(?:png|gif|html|nc|zarr))\b")
LINK = re.compile(r"\]\(([^)\s]+)\)")
RUNNABLE = [block for block in doc_blocks.every_block() if block.mark in (RUNS, RUNS_S3)]


@pytest.mark.parametrize("page", doc_blocks.pages(), ids=lambda page: page.name)
def test_every_block_says_how_it_is_tested(page):
    wrong = []
    for block in doc_blocks.blocks(page):
        ran_by = RUNS_IN.match(block.mark or "")
        if ran_by:
            test = REPO / ran_by[1]
            if not test.is_file() or "doc_blocks.run_by" not in test.read_text():
                wrong.append(f"{block}: {ran_by[1]} does not read its blocks")
        elif block.mark not in (RUNS, RUNS_S3) and not NOT_RUN.match(block.mark or ""):
            wrong.append(f"{block}: no mark that says how it is tested: {block.mark!r}")
        if block.mark in (RUNS, RUNS_S3) and block.language not in (*SHELLS, "python"):
            wrong.append(f"{block}: a block of {block.language or 'no language'} cannot run")
    assert wrong == []


@pytest.mark.parametrize("page", doc_blocks.pages(), ids=lambda page: page.name)
def test_no_command_outside_a_block(page):
    outside, fenced = [], False
    for number, line in enumerate(page.read_text().splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and INDENTED_COMMAND.match(line):
            outside.append(f"{page.name}:{number}: {line.strip()}")
    assert outside == []


def anchors(page):
    """The anchors of a page's headings, as the Markdown renderers of code hosts make them."""
    found = set()
    for line in page.read_text().splitlines():
        heading = re.match(r"^#{1,6}\s+(.*?)\s*$", line)
        if heading:
            text = re.sub(r"[^\w\- ]", "", heading[1].lower())
            found.add(text.replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", doc_blocks.pages(), ids=lambda page: page.name)
def test_links_lead_somewhere(page):
    text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
    broken = []
    for target in LINK.findall(text):
        if re.match(r"^[a-z]+:", target):
            continue  # another site's page
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        if not linked.exists():
            broken.append(target)
        elif anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
            broken.append(target)
    assert broken == []


def test_the_first_screen_shows_what_it_is_and_the_two_commands():
    first_screen = "\n".join((REPO / "README.md").read_text().splitlines()[:40])
    assert "./dev demo" in first_screen and "./dev test" in first_screen
    assert "process_chunk" in first_screen and "PNG" in first_screen


def write_chunks(folder, parts, start="20260811-225858"):
    folder.mkdir(parents=True, exist_ok=True)
    for sequence, (kind, data) in enumerate(zip(kinds(len(parts)), parts), 1):
        (folder / f"{start}-{sequence:03d}-{kind}").write_bytes(data)


def scratch_clone(root, command_options=""):
    """A folder laid out as the blocks expect: a clone with the files they name, its ./dev and
    examples, and ../shared/data/volume-185 beside it (the real chunks where they are at hand,
    made-up ones otherwise)."""
    clone, shared = root / "clone", root / "shared" / "data" / "volume-185"
    real = real_chunks()
    has_real = real is not None
    if not has_real:
        write_chunks(shared, synthetic_volume(185, 4))
        real = [(path.name, path.read_bytes()) for path in sorted(shared.iterdir())]
    else:
        shared.parent.mkdir(parents=True)
        shared.symlink_to(REAL_DATA, target_is_directory=True)
    clone.mkdir()
    for folder in ("examples", "bench", "tests"):
        (clone / folder).symlink_to(REPO / folder, target_is_directory=True)
    (clone / "dev").write_text(DEV)
    (clone / "dev").chmod(0o755)
    _, data = next(((n, d) for n, d in real if n.endswith("-002-I")), real[0])
    (clone / "20260811-225858-002-I").write_bytes(data)
    (clone / "KTLX20260811_225858_V06").write_bytes(b"".join(d for _, d in real))
    volumes = clone / "volumes"
    volumes.mkdir()
    for tag, start in enumerate(("225858", "230456", "231054")):
        (volumes / f"KTLX20260811_{start}_V06").write_bytes(b"".join(synthetic_volume(tag, 3)))
    write_chunks(clone / "chunks", synthetic_volume(7, 3))
    return clone, command_on_path(root / "bin", command_options), has_real


def named_outputs(block):
    """The files that the block's commands and code name for writing (comments aside)."""
    code = "\n".join(
        re.split(r"(?:^|\s)#", line, maxsplit=1)[0] for line in block.text.splitlines()
    )
    return set(OUTPUT.findall(code))


def run_block(block, clone, env):
    if block.language in SHELLS:
        argv = ["bash", "-e", "-c", block.text]
    elif block.text.lstrip().startswith(">>>"):
        argv = [sys.executable, "-P", "-c", DOCTEST, block.text]
    else:
        argv = [sys.executable, "-P", "-c", block.text]
    done = subprocess.run(
        argv, cwd=clone, env=env, capture_output=True, text=True, timeout=BLOCK_SECONDS
    )
    assert done.returncode == 0, f"{block} failed:\n{block.text}\n{done.stdout}{done.stderr}"
    assert [name for name in named_outputs(block) if not (clone / name).exists()] == []


# A block of an interactive session, its printed results compared with those on the page.
DOCTEST = """import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.argv[1], {}, "block", None, 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
runner.run(test)
sys.exit(runner.failures != 0)
"""


@pytest.mark.parametrize("block", RUNNABLE, ids=str)
def test_block_runs(block, tmp_path, request):
    server = request.getfixturevalue("s3_server") if block.mark == RUNS_S3 else None
    clone, env, has_real = scratch_clone(tmp_path, f"--endpoint-url {server.url}" if server else "")
    if block.text.lstrip().startswith(">>>") and not has_real:
        pytest.skip("an interactive session that shows what the real chunks print")
    if server:
        env["AWS_ENDPOINT_URL"] = server.url  # for the examples' scripts
        seen = len(server.requests())
    run_block(block, clone, env)
    if server:
        assert server.requests_since(seen), "the block asked the test server nothing"


def test_scratch_clone_without_real_data(tmp_path, monkeypatch):
    """The blocks also run where ../shared is absent: the made-up volume stands in for it."""
    import s3_support

    monkeypatch.setattr(s3_support, "REAL_DATA", tmp_path / "absent")
    clone, env, _ = scratch_clone(tmp_path)
    assert len(list((tmp_path / "shared" / "data" / "volume-185").iterdir())) == 4
    blocks = [
        block
        for block in RUNNABLE
        if block.language in SHELLS and "volume-185" in block.text and block.mark == RUNS
    ]
    assert blocks, "no block renders the shared volume"
    run_block(blocks[0], clone, env)
