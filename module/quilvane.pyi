# Type information for the extension module. Its parameters are positional only: the binding
# declares no argument names for process_chunk and marks describe_chunk's and read_volume's data
# and size positional, so a call that names one (data=..., path=...) raises TypeError.
# process_chunk's path may be str (written as UTF-8), bytes or bytearray (taken byte for byte).
# read_volume's moments and render_sweep's options are keyword only. process_and_describe's,
# render_sweep's and Canvas.write's path may be str, bytes or bytearray as process_chunk's.
import collections.abc
import datetime
import os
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
    def add(
        self, data: collections.abc.Buffer, size: typing.SupportsInt | typing.SupportsIndex, /
    ) -> None:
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
    value; made when first read, and kept. flags: uint8, 0 valid, 1 below threshold (raw 0), 2 range folded (raw 1), 3 no gate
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
    def name(self) -> str: ...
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

    moments: name to Moment, in the order REF, VEL, SW, ZDR, PHI, RHO, CFP, those present, then
    any other in the order the radials first carry it.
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
class Framing:
    """How Level II bytes are framed, seen in the bytes alone: nothing is decompressed.

    form: "bzip2" (records: behind a volume header, or a first control word with the bzip2
    magic behind it, or a stream where the record loop seeks one), "uncompressed" (a whole
    volume header that no bzip2 record follows: messages as they stand, as before 2008), "gzip"
    (gzip-compressed bytes, which read_volume does not decompress), or None (none of these).

    shortfall: the bytes that the last record lacks, by the records' control words: 0 when the
    data ends where a record ends; None when its records cannot be followed by their control
    words (bare streams, other bytes, gzip) or it ends inside a control word.
    """

    @property
    def form(self) -> typing.Literal["bzip2", "uncompressed", "gzip"] | None: ...
    @property
    def shortfall(self) -> int | None: ...
    def __eq__(self, other: object) -> bool: ...

class Volume:
    """What read_volume decoded: site and volume metadata, and the sweeps.

    icao, volume_header_time, vcp, latitude, longitude, site_height_m and feedhorn_height_m are
    those that describe_chunk gives (the VCP of a file of Message 1 radials from its first
    radial; such files hold no site position, so it is None); volume_number is the three digits
    of the volume header ("AR2V0006.185": 185), or None. framing: the Framing of the bytes it
    was read from.
    """

    def render(
        self,
        path: str | bytes | bytearray,
        /,
        *,
        moment: typing.Literal["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"] = "REF",
        elevation: int | None = None,
        angle: float | None = None,
        pixels: int = 1200,
        range_km: float | None = None,
        palette: str | os.PathLike[str] | os.PathLike[bytes] | bytes | None = None,
        map: bool = False,
    ) -> SweepDrawn:
        """Draw one moment of one cut of the volume as render_sweep draws it from the volume's bytes.

        The arguments other than data and size, the file written and the dict returned are those of
        render_sweep on the bytes the volume was read from, with the interpreter lock released while
        it draws. A moment the volume was read without (read_volume's moments) raises ValueError ("VEL
        was not read"); a moment or cut the data lacks writes the wholly transparent picture, as
        render_sweep does.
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
    def framing(self) -> Framing: ...
    @property
    def sweeps(self) -> list[Sweep]: ...

def read_framing(
    data: collections.abc.Buffer,
    size: typing.SupportsInt | typing.SupportsIndex,
    /,
) -> Framing:
    """The Framing of the first size bytes of data: Volume.framing without decoding them.

    Reads the buffer with the rules and errors of describe_chunk; reads only the volume header,
    the control words and the bytes where a stream begins.
    """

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

    moments, when given, is a name or an iterable of names of one to four letters or digits,
    compared without regard to case: only those are decoded, and a name that no radial carries is
    simply absent (ValueError for a name of another form). Any data block whose name is letters
    and digits ("SW " is SW) is a moment, up to sixteen names a sweep, the first met; REF, VEL,
    SW, ZDR, PHI, RHO and CFP are the known ones.

    Returns a Volume: the site and volume metadata, and one Sweep per elevation number present,
    in elevation-number order. A radial seen twice (the same collection time and azimuth
    number, as when overlapping chunks are concatenated) is kept once, the first copy. Arrays
    are read-only numpy arrays over the volume's own memory, not copies; numpy is loaded by this
    function only.
    """

