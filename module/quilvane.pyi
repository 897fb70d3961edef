# Type information for the extension module. Its parameters are positional only: the binding
# declares no argument names for process_chunk and marks describe_chunk's and read_volume's data
# and size positional, so a call that names one (data=..., path=...) raises TypeError.
# process_chunk's path may be str (written as UTF-8), bytes or bytearray (taken byte for byte).
# read_volume's moments is keyword only. process_and_describe's and Canvas.write's path may be
# str, bytes or bytearray as process_chunk's.
import collections.abc
import datetime
import typing

import numpy
import numpy.typing

__version__: str  # the version of the project

def process_chunk(
    arg0: collections.abc.Buffer,
    arg1: typing.SupportsInt | typing.SupportsIndex,
    arg2: str | bytes | bytearray,
    /,
) -> None:
    """Render AWS Weather Data to PNG"""

@typing.type_check_only
class ChunkDescription(typing.TypedDict):
    """What describe_chunk returns: a plain dict with these keys."""

    verdict: typing.Literal["drawn", "no lowest-cut reflectivity", "no Level II data"]
    icao: str | None
    volume_header_time: datetime.datetime | None
    first_radial_time: datetime.datetime | None
    last_radial_time: datetime.datetime | None
    radials_drawn: int
    elevations: list[tuple[int, float | None]]
    vcp: int | None
    latitude: float | None
    longitude: float | None
    site_height_m: int | None
    feedhorn_height_m: int | None
    first_gate_range_m: int | None
    gate_interval_m: int | None

