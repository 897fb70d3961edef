"""The viewer: index.html, a page beside the pictures that plays each site's frames in time
order, and an animated PNG or GIF of one site's frames, for sharing.

Owns the page (its markup, style and script, the frame list written into it, the legend of the
renderer's colour scale, range rings from the gate interval) and the animation. It draws no
picture: the pictures are the extension's, written by the command line's tasks, and a frame's
site, time and gate interval come from quilvane.describe_chunk. Pillow is imported only to
write an animation.
"""

import base64
import dataclasses
import datetime
import hashlib
import html
import json
import math
import os
import re
import urllib.parse

from . import sources, writing

PAGE_NAME = "index.html"
PICTURE_SIZE = 1200   # pixels a side; one pixel is one range gate
RADAR = 600           # the radar's column and row
DISC_RADIUS = 600     # pixels with dx*dx + dy*dy below its square are inside the disc

# The renderer's colour scale: each band's lowest value in dBZ and its RGBA; a band reaches up
# to the next one's lowest value, the last has no top. Values below the first band are drawn
# transparent, like the pixels outside the disc; cells with no data get NO_DATA_COLOUR.
COLOUR_SCALE = (
    (-20.0, (100, 120, 150, 100)),
    (5.0, (0, 255, 255, 255)),
    (15.0, (0, 255, 0, 255)),
    (30.0, (255, 255, 0, 255)),
    (40.0, (255, 127, 0, 255)),
    (50.0, (255, 0, 0, 255)),
    (60.0, (255, 0, 255, 255)),
)
NO_DATA_COLOUR = (15, 23, 42, 40)

MAP_COLOUR = (11, 17, 30)     # behind the pictures on the page, and in the animation
FRAME_MS = 500                # each frame of a loop, on the page and in the animation
LAST_FRAME_MS = 1500          # the newest frame stays longer before the loop starts again
RING_STEPS_KM = (1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000)
MAX_RINGS = 6                 # range rings inside the disc, at most
UNKNOWN_SITE = "unknown site"
ANIMATION_FORMATS = {".png": "PNG", ".apng": "PNG", ".gif": "GIF"}
ANIMATE_EXTRA = "pip install 'quilvane[animate]'"
TRANSPARENT_INDEX = 0         # the animation palette's entry for outside the disc


@dataclasses.dataclass(frozen=True)
class Frame:
    """One picture of the page or the animation, and what the data drawn in it says."""
    picture: str                    # the picture's path; for the page a bare name is a name in
                                    # its folder
    site: str | None                # the radar's identifier, None when the data has none
    time: datetime.datetime | None  # when the sweep was seen, UTC (a naive time is taken as UTC)
    gate_interval_m: int | None     # metres from one pixel to the next; None when unknown

    @classmethod
    def of(cls, picture, description):
        """The frame of a picture, from describe_chunk's description of the data drawn in it:
        the time of the first radial drawn, or the volume header's when none was drawn."""
        time = description.get("first_radial_time") or description.get("volume_header_time")
        gate = description.get("gate_interval_m") or None  # 0 says nothing about the range
        return cls(os.fspath(picture), description.get("icao"), time, gate)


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


def ring_step_km(gate_interval_m):
    """Kilometres between range rings: the smallest round step that leaves at most MAX_RINGS
    rings out to the disc's edge."""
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


def page_data(folder, frames):
    """What the page's script reads: the sites, each with its frames in time order."""
    sites = []
    for site, ordered in by_site(frames):
        entries = []
        for frame in ordered:
            name, src = picture_reference(folder, frame.picture)
            gate = frame.gate_interval_m or None
            entries.append({
                "src": src, "name": name,
                "time": None if frame.time is None else utc(frame.time).isoformat(),
                "label": time_label(frame.time),
                "gate": gate, "ringKm": None if gate is None else ring_step_km(gate),
            })
        sites.append({"label": site if site is not None else UNKNOWN_SITE, "frames": entries})
    return {"sites": sites, "picture": PICTURE_SIZE, "radar": RADAR, "radius": DISC_RADIUS,
            "frameMs": FRAME_MS, "lastFrameMs": LAST_FRAME_MS, "ringStepsKm": RING_STEPS_KM}


