"""Checks that the native code keeps its layers: a file includes headers of its own folder and of
lower layers only, never of a higher layer or of a peer on the same line of cmake/layers.txt.
Includes of files outside the layered folders (the tests' writers, system headers) are not this
check's business.

usage: check_layers.py [REPO]   (prints each crossing and exits 1 if there is any)"""

import pathlib
import re
import sys

LAYERS_FILE = pathlib.Path("cmake") / "layers.txt"
SOURCE_SUFFIXES = {".cpp", ".hpp", ".inc", ".h"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.MULTILINE)
# include/ holds its headers under quilvane/, and that is how they are named.
HEADER_ROOT = {"include": "quilvane"}


def read_layers(repo):
    """Each layered folder's rank, lowest 0, from the layers file."""
    ranks = {}
    lines = (repo / LAYERS_FILE).read_text().splitlines()
    layers = [line.split() for line in lines if line.strip() and not line.lstrip().startswith("#")]
    for rank, folders in enumerate(layers):
        for folder in folders:
            ranks[folder] = rank
    return ranks


def crossings(repo):
    """(file, line, included, why) of every include across a layer."""
    ranks = read_layers(repo)
    by_name = {HEADER_ROOT.get(folder, folder): folder for folder in ranks}
    found = []
    for folder, rank in ranks.items():
        root = repo / folder
        if not root.is_dir():
            continue
        for path in sorted(root.rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            text = path.read_text()
            for match in INCLUDE.finditer(text):
                included = match.group(1)
                other = by_name.get(included.split("/", 1)[0])
                if other is None or other == folder:
                    continue
                line = text.count("\n", 0, match.start()) + 1
                where = path.relative_to(repo)
                if ranks[other] > rank:
                    found.append(
                        (where, line, included, f"{other}/ is a higher layer than {folder}/")
                    )
                elif ranks[other] == rank:
                    found.append((where, line, included, f"{other}/ is a peer of {folder}/"))
    return found


def main(argv):
    repo = pathlib.Path(argv[1] if len(argv) > 1 else ".").resolve()
    found = crossings(repo)
    for where, line, included, why in found:
        print(f"{where}:{line}: includes {included}: {why} ({LAYERS_FILE})", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
