"""The viewer: index.html, a page beside the pictures that plays each site's frames in time
order, and an animated PNG or GIF of one site's frames, for sharing.

Owns the page (its markup, style and script, the package's files in page/, the frame list
written into them, the legend of the renderer's colour scale, range rings from the gate
interval; for render_sweep's frames their moment and cut selectors, the legends of their
palettes, rings from their range and the map line files beside the page) and the animation. It
draws no picture: the pictures are the extension's, written by the command line's tasks, and a
frame's site, time and gate interval come from quilvane.describe_chunk, or what render_sweep
returned. The colour scale is the renderer's own, read from its header when the package is
built. Pillow is imported only to write an animation.
"""

import base64
import dataclasses
import datetime
import functools
import hashlib
import html
import json
import math
import os
import re
import urllib.parse

from . import sources, writing

# The renderer's colour scale: each band's lowest value in dBZ and its RGBA; a band reaches up
# to the next one's lowest value, the last has no top. Values below the first band are drawn
# transparent, like the pixels outside the disc; cells with no data get NO_DATA_COLOUR.
from ._colour_scale import COLOUR_SCALE, NO_DATA_COLOUR

PAGE_NAME = "index.html"
PICTURE_SIZE = 1200  # pixels a side; one pixel is one range gate
RADAR = 600  # the radar's column and row
DISC_RADIUS = 600  # pixels with dx*dx + dy*dy below its square are inside the disc
PAGE_FILES = "page"  # the package's folder of the page's markup, style and script
MAP_COLOUR = (11, 17, 30)  # behind the pictures on the page, and in the animation
FRAME_MS = 500  # each frame of a loop, on the page and in the animation
LAST_FRAME_MS = 1500  # the newest frame stays longer before the loop starts again
RING_STEPS_KM = (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000)
MAX_RINGS = 6  # range rings inside the disc, at most
UNKNOWN_SITE = "unknown site"
ANIMATION_FORMATS = {".png": "PNG", ".apng": "PNG", ".gif": "GIF"}
ANIMATE_EXTRA = "pip install 'quilvane[animate]'"
TRANSPARENT_INDEX = 0  # the animation palette's entry for outside the disc
# What an animation's frames carry drawn in, in the corners outside the disc, on plates of the
# map's colour: the site and the UTC time at the upper left, the legend at the lower right.
LABEL_COLOUR = (226, 232, 240)
PLATE_MARGIN = 6  # pixels from the picture's edges to a plate
PLATE_PADDING = 8  # pixels from a plate's edges to what it holds
SITE_FONT_PX = 30
TIME_FONT_PX = 20
LEGEND_FONT_PX = 16
LEGEND_ROW_PX = 20
SWATCH_PX = 14
SWATCH_GAP_PX = 8  # between a swatch and its label
LEGEND_TITLE = "dBZ"
LEGEND_DIGITS = 3  # decimals a palette legend's tick labels keep at most
MAP_PREFIX = "map-"  # map line files beside the page: map-KEY.svg
MAP_KEY_DIGITS = 16
MAP_COLOURS = {
    "counties": ("rgb(148 163 184 / 0.55)", 0.6),  # stroke, width in picture pixels
    "states": ("rgb(226 232 240 / 0.9)", 1.4),
}
MAP_DIGITS = 1  # decimals of a picture pixel in the map files
PALETTE_ENTRIES = 256  # of an indexed frame
SAMPLE_SIDE = 256  # pixels a side of each picture's copy that colours are chosen from


@dataclasses.dataclass(frozen=True)
class Drawn:
    """What render_sweep said of a picture that the viewer shows: its moment and cut, its
    geometry and its palette."""

    moment: str
    elevation_number: int | None
    elevation_angle: float | None
    pixels: int
    range_km: float
    palette: str
    latitude: float | None = None
    longitude: float | None = None

    @classmethod
    def of(cls, drawn):
        return cls(
            drawn["moment"],
            drawn["elevation_number"],
            drawn["elevation_angle"],
            drawn["pixels"],
            drawn["range_km"],
            drawn["palette"],
            drawn["latitude"],
            drawn["longitude"],
        )


