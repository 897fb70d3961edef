"""What quilvane-render says: every line it prints, worded here, and where each goes (errors and
notes on stderr, what was done on stdout, --verbose lines, nothing but errors with --quiet), the
Outcome of each picture, and the exit statuses.

Owns the wording of the command's lines, of the one-line errors of reading and writing that
tasks return, and what makes a picture deserve a warning. Deciding what happened is the other
stages'; the libraries' own exceptions (sources, live, geo, viewer) keep their own texts, which
the lines here carry. Imported by Dask workers too: it imports nothing heavy.
"""

import dataclasses
import errno
import os
import sys

from . import geo, sources

PROG = "quilvane-render"
NO_DATA = "no Level II data"  # describe_chunk's verdict
EXIT_FAILED = 1
EXIT_INTERRUPTED = 130
SHOWN_NAMES = 3  # names a note shows of what it passed over


def plural(count, noun="file"):
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def shown(names):
    """The first few names, and ... when there are more."""
    return ", ".join(names[:SHOWN_NAMES]) + (", ..." if len(names) > SHOWN_NAMES else "")


# --- the reasons of errors ----------------------------------------------------------------------


def os_reason(error, path, cwd=None):
    """The reason of an OSError, in words a user can act on."""
    if error.errno == errno.ENOENT and path is not None and not sources.is_url(path):
        parent = os.path.dirname(path)
        if parent and not os.path.isdir(os.path.join(cwd or "", parent)):
            return f"directory {parent} does not exist"
    return error.strerror or str(error) or type(error).__name__


def remote_reason(error):
    if isinstance(error, OSError):
        return os_reason(error, None)
    return str(error) or type(error).__name__


def cannot_read(source, error):
    return f"{source}: cannot read: {remote_reason(error)}"


def cannot_write(target, error, cwd=None):
    return f"{target}: cannot write: {os_reason(error, target, cwd)}"


def write_failure(error, target, label, cwd=None):
    """The line for a picture that could not be written; other errors are not ours to word."""
    if isinstance(error, OSError):
        return cannot_write(target, error, cwd)
    if isinstance(error, (ValueError, sources.MissingDependency)):
        return f"{label}: {error}"
    if sources.is_url(target) and isinstance(
        error, sources.remote_errors() + (NotImplementedError,)
    ):
        return f"{target}: cannot write: {remote_reason(error)}"
    raise error


def sidecar_failure(target, error):
    return f"{target}: cannot write its --geo sidecars: {remote_reason(error)}"


def truncation(truncated):
    """What a picture's line says of its inputs that end inside a record: truncated holds
    (input, bytes its last record lacks), the input None when the picture has only one."""
    (source, missing), *more = truncated
    if source is None:
        return f"truncated: its last record lacks {missing:,} bytes"
    others = f", and {plural(len(more), 'input')} more" if more else ""
    return f"truncated: {source} lacks {missing:,} bytes of its last record{others}"


def verdict(description, truncated=()):
    """describe_chunk's verdict, and whether the data was cut short inside a record, which the
    verdict cannot tell: a cut record yields nothing, "no Level II data"."""
    if not truncated:
        return description["verdict"]
    if description["verdict"] == NO_DATA:
        return truncation(truncated)
    return f"{description['verdict']}; {truncation(truncated)}"


def is_drawing(description):
    """Whether description is what render_sweep returned, rather than describe_chunk."""
    return "moment" in description


def cut_words(drawn):
    """The cut of a render_sweep picture: "VEL of cut 2 (0.48°)"."""
    number, angle = drawn["elevation_number"], drawn["elevation_angle"]
    if number is None:
        return drawn["moment"]
    at = f" ({angle:.2f}\N{DEGREE SIGN})" if angle is not None else ""
    return f"{drawn['moment']} of cut {number}{at}"


def nothing_drawn(drawn):
    """Why a render_sweep picture shows no radial, in the words of what it was asked."""
    verdict = drawn["verdict"]
    if verdict == "moment not in the data":
        return f"{drawn['moment']} not in the data"
    if verdict == "cut not in the data":
        return f"no such cut holding {drawn['moment']} in the data"
    return verdict


LEGACY_HINT = (
    "it holds no bzip2 records, as files from before 2008 do; --moment REF draws their radials"
)


