"""The one flow of quilvane-render: every mode runs the same stages, and differs only in how it
groups the inputs and names the pictures (and what it writes once they are drawn):

    inputs gathered once -> groups -> a plan of jobs -> the executor -> outcomes -> report

The modes: a picture per input, one sweep (--sweep OUT.png), the sweep of each volume (--sweep -o
DIR), a picture per volume shown as a page or an animation (--html, --animate) and a site's
newest volume (--latest). --follow, which writes as chunks arrive, is follow's.

Owns the order of the stages, the run's Options and clock, and Ctrl-C. What a run does is a
request.Request, which the command's arguments make (cli) or a program makes itself. The stages
are inputs', plan's, execute's and report's; the page and the animation viewer's.
"""

import os
import tempfile
import time

from . import execute, follow, geo, inputs, live, plan, report, request, sources, tasks, viewer


class Run:
    """One command: its Request, Options, reporter, executor and clock."""

    def __init__(self, asked):
        self.request = asked
        # What each task needs; on a cluster, relative paths are the command's.
        self.options = tasks.Options(
            sources.s3_options(asked.endpoint_url, anonymous=not asked.credentials),
            os.getcwd() if asked.scheduler else None,
            asked.geo or asked.geotiff,
            asked.strict,
            asked.force,
            asked.geotiff,
            asked.drawing(),
        )
        self.reporter = report.Reporter(asked.quiet, asked.verbose)
        self.executor = execute.Executor(
            self.options, asked.jobs, asked.scheduler, asked.quiet, asked.scheduler_timeout
        )
        self.started = time.perf_counter()

    def counted(self, noun):
        """What a summary counts: noun, or pictures where each stands for several moments."""
        return "picture" if len(self.options.each_moment()) > 1 else noun

    def elapsed(self):
        return time.perf_counter() - self.started

    def gather(self, chunks_only=False):
        return inputs.gather(self.request.inputs, self.options, self.reporter.note, chunks_only)


class Mode:
    """What sets a mode apart: what it refuses before it starts, its plan (gathering its inputs,
    grouping and naming them), and what it does once the plan's jobs are drawn."""

    noun = "file"  # what the progress bar counts

    def __init__(self, run):
        self.run = run

    def refusal(self):
        """None, or the line of why the mode cannot start."""
        return None

    def plan(self):
        """The Items to draw, in the order they are reported."""
        raise NotImplementedError

    def finish(self, drawn, failed):
        """What follows the drawing, given (Result, Outcomes) of each Item and how many failed;
        returns the exit status."""
        raise NotImplementedError


class PerInput(Mode):
    """A picture of each input, NAME.png, beside it or in -o DIR."""

    def plan(self):
        run = self.run
        entries = run.gather()
        self.folder = run.request.output
        failure = plan.make_folder(self.folder)
        if failure is not None:
            raise execute.Abort(failure)
        items = plan.per_input(entries, self.folder, run.options)
        run.executor.expected = sum(item.call is not None for item in items)
        return items

    def finish(self, drawn, failed):
        self.run.reporter.tell(
            report.summary(
                len(drawn) - failed, len(drawn), self.run.elapsed(), noun=self.run.counted("file")
            )
        )
        return report.EXIT_FAILED if failed else 0


class OneSweep(Mode):
    """All the inputs as one picture, --sweep OUT.png: a folder stands for its newest volume's
    chunks."""

    def __init__(self, run):
        super().__init__(run)
        self.target = run.request.output
        run.executor.expected = len(run.options.each_moment())

    def refusal(self):
        return report.holds_data(self.target) if inputs.holds_data(self.target) else None

    def plan(self):
        run = self.run
        entries = run.gather(chunks_only=True)
        self.inputs = plan.split(entries)[0]
        return plan.one_sweep(entries, self.target, run.options, run.reporter.note)

    def finish(self, drawn, failed):
        if failed:
            return report.EXIT_FAILED
        count = len(self.inputs)
        self.run.reporter.tell(
            report.summary(count, count, self.run.elapsed(), written_names(drawn, self.target))
        )
        return 0


