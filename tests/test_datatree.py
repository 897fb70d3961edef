"""open_datatree and the "quilvane" engine of xarray: the FM 301 layout of a volume (root, one
group per cut, coordinates, moments and their attributes), its values against read_volume's,
moments of other gates on the sweep's gates, the trip through netCDF and Zarr and back, and the
engine as xarray finds it in an installed package."""

import gzip
import os
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest
import xarray as xr

import doc_blocks
import level2_builder as lb
import quilvane
from quilvane_render import datatree
from quilvane_render.datatree import QuilvaneBackendEntrypoint

FM_NAMES = {
    "REF": "DBZH",
    "VEL": "VRADH",
    "SW": "WRADH",
    "ZDR": "ZDR",
    "PHI": "PHIDP",
    "RHO": "RHOHV",
    "CFP": "CCORH",
}
UNITS = {
    "DBZH": "dBZ",
    "VRADH": "m/s",
    "WRADH": "m/s",
    "ZDR": "dB",
    "PHIDP": "degrees",
    "RHOHV": "unitless",
    "CCORH": "dB",
}
DAY, MS = 20677, 82_738_000
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def radial(azimuth, second, number, blocks, **kw):
    return lb.with_ctm(
        lb.message31(
            azimuth,
            blocks,
            number,
            time_ms=MS + 1000 * second,
            date=DAY,
            azimuth_number=second + 1,
            station=b"KABC",
            **kw,
        )
    )


def synthetic_volume():
    """Two cuts: the lowest with all seven moments (two of 16-bit words, REF longer than the
    rest), the second with REF alone; a site, a header, Nyquist velocities."""
    site = [lb.volume_block(35.25, -97.5, 370, 20, 212), lb.radial_block(4604, 2867)]
    first = b"".join(
        radial(
            a * 45.0,
            a,
            1,
            site
            + [
                lb.moment_block(
                    [2 + (a + g) % 250 for g in range(10 if n == b"REF" else 6)],
                    name=n,
                    first_gate_range=2125,
                    gate_interval=250,
                    word_size=16 if n in (b"ZDR", b"PHI") else 8,
                    scale=2.0,
                    offset=66.0,
                )
                for n in (b"REF", b"VEL", b"SW ", b"ZDR", b"PHI", b"RHO", b"CFP")
            ],
            elevation_angle=0.5,
            radial_status=2 if a == 7 else 1,
        )
        for a in range(8)
    )
    second = b"".join(
        radial(
            a * 90.0,
            10 + a,
            2,
            site + [lb.moment_block([100] * 4, first_gate_range=2125, gate_interval=250)],
            elevation_angle=1.5,
        )
        for a in range(4)
    )
    return lb.volume_header(b"KABC", DAY, MS, number=b"007") + lb.chunk(
        [first, second], header=False
    )


@pytest.fixture(scope="module")
def volume_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("volume") / "KABC20260811_225858_V06"
    path.write_bytes(synthetic_volume())
    return path


def test_every_moment_of_the_module_has_its_fm301_name():
    assert tuple(datatree.MOMENTS) == quilvane.MOMENTS


def test_the_layout(volume_file):
    tree = datatree.open_datatree(volume_file)
    assert list(tree.children) == ["sweep_0", "sweep_1"]
    root = tree.to_dataset()
    assert (float(root.latitude), float(root.longitude), float(root.altitude)) == (
        35.25,
        -97.5,
        390.0,
    )
    assert (
        root.latitude.attrs["units"] == "degrees_north" and root.altitude.attrs["units"] == "meters"
    )
    assert (root.time_coverage_start.item(), root.time_coverage_end.item()) == (
        "2026-08-11T22:58:58Z",
        "2026-08-11T22:59:11Z",
    )
    assert int(root.volume_number) == 7
    assert root.attrs["instrument_name"] == "KABC"
    assert root.sweep_group_name.values.tolist() == ["sweep_0", "sweep_1"]
    np.testing.assert_array_equal(root.sweep_fixed_angle, np.float32([0.5, 1.5]))

    sweep = tree["sweep_0"].to_dataset()
    assert dict(sweep.sizes) == {"time": 8, "range": 10}
    assert set(sweep.coords) == {"time", "range", "azimuth", "elevation"}
    assert (int(sweep.sweep_number), sweep.sweep_mode.item(), float(sweep.sweep_fixed_angle)) == (
        0,
        "azimuth_surveillance",
        0.5,
    )
    np.testing.assert_array_equal(sweep.range, np.float32(2125 + 250 * np.arange(10)))
    assert sweep.range.attrs["units"] == "meters"
    np.testing.assert_array_equal(sweep.azimuth, np.float32(45.0 * np.arange(8)))
    assert sweep.time.values[1] - sweep.time.values[0] == np.timedelta64(1, "s")
    for name in FM_NAMES.values():
        assert sweep[name].dims == ("time", "range") and sweep[name].dtype == np.float32
        assert sweep[name].attrs["units"] == UNITS[name]
        assert sweep[name].attrs["standard_name"].startswith(("radar_", "radial_velocity"))
    np.testing.assert_array_equal(sweep.nyquist_velocity, np.float32([28.67] * 8))
    np.testing.assert_array_equal(sweep.unambiguous_range, np.float32([460_400] * 8))
    assert list(tree["sweep_1"].to_dataset().data_vars)[:1] == ["DBZH"]