def blank(description, truncated=(), legacy=False):
    """The complaint of a picture with no radial drawn, or None. legacy: the data holds
    radials that only render_sweep draws."""
    if is_drawing(description):
        if description["verdict"] != "drawn":
            return f"no radial drawn ({nothing_drawn(description)})"
        # a cut whose gates have no interval, or whose radials give no azimuth spacing
        return "no radial drawn" if description["radials_drawn"] == 0 else None
    if description["radials_drawn"] == 0:
        hint = f": {LEGACY_HINT}" if legacy else ""
        return f"no radial drawn ({verdict(description, truncated)}){hint}"
    return None


def complaints(description, options, truncated=(), legacy=False):
    """What a user should hear about a picture: no radial drawn, and what --geo cannot say (of
    options, a run's tasks.Options); truncated as for verdict, legacy as for blank."""
    found = []
    nothing = blank(description, truncated, legacy)
    if nothing is not None:
        found.append(nothing)
    shortfall = geo.shortfall(description, options.geotiff) if options.geo else None
    if shortfall is not None:
        found.append(f"not georeferenced: {shortfall}")
    return "; ".join(found)


def not_written(target, complaint):
    return f"{target}: not written: {complaint}"


# --- inputs -----------------------------------------------------------------------------------


def pictures_or_sidecars(names, noun):
    what = (
        "is a picture or a picture's sidecar"
        if len(names) == 1
        else "are pictures or their sidecars"
    )
    return f"passed over {plural(len(names), noun)} that {what}: {shown(names)}"


def passed_over_own(names):
    """The note of inputs that are pictures or their sidecars."""
    return pictures_or_sidecars(names, "input")


def passed_over_listed(folder, names, kind):
    """The note of a listing's objects that are not of the kind wanted."""
    return (
        f"{folder}: passed over {plural(len(names), 'object')} that "
        f"{'is' if len(names) == 1 else 'are'} not {kind}: {shown(names)}"
    )


def passed_over_older(folder, count, reused=True):
    """The note of a folder's chunks of volumes older than its newest; reused: under the same
    volume number."""
    older = "an older volume under the same number" if reused else "older volumes"
    return f"{folder}: passed over {plural(count, 'chunk')} of {older}"


def passed_over_listed_own(folder, names):
    """The note of a listing's pictures and sidecars."""
    return f"{folder}: {pictures_or_sidecars(names, 'object')}"


def passed_over_twins(folder, names):
    """The note of a listing's compressed copies of archive volumes listed uncompressed too."""
    copies = (
        "1 gzip-compressed copy of a volume"
        if len(names) == 1
        else (f"{len(names)} gzip-compressed copies of volumes")
    )
    return f"{folder}: passed over {copies} also listed uncompressed: {shown(names)}"


def cannot_list(folder, error):
    return f"{folder}: cannot list: {remote_reason(error)}"


def nothing_listed(folder, kinds):
    return f"{folder}: no {kinds}"


def gaps(label, missing):
    return f"{label}: chunks {sources.ranges(missing)} of the sequence are missing"


def group_gaps(group, missing):
    """The note of a volume group's missing chunks, named by its site and number, or by its
    first input where the names give no number."""
    volume = group.volume
    return gaps(
        f"{volume.site}/{volume.number}" if volume.number is not None else group.sources[0], missing
    )


def inputs_label(inputs):
    """What a line about the inputs of one picture names: the first, and how many more."""
    return inputs[0] if len(inputs) == 1 else f"{inputs[0]} (+{len(inputs) - 1})"


# --- planning ---------------------------------------------------------------------------------


def not_a_directory(path):
    return f"{path}: not a directory"


def cannot_create(path, error):
    return f"{path}: cannot create output directory: {os_reason(error, path)}"


def output_is_input(label, path):
    return f"{label}: skipped: its output {path} is also an input"


def output_taken(label, target, other, noun):
    return f"{label}: skipped: {target} is also the {noun} of {other}"


def holds_data(target):
    return (
        f"{target}: not written: it exists and is not a picture (an input given right after "
        f"--sweep?)"
    )


def no_chunk(target):
    return f"{target}: not written: no chunk among the inputs"


def volume_label(volume):
    named = "/".join(str(part) for part in (volume.site, volume.number) if part is not None)
    return f"{named} {volume.time:%Y%m%d-%H%M%S}".strip()


def volumes_mixture(volumes):
    labels = sorted({volume_label(volume) for volume in volumes})
    return f"{len(labels)} volumes ({', '.join(labels)})"


def sites_mixture(sites):
    return f"{len(sites)} sites ({', '.join(sites)})"


def mixed(target, mixture):
    return (
        f"{target}: not written: its chunks come from {mixture}, which would be drawn over "
        f"each other; --force draws them anyway"
    )