@typing.type_check_only
class SweepDrawn(typing.TypedDict):
    """What render_sweep returns: a plain dict with these keys."""

    verdict: typing.Literal[
        "drawn", "no Level II data", "moment not in the data", "cut not in the data"
    ]
    icao: str | None
    moment: typing.Literal["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"]
    elevation_number: int | None
    elevation_angle: float | None
    radials_drawn: int
    first_radial_time: datetime.datetime | None
    last_radial_time: datetime.datetime | None
    pixels: int
    range_km: float
    pixel_size_m: float
    latitude: float | None
    longitude: float | None
    palette: str
    units: str
    product: str

def render_sweep(
    data: collections.abc.Buffer,
    size: typing.SupportsInt | typing.SupportsIndex,
    path: str | bytes | bytearray,
    /,
    *,
    moment: typing.Literal["REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"] = "REF",
    elevation: int | None = None,
    angle: float | None = None,
    pixels: int = 1200,
    range_km: float | None = None,
    palette: str | os.PathLike[str] | os.PathLike[bytes] | bytes | None = None,
    map: bool = False,
) -> SweepDrawn:
    """Draw one moment of one cut of Level II data as a PNG file of any size, range and palette.

    Takes data, size and path as process_chunk does (the same buffer rules and errors, the same
    PNG writer), decodes the chunk as read_volume does, for that moment only, and draws with the
    interpreter lock released; bad data never raises.

    moment: "REF", "VEL", "SW", "ZDR", "PHI", "RHO" or "CFP".
    elevation: the cut by elevation number; or angle: the cut whose fixed angle is nearest, in
        degrees, the newest of those as near (the newest SAILS scan); not both. By default the
        lowest-numbered cut. Only cuts that hold the moment are chosen from.
    pixels: the picture's width and height, 64 to 8192. North is up and the radar sits at the
        picture's centre point (the corner the four middle pixels share when pixels is even).
    range_km: from the centre to each edge; by default the outer edge of the farthest gate.
    palette: None (the moment's built-in table), a built-in name (see palettes()) or the path of
        a palette file; a malformed file is a ValueError naming its line.
    map: True burns the US state and county lines in.

    Each pixel takes the radial whose azimuth is nearest its centre's, within half the radials'
    spacing (the newest radial at one azimuth), and that radial's gate whose interval around its
    centre holds the pixel centre's distance. Inside the disc of the farthest gate, a pixel with no
    value has the palette's no-data colour, a range-folded gate its RF colour; outside the disc it
    is transparent. A moment or cut the data does not hold writes a wholly transparent picture.

    Returns a dict with these keys, in this order:

    verdict (str): "drawn", "no Level II data", "moment not in the data" or "cut not in the data"
        (the moment is there, but not in a cut of that number, or no cut with a fixed angle).
    icao (str | None), latitude, longitude (float | None): the site, as describe_chunk gives them.
    moment (str): the moment asked for.
    elevation_number (int | None), elevation_angle (float | None): the cut drawn and its fixed
        angle (the median of its radials' angles) in degrees.
    radials_drawn (int): the radials of the cut that hold the moment, each azimuth once.
    first_radial_time, last_radial_time (datetime | None): the earliest and latest collection
        times of those radials, timezone-aware, in UTC.
    pixels (int), range_km (float): the geometry used; pixel_size_m (float): 2 * range_km * 1000
        / pixels.
    palette (str): the built-in name or the path given; units, product (str): its Units: and
        Product: labels.
    """

type Rgba = tuple[int, int, int, int]

@typing.type_check_only
class PaletteTable(typing.TypedDict):
    """What read_palette returns: a plain dict with these keys."""

    name: str
    product: str
    units: str
    scale: float
    offset: float
    step: float | None
    range_folded: Rgba
    no_data: Rgba
    stops: list[tuple[float, Rgba, Rgba | None, bool]]
    legend: list[tuple[float, Rgba]]