class PerVolume(Mode):
    """The sweep of each volume, --sweep -o DIR: DIR/SITE-YYYYMMDD-HHMMSS.png."""

    noun = "volume"

    def folder_for(self):
        return self.run.request.output

    def plan(self):
        run = self.run
        entries = run.gather()
        sources_, self.failures = plan.split(entries)
        groups = plan.volume_groups(sources_, run.reporter.note)
        run.executor.expected = len(groups) * len(run.options.each_moment())
        self.folder = self.folder_for()
        failure = plan.make_folder(self.folder)
        if failure is not None:
            raise execute.Abort(failure)
        return plan.per_volume(groups, self.folder, run.options, run.executor.run)

    def finish(self, drawn, failed):
        for line in self.failures:
            self.run.reporter.say(line)
        self.run.reporter.tell(
            report.summary(
                len(drawn) - failed,
                len(drawn),
                self.run.elapsed(),
                self.folder,
                self.run.counted("volume"),
            )
        )
        return report.EXIT_FAILED if self.failures or failed else 0


class Shown(PerVolume):
    """A picture per volume, shown: DIR/index.html that plays them (--html DIR), an animation
    (--animate OUT), or both. The pictures of an animation alone are thrown away."""

    def refusal(self):
        if self.run.request.animate is not None:
            try:
                viewer.require_pillow()  # before anything is rendered
            except sources.MissingDependency as error:
                return str(error)
        return None

    def folder_for(self):
        asked = self.run.request
        self.kept = asked.html if asked.html is not None else asked.output
        if self.kept is not None:
            return self.kept
        return self.run.executor.closing.enter_context(
            tempfile.TemporaryDirectory(prefix="quilvane-")
        )

    def finish(self, drawn, failed):
        asked, failures = self.run.request, list(self.failures)
        pictures = [
            result
            for result, _ in drawn
            if result is not None and result.target is not None and not result.errors
        ]
        # An empty or foreign input would be a blank frame of no site and no time.
        frames = [
            viewer.Frame.of(result.target, result.description)
            for result in pictures
            if result.description["verdict"] != report.NO_DATA
        ]
        if len(frames) < len(pictures):
            viewers = [
                name
                for name in (
                    asked.html and os.path.join(asked.html, viewer.PAGE_NAME),
                    asked.animate,
                )
                if name
            ]
            self.run.reporter.note(
                report.not_shown(
                    [
                        os.path.basename(result.target)
                        for result in pictures
                        if result.description["verdict"] == report.NO_DATA
                    ],
                    viewers,
                )
            )
        written = []
        if frames and asked.html is not None:
            page = os.path.join(asked.html, viewer.PAGE_NAME)
            try:
                written.append(viewer.write_page(asked.html, frames))
            except OSError as error:
                failures.append(report.cannot_write(page, error))
        if frames and asked.animate is not None:
            try:
                count = viewer.write_animation(asked.animate, frames)
                written.append(report.animation_written(asked.animate, count))
            except OSError as error:
                failures.append(report.cannot_write(asked.animate, error))
            except ValueError as error:
                failures.append(str(error))
        if not frames:
            failures.append(report.NO_PICTURE_TO_SHOW)
        for line in failures:
            self.run.reporter.say(line)
        self.run.reporter.tell(
            report.shown_summary(
                len(pictures),
                len(drawn),
                self.kept,
                self.run.elapsed(),
                written,
                self.run.counted("volume"),
            )
        )
        return report.EXIT_FAILED if failures or failed else 0