def forced(target, mixture):
    return f"{target}: drawing chunks of {mixture} over each other, as --force asks"


# --- what was done ----------------------------------------------------------------------------


def period(description):
    first, last = description["first_radial_time"], description["last_radial_time"]
    if first is not None and last is not None:
        end = f"{last:%H:%M:%S}" if last.date() == first.date() else f"{last:%Y-%m-%d %H:%M:%S}"
        return f"{first:%Y-%m-%d %H:%M:%S} to {end} UTC"
    if first is not None or last is not None:
        return f"{first or last:%Y-%m-%d %H:%M:%S} UTC"
    if description.get("volume_header_time") is not None:
        return f"volume of {description['volume_header_time']:%Y-%m-%d %H:%M:%S} UTC"
    return "time unknown"


def verdict_line(target, description, truncated=()):
    """The --verbose line of a picture: verdict, site and time."""
    said = description["verdict"]
    if is_drawing(description):
        why = nothing_drawn(description)
        said = (
            f"{cut_words(description)}, {said}"
            if said == "drawn"
            else why
            if description["moment"] in why
            else f"{description['moment']}: {why}"
        )
    if description["radials_drawn"]:
        drawn = plural(description["radials_drawn"], "radial")
        said += f" ({drawn}; {truncation(truncated)})" if truncated else f" ({drawn})"
    elif not is_drawing(description):
        said = verdict(description, truncated)
    return f"{target}: {said}, {description['icao'] or 'site unknown'}, {period(description)}"


def summary(rendered, total, seconds, target=None, noun="file"):
    rate = rendered / seconds if seconds > 0 else float("inf")
    done = plural(rendered, noun) if rendered == total else f"{rendered} of {plural(total, noun)}"
    into = f" into {target}" if target is not None else ""
    line = f"rendered {done}{into} in {seconds:.2f} s, {rate:.1f} {noun}s/s"
    if rendered < total:
        line += f"; {total - rendered} failed"
    return line


def shown_summary(pictures, volumes, folder, seconds, written, noun="volume"):
    """The last line of --html and --animate: the volumes (or pictures) drawn and the files
    written."""
    done = (
        plural(pictures, noun)
        if pictures == volumes
        else (f"{pictures} of {plural(volumes, noun)}")
    )
    into = f" into {folder}" if folder is not None else ""
    return f"rendered {done}{into} in {seconds:.2f} s" + "".join(
        f"; wrote {item}" for item in written
    )


def animation_written(path, frames):
    return f"{path} ({plural(frames, 'frame')})"


NO_PICTURE_TO_SHOW = "no picture to show"


def not_shown(names, viewers):
    """The note of pictures of no Level II data, which are no frames of the viewers."""
    return (
        f"left {plural(len(names), 'picture')} of no Level II data out of "
        f"{' and '.join(viewers)}: {shown(names)}"
    )


def found(site, latest):
    """What finding a site's newest volume found."""
    volume = latest.volume
    state = "complete" if volume.complete else "incomplete"
    empty = f", {plural(latest.empty, 'empty volume')} among them" if latest.empty else ""
    return (
        f"{site}: newest volume {volume.number}, {volume.time:%Y-%m-%d %H:%M:%S} UTC, "
        f"{plural(len(volume.chunks), 'chunk')} ({state}); found in "
        f"{plural(latest.listings, 'listing')}{empty}"
    )


def volume_gaps(volume):
    """The note of a real-time volume's missing chunks, or None."""
    missing = volume.missing()
    return gaps(f"{volume.site}/{volume.number}", missing) if missing else None


def latest_summary(volume, target, seconds):
    return (
        f"rendered {plural(len(volume.chunks), 'chunk')} of {volume.site}/{volume.number} "
        f"into {target} in {seconds:.2f} s"
    )


def no_workers(scheduler, seconds, written, expected):
    """The line of a run given up on a cluster with no live worker."""
    of = f" of {expected}" if expected is not None else ""
    noun = "picture" if (expected or written) == 1 else "pictures"
    return f"{scheduler}: no live worker for {seconds:g} s; {written}{of} {noun} written"


def interrupted(written, expected, on_cluster):
    of = f" of {expected}" if expected is not None else ""
    noun = "picture" if (expected or written) == 1 else "pictures"
    # A cluster's workers may finish the tasks they had begun.
    more = "; tasks already running on the cluster may still write theirs" if on_cluster else ""
    return f"interrupted: {written}{of} {noun} written{more}"


# --- following --------------------------------------------------------------------------------