def test_values_are_those_of_read_volume(volume_file):
    tree = datatree.open_datatree(volume_file)
    data = volume_file.read_bytes()
    for n, sweep in enumerate(quilvane.read_volume(data, len(data)).sweeps):
        group = tree[f"sweep_{n}"].to_dataset()
        np.testing.assert_array_equal(group.elevation, sweep.elevation)
        np.testing.assert_array_equal(group.time, sweep.time.astype("datetime64[ns]"))
        for native, moment in sweep.moments.items():
            values = group[FM_NAMES[native]].values
            gates = moment.data.shape[1]
            np.testing.assert_array_equal(values[:, :gates], moment.data)
            assert np.isnan(values[:, gates:]).all()  # VEL's 6 gates beside REF's 10


def test_a_moment_of_another_name_keeps_it(tmp_path):
    blocks = [
        lb.moment_block([70, 80], first_gate_range=2125, gate_interval=250),
        lb.moment_block(
            [9, 10], name=b"KDP", scale=4.0, offset=2.0, first_gate_range=2125, gate_interval=250
        ),
    ]
    path = tmp_path / "kdp"
    path.write_bytes(lb.chunk([radial(a, a, 1, blocks) for a in range(3)]))
    group = datatree.open_datatree(path)["sweep_0"].to_dataset()
    assert set(group.data_vars) >= {"DBZH", "KDP"}
    assert group["KDP"].attrs == {}
    np.testing.assert_array_equal(group["KDP"].values, np.float32([[1.75, 2.0]] * 3))


def test_real_volume(real_data):
    paths = sorted(real_data.iterdir())
    tree = datatree.open_datatree(paths)
    data = b"".join(p.read_bytes() for p in paths)
    volume = quilvane.read_volume(data, len(data))
    assert len(tree.children) == 16
    assert tree.to_dataset().attrs["instrument_name"] == "TORD"
    for n, sweep in enumerate(volume.sweeps):
        group = tree[f"sweep_{n}"].to_dataset()
        moment = sweep.moments["REF"]
        np.testing.assert_array_equal(group.DBZH.values[:, : moment.data.shape[1]], moment.data)
        interval = float(moment.gate_interval_m[0])
        np.testing.assert_array_equal(group.range[:3], np.float32([0, interval, 2 * interval]))


def test_coarser_gates_on_the_sweeps_gates():
    """Message 1 reflectivity has 1000 m gates beside velocity's 250 m: the sweep's gates are the
    finer ones, and each takes the reflectivity gate whose extent holds its centre."""
    data = lb.chunk(
        [
            lb.message1(
                10.0,
                ref=[10, 20, 30],
                vel=[2, 3, 4, 5, 6, 7, 8, 9],
                sw=[2] * 8,
                surveillance_first_gate=500,
                doppler_first_gate=125,
                date=DAY,
            )
        ]
    )
    sweep = datatree.open_datatree(data)["sweep_0"].to_dataset()
    np.testing.assert_array_equal(sweep.range, np.float32(125 + 250 * np.arange(12)))
    np.testing.assert_array_equal(
        sweep.DBZH.values[0], np.float32([(c - 66) / 2 for c in [10] * 4 + [20] * 4 + [30] * 4])
    )
    np.testing.assert_array_equal(
        sweep.VRADH.values[0, :8], np.float32([(c - 129) / 2 for c in range(2, 10)])
    )
    assert np.isnan(sweep.VRADH.values[0, 8:]).all()
    assert "1000 m" in sweep.DBZH.attrs["comment"] and "comment" not in sweep.VRADH.attrs
    assert np.isnan(float(datatree.open_datatree(data).to_dataset().latitude))


def test_netcdf_and_zarr_round_trips(volume_file, tmp_path):
    tree = datatree.open_datatree(volume_file)
    tree.to_netcdf(tmp_path / "volume.nc")
    with xr.open_datatree(tmp_path / "volume.nc", engine="h5netcdf") as back:
        xr.testing.assert_identical(back.load(), tree)
    with warnings.catch_warnings():
        # zarr's own notice that consolidated metadata is not yet part of its format 3.
        warnings.filterwarnings("ignore", "Consolidated metadata", UserWarning)
        tree.to_zarr(tmp_path / "volume.zarr")
        with xr.open_datatree(tmp_path / "volume.zarr", engine="zarr") as back:
            xr.testing.assert_identical(back.load(), tree)


