"""quilvane-render, the command line: its arguments, their types and the refusals of those
that do not go together, and main, which hands the Request they make to the one flow.

Owns the options' names, help and examples. Everything else is the flow's (flow), and of the
modules it runs: inputs, plan, execute, tasks, report, follow, and the libraries beneath them.
"""

import argparse
import math
import os

import quilvane

from . import __version__, live, report, request, sources, viewer

PROG = report.PROG
EACH_VOLUME = object()  # --sweep without OUT.png: with -o DIR, a picture of each volume
# The longest --interval: time.sleep refuses a few billion seconds and more, and a poll a day
# already misses every volume but one.
LONGEST_INTERVAL = 86400.0

EXAMPLES = f"""\
examples:
  quilvane-render chunks/*                   one NAME.png beside each chunk
  quilvane-render chunks/* -o out -j 8       into out/, eight threads
  quilvane-render chunks/* --sweep sweep.png the chunks of a volume, in order, as one picture
  quilvane-render s3://{sources.CHUNKS_BUCKET}/KTLX/585/ --sweep ktlx.png
                                             a volume's chunks from the bucket, by sequence
  quilvane-render s3://{sources.CHUNKS_BUCKET}/KTLX/58{{5,6,7}}/ --sweep -o sweeps
                                             each volume's sweep, as
                                             sweeps/KTLX-YYYYMMDD-HHMMSS.png
  quilvane-render chunks/* -o out --scheduler local:4
                                             on a Dask cluster of four local processes
  quilvane-render --latest KTLX              the newest volume's sweep as KTLX-latest.png
  quilvane-render --follow KTLX -o live      live/KTLX-latest.png kept up to date, and each
                                             finished volume as live/KTLX-YYYYMMDD-HHMMSS.png
  quilvane-render chunks/* --geo             NAME.pgw, NAME.prj, NAME.png.aux.xml and
                                             NAME.json beside each NAME.png, for map tools
  quilvane-render s3://{sources.ARCHIVE_BUCKET}/2026/08/11/KTLX/ --html day
                                             a picture per volume in day/, and day/index.html
                                             that plays them
  quilvane-render chunks/* --animate loop.gif
                                             a picture per volume, as an animated GIF (or .png)
  quilvane-render chunks/* --sweep -o out --moment VEL --moment ZDR --range 230 --map
                                             velocity and differential reflectivity of the
                                             lowest cut holding each, 230 km around the radar,
                                             state and county lines burnt in, as
                                             out/SITE-YYYYMMDD-HHMMSS-VEL-e2.png and -ZDR-e1.png

Each output is the input's file name with .png appended (.gz left out). Inputs may be paths or
URLs (s3://, https://); a folder, or a URL ending in /, stands for the chunks (by sequence) and
archive volumes it holds. S3 is read anonymously unless --credentials is given. Inputs that are
pictures (PNG, GIF or TIFF files), their --geo sidecars or an index.html are passed over.
Pictures with no radial drawn are written, with one warning line for them all (-v: one each; an
error each with --strict). Exit status: 0 when every picture was written, 1 when any input
failed, 2 for bad arguments, 130 when interrupted.

A picture per volume (--sweep -o DIR, --html, --animate) is DIR/SITE-YYYYMMDD-HHMMSS.png, from
the names or, where they fall short, from the data; NAME.png of the volume's first input when
neither gives them. --moment, --elevation, --angle, --range, --pixels, --palette and --map draw
any moment of any cut at any size, range and palette: each picture's name then carries the
moment and the elevation number of the cut drawn (NAME-VEL-e2.png; the picture that --latest and
--follow keep up to date, SITE-latest-VEL.png, only the cut that --elevation asks for). Without
them every picture is the lowest cut's reflectivity, 1200x1200, a pixel a gate.

With --scheduler ADDRESS (tcp://host:8786) the workers of that Dask cluster read the inputs and
write the pictures, one task per input or volume (and moment): paths must be on storage that
they share.
"""


