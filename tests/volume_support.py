"""Local inputs of several volumes in every form that a name can give or withhold, and the
sweep each one must draw: for the tests of one picture per volume, on threads and on Dask."""

import pathlib

from s3_support import synthetic_volume

# name in the layout -> the volume's picture; chunks in sequence order
KEYED = "KTLX/5/20260811-225858-{:03d}-{}"  # site, number and start time in the path
LATER = "KTLX/6/20260811-230456-{:03d}-{}"
BARE = "bare/20260811-231054-{:03d}-{}"  # start time only: the site is the data's
ARCHIVE = "archive/KABR20260811_225858_V06"  # a whole volume, named for its site and time
ODD = "odd.ar2"  # a name that says nothing: the data's
PICTURES = {
    "KTLX-20260811-225858.png": [KEYED.format(1, "S"), KEYED.format(2, "I"), KEYED.format(3, "E")],
    "KTLX-20260811-230456.png": [LATER.format(1, "S"), LATER.format(2, "E")],
    "KTST-20260811-231054.png": [BARE.format(1, "S"), BARE.format(2, "I")],  # the builder's site
    "KABR-20260811-225858.png": [ARCHIVE],
    "KTST-20241003-000000.png": [ODD],  # the builder's site and volume header time
}


def write_layout(folder):
    """Writes the inputs under folder; returns their paths, the chunks of each volume out of
    order, and {picture name: the bytes its sweep draws}."""
    folder = pathlib.Path(folder)
    contents = {}
    for tag, (picture, names) in enumerate(PICTURES.items()):
        # each volume of its picture's site
        parts = synthetic_volume(tag + 10, len(names) if len(names) > 1 else 3, picture[:4])
        if len(names) == 1:
            parts = [b"".join(parts)]
        contents |= dict(zip(names, parts))
    for name, data in contents.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    inputs = [str(folder / name) for name in reversed(contents)]
    expected = {
        picture: b"".join(contents[name] for name in names) for picture, names in PICTURES.items()
    }
    return inputs, expected