@dataclasses.dataclass(frozen=True)
class Frame:
    """One picture of the page or the animation, and what the data drawn in it says."""

    picture: str  # the picture's path; for the page a bare name is a name in
    # its folder
    site: str | None  # the radar's identifier, None when the data has none
    time: datetime.datetime | None  # when the sweep was seen, UTC (a naive time is taken as UTC)
    gate_interval_m: int | None  # metres from one pixel to the next; None when unknown
    # render_sweep's pictures: what it returned (None for process_chunk's pictures).
    drawn: Drawn | None = None

    @classmethod
    def of(cls, picture, description):
        """The frame of a picture, from describe_chunk's description of the data drawn in it
        (or render_sweep's of its picture): the time of the first radial drawn, or the volume
        header's when none was drawn."""
        time = description.get("first_radial_time") or description.get("volume_header_time")
        if "pixel_size_m" in description:
            return cls(
                os.fspath(picture), description.get("icao"), time, None, Drawn.of(description)
            )
        gate = description.get("gate_interval_m") or None  # 0 says nothing about the range
        return cls(os.fspath(picture), description.get("icao"), time, gate)

    @property
    def pixels(self):
        return self.drawn.pixels if self.drawn is not None else PICTURE_SIZE


def utc(time):
    if time is None or time.tzinfo is not None:
        return time
    return time.replace(tzinfo=datetime.UTC)


def in_time_order(frames):
    """The frames by time; frames without a time come last, by picture."""
    missing = datetime.datetime.min.replace(tzinfo=datetime.UTC)
    return sorted(frames, key=lambda f: (f.time is None, utc(f.time) or missing, f.picture))


def by_site(frames):
    """(site, its frames in time order) for each site, by identifier; frames without a site
    last."""
    sites = {}
    for frame in frames:
        sites.setdefault(frame.site, []).append(frame)
    order = sorted(sites, key=lambda site: (site is None, site or ""))
    return [(site, in_time_order(sites[site])) for site in order]


def time_label(time):
    time = utc(time)
    if time is None:
        return "time unknown"
    return f"{time.astimezone(datetime.UTC):%Y-%m-%d %H:%M:%S} UTC"


def ring_step_km(gate_interval_m, reach_km=None):
    """Kilometres between range rings: the smallest round step that leaves at most MAX_RINGS
    rings out to the disc's edge (reach_km from the radar; by default that of 600 gates)."""
    if reach_km is None:
        reach_km = DISC_RADIUS * gate_interval_m / 1000
    for step in RING_STEPS_KM:
        if reach_km / step <= MAX_RINGS:
            return step
    return RING_STEPS_KM[-1]


def inside(path, folder):
    real, top = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath([real, top]) == top


def picture_reference(folder, picture):
    """The picture's path from the folder, and the same as a relative URL, every byte of the
    name but / percent-encoded so that no name can become a scheme, a query or a fragment."""
    picture = os.fspath(picture)
    if not os.path.dirname(picture):
        picture = os.path.join(folder, picture)
    if not inside(picture, folder):
        raise ValueError(f"{picture}: not in {folder}, beside the page")
    relative = os.path.relpath(os.path.realpath(picture), os.path.realpath(folder))
    return relative, urllib.parse.quote(os.fsencode(relative), safe="/")


class MapLines:
    """The map line files of a page, one per picture geometry (latitude, longitude, range,
    pixels), made once each; none at all when the build has no map data."""

    def __init__(self):
        self.files = {}  # geometry: (file name, SVG text)
        self.unavailable = False

    def name(self, geometry):
        """The file of geometry's lines, or None when there are none."""
        if geometry in self.files:
            return self.files[geometry][0]
        if self.unavailable:
            return None
        import quilvane

        try:
            lines = quilvane.map_lines(*geometry)
        except ValueError:  # this build has no map data: the page has no map toggle
            self.unavailable = True
            return None
        self.files[geometry] = (map_name(geometry), map_svg(lines, geometry[3]))
        return self.files[geometry][0]


