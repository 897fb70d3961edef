"""A volume as an xarray DataTree in the WMO FM 301 (CfRadial 2.1) layout: open_datatree, and the
xarray backend registered as the "quilvane" engine, so that xr.open_datatree(path,
engine="quilvane") and xr.open_dataset(path, engine="quilvane", group="sweep_0") read Level II
data.

Owns the layout: the root's site and volume variables, one sweep_N group per cut with its
coordinates, and the moments under their FM 301 names. Decoding is quilvane.read_volume's;
reading the bytes of paths and URLs is sources'. xarray is imported here only, and this module
only by open_datatree and by xarray itself through the entry point.
"""

import os

import numpy as np
import xarray as xr
from xarray.backends import BackendEntrypoint

import quilvane

from . import sources

# Native moment name -> (FM 301 name, attributes).
MOMENTS = {
    "REF": (
        "DBZH",
        {
            "units": "dBZ",
            "standard_name": "radar_equivalent_reflectivity_factor_h",
            "long_name": "Equivalent reflectivity factor H",
        },
    ),
    "VEL": (
        "VRADH",
        {
            "units": "m/s",
            "standard_name": "radial_velocity_of_scatterers_away_from_instrument_h",
            "long_name": "Radial velocity of scatterers away from instrument H",
        },
    ),
    "SW": (
        "WRADH",
        {
            "units": "m/s",
            "standard_name": "radar_doppler_spectrum_width_h",
            "long_name": "Doppler spectrum width H",
        },
    ),
    "ZDR": (
        "ZDR",
        {
            "units": "dB",
            "standard_name": "radar_differential_reflectivity_hv",
            "long_name": "Log differential reflectivity H/V",
        },
    ),
    "PHI": (
        "PHIDP",
        {
            "units": "degrees",
            "standard_name": "radar_differential_phase_hv",
            "long_name": "Differential phase HV",
        },
    ),
    "RHO": (
        "RHOHV",
        {
            "units": "unitless",
            "standard_name": "radar_correlation_coefficient_hv",
            "long_name": "Correlation coefficient HV",
        },
    ),
    "CFP": (
        "CCORH",
        {
            "units": "dB",
            "standard_name": "radar_clutter_correction_h",
            "long_name": "Clutter filter power removed H",
        },
    ),
}
NATIVE = {fm: native for native, (fm, _) in MOMENTS.items()}
SWEEP_MODE = "azimuth_surveillance"
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"
# A volume header's magic, or a first record's control word and stream magic, lies in these.
HEAD_SIZE = 8
KILOMETRE = 1000


def open_datatree(source, *, moments=None, storage_options=None):
    """The volume in source as an xarray.DataTree in the FM 301 (CfRadial 2.1) layout.

    source is a path or URL (read as quilvane-render reads them: gzip-compressed volumes too),
    the bytes themselves (any buffer), a file object, or a list of these, concatenated in
    order (the chunks of a real-time volume). moments limits the moments decoded, by their
    FM 301 names (DBZH, VRADH, WRADH, ZDR, PHIDP, RHOHV, CCORH) or the radar's (REF, VEL, ...).

    The root holds the site (latitude, longitude, altitude: the antenna, site height plus
    feedhorn height; NaN when the data has no site position), time_coverage_start and
    time_coverage_end, the volume number when the volume header gives one, the instrument name
    (the ICAO), and the sweep_group_name and sweep_fixed_angle of every group. Each sweep_N
    (N from 0, in elevation-number order) holds sweep_number (N), sweep_mode, sweep_fixed_angle,
    the coordinates time, range (metres to the gate centres), azimuth and elevation, the
    Nyquist velocity and unambiguous range of each radial, and the moments over (time, range),
    NaN where there is no value.
    """
    data = read_source(source, storage_options)
    volume = quilvane.read_volume(data, len(data), moments=native_names(moments))
    return volume_tree(volume)