def script_json(data):
    """JSON that stays inert inside a script element: no <, > or & survives, so no text of the
    data can end the element, open a comment or be read as markup."""
    text = json.dumps(data, ensure_ascii=True, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def css_colour(rgba):
    red, green, blue, alpha = rgba
    return f"rgb({red} {green} {blue} / {alpha / 255:.6f})"


def number(value):
    return f"{value:g}".replace("-", "\N{MINUS SIGN}")


def legend_bands():
    """(css class, label, RGBA) of each band, highest first, then no data."""
    bands = []
    for index, (lowest, rgba) in enumerate(COLOUR_SCALE):
        if index + 1 < len(COLOUR_SCALE):
            label = f"{number(lowest)} \N{EN DASH} {number(COLOUR_SCALE[index + 1][0])}"
        else:
            label = f"{number(lowest)} and above"
        bands.append((f"band-{index}", label, rgba))
    return bands[::-1] + [("no-data", "no data", NO_DATA_COLOUR)]


def legend_style():
    # Each swatch shows its colour over the map's, as the picture's pixels look on the map.
    behind = css_colour(MAP_COLOUR + (255,))
    return "\n".join(f".swatch.{name} {{ background: linear-gradient({css_colour(rgba)}, "
                     f"{css_colour(rgba)}), {behind}; }}" for name, _, rgba in legend_bands())


def legend_markup():
    rows = []
    for name, label, rgba in legend_bands():
        title = html.escape(f"RGBA {', '.join(map(str, rgba))}")
        rows.append(f'<li><span class="swatch {name}" title="{title}"></span>'
                    f'<span class="band-label">{html.escape(label)}</span></li>')
    return "\n".join(rows)


def csp_hash(text):
    return "'sha256-" + base64.b64encode(hashlib.sha256(text.encode()).digest()).decode() + "'"


def page(folder, frames):
    """The text of index.html for frames whose pictures lie in folder."""
    frames = list(frames)
    if not frames:
        raise ValueError("no frames to show")
    data = page_data(folder, frames)
    style = STYLE.replace("/*MAP*/", css_colour(MAP_COLOUR + (255,))) + "\n" + legend_style()
    # Only this page's own script and style run, whatever the data holds.
    policy = (f"default-src 'none'; img-src 'self'; style-src {csp_hash(style)}; "
              f"script-src {csp_hash(SCRIPT)}; base-uri 'none'; form-action 'none'")
    first = data["sites"][0]
    title = f"{first['label']} radar"
    replacements = {
        "{{policy}}": html.escape(policy), "{{title}}": html.escape(title),
        "{{style}}": style, "{{legend}}": legend_markup(), "{{data}}": script_json(data),
        "{{script}}": SCRIPT,
    }
    # One pass: a name or site that reads "{{script}}" is data, never another placeholder.
    return re.sub(r"\{\{[a-z]+\}\}", lambda match: replacements[match[0]], TEMPLATE)


def write_page(folder, frames):
    """Writes folder/index.html, which plays the frames of each site in time order (a selector
    picks the site when there are several); returns its path. Every frame's picture must lie in
    folder (a bare name is a name in it). Raises ValueError for no frames or a picture elsewhere,
    OSError when the page cannot be written."""
    folder = os.fspath(folder)
    # A site that is no valid text (a lone surrogate) shows as "?" in the title.
    text = page(folder, frames).encode("utf-8", errors="replace")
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
    viewers that ignore transparency)."""
    colours = [(0, 0, 0), MAP_COLOUR, over_map(NO_DATA_COLOUR)]
    colours += [over_map(rgba) for _, rgba in COLOUR_SCALE]
    return colours


def animation_frame(image_module, path, palette, outside):
    """One picture laid over the map's colour inside the disc and transparent outside it, as
    an image of the palette, which holds every colour that a picture shows over the map."""
    with image_module.open(path) as picture:
        if picture.size != (PICTURE_SIZE, PICTURE_SIZE):
            raise ValueError(f"{path}: not a {PICTURE_SIZE} x {PICTURE_SIZE} picture")
        picture = picture.convert("RGBA")
    shown = image_module.new("RGBA", picture.size, MAP_COLOUR + (255,))
    shown.alpha_composite(picture)
    indexed = shown.convert("RGB").quantize(palette=palette,
                                            dither=image_module.Dither.NONE)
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
    memory until the file is written, 1.44 MB each. Returns the number of frames. Raises ValueError for no frames, frames of several sites or another suffix,
    MissingDependency without Pillow, OSError when a picture cannot be read or the animation
    written."""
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
        raise ValueError(f"{path}: the frames are of {len(sites)} sites ({', '.join(sites)}); "
                         f"an animation shows one")
    require_pillow()
    from PIL import Image
    colours = animation_palette()
    palette = Image.new("P", (1, 1))
    palette.putpalette([c for colour in colours for c in colour])
    outside = outside_disc(Image)
    images = [animation_frame(Image, frame.picture, palette, outside) for frame in frames]
    durations = [frame_ms] * (len(images) - 1) + [last_frame_ms]
    options = {"save_all": True, "append_images": images[1:], "duration": durations,
               "loop": 0, "transparency": TRANSPARENT_INDEX}
    if kind == "PNG":
        from PIL import PngImagePlugin
        # Each frame replaces the last whole, transparent parts included.
        options |= {"disposal": PngImagePlugin.Disposal.OP_NONE,
                    "blend": PngImagePlugin.Blend.OP_SOURCE}
    else:
        options |= {"disposal": 2, "optimize": False}

    def fill(temporary):
        images[0].save(os.fsdecode(temporary), format=kind, **options)
    writing.write_atomically(path, fill)
    return len(images)


