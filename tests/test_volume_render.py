"""Volume.render against render_sweep on the bytes the volume came from: the same file, byte for
byte, and the same dict, across moments, cuts, sizes, ranges, palettes and the map, on volume
185 and on generated volumes; a moment left out of the read is refused, one the data lacks is
drawn as render_sweep draws it; drawing runs beside other threads reading the volume's values."""

import threading

import pytest

import level2_builder as lb
import quilvane
from test_volume_arrays import generated_volume, legacy_volume

MOMENTS = ["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]
CUTS = [{}, {"elevation": 1}, {"elevation": 3}, {"angle": 2.4}, {"angle": 0.5}, {"elevation": 99}]


def both(tmp_path, volume, data, **kw):
    """What Volume.render and render_sweep write and return for the same request."""
    mine, theirs = tmp_path / "volume.png", tmp_path / "sweep.png"
    got = volume.render(str(mine), **kw)
    want = quilvane.render_sweep(data, len(data), str(theirs), **kw)
    return (got, mine.read_bytes()), (want, theirs.read_bytes())


def outcome(call):
    try:
        return call()
    except Exception as error:  # the same refusal either way
        return type(error), str(error)


def check(tmp_path, volume, data, **kw):
    mine, theirs = tmp_path / "volume.png", tmp_path / "sweep.png"
    got = outcome(lambda: (volume.render(str(mine), **kw), mine.read_bytes()))
    want = outcome(
        lambda: (quilvane.render_sweep(data, len(data), str(theirs), **kw), theirs.read_bytes())
    )
    assert got == want, kw


def real_volume(real_data):
    return b"".join(p.read_bytes() for p in sorted(real_data.iterdir()) if p.is_file())


@pytest.mark.parametrize("moment", MOMENTS)
def test_every_moment_and_cut_of_volume_185(tmp_path, real_data, moment):
    data = real_volume(real_data)
    volume = quilvane.read_volume(data, len(data))
    for cut in CUTS:
        check(tmp_path, volume, data, moment=moment, pixels=300, **cut)


@pytest.mark.parametrize(
    "kw",
    [
        {},
        {"pixels": 64},
        {"pixels": 1001, "range_km": 50.0},
        {"pixels": 777, "range_km": 600},
        {"palette": "VEL", "moment": "REF"},
        {"palette": "RHO", "moment": "RHO", "angle": 1.5},
        {"map": True},
        {"map": True, "pixels": 500, "range_km": 120.0, "moment": "VEL"},
        {"pixels": 10},
        {"range_km": -1.0},
        {"moment": "KDP"},
        {"elevation": 1, "angle": 0.5},
    ],
    ids=lambda kw: ",".join(f"{k}={v}" for k, v in kw.items()) or "defaults",
)
def test_sizes_ranges_palettes_and_the_map(tmp_path, real_data, kw):
    data = real_volume(real_data)
    check(tmp_path, quilvane.read_volume(data, len(data)), data, **kw)


def test_a_palette_file(tmp_path):
    palette = tmp_path / "grey.pal"
    palette.write_text("Product: BR\nUnits: dBZ\nColor: 0 0 0 0\nColor: 80 255 255 255\n")
    data = generated_volume()
    check(tmp_path, quilvane.read_volume(data, len(data)), data, palette=str(palette), pixels=400)


@pytest.mark.parametrize("make", [generated_volume, legacy_volume], ids=["Message 31", "Message 1"])
@pytest.mark.parametrize("moment", MOMENTS)
def test_every_moment_and_cut_of_generated_volumes(tmp_path, make, moment):
    data = make()
    volume = quilvane.read_volume(data, len(data))
    for cut in CUTS:
        check(tmp_path, volume, data, moment=moment, pixels=256, **cut)


def test_no_level2_data(tmp_path):
    for data in (b"", b"not radar data at all" * 10, lb.volume_header()):
        check(tmp_path, quilvane.read_volume(data, len(data)), data)


def test_a_moment_not_read_is_refused_one_not_in_the_data_is_drawn(tmp_path):
    data = lb.chunk([lb.radial(float(a), [80] * 50) for a in range(360)])  # REF only
    only = quilvane.read_volume(data, len(data), moments=["ref", "PHI"])
    with pytest.raises(ValueError, match="^VEL was not read$"):
        only.render(str(tmp_path / "x.png"), moment="VEL")
    assert not (tmp_path / "x.png").exists()
    (got, got_file), (want, want_file) = both(tmp_path, only, data, moment="PHI")
    assert got == want and got_file == want_file
    assert got["verdict"] == "moment not in the data"
    (got, got_file), (want, want_file) = both(tmp_path, only, data)
    assert got == want and got_file == want_file and got["verdict"] == "drawn"


def test_drawing_beside_threads_reading_values(tmp_path):
    data = generated_volume()
    expected = {}
    for moment in MOMENTS:
        path = tmp_path / f"{moment}.png"
        quilvane.render_sweep(data, len(data), str(path), moment=moment, pixels=300)
        expected[moment] = path.read_bytes()
    volume = quilvane.read_volume(data, len(data))
    barrier = threading.Barrier(len(MOMENTS) * 2)
    drawn, failures = {}, []

    def draw(moment):
        barrier.wait()
        path = tmp_path / f"{moment}-volume.png"
        volume.render(str(path), moment=moment, pixels=300)
        drawn[moment] = path.read_bytes()

    def read(moment):
        barrier.wait()
        for sweep in volume.sweeps:
            if moment in sweep.moments and sweep.moments[moment].data.size == 0:
                failures.append(moment)

    workers = [threading.Thread(target=draw, args=(m,)) for m in MOMENTS]
    workers += [threading.Thread(target=read, args=(m,)) for m in MOMENTS]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert drawn == expected and not failures
