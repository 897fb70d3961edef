"""The animated PNG and GIF of one site's frames, frame by frame against the pictures laid over
the map's colour, the site, UTC time and legend drawn in outside the disc, their durations,
their errors, and an old animation kept when a new one fails."""

import datetime
import os
import sys

import numpy as np
import pytest
from PIL import Image, ImageSequence

import quilvane_render
from conftest import read_png
from quilvane_render import viewer
from viewer_support import START, frame_chunk, frames, render  # noqa: F401


def inside_disc():
    dy, dx = np.mgrid[600:-600:-1, -600:600]
    return dx * dx + dy * dy < 360_000


def plates(frame):
    """A mask of the corners that the frame's site, time and legend cover."""
    mask = np.zeros((1200, 1200), bool)
    for left, top, right, bottom in viewer.Annotator(Image, viewer.animation_palette()).boxes(
        frame
    ):
        mask[top:bottom, left:right] = True
    return mask


def expected_frame(path):
    """The picture over the map's colour inside the disc, transparent outside."""
    rgba = read_png(path).astype(np.int64)
    alpha = rgba[..., 3:4]
    shown = (rgba[..., :3] * alpha + np.array(viewer.MAP_COLOUR) * (255 - alpha) + 127) // 255
    return shown.astype(np.uint8)


@pytest.mark.parametrize("suffix", [".png", ".gif", ".GIF", ".apng"])
def test_the_animation_frame_by_frame(tmp_path, frames, suffix):
    folder, made = frames
    out = tmp_path / f"loop{suffix}"
    assert viewer.write_animation(out, made) == 3
    ordered = sorted(made, key=lambda frame: frame.time)
    disc = inside_disc()
    with Image.open(out) as animation:
        assert animation.format == ("GIF" if suffix.lower() == ".gif" else "PNG")
        assert animation.n_frames == 3 and animation.info["loop"] == 0
        durations = []
        for frame, image in zip(ordered, ImageSequence.Iterator(animation)):
            durations.append(image.info["duration"])
            shown = np.asarray(image.convert("RGBA"))
            drawn_in = plates(frame)
            assert not (drawn_in & disc).any()
            assert (shown[~disc & ~drawn_in, 3] == 0).all()
            assert (shown[disc | drawn_in, 3] == 255).all()
            assert (shown[disc, :3] == expected_frame(frame.picture)[disc]).all()
    assert durations == [viewer.FRAME_MS, viewer.FRAME_MS, viewer.LAST_FRAME_MS]
    assert sorted(os.listdir(tmp_path)) == sorted(["page", out.name])


def frame_pixels(path):
    with Image.open(path) as animation:
        return [np.asarray(image.convert("RGB")) for image in ImageSequence.Iterator(animation)]


def corner(pixels, box):
    left, top, right, bottom = box
    return pixels[top:bottom, left:right]