def follow_waiting(volume, latest):
    return (
        f"{volume.site}/{volume.number} {volume.time:%Y%m%d-%H%M%S}: "
        f"{plural(len(volume.chunks), 'chunk')}, nothing drawn yet; {latest} still shows the "
        f"volume before"
    )


def follow_updated(volume, new, latest):
    return (
        f"{volume.site}/{volume.number} {volume.time:%Y%m%d-%H%M%S}: "
        f"{plural(len(volume.chunks), 'chunk')} (+{new}) -> {latest}"
    )


def follow_finished(volume, kept):
    why = "its E chunk has come" if volume.complete else "a newer volume has begun"
    return f"{volume.site}/{volume.number}: finished ({why}) -> {kept}"


def follow_stopped(written, latest, latest_writes, kept):
    last = f", the last {kept[-1]}" if kept else ""
    return (
        f"stopped: {plural(written, 'picture')} written: {latest} "
        f"{plural(latest_writes, 'time')}, {plural(len(kept), 'finished volume')}{last}"
    )


# --- outcomes and where lines go ----------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What became of one picture: notes on the way, the error line or the warning line, and the
    --verbose line; blank when the picture drew no radial."""

    failure: str | None = None
    warning: str | None = None
    detail: str | None = None
    notes: tuple[str, ...] = ()
    blank: bool = False


def outcomes(result, options, checked=True):
    """What a task's Result has to say: its notes, its error lines, or the picture's warning and
    its --verbose line; options are the run's tasks.Options."""
    notes = tuple(result.notes)
    if result.errors:
        return [
            Outcome(line, notes=notes if index == 0 else ())
            for index, line in enumerate(result.errors)
        ]
    if result.target is None:
        return [Outcome(notes=notes)]  # stopped before it was written
    target, description = result.target, result.description
    complaint = complaints(description, options, result.truncated, result.legacy) if checked else ""
    return [
        Outcome(
            None,
            f"{target}: {complaint}" if complaint else None,
            verdict_line(target, description, result.truncated),
            notes,
            blank(description) is not None,
        )
    ]


def blank_pictures(count, pictures):
    return (
        f"{count} of {pictures} pictures drew no radial (start chunks carry only metadata; "
        f"-v lists them)"
    )


def named_for_another_site(mismatches):
    """The note of inputs whose names give another site than their data: (label, the name's
    site, the data's)."""
    if len(mismatches) == 1:
        ((label, named, data),) = mismatches
        return f"{label}: named for site {named}, but its data is of {data}"
    listed = shown([f"{label} ({named}, data {data})" for label, named, data in mismatches])
    return f"{len(mismatches)} inputs are named for another site than their data's: {listed}"


class Reporter:
    """Prints lines as the options ask: errors always, notes and warnings unless --quiet, what
    was done on stdout unless --quiet, a line per picture with --verbose."""

    def __init__(self, quiet=False, verbose=False):
        self.quiet, self.verbose = quiet, verbose
        self.blank = []  # warnings held back, of pictures with no radial drawn
        self.pictures = 0  # pictures written and reported since the last blank_summary

    def say(self, line):
        """An error, on stderr."""
        print(f"{PROG}: {line}", file=sys.stderr, flush=True)

    def note(self, line):
        """A note or a warning, on stderr: not with --quiet."""
        if not self.quiet:
            self.say(line)

    def tell(self, line):
        """What was done, on stdout: not with --quiet."""
        if not self.quiet:
            print(line, flush=True)

    def detail(self, line):
        """A line that only --verbose prints."""
        if self.verbose and line is not None:
            print(line, flush=True)

    def report(self, outcome, hold_blank=False):
        """Prints what an Outcome holds; returns True if it failed. With hold_blank, the
        warning of a picture that drew no radial waits for blank_summary (unless --verbose)."""
        for line in outcome.notes:
            self.note(line)
        if outcome.failure is not None:
            self.say(outcome.failure)
            return True
        self.pictures += outcome.detail is not None
        if outcome.warning is not None and outcome.blank and hold_blank and not self.verbose:
            self.blank.append(outcome.warning)
        elif outcome.warning is not None:
            self.note(outcome.warning)
        self.detail(outcome.detail)
        return False

    def blank_summary(self):
        """The warnings held back, as one line: a picture's own when it is the only one."""
        if len(self.blank) == 1:
            self.note(self.blank[0])
        elif self.blank:
            self.note(blank_pictures(len(self.blank), self.pictures))
        self.blank, self.pictures = [], 0