def read_source(source, storage_options=None):
    """The bytes of one source or of a list of them, concatenated."""
    if isinstance(source, (list, tuple)):
        return b"".join(bytes(read_source(s, storage_options)) for s in source)
    if isinstance(source, (bytes, bytearray, memoryview)):
        return source
    if hasattr(source, "read"):
        return sources.gunzip(source.read())
    if isinstance(source, (sources.VolumeListing, sources.ArchiveVolume)):
        return sources.fetch_volume(source, storage_options)
    with sources.opened(
        source if sources.is_url(source) else os.fspath(source), storage_options
    ) as data:
        return bytes(data)


def native_names(moments):
    if moments is None:
        return None
    if isinstance(moments, str):
        moments = [moments]
    return [NATIVE.get(name, name) for name in moments]


def utc_text(times):
    valid = times[~np.isnat(times)]
    if valid.size == 0:
        return None, None
    return (
        valid.min().astype("datetime64[s]").item().strftime(TIME_FORMAT),
        valid.max().astype("datetime64[s]").item().strftime(TIME_FORMAT),
    )


def volume_tree(volume):
    sweeps = [sweep_dataset(n, sweep) for n, sweep in enumerate(volume.sweeps)]
    return xr.DataTree.from_dict(
        {"/": root_dataset(volume, sweeps), **{f"/sweep_{n}": s for n, s in enumerate(sweeps)}}
    )


def number_or_nan(value):
    return np.nan if value is None else float(value)


def root_dataset(volume, sweeps):
    times = np.concatenate([s.time for s in volume.sweeps] or [np.array([], "datetime64[ms]")])
    start, end = utc_text(times)
    altitude = (
        np.nan
        if volume.site_height_m is None or volume.feedhorn_height_m is None
        else float(volume.site_height_m + volume.feedhorn_height_m)
    )
    variables = {
        "latitude": (
            (),
            number_or_nan(volume.latitude),
            {"units": "degrees_north", "standard_name": "latitude"},
        ),
        "longitude": (
            (),
            number_or_nan(volume.longitude),
            {"units": "degrees_east", "standard_name": "longitude"},
        ),
        "altitude": (
            (),
            altitude,
            {
                "units": "meters",
                "standard_name": "altitude",
                "long_name": "Altitude of the antenna above mean sea level",
            },
        ),
        "platform_type": ((), "fixed", {}),
        "instrument_type": ((), "radar", {}),
        "sweep_group_name": (
            ("sweep",),
            np.array([f"sweep_{n}" for n in range(len(sweeps))], dtype=str),
            {},
        ),
        "sweep_fixed_angle": (
            ("sweep",),
            np.array([s.sweep_fixed_angle.item() for s in sweeps], np.float32),
            {"units": "degrees"},
        ),
    }
    if start is not None:
        variables["time_coverage_start"] = (
            (),
            start,
            {"standard_name": "data_time_coverage_start"},
        )
        variables["time_coverage_end"] = ((), end, {"standard_name": "data_time_coverage_end"})
    if volume.volume_number is not None:
        variables["volume_number"] = (
            (),
            np.int32(volume.volume_number),
            {"long_name": "Volume number"},
        )
    attrs = {
        "Conventions": "Cf/Radial",
        "version": "2.1",
        "source": "Level II (Archive II), read by quilvane",
    }
    if volume.icao is not None:
        attrs["instrument_name"] = volume.icao
    if volume.vcp is not None:
        attrs["scan_name"] = f"VCP {volume.vcp}"
    return xr.Dataset(
        {
            name: xr.Variable(dims, value, attributes)
            for name, (dims, value, attributes) in variables.items()
        },
        attrs=attrs,
    )


def gate_geometries(moment):
    """The (first gate centre, interval) pairs of the moment's radials that give an interval, in
    whole metres, and how many radials give each."""
    usable = np.isfinite(moment.gate_interval_m) & (moment.gate_interval_m > 0)
    pairs = np.stack(
        [moment.first_gate_range_m[usable], moment.gate_interval_m[usable]], axis=1
    ).astype(np.int64)
    found, counts = np.unique(pairs, axis=0, return_counts=True)
    return [(int(f), int(i), int(c)) for (f, i), c in zip(found, counts)]


