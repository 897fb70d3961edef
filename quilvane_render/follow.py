"""--follow: a site's newest volume followed as its chunks arrive, SITE-latest.png kept up to
date after every update and each finished volume kept as SITE-YYYYMMDD-HHMMSS.png, until Ctrl-C.

Owns what is on show: a volume that has drawn nothing yet (its start chunk holds no radial)
leaves the volume before on show, so that the live picture does not go blank at every volume.
The followed volume is drawn on a quilvane.Canvas, so that each chunk is decoded once.
Polling and retries are live's, writing a picture tasks.publish's, the wording report's.
"""

import os

import quilvane

from . import live, plan, report, sources, tasks


class Follower:
    """The pictures of --follow: SITE-latest.png after every update, and a kept copy of each
    finished volume."""

    def __init__(self, site, folder, options, writer, reporter):
        self.site, self.folder = site, folder
        self.options, self.writer, self.reporter = options, writer, reporter
        self.latest = tasks.join(folder, plan.latest_name(site))
        self.kept_labels = {}  # a kept picture's path as written: its name as given
        self.showing = None  # (number, start) of the volume that the latest picture shows
        self.canvas = quilvane.Canvas()
        self.drawn = None   # (number, start) of the volume on the canvas
        self.added = []     # the URLs of its chunks on the canvas, in the order added

    def draw(self, update):
        """Brings the canvas to the update's volume: adds the chunks it lacks, or, when a chunk
        has come below those it holds (a gap filled late), draws them all again in sequence
        order, since later radials overwrite earlier ones."""
        volume = update.volume
        key = (volume.number, volume.time)
        urls = [chunk.url for chunk in volume.chunks]
        if key != self.drawn or urls[:len(self.added)] != self.added:
            self.canvas.clear()
            self.drawn, self.added = key, []
        for url, part in zip(urls[len(self.added):], update.parts[len(self.added):]):
            self.canvas.add(part, len(part))
            self.added.append(url)

    def show(self, update):
        """Writes the pictures of one update; returns None or the error line. The latest
        picture is a volume in the making: only the kept picture of a finished volume is warned
        about."""
        volume, reporter = update.volume, self.reporter
        self.draw(update)
        description = self.canvas.describe()
        key = (volume.number, volume.time)
        waiting = (self.showing is not None and self.showing != key
                   and description["verdict"] != "drawn")
        if update.new and waiting:
            reporter.tell(report.follow_waiting(volume, self.latest))
        elif update.new:
            result = tasks.publish(self.writer, self.canvas, self.latest, self.latest, description,
                                   self.options, checked=False)
            outcome = report.outcomes(result, self.options, checked=False)[0]
            if outcome.failure is not None:
                return outcome.failure
            self.showing = key
            reporter.tell(report.follow_updated(volume, len(update.new), self.latest))
            reporter.report(outcome)
        if update.finished:
            kept = tasks.join(self.folder, volume.picture_name)
            # The picture on show is of these very bytes: copied, not drawn again.
            shown = self.latest if self.showing == key and not sources.is_url(kept) else None
            self.kept_labels[self.options.path(kept)] = kept
            result = tasks.publish(self.writer, self.canvas, kept, kept, description, self.options,
                                   copy_of=shown)
            if result.errors:
                return result.errors[0]
            reporter.tell(report.follow_finished(volume, kept))
            gaps = report.volume_gaps(volume)
            if gaps:
                reporter.note(gaps)
            reporter.report(report.outcomes(result, self.options)[0])
        return None

    def stopped(self):
        # Counted from what the writer renamed into place, not after each publish returns: a
        # Ctrl-C just after a rename would leave that picture out of the count.
        written = self.writer.stop()
        done = self.writer.written[:written]
        latest = self.options.path(self.latest)
        kept = [self.kept_labels[path] for path in done if path != latest]
        self.reporter.say(report.follow_stopped(written, self.latest, done.count(latest), kept))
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
        for update in live.watch(site, storage_options=storage, interval=interval, retry=retry,
                                 start=found.volume):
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