def read_palette(
    name_or_path: str | os.PathLike[str] | os.PathLike[bytes] | bytes, /
) -> PaletteTable:
    """Read a palette: a built-in name (see palettes()) or the path of a palette file.

    A palette file is text; ";" starts a comment. Its lines are "Label: values":
    Product: and Units: (labels); Scale: and Offset: (a table value is the moment's value x Scale
    + Offset: Scale: 1.9426 for a table in knots); Step: (the legend's tick spacing); RF: r g b
    [a] (range-folded gates) and ND: r g b [a] (no value inside the disc); Color: value r g b
    [r2 g2 b2] (interpolated up to the next value, or to the second colour), Color4: value r g b a
    [r2 g2 b2 a2]; SolidColor: value r g b and SolidColor4: value r g b a (flat up to the next
    value). Values must increase down the table; values under the first are not drawn, values
    from the last on take its colour. Labels are case-insensitive; Decimals: is accepted and
    ignored. A malformed file is a ValueError naming its line.

    Returns a dict: name, product, units (str); scale, offset (float); step (float | None);
    range_folded, no_data ((r, g, b, a)); stops: a list of (value, colour, second colour or None,
    solid) with the value in the moment's own units ((table value - offset) / scale); legend: a
    list of (value, colour) ticks every step across the table (a tick a stop without Step:), in
    the moment's own units, with the colour render_sweep gives that value.
    """

def palettes() -> list[str]:
    """The names of the built-in palettes: each moment's own (REF, VEL, SW, ZDR, PHI, RHO, CFP), then any others."""

def is_palette_name(palette: str | os.PathLike[str] | os.PathLike[bytes] | bytes, /) -> bool:
    """Whether render_sweep and read_palette take palette for a built-in name rather than a file.

    A str without a path separator that does not end in ".pal" is a name, known or not (an unknown
    one is a ValueError that lists the names); bytes and os.PathLike are always files, and
    "./NAME" reads the file NAME. TypeError for anything else.
    """

MOMENTS: tuple[str, ...]
"""The moments known by name, in their order: REF, VEL, SW, ZDR, PHI, RHO and CFP. Each has its
units and its built-in palette of the same name."""

MIN_PIXELS: int
"""The fewest pixels across that render_sweep draws: 64."""

MAX_PIXELS: int
"""The most pixels across that render_sweep draws: 8192."""

@typing.type_check_only
class MapLines(typing.TypedDict):
    """What map_lines returns."""

    states: list[numpy.typing.NDArray[numpy.float32]]
    counties: list[numpy.typing.NDArray[numpy.float32]]

def map_lines(latitude: float, longitude: float, range_km: float, pixels: int, /) -> MapLines:
    """The US state and county lines as a picture of render_sweep shows them.

    Projected with the picture's azimuthal equidistant projection on WGS 84 about the site at
    latitude, longitude (degrees), range_km from the centre to each edge of a pixels x pixels
    picture, in its pixel coordinates (x right, y down, (0, 0) the top-left corner of the top-left
    pixel) and clipped to it. Returns {"states": [...], "counties": [...]}, each a list of numpy
    float32 arrays of shape (n, 2), one a line. ValueError when this build has no map data.
    """

# The geometry: float64 arrays of the arguments' broadcast shape, or floats where every argument
# is a plain number.
WGS84_SEMI_MAJOR_M: float  # 6378137.0
WGS84_INVERSE_FLATTENING: float  # 298.257223563

def geodesic_inverse(
    lat1: float | numpy.typing.ArrayLike,
    lon1: float | numpy.typing.ArrayLike,
    lat2: float | numpy.typing.ArrayLike,
    lon2: float | numpy.typing.ArrayLike,
    /,
) -> tuple[typing.Any, typing.Any]:
    """The geodesic between two points on the WGS 84 ellipsoid: (distance_m, azimuth).

    Arguments are latitudes and longitudes in degrees, numbers or arrays that numpy broadcasts
    together; the results are float64 arrays of their shape (floats where every argument is an int
    or a float, and then numpy is not needed): the geodesic's length in metres and its
    azimuth at the first point in degrees clockwise from north, in [0, 360). Vincenty's solution:
    sub-millimetre for any pair of points that is not nearly antipodal.
    """