TEMPLATE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta http-equiv="Content-Security-Policy" content="{{policy}}">
<meta name="referrer" content="no-referrer">
<title>{{title}}</title>
<style>{{style}}</style>
</head>
<body>
<header>
  <div class="site"><span id="site" class="site-id"></span>
    <select id="site-select" aria-label="Radar site" hidden></select></div>
  <div class="when"><span id="time" class="time"></span></div>
  <div id="count" class="count"></div>
</header>
<main>
  <div class="map-area">
    <div id="map" class="map">
      <div id="stage" class="stage">
        <img id="picture" alt="Radar reflectivity" draggable="false">
        <svg id="overlay" viewBox="0 0 1200 1200" aria-hidden="true"></svg>
      </div>
      <div id="missing" class="missing" hidden></div>
      <div id="scalebar" class="scalebar" hidden><div class="bar"></div><span></span></div>
      <div class="zoom">
        <button id="zoom-in" type="button" title="Zoom in (+)" aria-label="Zoom in">+</button>
        <button id="zoom-out" type="button" title="Zoom out (&minus;)"
          aria-label="Zoom out">&minus;</button>
        <button id="zoom-fit" type="button" title="Whole picture (0)"
          aria-label="Whole picture">&#x2922;</button>
      </div>
      <div class="north" aria-hidden="true">N</div>
    </div>
  </div>
  <aside>
    <h2>Reflectivity <span class="unit">dBZ</span></h2>
    <ol id="legend" class="legend">
{{legend}}
    </ol>
    <p class="note">Below &minus;20 dBZ nothing is drawn.</p>
    <h2>Range</h2>
    <p id="range" class="note"></p>
    <p class="note">Gate g is drawn g pixels from the radar; the range to the first gate is not
      added.</p>
    <h2>Picture</h2>
    <p id="name" class="note name"></p>
    <p class="keys">Space play/pause &middot; &larr; &rarr; step &middot; + &minus; 0 zoom &middot;
      drag to pan</p>
  </aside>
</main>
<footer class="controls">
  <button id="prev" type="button" title="Previous frame (&larr;)" aria-label="Previous frame">
    <svg viewBox="0 0 16 16" aria-hidden="true"><path d="M3 2h2v12H3zM14 2v12L6 8z"/></svg></button>
  <button id="play" type="button" title="Play (Space)" aria-label="Play">
    <svg class="icon-play" viewBox="0 0 16 16" aria-hidden="true"><path d="M4 2v12l10-6z"/></svg>
    <svg class="icon-pause" viewBox="0 0 16 16" aria-hidden="true">
      <path d="M3 2h4v12H3zM9 2h4v12H9z"/></svg></button>
  <button id="next" type="button" title="Next frame (&rarr;)" aria-label="Next frame">
    <svg viewBox="0 0 16 16" aria-hidden="true">
      <path d="M11 2h2v12h-2zM2 2v12l8-6z"/></svg></button>
  <div class="timeline">
    <input id="slider" type="range" min="0" max="0" value="0" step="1" aria-label="Frame">
    <div class="ends"><span id="first"></span><span id="last"></span></div>
  </div>
  <label class="speed">Speed <select id="speed">
    <option value="0.5">0.5&times;</option><option value="1" selected>1&times;</option>
    <option value="2">2&times;</option><option value="4">4&times;</option></select></label>