def describe_chunk(
    data: collections.abc.Buffer,
    size: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> ChunkDescription:
    """Describe a chunk of Level II data without drawing it: its site, times and elevations, and
    what process_chunk would draw from it.

    Reads the first size bytes of data as process_chunk does, through the same record loop and
    message walk, with the interpreter lock released; a bad call raises as it does, bad data never
    does. Returns a dict with these keys, in this order; a field that the chunk does not
    hold, or holds no valid value of, is None:

    verdict (str): "drawn" when process_chunk would draw at least one radial; "no lowest-cut
        reflectivity" when the chunk holds Level II data (a whole volume header, or a bzip2 record
        of at least one byte) but no radial would be drawn; "no Level II data" otherwise.
    icao (str | None): the site's four-character identifier, from the first Message 31 radial, or
        from the volume header when the chunk has no radial; None unless it is printable ASCII.
    volume_header_time (datetime | None): the date and time in the volume header.
    first_radial_time, last_radial_time (datetime | None): the collection times of the first and
        of the last radial drawn, in the order process_chunk draws them.
    radials_drawn (int): how many radials process_chunk would draw, each once however many
        reflectivity blocks it has; gate values 0 and 1 leave no mark, so a drawn radial may show
        nothing.
    elevations (list[tuple[int, float | None]]): (elevation number, elevation angle in degrees of
        its first radial) for each elevation number of the Message 31 radials of every cut, sorted
        by number.
    vcp (int | None): the volume coverage pattern number;
    latitude, longitude (float | None): the site's position in degrees north and east;
    site_height_m (int | None): the site's height above sea level in metres;
    feedhorn_height_m (int | None): the feedhorn's height above the ground in metres;
        these five from the volume data block of the first radial that has one.
    first_gate_range_m, gate_interval_m (int | None): the range to the first gate and the gate
        interval of the reflectivity blocks drawn, in metres; None when the blocks differ.

    Datetimes are timezone-aware, in UTC; a date of 0 or a time of day of 24 hours or more gives
    None. Angles and positions that are not finite, and positions off the globe, give None.
    """

def process_and_describe(
    data: collections.abc.Buffer,
    size: typing.SupportsInt | typing.SupportsIndex,
    path: str | bytes | bytearray,
    /,
) -> ChunkDescription:
    """Render a chunk to PNG as process_chunk does and describe it as describe_chunk does, from one
    decode of its records.

    Writes the very file that process_chunk(data, size, path) writes and returns the very dict that
    describe_chunk(data, size) returns; a bad call raises as process_chunk does."""

class Canvas:
    """A picture built up chunk by chunk, each chunk decoded once.

    After any sequence of add calls, write(path) writes the very file that process_chunk writes of
    all the chunks added since the canvas was made or cleared, concatenated in the order added.
    Several threads may share a canvas: its calls run one at a time, with the interpreter lock
    released while they decode and draw.

    It holds a grid of the reflectivity drawn so far (up to 8.6 MB) and, while the last chunk ends
    inside a bzip2 stream, that stream's bytes and a second grid; never the chunks themselves."""

    def __init__(self) -> None: ...
    def add(self, data: collections.abc.Buffer, size: typing.SupportsInt | typing.SupportsIndex, /) -> None:
        """Decode the first size bytes of data as the continuation of the chunks added so far.

        Reads them as process_chunk does, with the interpreter lock released; a bad call raises as it
        does, bad data never does."""
    def write(self, path: str | bytes | bytearray, /) -> None:
        """Write the picture of the chunks added so far as a PNG file at path, as process_chunk does."""
    def describe(self) -> ChunkDescription:
        """What describe_chunk says of the chunks added so far, concatenated: the very dict, from the decode done by add."""
    def clear(self) -> None:
        """Forget every chunk added: the picture is again that of no data."""
    def __len__(self) -> int:
        """The number of add calls since the canvas was made or cleared."""
    @property
    def size(self) -> int:
        """The length in bytes of the chunks added, concatenated."""
    @property
    def held(self) -> int:
        """The bytes kept undecoded, waiting for the rest of a bzip2 stream that the last chunk cut."""

@typing.final
class Moment:
    """One moment of one sweep: a row per radial of the sweep, a column per gate of its longest block.

    data: float32, (raw - offset) / scale computed in single precision, NaN where there is no
    value. flags: uint8, 0 valid, 1 below threshold (raw 0), 2 range folded (raw 1), 3 no gate
    there (a shorter radial's padding, a radial without this moment, or a block whose scale is
    0 or whose values would not be finite). raw: the codes, uint8 or uint16 as the blocks' word
    size says (uint16 when any block of the sweep has 16-bit words), 0 where there is no gate.
    Per radial (float32, NaN where the radial has no block of this moment): scale, offset,
    first_gate_range_m (to the centre of the first gate) and gate_interval_m.

    A sweep's grids, all moments together, never hold more than four times the gates that its
    blocks hold: only forged data meets that bound, and where it does, every row is cut to the
    one length that fits it, shorter rows kept whole.
    """

    @property
    def name(self) -> typing.Literal["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]: ...
    @property
    def data(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def flags(self) -> numpy.typing.NDArray[numpy.uint8]: ...
    @property
    def raw(self) -> numpy.typing.NDArray[numpy.uint8] | numpy.typing.NDArray[numpy.uint16]: ...
    @property
    def scale(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def offset(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def first_gate_range_m(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def gate_interval_m(self) -> numpy.typing.NDArray[numpy.float32]: ...

@typing.final
class Sweep:
    """The radials of one elevation number, in the order the data holds them, each once.

    number: the elevation number. fixed_angle: the median of the radials' elevation angles
    (degrees; NaN when none is a number). complete: a radial ended the elevation (status 2) or
    the volume (4). azimuth_spacing: 0.5 or 1.0 degrees, None when the radials do not say or
    disagree (Message 1 radials are 1 degree apart).

    Per radial, numpy arrays of one row each: azimuth and elevation (float32 degrees), time
    (datetime64[ms], NaT where the radial's date or time is not valid), azimuth_number (uint16),
    radial_status (uint8: 0 start of elevation, 1 intermediate, 2 end of elevation, 3 start of
    volume, 4 end of volume, 5 start of the last elevation), nyquist_velocity_m_s and
    unambiguous_range_km (float32, NaN where the radial gives none).

    moments: name to Moment, in the order REF, VEL, SW, ZDR, PHI, RHO, CFP, those present.
    """

    @property
    def number(self) -> int: ...
    @property
    def fixed_angle(self) -> float: ...
    @property
    def complete(self) -> bool: ...
    @property
    def azimuth_spacing(self) -> float | None: ...
    @property
    def azimuth(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def elevation(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def time(self) -> numpy.typing.NDArray[numpy.datetime64]: ...
    @property
    def azimuth_number(self) -> numpy.typing.NDArray[numpy.uint16]: ...
    @property
    def radial_status(self) -> numpy.typing.NDArray[numpy.uint8]: ...
    @property
    def nyquist_velocity_m_s(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def unambiguous_range_km(self) -> numpy.typing.NDArray[numpy.float32]: ...
    @property
    def moments(self) -> dict[str, Moment]: ...

@typing.final
class Volume:
    """What read_volume decoded: site and volume metadata, and the sweeps.

    icao, volume_header_time, vcp, latitude, longitude, site_height_m and feedhorn_height_m are
    those that describe_chunk gives (the VCP of a file of Message 1 radials from its first
    radial; such files hold no site position, so it is None); volume_number is the three digits
    of the volume header ("AR2V0006.185": 185), or None.
    """

    @property
    def icao(self) -> str | None: ...
    @property
    def volume_header_time(self) -> datetime.datetime | None: ...
    @property
    def volume_number(self) -> int | None: ...
    @property
    def vcp(self) -> int | None: ...
    @property
    def latitude(self) -> float | None: ...
    @property
    def longitude(self) -> float | None: ...
    @property
    def site_height_m(self) -> int | None: ...
    @property
    def feedhorn_height_m(self) -> int | None: ...
    @property
    def sweeps(self) -> list[Sweep]: ...

def read_volume(
    data: collections.abc.Buffer,
    size: typing.SupportsInt | typing.SupportsIndex,
    /,
    *,
    moments: collections.abc.Iterable[str] | None = None,
) -> Volume:
    """Decode every moment of every cut of Level II data into numpy arrays.

    Reads the first size bytes of data with the buffer rules, errors and record loop of
    describe_chunk, with the interpreter lock released; bad data never raises: what can be read
    is returned. Message 31 radials (all ten block pointers) and Message 1 radials are read, from
    bzip2 records or, behind a volume header that no bzip2 record follows (AR2V0001 files),
    uncompressed.

    moments, when given, is a name or an iterable of names among REF, VEL, SW, ZDR, PHI, RHO
    and CFP: only those are decoded (ValueError for another name).

    Returns a Volume: the site and volume metadata, and one Sweep per elevation number present,
    in elevation-number order. A radial seen twice (the same collection time and azimuth
    number, as when overlapping chunks are concatenated) is kept once, the first copy. Arrays
    are numpy arrays over the volume's own memory, not copies; numpy is loaded by this function
    only.
    """