def test_each_frame_carries_its_site_utc_time_and_the_legend(tmp_path, frames):
    folder, made = frames
    ordered = sorted(made, key=lambda frame: frame.time)
    viewer.write_animation(tmp_path / "a.gif", ordered)
    # the same frames, their times given in another zone, and of another site
    elsewhere = datetime.timezone(datetime.timedelta(hours=-5))
    zoned = [
        viewer.Frame(f.picture, f.site, f.time.astimezone(elsewhere), f.gate_interval_m)
        for f in ordered
    ]
    viewer.write_animation(tmp_path / "zoned.gif", zoned)
    other = [viewer.Frame(f.picture, "KOTH", f.time, f.gate_interval_m) for f in ordered]
    viewer.write_animation(tmp_path / "other.gif", other)
    annotator = viewer.Annotator(Image, viewer.animation_palette())
    label, legend = annotator.boxes(ordered[0])
    shown, zoned_shown, other_shown = (
        frame_pixels(tmp_path / name) for name in ("a.gif", "zoned.gif", "other.gif")
    )
    labels = [corner(pixels, label).tobytes() for pixels in shown]
    assert len(set(labels)) == 3  # each frame's own time
    assert labels == [corner(pixels, label).tobytes() for pixels in zoned_shown]  # in UTC
    assert all(
        corner(a, label).tobytes() != corner(b, label).tobytes() for a, b in zip(shown, other_shown)
    )  # the site's name
    text = np.all(corner(shown[0], label) == viewer.LABEL_COLOUR, axis=-1)
    assert 0 < text.mean() < 0.5
    # the legend: the same in every frame, a swatch of every colour a picture shows
    assert len({corner(pixels, legend).tobytes() for pixels in shown}) == 1
    colours = {tuple(c) for c in corner(shown[0], legend).reshape(-1, 3)}
    assert colours == {
        viewer.MAP_COLOUR,
        viewer.LABEL_COLOUR,
        viewer.over_map(viewer.NO_DATA_COLOUR),
        *(viewer.over_map(rgba) for _, rgba in viewer.COLOUR_SCALE),
    }


def test_a_long_site_is_cut_short_not_drawn_over_the_picture(tmp_path, frames):
    _, made = frames
    long = viewer.Frame(made[0].picture, "W" * 40, made[0].time, made[0].gate_interval_m)
    viewer.write_animation(tmp_path / "a.gif", [long])
    (shown,) = frame_pixels(tmp_path / "a.gif")
    disc = inside_disc()
    assert not (plates(long) & disc).any()
    assert (shown[disc] == expected_frame(long.picture)[disc]).all()


def test_animation_durations_can_be_chosen(tmp_path, frames):
    _, made = frames
    viewer.write_animation(tmp_path / "a.gif", made, frame_ms=200, last_frame_ms=1000)
    with Image.open(tmp_path / "a.gif") as animation:
        assert [image.info["duration"] for image in ImageSequence.Iterator(animation)] == [
            200,
            200,
            1000,
        ]


def test_animation_errors(tmp_path, frames, monkeypatch):
    folder, made = frames
    other = render(frame_chunk(35, 20, b"KOTH"), folder / "KOTH.png")
    cases = [
        (tmp_path / "a.webp", made, ValueError, "as .png or .gif"),
        (tmp_path / "a.gif", [], ValueError, "no frames"),
        (tmp_path / "a.gif", made + [other], ValueError, r"of 2 sites \(KOTH, KTST\)"),
        (
            tmp_path / "a.gif",
            [viewer.Frame(str(tmp_path / "nope.png"), "K", START, 1)],
            FileNotFoundError,
            "nope.png",
        ),
    ]
    Image.new("RGBA", (10, 10)).save(tmp_path / "small.png")
    cases.append(
        (
            tmp_path / "a.gif",
            [viewer.Frame(str(tmp_path / "small.png"), "K", START, 1)],
            ValueError,
            "not a 1200 x 1200 picture",
        )
    )
    for out, given, error, message in cases:
        with pytest.raises(error, match=message):
            viewer.write_animation(out, given)
    with pytest.raises(ValueError, match="positive"):
        viewer.write_animation(tmp_path / "a.gif", made, frame_ms=0)
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(quilvane_render.sources.MissingDependency, match=r"quilvane\[animate\]"):
        viewer.write_animation(tmp_path / "a.gif", made)
    assert sorted(os.listdir(tmp_path)) == ["page", "small.png"]


def test_a_failed_animation_leaves_the_old_one(tmp_path, frames):
    folder, made = frames
    out = tmp_path / "loop.gif"
    viewer.write_animation(out, made[:1])
    old = out.read_bytes()
    os.unlink(made[1].picture)
    with pytest.raises(FileNotFoundError):
        viewer.write_animation(out, made)
    assert out.read_bytes() == old
    assert sorted(os.listdir(tmp_path)) == ["loop.gif", "page"]