</footer>
<noscript><p class="noscript">This page needs JavaScript to show the pictures.</p></noscript>
<script type="application/json" id="frames">{{data}}</script>
<script>{{script}}</script>
</body>
</html>
"""

STYLE = """
:root {
  --page: #060a12; --map: /*MAP*/; --panel: #0d1526; --line: #1e293b;
  --text: #e2e8f0; --muted: #8a9bb4; --accent: #38bdf8;
  color-scheme: dark;
}
* { box-sizing: border-box; }
[hidden] { display: none !important; }
html, body { height: 100%; margin: 0; }
body {
  display: flex; flex-direction: column; background: var(--page); color: var(--text);
  font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif;
}
header {
  display: flex; align-items: baseline; gap: 24px; padding: 10px 18px;
  border-bottom: 1px solid var(--line); background: var(--panel);
}
.site { display: flex; align-items: baseline; gap: 10px; }
.site-id { font-size: 20px; font-weight: 700; letter-spacing: 0.06em; }
.when { flex: 1; }
.time { font-size: 18px; font-variant-numeric: tabular-nums; }
.count { color: var(--muted); font-variant-numeric: tabular-nums; }
main { flex: 1; min-height: 0; display: flex; gap: 18px; padding: 14px 18px; }
.map-area {
  flex: 1 1 auto; min-width: 0; min-height: 0; container-type: size;
  display: grid; place-items: center;
}
.map {
  position: relative; width: min(100cqw, 100cqh); aspect-ratio: 1 / 1; overflow: hidden;
  background: var(--map); border-radius: 6px; box-shadow: 0 0 0 1px var(--line);
  cursor: grab; touch-action: none; user-select: none;
}
.map.dragging { cursor: grabbing; }
.stage { position: absolute; inset: 0; transform-origin: 0 0; }
.stage img, .stage svg {
  position: absolute; inset: 0; width: 100%; height: 100%; display: block;
}
.map.crisp img { image-rendering: pixelated; }
.stage img.broken { visibility: hidden; }
#overlay { overflow: visible; pointer-events: none; }
#overlay .ring { fill: none; stroke: rgb(226 232 240 / 0.5); shape-rendering: crispEdges; }
#overlay .centre { stroke: rgb(226 232 240 / 0.8); shape-rendering: crispEdges; }
#overlay text {
  fill: rgb(226 232 240 / 0.85); paint-order: stroke; stroke: rgb(6 10 18 / 0.8);
  font-family: system-ui, sans-serif;
}
.missing {
  position: absolute; inset: auto 0 45% 0; text-align: center; color: #fca5a5;
}
.scalebar {
  position: absolute; left: 14px; bottom: 12px; display: flex; flex-direction: column;
  gap: 2px; font-size: 12px; color: var(--text); pointer-events: none;
}
.scalebar .bar {
  height: 6px; border: 2px solid var(--text); border-top: none;
  filter: drop-shadow(0 0 1px #000) drop-shadow(0 0 1px #000);
}
.scalebar, .north { text-shadow: 0 0 3px #000, 0 0 2px #000, 0 0 1px #000; }
.zoom {
  position: absolute; right: 10px; top: 10px; display: flex; flex-direction: column; gap: 4px;
}
.zoom button { width: 30px; height: 30px; padding: 0; font-size: 17px; }
.north {
  position: absolute; left: 14px; top: 10px; font-weight: 700; color: var(--muted);
  pointer-events: none;
}
.north::before { content: "\\2191"; display: block; text-align: center; line-height: 1; }
aside {
  flex: 0 0 230px; overflow: auto; padding: 4px 14px; background: var(--panel);
  border: 1px solid var(--line); border-radius: 6px;
}
aside h2 {
  font-size: 12px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.08em;
  color: var(--muted); margin: 14px 0 8px;
}
aside h2 .unit { text-transform: none; color: var(--text); }
.legend { list-style: none; margin: 0; padding: 0; }
.legend li { display: flex; align-items: center; gap: 10px; margin: 3px 0; }
.swatch {
  width: 34px; height: 18px; border-radius: 3px; box-shadow: 0 0 0 1px var(--line);
}
.band-label { font-variant-numeric: tabular-nums; }
.note { color: var(--muted); margin: 6px 0; font-size: 13px; }
.name { color: var(--text); word-break: break-all; }
.keys { color: var(--muted); font-size: 12px; margin-top: 18px; }
.controls {
  display: flex; align-items: center; gap: 10px; padding: 10px 18px 12px;
  border-top: 1px solid var(--line); background: var(--panel);
}
button, select {
  background: #1b2537; color: var(--text); border: 1px solid #2c3a52; border-radius: 5px;
  font: inherit;
}
button { height: 34px; min-width: 38px; display: grid; place-items: center; cursor: pointer; }
button:hover, select:hover { border-color: var(--accent); }
button svg { width: 16px; height: 16px; fill: currentColor; }
#play .icon-pause, #play.playing .icon-play { display: none; }
#play.playing .icon-pause { display: block; }
.timeline { flex: 1; min-width: 0; }
#slider { width: 100%; accent-color: var(--accent); margin: 0; }
.ends {
  display: flex; justify-content: space-between; color: var(--muted); font-size: 12px;
  font-variant-numeric: tabular-nums;
}
.speed { color: var(--muted); white-space: nowrap; }
.noscript { padding: 20px; }
@media (max-width: 760px) {
  html, body { height: auto; }
  header { flex-wrap: wrap; gap: 6px 18px; }
  main { flex-direction: column; }
  .map-area { flex: none; height: calc(100vw - 36px); }
  aside { flex: none; }
  .controls { flex-wrap: wrap; }
}
"""

SCRIPT = """
"use strict";
(() => {
  const data = JSON.parse(document.getElementById("frames").textContent);
  const $ = (id) => document.getElementById(id);
  const map = $("map"), stage = $("stage"), picture = $("picture"), overlay = $("overlay");
  const slider = $("slider"), play = $("play"), siteSelect = $("site-select");
  const SVG = "http://www.w3.org/2000/svg";
  const MAX_ZOOM = 32, RING_PX = 1, LABEL_PX = 12, SCALEBAR_SHARE = 0.28;
  let site = data.sites[0], index = 0, speed = 1, timer = null, playing = false;
  let zoom = 1, panX = 0, panY = 0, preloaded = [];

  const frames = () => site.frames;
  const frame = () => site.frames[index];
  const mapSize = () => map.clientWidth;

  function element(name, attributes, parent) {
    const node = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, value);
    parent.appendChild(node);
    return node;
  }

  // Picture pixels per screen pixel at the present zoom: rings and labels keep their size.
  const unit = () => data.picture / (mapSize() * zoom || 1);

  function drawOverlay() {
    overlay.replaceChildren();
    const f = frame(), u = unit(), c = data.radar + 0.5;
    if (f.gate) {
      const step = f.ringKm * 1000 / f.gate;
      for (let k = 1; k * step < data.radius; k++) {
        element("circle", {class: "ring", cx: c, cy: c, r: k * step, "stroke-width": RING_PX * u},
                overlay);
        const label = element("text", {x: c + 4 * u, y: c - k * step - 4 * u,
                                       "font-size": LABEL_PX * u, "stroke-width": 3 * u}, overlay);
        label.textContent = `${k * f.ringKm} km`;
      }
    }
    const arm = 6 * u;
    element("path", {class: "centre", d: `M${c - arm} ${c}H${c + arm}M${c} ${c - arm}V${c + arm}`,
                     "stroke-width": RING_PX * u}, overlay);
  }

  function drawScalebar() {
    const f = frame(), bar = $("scalebar");
    bar.hidden = !f.gate;
    if (!f.gate) return;
    const screenPerKm = 1000 / f.gate / unit();
    const fits = data.ringStepsKm.filter((km) => km * screenPerKm <= SCALEBAR_SHARE * mapSize());
    const km = fits.length ? fits[fits.length - 1] : data.ringStepsKm[0];
    bar.firstElementChild.style.width = `${km * screenPerKm}px`;
    bar.lastElementChild.textContent = `${km} km`;
  }

  function applyView() {
    const size = mapSize();
    zoom = Math.min(MAX_ZOOM, Math.max(1, zoom));
    panX = Math.min(0, Math.max(size - size * zoom, panX));
    panY = Math.min(0, Math.max(size - size * zoom, panY));
    stage.style.transform = `translate(${panX}px, ${panY}px) scale(${zoom})`;
    // Enlarged, each pixel stays a sharp square; reduced, the browser's smoothing reads better.
    map.classList.toggle("crisp", size * zoom >= data.picture);
    drawOverlay();
    drawScalebar();
  }

  function zoomAt(factor, x, y) {
    const next = Math.min(MAX_ZOOM, Math.max(1, zoom * factor));
    panX = x - (x - panX) * next / zoom;
    panY = y - (y - panY) * next / zoom;
    zoom = next;
    applyView();
  }

  function writeHash() {
    const params = new URLSearchParams();
    if (data.sites.length > 1) params.set("site", site.label);
    if (!playing) params.set("frame", String(index + 1));
    const hash = params.toString();
    try {
      history.replaceState(null, "", hash ? `#${hash}` : location.pathname + location.search);
    } catch (error) {
      // Some browsers refuse to touch the history of a file: page; the page works without.
    }
  }

  function shown() {
    map.dataset.frame = String(index + 1);
  }

  function show(i) {
    const n = frames().length;
    index = Math.min(n - 1, Math.max(0, i));
    const f = frame();
    $("missing").hidden = true;
    if (picture.getAttribute("src") !== f.src) {
      delete map.dataset.frame;
      picture.setAttribute("src", f.src);
    }
    if (picture.complete && picture.naturalWidth) shown();
    $("time").textContent = f.label;
    $("count").textContent = `${index + 1} / ${n}`;
    $("name").textContent = f.name;
    $("range").textContent = f.gate
      ? `${f.gate} m gates, ${data.radius * f.gate / 1000} km to the edge; ` +
        `rings every ${f.ringKm} km`
      : "The data drawn has no one gate interval: no range rings, no km scale.";
    slider.max = String(n - 1);
    slider.value = String(index);
    document.title = `${site.label} ${f.label}`;
    drawOverlay();
    drawScalebar();
    writeHash();
  }

  picture.addEventListener("load", () => {
    picture.classList.remove("broken");
    shown();
  });
  picture.addEventListener("error", () => {
    picture.classList.add("broken");  // no broken-image sign over the map
    const missing = $("missing");
    missing.textContent = `Picture not found: ${frame().name}`;
    missing.hidden = false;
    shown();
  });

  function whenShown(then) {
    if (picture.complete) then();
    else picture.addEventListener("load", then, {once: true});
  }

  function schedule() {
    clearTimeout(timer);
    const last = index === frames().length - 1;
    timer = setTimeout(() => {
      if (!playing) return;
      show(last ? 0 : index + 1);
      whenShown(() => { if (playing) schedule(); });
    }, (last ? data.lastFrameMs : data.frameMs) / speed);
  }

  function setPlaying(on) {
    playing = on && frames().length > 1;
    play.classList.toggle("playing", playing);
    play.setAttribute("aria-label", playing ? "Pause" : "Play");
    play.title = playing ? "Pause (Space)" : "Play (Space)";
    clearTimeout(timer);
    if (playing) schedule();
    writeHash();
  }

  function step(by) {
    setPlaying(false);
    const n = frames().length;
    show((index + by + n) % n);
  }

  function chooseSite(next) {
    site = next;
    $("site").textContent = site.label;
    siteSelect.value = site.label;
    const f = site.frames;
    $("first").textContent = f[0].label;
    $("last").textContent = f.length > 1 ? f[f.length - 1].label : "";
    // Every picture of the site is fetched at once, so that the loop never waits on one.
    preloaded = f.map((entry) => {
      const image = new Image();
      image.src = entry.src;
      return image;
    });
  }

  function readHash() {
    const params = new URLSearchParams(location.hash.slice(1));
    const named = data.sites.find((s) => s.label === params.get("site"));
    const number = Number.parseInt(params.get("frame") ?? "", 10);
    return {site: named ?? data.sites[0], frame: Number.isFinite(number) ? number - 1 : null};
  }

  function followHash() {
    const wanted = readHash();
    if (wanted.site !== site) chooseSite(wanted.site);
    if (wanted.frame !== null) {
      setPlaying(false);
      show(wanted.frame);
    } else {
      show(0);
    }
  }

  for (const s of data.sites) {
    const option = document.createElement("option");
    option.value = s.label;
    option.textContent = `${s.label} (${s.frames.length})`;
    siteSelect.appendChild(option);
  }
  siteSelect.hidden = data.sites.length < 2;
  siteSelect.addEventListener("change", () => {
    const next = data.sites.find((s) => s.label === siteSelect.value);
    if (next) { chooseSite(next); show(0); if (playing) schedule(); }
  });
  play.addEventListener("click", () => setPlaying(!playing));
  $("prev").addEventListener("click", () => step(-1));
  $("next").addEventListener("click", () => step(1));
  slider.addEventListener("input", () => { setPlaying(false); show(Number(slider.value)); });
  $("speed").addEventListener("change", (event) => {
    speed = Number(event.target.value) || 1;
    if (playing) schedule();
  });
  const middle = () => mapSize() / 2;
  $("zoom-in").addEventListener("click", () => zoomAt(2, middle(), middle()));
  $("zoom-out").addEventListener("click", () => zoomAt(0.5, middle(), middle()));
  $("zoom-fit").addEventListener("click", () => { zoom = 1; applyView(); });
  map.addEventListener("wheel", (event) => {
    event.preventDefault();
    const box = map.getBoundingClientRect();
    zoomAt(Math.exp(-event.deltaY * 0.002), event.clientX - box.left, event.clientY - box.top);
  }, {passive: false});
  map.addEventListener("dblclick", (event) => {
    if (event.target.closest("button")) return;
    const box = map.getBoundingClientRect();
    zoomAt(2, event.clientX - box.left, event.clientY - box.top);
  });
  let drag = null;
  map.addEventListener("pointerdown", (event) => {
    if (event.target.closest("button")) return;
    drag = {x: event.clientX - panX, y: event.clientY - panY};
    map.setPointerCapture(event.pointerId);
    map.classList.add("dragging");
  });
  map.addEventListener("pointermove", (event) => {
    if (!drag) return;
    panX = event.clientX - drag.x;
    panY = event.clientY - drag.y;
    applyView();
  });
  const endDrag = () => { drag = null; map.classList.remove("dragging"); };
  map.addEventListener("pointerup", endDrag);
  map.addEventListener("pointercancel", endDrag);
  document.addEventListener("keydown", (event) => {
    const target = event.target;
    if (target instanceof HTMLSelectElement || event.ctrlKey || event.metaKey || event.altKey) {
      return;
    }
    const onSlider = target === slider, onButton = target instanceof HTMLButtonElement;
    if (event.key === " " && !onButton) { event.preventDefault(); setPlaying(!playing); }
    else if (event.key === "ArrowLeft" && !onSlider) step(-1);
    else if (event.key === "ArrowRight" && !onSlider) step(1);
    else if (event.key === "Home" && !onSlider) { setPlaying(false); show(0); }
    else if (event.key === "End" && !onSlider) { setPlaying(false); show(frames().length - 1); }
    else if (event.key === "+" || event.key === "=") zoomAt(2, middle(), middle());
    else if (event.key === "-") zoomAt(0.5, middle(), middle());
    else if (event.key === "0") { zoom = 1; applyView(); }
  });
  window.addEventListener("hashchange", followHash);
  new ResizeObserver(applyView).observe(map);

  const start = readHash();
  chooseSite(start.site);
  show(start.frame ?? 0);
  applyView();
  const calm = matchMedia("(prefers-reduced-motion: reduce)").matches;
  // Opened plainly, the loop plays; a link to one frame shows that frame.
  setPlaying(start.frame === null && !calm);
})();
"""