def test_the_backend(volume_file):
    engine = QuilvaneBackendEntrypoint
    tree = xr.open_datatree(volume_file, engine=engine)
    xr.testing.assert_identical(tree, datatree.open_datatree(volume_file))
    sweep = xr.open_dataset(volume_file, engine=engine, group="sweep_1")
    xr.testing.assert_identical(sweep, tree["sweep_1"].to_dataset())
    xr.testing.assert_identical(xr.open_dataset(volume_file, engine=engine), tree.to_dataset())
    only = xr.open_datatree(volume_file, engine=engine, moments=["VRADH", "REF"])
    assert (
        set(only["sweep_0"].data_vars) >= {"DBZH", "VRADH"}
        and "WRADH" not in only["sweep_0"].data_vars
    )
    without = xr.open_dataset(
        volume_file, engine=engine, group="/sweep_0", drop_variables=["ZDR", "sweep_mode"]
    )
    assert "ZDR" not in without and "sweep_mode" not in without and "DBZH" in without
    with pytest.raises(ValueError, match="no group 'sweep_9': the groups are sweep_0, sweep_1"):
        xr.open_dataset(volume_file, engine=engine, group="sweep_9")
    assert engine().guess_can_open(volume_file)
    assert not engine().guess_can_open(__file__) and not engine().guess_can_open("missing.nc")


def test_sources_of_every_kind(volume_file, tmp_path):
    data = volume_file.read_bytes()
    expected = datatree.open_datatree(volume_file)
    gzipped = tmp_path / "volume.gz"
    gzipped.write_bytes(gzip.compress(data))
    for source in (
        str(volume_file),
        data,
        bytearray(data),
        memoryview(data),
        gzipped,
        [data[:2000], data[2000:]],
    ):
        xr.testing.assert_identical(datatree.open_datatree(source), expected)
    with open(volume_file, "rb") as file:
        xr.testing.assert_identical(datatree.open_datatree(file), expected)


def test_import_loads_no_xarray():
    code = "import sys, quilvane_render; assert 'xarray' not in sys.modules; quilvane_render.open_datatree; print('xarray' in sys.modules)"
    done = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True\n"


def documented_examples():
    """The Python of the documentation's blocks on read_volume and open_datatree, all of them."""
    blocks = doc_blocks.run_by(__file__)
    assert len(blocks) == 2
    return "".join(block.text for block in blocks)


# The engine's entry point exists only in an installed package: a fresh copy installed into a
# virtual environment that sees the system's packages, as the documented pip route does; the
# documentation's examples run there, as a user who installed it runs them.
def test_engine_of_an_installed_package(volume_file, tmp_path):
    source = tmp_path / "src"
    shutil.copytree(
        REPO,
        source,
        ignore=shutil.ignore_patterns("build", ".git", "__pycache__", ".pytest_cache", "*.png"),
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(
        CMAKE_BUILD_PARALLEL_LEVEL=str(os.process_cpu_count() or 1),
        PIP_NO_INDEX="1",
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    venv = source / "build" / "venv"
    for command in (
        [sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
        [str(venv / "bin" / "pip"), "install", "--no-build-isolation", "."],
    ):
        done = subprocess.run(command, cwd=source, env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stdout + done.stderr
    code = (
        "import sys, xarray as xr\n"
        "assert 'quilvane' in xr.backends.list_engines()\n"
        "tree = xr.open_datatree(sys.argv[1], engine='quilvane')\n"
        "sweep = xr.open_dataset(sys.argv[1], engine='quilvane', group='sweep_0')\n"
        "print(list(tree.children), sweep.sizes['time'], xr.open_dataset(sys.argv[1]).attrs['instrument_name'])\n"
    )
    done = subprocess.run(
        [str(venv / "bin" / "python"), "-P", "-c", code, str(volume_file)],
        env=env,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['sweep_0', 'sweep_1'] 8 KABC\n"

    examples = tmp_path / "examples"
    examples.mkdir()
    shutil.copy(volume_file, examples / "KTLX20260811_225858_V06")
    done = subprocess.run(
        [str(venv / "bin" / "python"), "-P", "-c", documented_examples()],
        cwd=examples,
        env=env,
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("KABC 212 [(1, 0.5), (2, 1.5)]\n(8, 10) float32\n")
    assert (examples / "volume.nc").is_file() and (examples / "volume.zarr").is_dir()