class Latest(Mode):
    """The sweep of a site's newest volume, --latest SITE: SITE-latest.png or -o PATH."""

    def __init__(self, run):
        super().__init__(run)
        self.target = plan.latest_target(run.request.output, run.request.site)
        run.executor.expected = len(run.options.each_moment())

    def plan(self):
        run, site = self.run, self.run.request.site
        try:
            latest = live.latest_volume(site, storage_options=run.options.s3)
        except sources.remote_errors() + (OSError,) as error:
            raise execute.Abort(report.remote_reason(error)) from None
        folder = run.request.output if self.target != run.request.output else None
        failure = plan.make_folder(folder)
        if failure is not None:
            raise execute.Abort(failure)
        self.volume = latest.volume
        run.reporter.tell(report.found(site, latest))
        gaps = report.volume_gaps(self.volume)
        if gaps:
            run.reporter.note(gaps)
        urls = [chunk.url for chunk in self.volume.chunks]
        return [
            plan.Item(
                self.target, plan.volume_call(urls, self.target, options, self.target), site=site
            )
            for options in run.options.kept_up_to_date().each_moment()
        ]

    def finish(self, drawn, failed):
        if failed:
            return report.EXIT_FAILED
        self.run.reporter.tell(
            report.latest_summary(
                self.volume, written_names(drawn, self.target), self.run.elapsed()
            )
        )
        return 0


def written_names(drawn, target):
    """The pictures written of one target, by their names: render_sweep's carry the moment and
    the cut; target when none was (stopped)."""
    names = [result.target for result, _ in drawn if result is not None and result.target]
    return ", ".join(names) or target


MODES = {
    request.PER_INPUT: PerInput,
    request.ONE_SWEEP: OneSweep,
    request.PER_VOLUME: PerVolume,
    request.SHOWN: Shown,
    request.LATEST: Latest,
}  # FOLLOW is follow's


def draw(run, items, noun):
    """Runs the jobs of the items on the executor; returns (Result or None, Outcomes) of each
    item, in order."""
    calls = [item.call for item in items if item.call is not None]
    results = iter(run.executor.run(calls, noun))
    drawn = []
    for item in items:
        if item.call is None:
            drawn.append((None, [report.Outcome(line) for line in item.refusals]))
        else:
            result = next(results)
            drawn.append((result, report.outcomes(result, run.options)))
    return drawn


def other_sites(items, drawn):
    """(label, the names' site, the data's) of each picture whose data is of another site than
    its inputs' names say."""
    found = []
    for item, (result, _) in zip(items, drawn):
        data = result.description["icao"] if result and result.description else None
        if item.site is not None and data is not None and data != item.site:
            found.append((item.label, item.site, data))
    return found


def stages(mode):
    """The flow of one mode: its refusal, its plan (inputs, groups, jobs), the jobs drawn, every
    outcome reported in order (pictures that drew no radial, and names of another site than
    their data's, in one line each), and what the mode does with them."""
    refusal = mode.refusal()
    if refusal is not None:
        raise execute.Abort(refusal)
    items = mode.plan()
    drawn = draw(mode.run, items, mode.noun)
    reporter = mode.run.reporter
    failed = sum(
        sum(reporter.report(outcome, hold_blank=True) for outcome in outcomes) > 0
        for _, outcomes in drawn
    )
    reporter.blank_summary()
    mismatches = other_sites(items, drawn)
    if mismatches:
        reporter.note(report.named_for_another_site(mismatches))
    return mode.finish(drawn, failed)


def refusal(command):
    """None, or the line of why the command cannot start, whatever its mode."""
    asked, drawing = command.request, command.options.drawing
    if asked.geotiff and asked.drawn_here():  # a running cluster's workers bring their own rasterio
        try:
            geo.require_rasterio()
        except sources.MissingDependency as error:
            return str(error)
    # The command line has refused these already; a program's Request is refused here.
    return drawing.refusal() if drawing is not None else None


def run(asked):
    """Runs what the request.Request asks for; returns the command's exit status. Prints as the
    command does: what was done on stdout, errors, warnings and notes on stderr."""
    command = Run(asked)
    try:
        with command.executor:
            line = refusal(command)
            if line is not None:
                raise execute.Abort(line)
            if asked.mode == request.FOLLOW:
                return follow.follow(
                    asked.site,
                    asked.output,
                    command.options,
                    command.executor.writer,
                    command.reporter,
                    asked.interval,
                    asked.retries,
                )
            return stages(MODES[asked.mode](command))
    except execute.Abort as error:
        command.reporter.say(str(error))
        return report.EXIT_FAILED
    except KeyboardInterrupt:
        command.reporter.say(command.executor.interrupted())
        return report.EXIT_INTERRUPTED
