"""Georeferencing a picture: where on Earth its pixels lie, in the files that map tools read beside
it. A world file (NAME.pgw) gives the pixel size and the centre of the upper-left pixel, a .prj
the azimuthal equidistant projection centred on the site, on WGS 84, in Esri's WKT, NAME.png.aux.xml
the same projection for GDAL (which reads no .prj beside a PNG), and NAME.json what
quilvane.describe_chunk says of the data, with the picture's corners in longitude and latitude.
On request, NAME.tif holds the picture itself as a georeferenced RGBA GeoTIFF, written through
rasterio, which is imported for it alone.

The picture draws gate g at g pixels from the radar (column 600, row 600, north up), whatever the
range to the first gate: the world file makes a pixel one gate interval wide, and the first-gate
range is ignored, as the picture ignores it. render_sweep's pictures draw the data where it lies:
their radar is the picture's centre point, their pixel size what render_sweep returned, and their
.json holds what it returned in place of describe_chunk's description. The corners come from
the inverse of the projection, the extension's (Vincenty's direct geodesic on the ellipsoid, the
projection its map is drawn in), so that no projection library is needed.

Owns the sidecars' names and contents. Describing the data is the extension's, drawing the
picture and writing files atomically writing's. Everything is plain arguments and return values,
so that a worker process can call write_sidecars.
"""

import dataclasses
import json
import os
import re
import typing
import warnings
from xml.sax import saxutils

import quilvane

from . import sources, writing

PICTURE_SIZE = 1200
RADAR_PIXEL = 600  # the column and the row of the radar, counted from 0
PICTURE_SUFFIX = ".png"
WORLD_SUFFIX = ".pgw"
PROJECTION_SUFFIX = ".prj"
DESCRIPTION_SUFFIX = ".json"
AUXILIARY_SUFFIX = ".aux.xml"  # appended to the picture's whole name, as GDAL looks for it
GEOTIFF_SUFFIX = ".tif"
GEO_EXTRA = "pip install 'quilvane[geo]'"

# WGS 84, the datum of GPS-surveyed site positions, as the extension's projection has it.
SEMI_MAJOR_M = quilvane.WGS84_SEMI_MAJOR_M
INVERSE_FLATTENING = quilvane.WGS84_INVERSE_FLATTENING

SITE_NAME = re.compile(r"[A-Z0-9]{4}")  # what may name the projection; anything else is "Radar"

RANGE_NOTE = (
    "Gate g is drawn g pixels from the radar (pixel column 600, row 600, north up), "
    "whatever the range to the first gate: the picture ignores first_gate_range_m, so "
    "what it shows lies that much farther from the radar than the world file places it."
)

NO_SITE = "no site position in the data, so no {}"
NO_RADIAL = "no gate interval without a radial drawn, so no {}"
MIXED_GATES = (
    "the radials drawn have different gates (cuts of different gate intervals or "
    "first-gate ranges), so no one pixel size holds: no {}"
)


class Paths(typing.NamedTuple):
    """The sidecars of a picture; geotiff is None when no GeoTIFF is asked for."""

    world: str
    projection: str
    auxiliary: str
    description: str
    geotiff: str | None = None


def sidecar_paths(picture, geotiff=False):
    """The sidecars of picture: its name without .png with the world file's, the .prj's, the
    .json's and the GeoTIFF's suffixes, and its whole name with .aux.xml."""
    base = picture[: -len(PICTURE_SUFFIX)] if picture.lower().endswith(PICTURE_SUFFIX) else picture
    return Paths(
        base + WORLD_SUFFIX,
        base + PROJECTION_SUFFIX,
        picture + AUXILIARY_SUFFIX,
        base + DESCRIPTION_SUFFIX,
        base + GEOTIFF_SUFFIX if geotiff else None,
    )


def is_drawing(description):
    """Whether description is what render_sweep returned of its picture, rather than what
    describe_chunk says of process_chunk's."""
    return "pixel_size_m" in description


def geometry(description):
    """(pixels a side, metres a pixel or None, pixels from the radar to the picture's west and
    north edges). render_sweep's pictures put the radar at their centre point, the corner of the
    middle pixels when the side is even, and draw the data where it lies."""
    if is_drawing(description):
        pixels = description["pixels"]
        return pixels, description["pixel_size_m"], pixels / 2
    return PICTURE_SIZE, description["gate_interval_m"], RADAR_PIXEL + 0.5


def either(suffixes):
    return ", ".join(suffixes[:-1]) + " or " + suffixes[-1] if len(suffixes) > 1 else suffixes[0]


