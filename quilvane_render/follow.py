"""--follow: a site's newest volume followed as its chunks arrive, SITE-latest.png kept up to
date after every update and each finished volume kept as SITE-YYYYMMDD-HHMMSS.png, until Ctrl-C.

Owns what is on show: a volume that has drawn nothing yet (its start chunk holds no radial)
leaves the volume before on show, so that the live picture does not go blank at every volume.
process_chunk's pictures of the followed volume are drawn on a quilvane.Canvas, so that each
chunk is decoded once.
Polling and retries are live's, writing a picture tasks.publish's, the wording report's.
"""

import os

import quilvane

from . import live, plan, report, sources, tasks


class Follower:
    """The pictures of --follow: SITE-latest.png after every update, and a kept copy of each
    finished volume; with render_sweep's moments, a pair of each moment."""

    def __init__(self, site, folder, options, writer, reporter):
        self.site, self.folder = site, folder
        self.options, self.writer, self.reporter = options, writer, reporter
        self.latest = tasks.join(folder, plan.latest_name(site))
        self.kept_labels = {}  # a kept picture's path as written: its name as given
        # Per moment (None for process_chunk's pictures): (number, start) of the volume that its
        # latest picture shows, and what render_sweep said of it.
        self.showing, self.drawn = {}, {}
        # process_chunk's pictures are drawn on the canvas; render_sweep has none.
        self.canvas = quilvane.Canvas()
        self.on_canvas = None  # (number, start) of the volume on the canvas
        self.added = []  # the URLs of its chunks on the canvas, in the order added

    def latest_names(self):
        return [
            options.kept_up_to_date().planned(self.latest) for options in self.options.each_moment()
        ]

    def draw(self, update):
        """Brings the canvas to the update's volume: adds the chunks it lacks, or, when a chunk
        has come below those it holds (a gap filled late), draws them all again in sequence
        order, since later radials overwrite earlier ones."""
        volume = update.volume
        key = (volume.number, volume.time)
        urls = [chunk.url for chunk in volume.chunks]
        if key != self.on_canvas or urls[: len(self.added)] != self.added:
            self.canvas.clear()
            self.on_canvas, self.added = key, []
        for url, part in zip(urls[len(self.added) :], update.parts[len(self.added) :]):
            self.canvas.add(part, len(part))
            self.added.append(url)

    def show(self, update):
        """Writes the pictures of one update; returns None or the error line."""
        description = None
        if self.options.drawing is None:
            self.draw(update)
            description = self.canvas.describe()
        for options in self.options.each_moment():
            failure = self.show_moment(update, options, description)
            if failure is not None:
                return failure
        return None

    def show_moment(self, update, options, description):
        """The pictures of one moment. The latest picture is a volume in the making: only the
        kept picture of a finished volume is warned about."""
        volume, reporter = update.volume, self.reporter
        data = update.data if options.drawing is not None else self.canvas
        moment = options.drawing.moment if options.drawing is not None else None
        key = (volume.number, volume.time)
        kept_up = options.kept_up_to_date()
        latest = kept_up.planned(self.latest)
        waiting = self.showing.get(moment) is not None and self.showing[moment] != key
        if update.new:
            # render_sweep's verdict comes with its picture: a blank one is drawn, then not kept.
            shown = (
                None
                if waiting and description is not None and (description["verdict"] != "drawn")
                else tasks.publish(
                    self.writer,
                    data,
                    self.latest,
                    latest,
                    description,
                    kept_up,
                    checked=False,
                    keep_blank=not waiting,
                )
            )
            if shown is None or (
                waiting and moment is not None and shown.target is None and not shown.errors
            ):
                reporter.tell(report.follow_waiting(volume, latest))
            else:
                outcome = report.outcomes(shown, options, checked=False)[0]
                if outcome.failure is not None:
                    return outcome.failure
                self.showing[moment], self.drawn[moment] = key, shown.description
                reporter.tell(report.follow_updated(volume, len(update.new), shown.target))
                reporter.report(outcome)
        if update.finished:
            kept = tasks.join(self.folder, volume.picture_name)
            # The picture on show is of these very bytes: copied, not drawn again.
            on_show = self.showing.get(moment) == key and not sources.is_url(kept)
            self.kept_labels[options.path(options.planned(kept))] = options.planned(kept)
            result = tasks.publish(
                self.writer,
                data,
                kept,
                kept,
                self.drawn[moment] if on_show and moment else description,
                options,
                copy_of=latest if on_show else None,
            )
            if result.errors:
                return result.errors[0]
            if result.target is not None:
                self.kept_labels[options.path(result.target)] = result.target
            reporter.tell(report.follow_finished(volume, result.target or kept))
            gaps = report.volume_gaps(volume)
            if gaps:
                reporter.note(gaps)
            reporter.report(report.outcomes(result, options)[0])
        return None

    def stopped(self):
        # Counted from what the writer renamed into place, not after each publish returns: a
        # Ctrl-C just after a rename would leave that picture out of the count.
        written = self.writer.stop()
        done = self.writer.written[:written]
        names = self.latest_names()
        latest = {self.options.path(name) for name in names}
        # render_sweep's kept pictures are named by the cut drawn: as written.
        kept = [self.kept_labels.get(path, path) for path in done if path not in latest]
        self.reporter.say(
            report.follow_stopped(
                written, " and ".join(names), sum(path in latest for path in done), kept
            )
        )
        return report.EXIT_INTERRUPTED


def follow(site, output, options, writer, reporter, interval, retries):
    """Follows site into the folder output (a path or URL; None: here) until Ctrl-C; returns
    the exit status."""
    folder = output if output is not None else os.curdir
    follower = Follower(site, folder, options, writer, reporter)
    failure = plan.make_folder(folder)
    if failure is not None:
        reporter.say(failure)
        return report.EXIT_FAILED
    storage = live.follow_options(options.s3)
    retry = live.Retrier(retries, report=reporter.note)
    try:
        found = live.retried_latest(site, retry, storage_options=storage)
        reporter.tell(report.found(site, found))
        for update in live.watch(
            site, storage_options=storage, interval=interval, retry=retry, start=found.volume
        ):
            failure = follower.show(update)
            if failure:
                reporter.say(failure)
                return report.EXIT_FAILED
    except KeyboardInterrupt:
        return follower.stopped()
    except live.GaveUp as error:
        reporter.say(str(error))
    except sources.remote_errors() + (OSError,) as error:
        reporter.say(report.remote_reason(error))
    return report.EXIT_FAILED