def is_map_file(name):
    """Whether a file name is one of the page's map line files."""
    return re.fullmatch(rf"{MAP_PREFIX}[0-9a-f]{{{MAP_KEY_DIGITS}}}\.svg", name) is not None


def map_svg(lines, pixels):
    """The state and county lines of map_lines as an SVG over a picture of pixels a side."""
    paths = []
    for kind in ("counties", "states"):
        stroke, width = MAP_COLOURS[kind]
        data = " ".join(
            "M" + " L".join(f"{x:.{MAP_DIGITS}f} {y:.{MAP_DIGITS}f}" for x, y in line.tolist())
            for line in lines[kind]
            if len(line) > 1
        )
        paths.append(
            f'<path class="{kind}" fill="none" stroke="{stroke}" '
            f'stroke-width="{width}" stroke-linejoin="round" d="{data}"/>'
        )
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {pixels} {pixels}" '
        f'width="{pixels}" height="{pixels}">' + "".join(paths) + "</svg>\n"
    )


def drawn_entry(drawn, legends, maps):
    """What the page shows of a render_sweep frame besides its picture: moment, cut, geometry,
    and the keys of its legend and of its map lines (None without a site position or map)."""
    if drawn.palette not in legends:
        legends[drawn.palette] = palette_legend(drawn.palette)
    geometry = (drawn.latitude, drawn.longitude, drawn.range_km, drawn.pixels)
    return {
        "moment": drawn.moment,
        "cut": drawn.elevation_number,
        "angle": drawn.elevation_angle,
        "pixels": drawn.pixels,
        "rangeKm": drawn.range_km,
        "ringKm": ring_step_km(None, drawn.range_km),
        "legend": drawn.palette,
        "map": maps.name(geometry) if maps is not None and None not in geometry[:2] else None,
    }


def palette_legend(palette):
    """The legend of a palette as the page draws it: its product and units, and each tick's
    label and colour, highest first."""
    import quilvane

    table = quilvane.read_palette(palette)
    ticks = [
        (number(round(value, LEGEND_DIGITS)), css_colour(rgba)) for value, rgba in table["legend"]
    ][::-1]
    return {
        "product": table["product"],
        "units": table["units"],
        "ticks": ticks,
        "noData": css_colour(table["no_data"]),
        "folded": css_colour(table["range_folded"]),
    }


def map_name(geometry):
    """The file of the map lines of one picture geometry, beside the page."""
    key = json.dumps(geometry).encode()
    return f"{MAP_PREFIX}{hashlib.sha256(key).hexdigest()[:MAP_KEY_DIGITS]}.svg"


def page_data(folder, frames, maps=None):
    """What the page's script reads: the sites, each with its frames in time order; the
    legends of render_sweep's palettes, and with maps (MapLines) their map line files."""
    sites, legends = [], {}
    for site, ordered in by_site(frames):
        entries = []
        for frame in ordered:
            name, src = picture_reference(folder, frame.picture)
            gate = frame.gate_interval_m or None
            entry = {
                "src": src,
                "name": name,
                "time": None if frame.time is None else utc(frame.time).isoformat(),
                "label": time_label(frame.time),
                "gate": gate,
                "ringKm": None if gate is None else ring_step_km(gate),
            }
            if frame.drawn is not None:
                entry |= drawn_entry(frame.drawn, legends, maps)
            entries.append(entry)
        sites.append({"label": site if site is not None else UNKNOWN_SITE, "frames": entries})
    return {
        "sites": sites,
        "picture": PICTURE_SIZE,
        "radar": RADAR,
        "radius": DISC_RADIUS,
        "frameMs": FRAME_MS,
        "lastFrameMs": LAST_FRAME_MS,
        "ringStepsKm": RING_STEPS_KM,
        "legends": legends,
    }