def shortfall(description, geotiff=False):
    """Why the picture of description cannot be placed on a map in full, naming the files left
    out, or None when it can."""
    tif = [GEOTIFF_SUFFIX] if geotiff else []
    if description["latitude"] is None or description["longitude"] is None:
        return NO_SITE.format(either([WORLD_SUFFIX, PROJECTION_SUFFIX, AUXILIARY_SUFFIX, *tif]))
    if is_drawing(description):
        return None
    if description["gate_interval_m"] is None:
        reason = NO_RADIAL if description["radials_drawn"] == 0 else MIXED_GATES
        return reason.format(either([WORLD_SUFFIX, *tif]))
    return None


def world_file(pixel_size, before=RADAR_PIXEL + 0.5):
    """The six lines of a world file: pixel width, the two rotation terms, the pixel height
    (negative: rows run south), and the map position of the centre of the upper-left pixel,
    whose outer edges lie before pixels west and north of the projection's origin, the radar
    (by default the centre of the radar pixel)."""
    centre = before - 0.5
    terms = (pixel_size, 0.0, 0.0, -pixel_size, -centre * pixel_size, centre * pixel_size)
    return "".join(f"{float(term)!r}\n" for term in terms)


def projection_wkt(latitude, longitude, icao=None):
    """The azimuthal equidistant projection centred on the site, on WGS 84, in metres, in the
    WKT dialect of .prj files."""
    name = icao if icao is not None and SITE_NAME.fullmatch(icao) else "Radar"
    return (
        f'PROJCS["{name}_Azimuthal_Equidistant",'
        'GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",'
        f'SPHEROID["WGS_1984",{SEMI_MAJOR_M!r},{INVERSE_FLATTENING!r}]],'
        'PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]],'
        'PROJECTION["Azimuthal_Equidistant"],'
        'PARAMETER["False_Easting",0.0],PARAMETER["False_Northing",0.0],'
        f'PARAMETER["Central_Meridian",{float(longitude)!r}],'
        f'PARAMETER["Latitude_Of_Origin",{float(latitude)!r}],'
        'UNIT["Meter",1.0]]'
    )


def auxiliary_xml(wkt):
    """GDAL's auxiliary file of a picture with the projection alone. A geotransform here would
    win over the world file, and GDAL's is anchored at a pixel's corner, the world file's at its
    centre: the world file alone places the picture."""
    return (
        f'<PAMDataset>\n  <SRS dataAxisToSRSAxisMapping="1,2">{saxutils.escape(wkt)}</SRS>\n'
        f'</PAMDataset>\n'
    )


def require_rasterio():
    """rasterio, which writes GeoTIFFs; MissingDependency without it."""
    try:
        import rasterio
        import rasterio.io  # noqa: F401
    except ImportError:
        raise sources.MissingDependency(f"--geotiff needs rasterio: {GEO_EXTRA}") from None
    return rasterio


def geotiff_bytes(png, wkt, pixel_size, before=RADAR_PIXEL + 0.5, side=PICTURE_SIZE):
    """The bytes of a GeoTIFF of the picture png (its PNG file's bytes, side pixels a side, its
    outer edges before pixels west and north of the radar): its RGBA pixels, the projection
    wkt, and the transform of the world file, moved from the upper-left pixel's centre to its
    outer corner."""
    rasterio = require_rasterio()
    with warnings.catch_warnings():
        # A PNG on its own is not georeferenced, as rasterio warns; it is only read here.
        warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
        with rasterio.io.MemoryFile(png) as memory, memory.open() as picture:
            pixels = picture.read()
    corner = before * pixel_size
    transform = rasterio.Affine(pixel_size, 0.0, -corner, 0.0, -pixel_size, corner)
    with rasterio.io.MemoryFile() as memory:
        with memory.open(
            driver="GTiff",
            width=side,
            height=side,
            count=4,
            dtype="uint8",
            crs=rasterio.crs.CRS.from_wkt(wkt),
            transform=transform,
            photometric="RGB",
            alpha="YES",
            compress="deflate",
        ) as tif:
            tif.write(pixels)
        return bytes(memory.getbuffer())


