"""How quilvane-render groups its inputs and names their pictures: a picture per input, one sweep
of all the inputs, the sweep of each volume, or a site's newest volume. A plan is a list of
Items, one per picture: the job that makes it (its inputs, its target and the run's options, as
a task to run) or the lines that refuse it before anything is drawn.

Owns the pictures' names, the volume groups, the output folder, and the claims that keep two
pictures from one name and a picture (or a sidecar of it) from overwriting an input that is being
read. Gathering the inputs is inputs', running the jobs execute's, the wording report's.
"""

import dataclasses
import os

from . import geo, report, sources, tasks


@dataclasses.dataclass(frozen=True)
class Item:
    """One picture of a plan: the task that makes it, or the lines that refuse it; and the site
    that its inputs' names give, if they give one."""

    label: str
    call: tasks.Call | None = None
    refusals: tuple[str, ...] = ()
    site: str | None = None


def named_site(inputs):
    """The one site that the names of the inputs give, or None."""
    sites = {getattr(sources.volume_id(source), "site", None) for source in inputs}
    return sites.pop() if len(sites) == 1 else None


def make_folder(path):
    """Creates the output folder if needed; returns None or the error line."""
    if path is None or sources.is_url(path):
        return None  # object stores have no folders to make
    try:
        os.mkdir(path)
    except FileExistsError:
        if not os.path.isdir(path):
            return report.not_a_directory(path)
    except OSError as error:
        return report.cannot_create(path, error)
    return None


def identity(path):
    try:
        info = os.stat(path)
    except OSError, ValueError:
        return None
    return info.st_dev, info.st_ino


class Claims:
    """The pictures planned so far: no two may share a name, so that no two tasks write one file,
    and none (nor, with sidecars, a sidecar of it) may overwrite a local input."""

    def __init__(self, inputs, options, noun):
        self.inputs = {identity(source) for source in inputs if not sources.is_url(source)}
        self.inputs.discard(None)
        self.options, self.noun = options, noun
        self.claimed = {}

    def refusal(self, label, target):
        """None, with target now claimed by label; or the line that refuses it."""
        remote = sources.is_url(target)
        key = target if remote else os.path.realpath(target)
        outputs = (
            (target, *filter(None, geo.sidecar_paths(target, self.options.geotiff)))
            if self.options.geo
            else (target,)
        )
        overwritten = (
            None
            if remote
            else next((path for path in outputs if identity(path) in self.inputs), None)
        )
        if overwritten is not None:
            return report.output_is_input(label, overwritten)
        if key in self.claimed:
            return report.output_taken(label, target, self.claimed[key], self.noun)
        self.claimed[key] = label
        return None


GZIP_SUFFIX = ".gz"


def input_name(source):
    """The picture of one input: its file name (a URL's last part, if it may name a file)
    without .gz, which the picture is not, with .png appended."""
    remote = sources.is_url(source)
    name = sources.safe_name(source) if remote else os.path.basename(source)
    if name.lower().endswith(GZIP_SUFFIX) and len(name) > len(GZIP_SUFFIX):
        name = name[: -len(GZIP_SUFFIX)]
    return name + ".png"


def picture_name(group, description=None):
    """The picture of a volume: SITE-YYYYMMDD-HHMMSS.png from the names, or from description,
    what describe_chunk says of the start of its data, where they say nothing; the first
    input's picture when neither gives site and time."""
    site = (group.volume.site if group.volume else None) or description["icao"]
    time = (
        group.volume.time
        if group.volume
        else (description["volume_header_time"] or description["first_radial_time"])
    )
    if site is not None and time is not None and sources.SITE_PATTERN.fullmatch(site):
        return sources.picture_name(site, time)
    return input_name(group.sources[0])


def named_by_data(group):
    """Whether the names leave the picture's site or time to the data."""
    return group.volume is None or group.volume.site is None


def latest_name(site):
    """The picture that --latest and --follow keep of a site's newest volume."""
    return f"{site}-latest.png"


def latest_target(output, site):
    """--latest's picture: -o PATH itself, or SITE-latest.png in it when it names a folder (an
    existing one, or a path or URL ending in /, as -o names a folder everywhere else)."""
    if output is None:
        return latest_name(site)
    if output.endswith("/") or (not sources.is_url(output) and os.path.isdir(output)):
        return tasks.join(output, latest_name(site))
    return output


def output_for(source, output_dir):
    """Where the picture of source goes: NAME.png in output_dir, beside a local input, or here
    for a URL, whose folder is not ours to write."""
    name = input_name(source)
    if output_dir is not None:
        return tasks.join(output_dir, name)
    return name if sources.is_url(source) else os.path.join(os.path.dirname(source), name)