def script_json(data):
    """JSON that stays inert inside a script element: no <, > or & survives, so no text of the
    data can end the element, open a comment or be read as markup."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def css_colour(rgba):
    red, green, blue, alpha = rgba
    return f"rgb({red} {green} {blue} / {alpha / 255:.6f})"


def number(value, minus="\N{MINUS SIGN}"):
    return f"{value:g}".replace("-", minus)


def legend_bands(minus="\N{MINUS SIGN}", dash=" \N{EN DASH} "):
    """(css class, label, RGBA) of each band, highest first, then no data."""
    bands = []
    for index, (lowest, rgba) in enumerate(COLOUR_SCALE):
        if index + 1 < len(COLOUR_SCALE):
            label = f"{number(lowest, minus)}{dash}{number(COLOUR_SCALE[index + 1][0], minus)}"
        else:
            label = f"{number(lowest)} and above"
        bands.append((f"band-{index}", label, rgba))
    return bands[::-1] + [("no-data", "no data", NO_DATA_COLOUR)]


def legend_style():
    # Each swatch shows its colour over the map's, as the picture's pixels look on the map.
    behind = css_colour(MAP_COLOUR + (255,))
    return "\n".join(
        f".swatch.{name} {{ background: linear-gradient({css_colour(rgba)}, "
        f"{css_colour(rgba)}), {behind}; }}"
        for name, _, rgba in legend_bands()
    )


def legend_markup():
    rows = []
    for name, label, rgba in legend_bands():
        title = html.escape(f"RGBA {', '.join(map(str, rgba))}")
        rows.append(
            f'<li><span class="swatch {name}" title="{title}"></span>'
            f'<span class="band-label">{html.escape(label)}</span></li>'
        )
    return "\n".join(rows)


def csp_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


@functools.cache
def page_file(name):
    """The text of one of the page's files."""
    import importlib.resources  # only for a page: it brings pathlib, which the command needs not

    return importlib.resources.files(__package__).joinpath(PAGE_FILES, name).read_text("utf-8")


def page(folder, frames, maps=None):
    """The text of index.html for frames whose pictures lie in folder; with maps (MapLines),
    the map line files that it shows."""
    frames = list(frames)
    if not frames:
        raise ValueError("no frames to show")
    data = page_data(folder, frames, maps)
    style = (
        page_file("style.css").replace("/*MAP*/", css_colour(MAP_COLOUR + (255,)))
        + "\n"
        + legend_style()
    )
    script = page_file("script.js")
    # Only this page's own script and style run, whatever the data holds.
    policy = (
        f"default-src 'none'; img-src 'self'; style-src {csp_hash(style)}; "
        f"script-src {csp_hash(script)}; base-uri 'none'; form-action 'none'"
    )
    first = data["sites"][0]
    title = f"{first['label']} radar"
    replacements = {
        "{{policy}}": html.escape(policy),
        "{{title}}": html.escape(title),
        "{{style}}": style,
        "{{legend}}": legend_markup(),
        "{{data}}": script_json(data),
        "{{script}}": script,
        "{{lowest}}": number(COLOUR_SCALE[0][0], "&minus;"),
    }
    # One pass: a name or site that reads "{{script}}" is data, never another placeholder.
    return re.sub(r"\{\{[a-z]+\}\}", lambda match: replacements[match[0]], page_file("index.html"))


def write_page(folder, frames):
    """Writes folder/index.html, which plays the frames of each site in time order (a selector
    picks the site when there are several); returns its path. Every frame's picture must lie in
    folder (a bare name is a name in it). Raises ValueError for no frames or a picture elsewhere,
    OSError when the page cannot be written."""
    folder = os.fspath(folder)
    maps = MapLines()
    # A site that is no valid text (a lone surrogate) shows as "?" in the title.
    text = page(folder, frames, maps).encode("utf-8", errors="replace")
    for name, svg in maps.files.values():  # before the page that shows them
        writing.write_bytes(os.path.join(folder, name), svg.encode())
    target = os.path.join(folder, PAGE_NAME)
    writing.write_bytes(target, text)
    return target


