# Type information for the extension module. Its parameters are positional only: the binding
# declares no argument names for process_chunk and marks describe_chunk's positional, so a call
# that names one (data=..., path=...) raises TypeError. process_chunk's path may be str (written
# as UTF-8), bytes or bytearray (taken byte for byte).
import collections.abc
import datetime
import typing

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