def split(entries):
    """The sources of the Entries that hold one, and the error lines of the others."""
    return (
        [entry.source for entry in entries if entry.failure is None],
        [entry.failure for entry in entries if entry.failure is not None],
    )


def per_input(entries, output_dir, options):
    """A picture of each input, NAME.png; a folder that failed is an input that failed."""
    inputs, _ = split(entries)
    claims = Claims(inputs, options, "output")
    items = []
    for entry in entries:
        source = entry.source
        if entry.failure is not None:
            items.append(Item(source, refusals=(entry.failure,)))
            continue
        try:
            target = output_for(source, output_dir)
        except sources.UnsafeName as error:
            items.append(Item(source, refusals=(str(error),)))
            continue
        for each in options.each_moment():
            refusal = claims.refusal(source, each.planned(target))
            items.append(
                Item(source, refusals=(refusal,))
                if refusal is not None
                else Item(
                    source,
                    tasks.Call(source, tasks.render_input, (source, target, each)),
                    site=named_site([source]),
                )
            )
    return items


def volume_groups(inputs, note):
    """The inputs grouped by volume (a chunk given twice is drawn once); gaps in a volume's
    sequence are noted."""
    groups = [
        sources.VolumeGroup(group.volume, tuple(dict.fromkeys(group.sources)))
        for group in sources.group_volumes(inputs)
    ]
    for group in groups:
        missing = group.missing()
        if missing:
            note(report.group_gaps(group, missing))
    return groups


def volume_call(inputs, target, options, label=None, one_site=False):
    return tasks.Call(
        label or report.inputs_label(inputs),
        tasks.render_volume,
        (tuple(inputs), target, options, label, one_site),
    )


def per_volume(groups, folder, options, execute):
    """The sweep of each volume in folder, named from the names or, where they fall short, from
    a first task per volume (run through execute) that reads as much of its start as names the
    picture. Names are claimed in the volumes' order: a volume whose picture is another's, or
    an input, is refused."""
    claims = Claims([source for group in groups for source in group.sources], options, "picture")
    asked = [index for index, group in enumerate(groups) if named_by_data(group)]
    described = dict(
        zip(
            asked,
            execute(
                [
                    tasks.Call(
                        report.inputs_label(groups[index].sources),
                        tasks.describe_start,
                        (groups[index].sources, options),
                    )
                    for index in asked
                ],
                "volume",
            ),
        )
    )
    items = []
    for index, group in enumerate(groups):
        label, found = report.inputs_label(group.sources), described.get(index)
        if found is not None and found.errors:
            items.append(Item(label, refusals=found.errors))
            continue
        try:
            target = tasks.join(
                folder, picture_name(group, found.description if found is not None else None)
            )
        except sources.UnsafeName as error:
            items.append(Item(label, refusals=(str(error),)))
            continue
        for each in options.each_moment():
            refusal = claims.refusal(label, each.planned(target))
            items.append(
                Item(label, refusals=(refusal,))
                if refusal is not None
                else Item(
                    label, volume_call(group.sources, target, each), site=named_site(group.sources)
                )
            )
    return items


def same_volume(one, other):
    """Whether two names' volumes may be one: each part that both names give agrees."""
    return one.time == other.time and all(
        a is None or b is None or a == b
        for a, b in ((one.site, other.site), (one.number, other.number))
    )


def mixed_volumes(inputs):
    """The volumes that a sweep's input names give, in words, if they are more than one."""
    volumes = list(dict.fromkeys(v for v in map(sources.volume_id, inputs) if v is not None))
    if all(same_volume(a, b) for i, a in enumerate(volumes) for b in volumes[i + 1 :]):
        return None
    return report.volumes_mixture(volumes)


def one_sweep(entries, target, options, note):
    """All the inputs as one picture, target: refused when a folder failed, when there is
    nothing to draw, or (by the names, before anything is read) when they come from several
    volumes, unless options.force, which notes it; the task refuses several sites by the data."""
    inputs, failures = split(entries)
    if not failures and not inputs:
        failures = [report.no_chunk(target)]
    if not failures:
        mixture = mixed_volumes(inputs)
        if mixture is not None and options.force:
            note(report.forced(target, mixture))
        elif mixture is not None:
            failures = [report.mixed(target, mixture)]
    if failures:
        return [Item(target, refusals=tuple(failures))]
    return [
        Item(
            target,
            volume_call(inputs, target, each, target, one_site=True),
            site=named_site(inputs),
        )
        for each in options.each_moment()
    ]