def outside_disc(image_module):
    """An L image: 255 outside the disc, 0 inside it, by the renderer's own test."""
    from PIL import ImageDraw

    mask = image_module.new("L", (PICTURE_SIZE, PICTURE_SIZE), 255)
    draw = ImageDraw.Draw(mask)
    limit = DISC_RADIUS * DISC_RADIUS - 1
    for row in range(PICTURE_SIZE):
        dy = RADAR - row
        if dy * dy <= limit:
            half = math.isqrt(limit - dy * dy)
            draw.line([(RADAR - half, row), (RADAR + half, row)], fill=0)
    return mask


def over_map(rgba):
    """The colour that rgba shows over the map's."""
    alpha = rgba[3]
    return tuple((c * alpha + m * (255 - alpha) + 127) // 255 for c, m in zip(rgba, MAP_COLOUR))


def animation_palette():
    """Every colour a picture shows over the map, after the transparent entry (black, for
    viewers that ignore transparency), then the colour of the labels drawn in."""
    colours = [(0, 0, 0), MAP_COLOUR, over_map(NO_DATA_COLOUR)]
    colours += [over_map(rgba) for _, rgba in COLOUR_SCALE]
    return colours + [LABEL_COLOUR]


def outside_the_disc(box):
    """Whether every pixel of box (left, top, right, bottom; right and bottom excluded) lies
    outside the disc: its corner nearest the radar does."""
    left, top, right, bottom = box
    dx = max(left - RADAR, RADAR - (right - 1), 0)
    dy = max(top - RADAR, RADAR - (bottom - 1), 0)
    return dx * dx + dy * dy >= DISC_RADIUS * DISC_RADIUS


def inclusive(box):
    """box with its right and bottom edges inside it, as ImageDraw draws rectangles."""
    left, top, right, bottom = box
    return left, top, right - 1, bottom - 1


class Annotator:
    """Draws the site, the UTC time and the legend into an animation's frames, in palette
    indexes, without smoothing: every pixel is a colour of the palette."""

    def __init__(self, image_module, colours):
        from PIL import ImageFont

        self.image_module = image_module
        self.index = {colour: index for index, colour in enumerate(colours)}
        self.fonts = {
            size: ImageFont.load_default(size)
            for size in (SITE_FONT_PX, TIME_FONT_PX, LEGEND_FONT_PX)
        }
        self.legend = self.legend_plate()

    @staticmethod
    def plate(size, corner):
        """A plate of size (width, height) in the corner ("upper left" or "lower right")."""
        width, height = size
        if corner == "upper left":
            return PLATE_MARGIN, PLATE_MARGIN, PLATE_MARGIN + width, PLATE_MARGIN + height
        return (
            PICTURE_SIZE - PLATE_MARGIN - width,
            PICTURE_SIZE - PLATE_MARGIN - height,
            PICTURE_SIZE - PLATE_MARGIN,
            PICTURE_SIZE - PLATE_MARGIN,
        )

    def legend_plate(self):
        """(the legend's rows of (label, colour), its plate's box)."""
        font = self.fonts[LEGEND_FONT_PX]
        # ASCII: the font drawn in has no minus sign and no en dash
        rows = [(label, over_map(rgba)) for _, label, rgba in legend_bands("-", " to ")]
        widest = max(font.getlength(text) for text in [LEGEND_TITLE, *(text for text, _ in rows)])
        width = 2 * PLATE_PADDING + SWATCH_PX + SWATCH_GAP_PX + math.ceil(widest)
        height = 2 * PLATE_PADDING + LEGEND_ROW_PX * (len(rows) + 1)
        box = self.plate((width, height), "lower right")
        assert outside_the_disc(box), box
        return rows, box

    def boxes(self, frame):
        """The plates that frame's annotations cover."""
        return [self.label_plate(frame)[2], self.legend[1]]

    def label_plate(self, frame):
        """The site and the time of frame, and their plate's box; a site too long to leave the
        picture uncovered (only the Python API can give one) is cut short."""
        site, time = frame.site or UNKNOWN_SITE, time_label(frame.time)
        height = 2 * PLATE_PADDING + SITE_FONT_PX + TIME_FONT_PX + PLATE_PADDING // 2
        while True:
            size = max(
                self.fonts[SITE_FONT_PX].getlength(site), self.fonts[TIME_FONT_PX].getlength(time)
            )
            box = self.plate((2 * PLATE_PADDING + math.ceil(size), height), "upper left")
            if outside_the_disc(box) or not site:
                return site, time, box
            site = site[:-1]

    def draw(self, image, frame):
        """Draws frame's site and time, and the legend, into image (of the palette)."""
        from PIL import ImageDraw

        draw = ImageDraw.Draw(image)
        draw.fontmode = "1"
        text, plate = self.index[LABEL_COLOUR], self.index[MAP_COLOUR]
        site, time, box = self.label_plate(frame)
        draw.rectangle(inclusive(box), fill=plate)
        left, top = box[0] + PLATE_PADDING, box[1] + PLATE_PADDING
        draw.text((left, top), site, fill=text, font=self.fonts[SITE_FONT_PX], anchor="lt")
        draw.text(
            (left, top + SITE_FONT_PX + PLATE_PADDING // 2),
            time,
            fill=text,
            font=self.fonts[TIME_FONT_PX],
            anchor="lt",
        )
        rows, box = self.legend
        draw.rectangle(inclusive(box), fill=plate)
        left, top = box[0] + PLATE_PADDING, box[1] + PLATE_PADDING
        font = self.fonts[LEGEND_FONT_PX]
        draw.text((left, top), LEGEND_TITLE, fill=text, font=font, anchor="lt")
        for row, (label, colour) in enumerate(rows, 1):
            y = top + row * LEGEND_ROW_PX
            # outlined, since no data and the lowest band are barely lighter than the plate
            draw.rectangle(
                inclusive((left, y, left + SWATCH_PX, y + SWATCH_PX)),
                fill=self.index[colour],
                outline=text,
            )
            draw.text(
                (left + SWATCH_PX + SWATCH_GAP_PX, y), label, fill=text, font=font, anchor="lt"
            )


def over_map_image(image_module, path, pixels):
    """The picture at path laid over the map's colour, and the picture itself (RGBA)."""
    with image_module.open(path) as picture:
        if picture.size != (pixels, pixels):
            raise ValueError(f"{path}: not a {pixels} x {pixels} picture")
        picture = picture.convert("RGBA")
    shown = image_module.new("RGBA", picture.size, MAP_COLOUR + (255,))
    shown.alpha_composite(picture)
    return shown, picture


def drawn_palette(image_module, frames):
    """The colours of render_sweep's pictures over the map, after the transparent entry: their
    palettes' gradients hold more colours than an indexed frame can, so the most shown are
    chosen from a small copy of each picture."""
    mosaic = image_module.new("RGB", (SAMPLE_SIDE * len(frames), SAMPLE_SIDE))
    for index, frame in enumerate(frames):
        shown, _ = over_map_image(image_module, frame.picture, frame.pixels)
        small = shown.convert("RGB").resize(
            (SAMPLE_SIDE, SAMPLE_SIDE), image_module.Resampling.NEAREST
        )
        mosaic.paste(small, (SAMPLE_SIDE * index, 0))
    chosen = mosaic.quantize(colors=PALETTE_ENTRIES - 1, dither=image_module.Dither.NONE)
    found = chosen.getpalette()[: 3 * (PALETTE_ENTRIES - 1)]
    return [(0, 0, 0)] + [tuple(found[i : i + 3]) for i in range(0, len(found), 3)]


def animation_frame(image_module, path, palette, outside, pixels=PICTURE_SIZE):
    """One picture laid over the map's colour inside the disc and transparent outside it (where
    outside is 255; None: where the picture is transparent, as render_sweep's are outside their
    disc), as an image of the palette."""
    shown, picture = over_map_image(image_module, path, pixels)
    if outside is None:
        outside = picture.getchannel("A").point(lambda alpha: 255 if alpha == 0 else 0)
    indexed = shown.convert("RGB").quantize(palette=palette, dither=image_module.Dither.NONE)
    indexed.paste(TRANSPARENT_INDEX, mask=outside)
    indexed.info["transparency"] = TRANSPARENT_INDEX
    return indexed


def require_pillow():
    """Raises MissingDependency unless Pillow, which writes the animation, can be imported."""
    try:
        import PIL  # noqa: F401
    except ImportError:
        raise sources.MissingDependency(f"an animation needs Pillow: {ANIMATE_EXTRA}") from None


def write_animation(path, frames, frame_ms=FRAME_MS, last_frame_ms=LAST_FRAME_MS):
    """Writes the frames of one site in time order as an animated PNG (OUT.png, OUT.apng) or
    GIF (OUT.gif) that loops forever: frame_ms a frame, the newest held last_frame_ms. Each
    picture is laid over the page's map colour inside the disc and stays transparent outside
    it, so that the animation looks like the page on any background. Every frame is held in
    memory until the file is written, 1.44 MB each. Returns the number of frames. Raises
    ValueError for no frames, frames of several sites or another suffix, MissingDependency
    without Pillow, OSError when a picture cannot be read or the animation written."""
    path = os.fspath(path)
    kind = ANIMATION_FORMATS.get(os.path.splitext(path)[1].lower())
    if kind is None:
        raise ValueError(f"{path}: an animation is written as .png or .gif")
    if not (frame_ms > 0 and last_frame_ms > 0):
        raise ValueError(f"frame durations must be positive: {frame_ms}, {last_frame_ms}")
    frames = in_time_order(frames)
    if not frames:
        raise ValueError("no frames to animate")
    sites = sorted({frame.site or UNKNOWN_SITE for frame in frames})
    if len(sites) > 1:
        raise ValueError(
            f"{path}: the frames are of {len(sites)} sites ({', '.join(sites)}); "
            f"an animation shows one"
        )
    sizes = sorted({frame.pixels for frame in frames})
    if len(sizes) > 1:
        raise ValueError(
            f"{path}: the frames are of {len(sizes)} sizes "
            f"({', '.join(map(str, sizes))} pixels); an animation has one"
        )
    drawn = any(frame.drawn is not None for frame in frames)
    require_pillow()
    from PIL import Image

    colours = drawn_palette(Image, frames) if drawn else animation_palette()
    palette = Image.new("P", (1, 1))
    palette.putpalette([c for colour in colours for c in colour])
    outside = None if drawn else outside_disc(Image)
    # render_sweep's frames carry no plates: the legend those draw is the fixed scale's.
    annotator = None if drawn else Annotator(Image, colours)
    images = []
    for frame in frames:
        images.append(animation_frame(Image, frame.picture, palette, outside, sizes[0]))
        if annotator is not None:
            annotator.draw(images[-1], frame)
    durations = [frame_ms] * (len(images) - 1) + [last_frame_ms]
    options = {
        "save_all": True,
        "append_images": images[1:],
        "duration": durations,
        "loop": 0,
        "transparency": TRANSPARENT_INDEX,
    }
    if kind == "PNG":
        from PIL import PngImagePlugin

        # Each frame replaces the last whole, transparent parts included.
        options |= {
            "disposal": PngImagePlugin.Disposal.OP_NONE,
            "blend": PngImagePlugin.Blend.OP_SOURCE,
        }
    else:
        options |= {"disposal": 2, "optimize": False}

    def fill(temporary):
        images[0].save(os.fsdecode(temporary), format=kind, **options)

    writing.write_atomically(path, fill)
    return len(images)