def corners(latitude, longitude, pixel_size, pixels=PICTURE_SIZE, before=RADAR_PIXEL + 0.5):
    """The picture's outer corners, the outer edges of its corner pixels, as [longitude,
    latitude]; they lie before pixels west and north of the radar, the rest of the side east
    and south. process_chunk's pixel centres lie on whole multiples of the pixel size, so its
    edges are half a pixel beyond: 600.5 pixels west and north of the radar, 599.5 east and
    south."""
    west, east = -before, pixels - before
    north, south = before, -(pixels - before)
    at = {
        "upper_left": (west, north),
        "upper_right": (east, north),
        "lower_right": (east, south),
        "lower_left": (west, south),
    }
    # One corner a call: numbers in, floats out, and no numpy needed.
    return {
        name: list(
            reversed(quilvane.unproject(latitude, longitude, column * pixel_size, row * pixel_size))
        )
        for name, (column, row) in at.items()
    }


def plain(value):
    """A describe_chunk value as JSON holds it: datetimes in ISO 8601, pairs as lists."""
    if hasattr(value, "isoformat"):
        return value.isoformat(timespec="milliseconds")
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    return value


def picture_name(picture):
    return sources.last_part(picture) if sources.is_url(picture) else os.path.basename(picture)


def sidecar(picture, description, geotiff=False):
    """The JSON sidecar's fields: describe_chunk's, then the picture's geometry."""
    fields = {key: plain(value) for key, value in description.items()}
    missing = shortfall(description, geotiff)
    placed = missing is None
    if is_drawing(description):
        pixels, size, before = geometry(description)
        return fields | {
            "picture": picture_name(picture),
            "width": pixels,
            "height": pixels,
            "radar_point": [before, before],
            "corners": corners(
                description["latitude"], description["longitude"], size, pixels, before
            )
            if placed
            else None,
            "not_georeferenced": missing,
        }
    fields |= {
        "picture": picture_name(picture),
        "width": PICTURE_SIZE,
        "height": PICTURE_SIZE,
        "radar_pixel": [RADAR_PIXEL, RADAR_PIXEL],
        "pixel_size_m": description["gate_interval_m"] if placed else None,
        "corners": corners(
            description["latitude"], description["longitude"], description["gate_interval_m"]
        )
        if placed
        else None,
        "range_note": RANGE_NOTE,
        "not_georeferenced": missing,
    }
    return fields


@dataclasses.dataclass(frozen=True)
class Sidecars:
    """What write_sidecars did: the files written, and why the others were not (or None)."""

    written: tuple[str, ...]
    shortfall: str | None


def withdraw(target, storage_options=None):
    """Removes target if it exists: an older run's sidecar would describe another picture."""
    if sources.is_url(target):
        fs, path = sources.filesystem(target, storage_options)
        if fs.exists(path):
            fs.rm_file(path)
        return
    try:
        os.unlink(os.fsencode(target))
    except FileNotFoundError:
        pass


def picture_bytes(picture, storage_options=None):
    if sources.is_url(picture):
        return sources.read_url(picture, storage_options)
    with open(os.fsencode(picture), "rb") as file:
        return file.read()


def write_sidecars(picture, description, storage_options=None, geotiff=False):
    """Writes the world file, .prj, .aux.xml and .json beside picture (a path or a URL) from
    description, what quilvane.describe_chunk returned for the picture's bytes, and with geotiff
    the GeoTIFF of the picture. What the data cannot support is not written (and an older copy
    is removed): no .pgw, .prj or .aux.xml without the site's position, no .pgw or GeoTIFF
    without one gate interval. Returns a Sidecars; raises OSError (or the filesystem's error for
    a URL) when a file cannot be written, MissingDependency for a GeoTIFF without rasterio."""
    paths = sidecar_paths(picture, geotiff)
    missing = shortfall(description, geotiff)
    latitude, longitude = description["latitude"], description["longitude"]
    contents = {}
    if latitude is not None and longitude is not None:
        wkt = projection_wkt(latitude, longitude, description["icao"])
        contents[paths.projection] = (wkt + "\n").encode()
        contents[paths.auxiliary] = auxiliary_xml(wkt).encode()
        if missing is None:
            pixels, size, before = geometry(description)
            contents[paths.world] = world_file(size, before).encode()
            if geotiff:
                contents[paths.geotiff] = geotiff_bytes(
                    picture_bytes(picture, storage_options), wkt, size, before, pixels
                )
    text = json.dumps(sidecar(picture, description, geotiff), indent=2, allow_nan=False) + "\n"
    contents[paths.description] = text.encode()
    for target in paths:
        if target is not None and target not in contents:
            withdraw(target, storage_options)
    for target, content in contents.items():
        writing.write_bytes(target, content, storage_options)
    return Sidecars(tuple(contents), missing)