def geometry(moments):
    """The sweep's range gates, (first gate centre, interval) in whole metres: the finest gates of
    its moments, the most used first gate among those; None when no block gives an interval."""
    found = {}
    for moment in moments:
        for first, interval, count in gate_geometries(moment):
            found[first, interval] = found.get((first, interval), 0) + count
    if not found:
        return None
    (first, interval), _ = min(found.items(), key=lambda item: (item[0][1], -item[1], item[0][0]))
    return first, interval


def gate_map(first, interval, gates, target_first, target_interval, count):
    """For each of the count target gates, the index of the gate of (first, interval) whose extent
    holds its centre, or -1."""
    centres2 = 2 * (target_first + target_interval * np.arange(count, dtype=np.int64))
    index = (centres2 - 2 * first + interval) // (2 * interval)
    return np.where((index >= 0) & (index < gates), index, -1)


def covered(first, interval, gates, target_first, target_interval):
    """How many target gates reach into the extent of gates gates of (first, interval)."""
    end2 = 2 * first + (2 * gates - 1) * interval  # twice the far edge
    return max(0, -((2 * target_first - end2) // (2 * target_interval)))


def on_range(moment, first_t, interval_t, count):
    """The moment's data over the sweep's count gates, and a note when its own gates differ. Rows
    whose blocks give no interval are taken to have the sweep's gates."""
    data, gates = moment.data, moment.data.shape[1]
    others = [(f, i) for f, i, _ in gate_geometries(moment) if (f, i) != (first_t, interval_t)]
    if gates == count and not others:
        return data, None
    out = np.full((data.shape[0], count), np.nan, np.float32)
    firsts, intervals = moment.first_gate_range_m, moment.gate_interval_m
    mapped = np.zeros(data.shape[0], bool)
    for first, interval in others:
        rows = np.flatnonzero((firsts == first) & (intervals == interval))
        mapped[rows] = True
        index = gate_map(first, interval, gates, first_t, interval_t, count)
        hit = np.flatnonzero(index >= 0)
        out[np.ix_(rows, hit)] = data[np.ix_(rows, index[hit])]
    out[~mapped, : min(gates, count)] = data[~mapped, :count]
    if not others:
        return out, None
    shown = ", ".join(f"{i} m from {f} m" for f, i in others)
    return out, (
        f"gates of {shown} given on the sweep's {interval_t} m gates: each of those takes the value "
        "of the gate whose extent holds its centre"
    )


def sweep_dataset(n, sweep):
    moments = list(sweep.moments.values())
    target = geometry(moments)
    if target is None:
        first = interval = None
        count = max([m.data.shape[1] for m in moments] or [0])
        ranges = np.full(count, np.nan, np.float32)
    else:
        first, interval = target
        count = max(
            [
                covered(f, i, m.data.shape[1], first, interval)
                for m in moments
                for f, i, _ in gate_geometries(m)
            ]
        )
        ranges = (first + interval * np.arange(count)).astype(np.float32)
    variables = {}
    for name, moment in sweep.moments.items():
        # A moment the FM 301 table does not name keeps its own name, without units.
        fm_name, attrs = MOMENTS.get(name, (name, {}))
        data, note = on_range(moment, first, interval, count)
        variables[fm_name] = (
            ("time", "range"),
            data,
            {**attrs, **({"comment": note} if note else {})},
        )
    range_attrs = {
        "units": "meters",
        "standard_name": "projection_range_coordinate",
        "long_name": "Range from the instrument to the centre of each gate",
        "axis": "radial_range_coordinate",
    }
    if target is not None:
        range_attrs.update(
            meters_to_center_of_first_gate=float(first), meters_between_gates=float(interval)
        )
    coords = {
        "time": ("time", sweep.time.astype("datetime64[ns]"), {"standard_name": "time"}),
        "range": ("range", ranges, range_attrs),
        "azimuth": (
            "time",
            sweep.azimuth,
            {
                "units": "degrees",
                "standard_name": "ray_azimuth_angle",
                "long_name": "Azimuth angle from true north",
            },
        ),
        "elevation": (
            "time",
            sweep.elevation,
            {
                "units": "degrees",
                "standard_name": "ray_elevation_angle",
                "long_name": "Elevation angle from horizontal plane",
            },
        ),
    }
    variables.update(
        {
            "sweep_number": ((), np.int32(n), {"long_name": "Sweep index number, 0 based"}),
            "sweep_mode": ((), SWEEP_MODE, {"long_name": "Scan mode for sweep"}),
            "sweep_fixed_angle": (
                (),
                np.float32(sweep.fixed_angle),
                {"units": "degrees", "long_name": "Target angle for sweep"},
            ),
            "nyquist_velocity": (
                ("time",),
                sweep.nyquist_velocity_m_s,
                {"units": "m/s", "long_name": "Unambiguous Doppler velocity"},
            ),
            "unambiguous_range": (
                ("time",),
                (np.round(sweep.unambiguous_range_km * 10) * (KILOMETRE // 10)).astype(np.float32),
                {"units": "meters", "long_name": "Unambiguous range"},
            ),
        }
    )
    return xr.Dataset(
        {k: xr.Variable(d, v, a) for k, (d, v, a) in variables.items()},
        coords={k: xr.Variable(d, v, a) for k, (d, v, a) in coords.items()},
        attrs={"elevation_number": sweep.number},
    )


def looks_like_level2(path):
    """Whether the file's first bytes open Level II data: too few for the record loop's own
    search, so a bare bzip2 file is not taken for it."""
    try:
        with open(path, "rb") as f:
            head = f.read(HEAD_SIZE)
    except OSError:
        return False
    return quilvane.read_framing(head, len(head)).form in ("bzip2", "uncompressed")


def dropped(tree, drop_variables):
    if not drop_variables:
        return tree
    names = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables)
    return tree.map_over_datasets(lambda ds: ds.drop_vars(names, errors="ignore"))


def moments_kept(moments, drop_variables):
    """The moments to decode: those asked for, less those dropped."""
    names = [drop_variables] if isinstance(drop_variables, str) else list(drop_variables or ())
    dropped_native = {NATIVE.get(name, name) for name in names}
    wanted = native_names(moments) if moments is not None else list(MOMENTS)
    return (
        [name for name in wanted if name not in dropped_native]
        if dropped_native
        else native_names(moments)
    )


class QuilvaneBackendEntrypoint(BackendEntrypoint):
    """Level II weather-radar data (Archive II volumes and real-time chunks, and files of
    Message 1 radials) in the FM 301 (CfRadial 2.1) layout, read by quilvane."""

    description = "Level II weather-radar volumes and chunks in the FM 301 layout, read by quilvane"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "group", "moments")
    supports_groups = True

    def guess_can_open(self, filename_or_obj):
        if isinstance(filename_or_obj, (str, os.PathLike)) and not sources.is_url(filename_or_obj):
            return os.path.isfile(filename_or_obj) and looks_like_level2(filename_or_obj)
        return False

    def open_datatree(self, filename_or_obj, *, drop_variables=None, group=None, moments=None):
        tree = dropped(
            open_datatree(filename_or_obj, moments=moments_kept(moments, drop_variables)),
            drop_variables,
        )
        return tree if group in (None, "", "/") else tree[group.strip("/")]

    def open_groups_as_dict(
        self, filename_or_obj, *, drop_variables=None, group=None, moments=None
    ):
        tree = self.open_datatree(
            filename_or_obj, drop_variables=drop_variables, group=group, moments=moments
        )
        return {node.path: node.to_dataset() for node in tree.subtree}

    def open_dataset(self, filename_or_obj, *, drop_variables=None, group=None, moments=None):
        """The root group, or the one named by group ("sweep_0", "/sweep_3")."""
        tree = self.open_datatree(filename_or_obj, drop_variables=drop_variables, moments=moments)
        name = (group or "/").strip("/")
        if name and name not in tree.children:
            raise ValueError(f"no group {group!r}: the groups are {', '.join(tree.children)}")
        return (tree[name] if name else tree).to_dataset()