def geodesic_direct(
    lat: float | numpy.typing.ArrayLike,
    lon: float | numpy.typing.ArrayLike,
    azimuth: float | numpy.typing.ArrayLike,
    distance_m: float | numpy.typing.ArrayLike,
    /,
) -> tuple[typing.Any, typing.Any]:
    """The point distance_m along the geodesic that leaves (lat, lon) at azimuth: (lat, lon).

    Degrees (the azimuth clockwise from north) and metres, numbers or arrays that numpy broadcasts
    together; the results are float64 arrays of their shape, longitudes in [-180, 180); plain
    numbers give floats, as for every function here. Vincenty's solution on WGS 84.
    """

def project(
    centre_lat: float | numpy.typing.ArrayLike,
    centre_lon: float | numpy.typing.ArrayLike,
    lat: float | numpy.typing.ArrayLike,
    lon: float | numpy.typing.ArrayLike,
    /,
) -> tuple[typing.Any, typing.Any]:
    """Map positions (x east, y north, metres) of points on the azimuthal equidistant projection
    about (centre_lat, centre_lon) on WGS 84, the projection of render_sweep's pictures and their
    world files: the geodesic's length along its azimuth at the centre. Arrays broadcast together.
    """

def unproject(
    centre_lat: float | numpy.typing.ArrayLike,
    centre_lon: float | numpy.typing.ArrayLike,
    x: float | numpy.typing.ArrayLike,
    y: float | numpy.typing.ArrayLike,
    /,
) -> tuple[typing.Any, typing.Any]:
    """The (lat, lon) of map positions x east, y north (metres) on the azimuthal equidistant
    projection about (centre_lat, centre_lon): project's inverse. Arrays broadcast together.
    """

def beam(
    slant_range_m: float | numpy.typing.ArrayLike, elevation: float | numpy.typing.ArrayLike, /
) -> tuple[typing.Any, typing.Any]:
    """Where gates lie under the 4/3 effective Earth radius model: (height_m, ground_distance_m).

    slant_range_m (metres) and elevation (degrees) are numbers or arrays that numpy broadcasts
    together. The antenna stands on the effective sphere: height_m is above the antenna, whose
    own height above the datum is to be added; ground_distance_m runs along the sphere's surface.
    """

def ground_gate(
    site_lat: float | numpy.typing.ArrayLike,
    site_lon: float | numpy.typing.ArrayLike,
    elevation: float | numpy.typing.ArrayLike,
    lat: float | numpy.typing.ArrayLike,
    lon: float | numpy.typing.ArrayLike,
    /,
    *,
    antenna_height_m: float | numpy.typing.ArrayLike = 0.0,
) -> tuple[typing.Any, typing.Any, typing.Any, typing.Any]:
    """The gate over ground points seen from a site: (azimuth, ground_distance_m, slant_range_m,
    beam_height_m).

    The site at (site_lat, site_lon), its antenna antenna_height_m above the datum, the beam at
    elevation degrees; the points at (lat, lon). The azimuth (degrees clockwise from north, in
    [0, 360)) and ground distance are the geodesic's on WGS 84; the slant range and the beam's
    height above the datum are those of the 4/3 effective Earth radius model at that distance, NaN
    where the beam never stands over the point. Arrays broadcast together.
    """

def sample_sweep(
    sweep: Sweep,
    azimuth: float | numpy.typing.ArrayLike,
    slant_range_m: float | numpy.typing.ArrayLike,
    /,
    *,
    moment: str = "REF",
) -> tuple[typing.Any, typing.Any]:
    """The values of one moment of a sweep at azimuths and slant ranges: (data, flags).

    sweep is a Sweep of read_volume; azimuth (degrees clockwise from north) and slant_range_m
    (metres) are numbers or arrays that numpy broadcasts together. Each sample is the gate whose
    extent holds the range ([centre - half an interval, centre + half)) of the radial whose sector
    holds the azimuth: the part of the circle nearer that radial than its neighbours (the clockwise
    one taking a tie), at most half the azimuth spacing to either side (the sweep's, or else the
    median gap). These are the pixels render_sweep draws. data (float32) is the gate's value, NaN
    where none; flags (uint8) is the gate's flag as Moment.flags has it, 3 where no gate is there; a float and
    an int where both arguments are plain numbers.
    Raises ValueError for a moment the sweep does not hold or a malformed name.
    """
