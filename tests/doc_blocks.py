"""The code blocks of README.md and docs/*.md, each with the mark on the line before it that says
how it is tested: `<!-- runs -->` (the documentation test runs it), `<!-- runs against a local
S3 server -->` (the same, its bucket URLs served by a test server), `<!-- runs in tests/NAME.py
-->` (that test reads the block and runs it) or `<!-- not run: WHY -->`."""

import dataclasses
import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
FENCE = re.compile(r"^```(\S*)\s*$")
MARK = re.compile(r"^<!--\s*(.*?)\s*-->\s*$")
RUNS = "runs"
RUNS_S3 = "runs against a local S3 server"
RUNS_IN = re.compile(r"^runs in (tests/[\w/]+\.py)$")
NOT_RUN = re.compile(r"^not run: \S.*$")


@dataclasses.dataclass(frozen=True)
class Block:
    page: Path  # relative to the repository
    line: int  # of the opening fence, counted from 1
    language: str
    mark: str  # the mark's text, or None where the line before holds none
    text: str

    def __str__(self):
        return f"{self.page}:{self.line}"


def pages():
    return [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]


def blocks(page):
    """The fenced blocks of one page, in order."""
    lines = page.read_text().splitlines()
    found, index = [], 0
    while index < len(lines):
        opened = FENCE.match(lines[index])
        if not opened:
            index += 1
            continue
        end = next((i for i in range(index + 1, len(lines)) if lines[i].rstrip() == "```"), None)
        assert end is not None, f"{page.name}:{index + 1}: a code block that is never closed"
        before = next((lines[i] for i in range(index - 1, -1, -1) if lines[i].strip()), "")
        mark = MARK.match(before)
        found.append(
            Block(
                page.relative_to(REPO),
                index + 1,
                opened[1],
                mark and mark[1],
                "".join(line + "\n" for line in lines[index + 1 : end]),
            )
        )
        index = end + 1
    return found


def every_block():
    return [block for page in pages() for block in blocks(page)]


def run_by(test_file):
    """The blocks that the test file named runs itself, as their marks say."""
    name = f"tests/{Path(test_file).name}"
    return [block for block in every_block() if block.mark == f"runs in {name}"]
