"""Palette files: the built-in tables, what read_palette gives for good tables, the line each
malformed one is refused at, and the colours render_sweep takes from a table (interpolated,
solid, second colours, alpha, knots)."""

import ast
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import level2_builder as b
import quilvane

MOMENTS = ["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]
STUB = Path(__file__).resolve().parents[1] / "module" / "quilvane.pyi"


def test_builtin_names_and_units():
    assert quilvane.palettes()[:7] == MOMENTS
    units = {name: quilvane.read_palette(name)["units"] for name in MOMENTS}
    assert units == {
        "REF": "dBZ",
        "VEL": "m/s",
        "SW": "m/s",
        "ZDR": "dB",
        "PHI": "deg",
        "RHO": "ratio",
        "CFP": "dB",
    }
    for name in quilvane.palettes():
        table = quilvane.read_palette(name)
        assert table["name"] == name and table["range_folded"] == (128, 0, 128, 255)
        values = [stop[0] for stop in table["stops"]]
        assert values == sorted(values) and table["legend"]


def test_builtin_files_are_the_package_data():
    from importlib.resources import files

    folder = files("quilvane_render") / "palettes"
    names = sorted(p.name.removesuffix(".pal") for p in folder.iterdir() if p.name.endswith(".pal"))
    assert names == sorted(quilvane.palettes())
    for name in names:
        assert (
            quilvane.read_palette(str(folder / f"{name}.pal"))["stops"]
            == quilvane.read_palette(name)["stops"]
        )


def write(tmp_path, text, name="table.pal"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


GOOD = [
    pytest.param(
        "Color: 0 10 20 30\n",
        {
            "stops": [(0.0, (10, 20, 30, 255), None, False)],
            "scale": 1.0,
            "offset": 0.0,
            "step": None,
        },
        id="one-line",
    ),
    pytest.param(
        """; knots
Product: Velocity (kt)
Units: kt
Scale: 1.9426
Offset: 0
Step: 10
RF: 119 0 125
ND: 0 0 0 0
color: -20 0 255 0 0 100 0   ; lower case label, a second colour
Color4: 0 50 50 50 128
SolidColor: 20 255 0 0
SolidColor4: 40 255 255 0 200
""",
        {
            "product": "Velocity (kt)",
            "units": "kt",
            "scale": 1.9426,
            "step": 10.0,
            "range_folded": (119, 0, 125, 255),
            "no_data": (0, 0, 0, 0),
            "stops": [
                (-20 / 1.9426, (0, 255, 0, 255), (0, 100, 0, 255), False),
                (0.0, (50, 50, 50, 128), None, False),
                (20 / 1.9426, (255, 0, 0, 255), None, True),
                (40 / 1.9426, (255, 255, 0, 200), None, True),
            ],
        },
        id="every-label",
    ),
    pytest.param(
        "\ufeffColor: 1 2 3 4\r\nColor: 2, 3, 4, 5\r\n",
        {"stops": [(1.0, (2, 3, 4, 255), None, False), (2.0, (3, 4, 5, 255), None, False)]},
        id="bom-crlf-commas",
    ),
    pytest.param(
        "Offset: 10\nScale: 2\nColor: 10 0 0 0\nColor: 30 255 255 255\n",
        {"stops": [(0.0, (0, 0, 0, 255), None, False), (10.0, (255, 255, 255, 255), None, False)]},
        id="scale-and-offset",
    ),
]


@pytest.mark.parametrize("text, want", GOOD)
def test_good_tables(tmp_path, text, want):
    table = quilvane.read_palette(write(tmp_path, text))
    for key, value in want.items():
        got = table[key]
        if key == "stops":
            assert [s[1:] for s in got] == [s[1:] for s in value]
            assert [s[0] for s in got] == pytest.approx([s[0] for s in value])
        else:
            assert got == value, key


BAD = [
    ("", 0, "the table has no Color or SolidColor line"),
    ("; only a comment\nProduct: x\n", 0, "the table has no Color or SolidColor line"),
    ("Color: 0 1 2\n", 1, "Color: takes a value and r g b [r2 g2 b2]"),
    ("Color: 0 1 2 3 4\n", 1, "Color: takes a value and r g b"),
    ("Color4: 0 1 2 3\n", 1, "Color4: takes a value and r g b a"),
    ("SolidColor: 0 1 2 3 4 5 6\n", 1, "SolidColor: takes a value and r g b"),
    ("Color: 0 1 2 256\n", 1, "colour values are whole numbers from 0 to 255"),
    ("Color: 0 1 2 -1\n", 1, "colour values are whole numbers from 0 to 255"),
    ("Color: 0 1 2 3.5\n", 1, "colour values are whole numbers from 0 to 255"),
    ("Color: 0 1 2 x\n", 1, "'x' is not a number"),
    ("Color: nan 1 2 3\n", 1, "'nan' is not a number"),
    ("Color: 5 1 2 3\nColor: 5 1 2 3\n", 2, "values must increase down the table"),
    ("Color: 5 1 2 3\n\n; gap\nColor: 4 1 2 3\n", 4, "values must increase down the table"),
    ("Scale: 0\nColor: 0 1 2 3\n", 1, "Scale: must not be 0"),
    ("Scale: 1 2\nColor: 0 1 2 3\n", 1, "Scale: takes one number"),
    ("Step: 0\nColor: 0 1 2 3\n", 1, "Step: must be greater than 0"),
    (
        "Step: 0.001\nColor: 0 1 2 3\nColor: 100 1 2 3\n",
        1,
        "Step: gives more than 1000 legend ticks",
    ),
    ("Units: a\nUnits: b\nColor: 0 1 2 3\n", 2, "Units: given twice"),
    ("RF: 1 2\nColor: 0 1 2 3\n", 1, "RF: takes r g b [a]"),
    ("Colour: 0 1 2 3\n", 1, "unknown label 'Colour'"),
    ("Color 0 1 2 3\n", 1, "expected 'Label: value'"),
    (b"Color: 0 1 2 3\n\xffColor: 1 2 3 4\n", 2, "unknown label"),
]


@pytest.mark.parametrize("text, line, message", BAD, ids=[f"bad-{i}" for i in range(len(BAD))])
def test_malformed_tables_name_the_file_and_line(tmp_path, text, line, message):
    path = write(tmp_path, text)
    where = f"{path}, line {line}" if line else f"{path}"
    with pytest.raises(ValueError) as raised:
        quilvane.read_palette(path)
    assert str(raised.value).startswith(f"palette {where}: {message}")
    with pytest.raises(ValueError, match="^palette "):
        quilvane.render_sweep(b"", 0, str(tmp_path / "out.png"), palette=str(path))
    assert not (tmp_path / "out.png").exists()


@pytest.mark.parametrize("given", ["str", "path", "bytes"])
def test_a_path_in_any_form(tmp_path, given):
    path = write(
        tmp_path, "Color: 0 1 2 3\n", name="plain"
    )  # no .pal: the separator makes it a path
    arg = {"str": str(path), "path": path, "bytes": bytes(path)}[given]
    assert quilvane.read_palette(arg)["name"] == str(path)


def test_a_name_ending_in_pal_is_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "Color: 0 1 2 3\n", name="REF.pal")
    assert quilvane.read_palette("REF.pal")["stops"] == [(0.0, (1, 2, 3, 255), None, False)]
    with pytest.raises(ValueError, match="no built-in palette named 'nope'"):
        quilvane.read_palette("nope")


def test_the_moments_are_the_modules_and_each_has_its_palette():
    assert quilvane.MOMENTS == tuple(MOMENTS)
    assert quilvane.palettes()[: len(quilvane.MOMENTS)] == list(quilvane.MOMENTS)


@pytest.mark.parametrize(
    "palette, named",
    [
        ("REF", True),
        ("nope", True),  # a name all the same: read_palette lists the names
        ("REF.pal", False),
        ("tables/REF", False),
        ("./REF", False),
        ("/abs/REF", False),
        (b"REF", False),
        ("", True),
    ],
)
def test_the_palette_name_rule_is_read_palettes(tmp_path, monkeypatch, palette, named):
    monkeypatch.chdir(tmp_path)
    assert quilvane.is_palette_name(palette) is named
    assert quilvane.is_palette_name(tmp_path / "REF") is False
    # read_palette goes by the same rule: a name is looked up, a file is opened.
    if palette in quilvane.palettes():
        assert quilvane.read_palette(palette)["name"] == palette
    else:
        with pytest.raises(ValueError if named else FileNotFoundError) as raised:
            quilvane.read_palette(palette)
        assert named == str(raised.value).startswith("palette: no built-in palette named")


def test_the_rule_and_the_constants_are_in_the_stub():
    tree = ast.parse(STUB.read_text())
    (rule,) = [
        n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == "is_palette_name"
    ]
    signature = "is_palette_name(palette: object, /) -> bool"
    assert quilvane.is_palette_name.__doc__ == f"{signature}\n\n{ast.get_docstring(rule)}\n"
    # Each constant's annotation, then its docstring.
    documented = {
        node.target.id: ast.unparse(node.annotation)
        for node, after in zip(tree.body, tree.body[1:])
        if isinstance(node, ast.AnnAssign)
        and isinstance(after, ast.Expr)
        and isinstance(after.value, ast.Constant)
    }
    assert documented == {
        "MOMENTS": "tuple[str, ...]",
        "MIN_PIXELS": "int",
        "MAX_PIXELS": "int",
    }
    assert all(isinstance(name, str) for name in quilvane.MOMENTS)
    assert type(quilvane.MIN_PIXELS) is type(quilvane.MAX_PIXELS) is int


@pytest.mark.parametrize("palette", [None, 7, ["REF"]])
def test_the_palette_name_rule_refuses_what_is_no_palette(palette):
    with pytest.raises(TypeError, match="^palette: expected a built-in name or a path, got "):
        quilvane.is_palette_name(palette)


# Gates of scale 1, offset 0: the value is the code.
def painted(tmp_path, codes, table):
    data = b.chunk(
        [
            b"".join(
                b.with_ctm(
                    b.message31(
                        float(a),
                        [
                            b.moment_block(
                                codes,
                                scale=1.0,
                                offset=0.0,
                                first_gate_range=500,
                                gate_interval=1000,
                            )
                        ],
                        azimuth_spacing=2,
                        azimuth_number=a + 1,
                        time_ms=a,
                    )
                )
                for a in range(360)
            )
        ]
    )
    out = tmp_path / "painted.png"
    half = max(32, len(codes))
    quilvane.render_sweep(
        data,
        len(data),
        str(out),
        pixels=2 * half,
        range_km=half,
        palette=str(write(tmp_path, table)),
    )
    with Image.open(out) as image:
        row = np.asarray(image)[half - 1]
    # Due east, pixel k from the centre lies at k + 0.5 km: gate k.
    return [tuple(int(c) for c in row[half + k]) for k in range(len(codes))]


def test_the_colours_a_table_gives(tmp_path):
    table = """Color: 10 0 0 0
Color: 20 100 200 250 ; interpolated to the next value
Color: 30 0 0 0 50 50 50 ; interpolated to its second colour
SolidColor4: 40 9 9 9 99
Color: 50 255 255 255
"""
    got = painted(tmp_path, [5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 60], table)
    assert got == [
        (15, 23, 42, 40),
        (0, 0, 0, 255),
        (50, 100, 125, 255),
        (100, 200, 250, 255),
        (50, 100, 125, 255),
        (0, 0, 0, 255),
        (25, 25, 25, 255),
        (9, 9, 9, 99),
        (9, 9, 9, 99),
        (255, 255, 255, 255),
        (255, 255, 255, 255),
    ]


def test_a_table_in_knots(tmp_path):
    # 10 m/s is 19.426 kt and 20 m/s 38.852 kt: each over one step and under the next.
    table = "Scale: 1.9426\nSolidColor: 19 1 1 1\nSolidColor: 20 2 2 2\nSolidColor: 38 3 3 3\nSolidColor: 39 4 4 4\n"
    assert [c[:3] for c in painted(tmp_path, [10, 20], table)] == [(1, 1, 1), (3, 3, 3)]


def test_legend_ticks(tmp_path):
    table = quilvane.read_palette(
        write(tmp_path, "Scale: 2\nStep: 10\nColor: 5 0 0 0\nColor: 41 200 0 0\n")
    )
    assert [v for v, _ in table["legend"]] == [5.0, 10.0, 15.0, 20.0]
    assert table["legend"][0][1] == (28, 0, 0, 255)
    no_step = quilvane.read_palette(write(tmp_path, "SolidColor: 1 1 1 1\nSolidColor: 3 3 3 3\n"))
    assert no_step["legend"] == [(1.0, (1, 1, 1, 255)), (3.0, (3, 3, 3, 255))]