def whole_number(lowest, refusal):
    """An argument type: a whole number of lowest or more; refusal says what a smaller one is."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if value < lowest:
            raise argparse.ArgumentTypeError(f"{refusal}: {value}")
        return value

    return parse


positive_int = whole_number(1, "must be at least 1")
count = whole_number(0, "must not be negative")


def seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0: {text}")
    if not value <= LONGEST_INTERVAL:
        raise argparse.ArgumentTypeError(f"must be at most {LONGEST_INTERVAL:g} (a day): {text}")
    return value


def moment_argument(text):
    name = text.strip().upper()
    if name not in quilvane.MOMENTS:
        raise argparse.ArgumentTypeError(
            f"not a moment: {text!r} (one of {', '.join(quilvane.MOMENTS)})"
        )
    return name


def finite(text, what):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not {what}: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not {what}: {text!r}")
    return value


def angle_argument(text):
    return finite(text, "an angle in degrees")


def range_argument(text):
    value = finite(text, "a distance in km")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be more than 0: {text}")
    return value


def pixels_argument(text):
    value = whole_number(quilvane.MIN_PIXELS, f"must be at least {quilvane.MIN_PIXELS}")(text)
    if value > quilvane.MAX_PIXELS:
        raise argparse.ArgumentTypeError(f"must be at most {quilvane.MAX_PIXELS}: {value}")
    return value


def scheduler_argument(text):
    """local:N, or an address for Dask to reach."""
    if request.is_local(text):
        return request.local_scheduler(positive_int(text.removeprefix(request.LOCAL_SCHEDULER)))
    if not text.strip():
        raise argparse.ArgumentTypeError("no scheduler address given")
    return text


def site_argument(text):
    try:
        return sources.site_name(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv):
    """The Request that argv asks for; bad arguments end the process with status 2."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Render chunks of Archive II Level II radar data to 1200x1200 reflectivity "
        "PNG pictures, from files, URLs or the public radar buckets.",
        epilog=EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "chunks",
        nargs="*",
        metavar="CHUNK",
        help="radar chunk files, folders of them, URLs, or URL folders ending in /",
    )
    parser.add_argument(
        "-o",
        "--output",
        "--output-dir",
        dest="output",
        metavar="PATH",
        help="the folder for the pictures, created if it does not exist (its "
        "parent must); default: beside each input file, or here for URLs. "
        "With --latest the picture, or a folder for SITE-latest.png "
        "(default: SITE-latest.png here); with --follow the folder "
        "(default: here)",
    )
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument(
        "--sweep",
        metavar="OUT.png",
        nargs="?",
        const=EACH_VOLUME,
        help="concatenate the chunks in the order given (a folder's by sequence "
        "number) and render them once; with -o DIR in place of OUT.png, the "
        "sweep of each volume, as DIR/SITE-YYYYMMDD-HHMMSS.png",
    )
    mode.add_argument(
        "--latest",
        metavar="SITE",
        type=site_argument,
        help=f"render the sweep of SITE's newest volume in s3://{sources.CHUNKS_BUCKET}",
    )
    mode.add_argument(
        "--follow",
        metavar="SITE",
        type=site_argument,
        help="keep SITE-latest.png up to date as chunks arrive, and keep each "
        "finished volume as SITE-YYYYMMDD-HHMMSS.png; Ctrl-C stops",
    )
    parser.add_argument(
        "--interval",
        type=seconds,
        default=live.DEFAULT_INTERVAL,
        metavar="S",
        help="with --follow: poll every S seconds (default: %(default)g)",
    )
    parser.add_argument(
        "--retries",
        type=count,
        default=live.DEFAULT_RETRIES,
        metavar="N",
        help="with --follow: retry a network error N times, waiting 1 s, then "
        "twice as long each time up to 30 s (default: %(default)s)",
    )
    parser.add_argument(
        "--endpoint-url",
        metavar="URL",
        help="the S3-compatible server for s3:// URLs (default: AWS)",
    )
    parser.add_argument(
        "--credentials",
        action="store_true",
        help="sign S3 requests with the AWS credentials of the environment "
        "(default: anonymous, as the public buckets allow)",
    )
    parser.add_argument(
        "-j",
        "--jobs",
        type=positive_int,
        default=os.process_cpu_count() or 1,
        metavar="N",
        help="render with N threads (default: %(default)s, the cores)",
    )
    parser.add_argument(
        "--scheduler",
        type=scheduler_argument,
        metavar="ADDRESS",
        help="render on the Dask cluster whose scheduler is at ADDRESS, or on "
        "local:N, N worker processes started for the run; one task per "
        "input, or per volume with --sweep -o DIR, --html or --animate",
    )
    parser.add_argument(
        "--scheduler-timeout",
        type=seconds,
        metavar="S",
        help="with --scheduler: fail when the cluster has had no live worker "
        f"for S seconds while tasks wait (default: {request.SCHEDULER_TIMEOUT:g})",
    )
    parser.add_argument(
        "--geo",
        action="store_true",
        help="beside each NAME.png write NAME.pgw (world file), NAME.prj "
        "(azimuthal equidistant projection centred on the site, WGS 84), "
        "NAME.png.aux.xml (the same projection, where GDAL looks for it) "
        "and NAME.json (site, times, elevations, corners); gate g lies g "
        "pixels from the radar, the first-gate range is ignored",
    )
    parser.add_argument(
        "--geotiff",
        action="store_true",
        help="--geo, and NAME.tif: the picture as a georeferenced RGBA GeoTIFF "
        "(needs rasterio: pip install 'quilvane[geo]')",
    )
    parser.add_argument(
        "--strict",
        action="store_true",
        help="a picture with no radial drawn (or, with --geo, one that cannot be "
        "placed on a map) is an error: not written, exit status 1",
    )
    parser.add_argument(
        "--force",
        action="store_true",
        help="with --sweep: draw chunks of different sites or volumes over each "
        "other instead of refusing",
    )
    talk = parser.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true", help="print errors only")
    talk.add_argument(
        "-v",
        "--verbose",
        action="store_true",
        help="print a line per picture: its verdict, site and time, and the "
        "warning of each picture with no radial drawn",
    )
    parser.add_argument(
        "--html",
        metavar="DIR",
        help="render one picture per volume (its chunks' sweep, or a whole "
        "volume) into DIR as SITE-YYYYMMDD-HHMMSS.png, created if it does "
        "not exist, and write DIR/index.html, a page that plays them",
    )
    parser.add_argument(
        "--animate",
        metavar="OUT.png|OUT.gif",
        help="render one picture per volume and write them as an animated PNG "
        f"or GIF of one site, {viewer.FRAME_MS} ms a frame (needs Pillow); "
        "the pictures are kept in the --html DIR or -o DIR when given",
    )
    drawing = parser.add_argument_group(
        "moments, cuts and sizes",
        "any of these draws each picture with quilvane.render_sweep in\n"
        "place of the lowest cut's reflectivity, and names it by its moment and\n"
        "cut: NAME-VEL-e2.png",
    )
    drawing.add_argument(
        "--moment",
        action="append",
        type=moment_argument,
        metavar="NAME",
        help=f"draw the moment NAME, one of {', '.join(quilvane.MOMENTS)} (default: "
        "REF); repeat for a picture of each",
    )
    cut = drawing.add_mutually_exclusive_group()
    cut.add_argument(
        "--elevation",
        type=positive_int,
        metavar="N",
        help="draw the cut of elevation number N (default: the lowest cut that holds the moment)",
    )
    cut.add_argument(
        "--angle",
        type=angle_argument,
        metavar="DEG",
        help="draw the cut whose angle is nearest DEG degrees, the newest on ties "
        "(the newest low scan of a volume with repeated low cuts)",
    )
    drawing.add_argument(
        "--range",
        type=range_argument,
        metavar="KM",
        dest="range_km",
        help="kilometres from the radar to each edge of the picture (default: "
        "the farthest gate of the cut)",
    )
    drawing.add_argument(
        "--pixels",
        type=pixels_argument,
        metavar="N",
        help=f"pictures of N x N pixels, {quilvane.MIN_PIXELS} to {quilvane.MAX_PIXELS} "
        "(default: 1200)",
    )
    drawing.add_argument(
        "--palette",
        metavar="NAME|FILE",
        help="colour the moment with a built-in palette NAME or a colour-table "
        "FILE (default: the moment's own)",
    )
    drawing.add_argument(
        "--map", action="store_true", help="burn state and county lines into the pictures"
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    args = parser.parse_args(argv)
    viewing = [
        name
        for name, value in (("--html", args.html), ("--animate", args.animate))
        if value is not None
    ]
    if viewing and (args.sweep is not None or args.latest or args.follow):
        other = "--sweep" if args.sweep is not None else "--latest" if args.latest else "--follow"
        parser.error(f"{viewing[0]} cannot be used with {other}")
    if args.html is not None and args.output is not None:
        parser.error("-o cannot be used with --html, whose folder is DIR")
    for name in viewing:
        if sources.is_url(args.html if name == "--html" else args.animate):
            parser.error(f"{name} writes local files, not URLs")
    if args.animate is not None and (
        os.path.splitext(args.animate)[1].lower() not in viewer.ANIMATION_FORMATS
    ):
        parser.error(f"--animate writes OUT.png or OUT.gif, not {args.animate}")
    if args.output is not None and args.animate is not None and sources.is_url(args.output):
        parser.error("-o with --animate is a local folder for the pictures, not a URL")
    live_mode = "--latest" if args.latest else "--follow" if args.follow else None
    if live_mode and args.chunks:
        parser.error(f"{live_mode} takes a site, not CHUNK arguments")
    if not live_mode and not args.chunks:
        parser.error("no CHUNK given")
    if args.sweep is EACH_VOLUME and args.output is None:
        parser.error("--sweep needs OUT.png, or -o DIR for the sweep of each volume")
    one_sweep = args.sweep not in (None, EACH_VOLUME)
    if one_sweep and args.output is not None:
        parser.error(
            "-o cannot be used with --sweep OUT.png; for the sweep of each volume in "
            "DIR, give --sweep -o DIR after the inputs"
        )
    if args.force and not one_sweep:
        parser.error("--force goes with --sweep OUT.png, whose chunks it lets mix")
    if args.scheduler_timeout is not None and not args.scheduler:
        parser.error("--scheduler-timeout goes with --scheduler")
    if args.scheduler and (live_mode or one_sweep):
        parser.error(f"--scheduler cannot be used with {live_mode or '--sweep OUT.png'}")
    if (
        args.scheduler
        and not request.is_local(args.scheduler)
        and args.animate is not None
        and args.html is None
        and args.output is None
    ):
        parser.error(
            "--animate on a cluster needs -o DIR or --html DIR, on storage that its "
            "workers share, for the pictures"
        )
    if args.animate is not None and len(set(args.moment or ())) > 1:
        parser.error("--animate shows one moment: give one --moment")
    asked = request_of(args)
    drawing = asked.drawing()
    # A palette or a map that cannot be had is refused here, before any input is read.
    refusal = drawing.refusal() if drawing is not None else None
    if refusal is not None:
        parser.error(refusal)
    return asked


def mode_of(args):
    """The request's mode that the arguments ask for."""
    if args.latest:
        return request.LATEST
    if args.follow:
        return request.FOLLOW
    if args.sweep is EACH_VOLUME:
        return request.PER_VOLUME
    if args.sweep is not None:
        return request.ONE_SWEEP
    if args.html is not None or args.animate is not None:
        return request.SHOWN
    return request.PER_INPUT


def request_of(args):
    """The Request of the parsed arguments."""
    mode = mode_of(args)
    return request.Request(
        inputs=args.chunks,
        mode=mode,
        output=args.sweep if mode == request.ONE_SWEEP else args.output,
        site=args.latest or args.follow,
        html=args.html,
        animate=args.animate,
        moments=args.moment or (),
        elevation=args.elevation,
        angle=args.angle,
        range_km=args.range_km,
        pixels=args.pixels,
        palette=args.palette,
        map=args.map,
        geo=args.geo,
        geotiff=args.geotiff,
        strict=args.strict,
        force=args.force,
        jobs=args.jobs,
        scheduler=args.scheduler,
        scheduler_timeout=(
            request.SCHEDULER_TIMEOUT if args.scheduler_timeout is None else args.scheduler_timeout
        ),
        endpoint_url=args.endpoint_url,
        credentials=args.credentials,
        interval=args.interval,
        retries=args.retries,
        verbosity=verbosity_of(args),
    )


def verbosity_of(args):
    if args.quiet:
        return request.QUIET
    return request.VERBOSE if args.verbose else request.NORMAL


def main(argv=None):
    """The quilvane-render command with argv (default: sys.argv's); returns its exit status."""
    asked = parse_args(argv)
    from . import flow  # after parsing: --help and bad arguments need none of it

    return flow.run(asked)
