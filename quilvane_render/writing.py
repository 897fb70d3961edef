"""Writing files so that no reader ever sees part of one: each is written under a hidden
temporary name in its target folder, flushed to disk and renamed over the final name; a file for
a URL is uploaded once, whole. Pictures, the --geo sidecars and the viewer's page and animation
all go through write_atomically.

Owns the temporary names, their clean-up, and counting the pictures written. Rendering itself is
quilvane.process_and_describe's (or the drawing a caller passes), which writes its path in place
and describes what it drew; where inputs come from is sources'.
"""

import os
import tempfile
import threading

import quilvane

from . import sources

TEMPORARY_SUFFIX = b".tmp"
RANDOM_LENGTH = 8  # the letters tempfile puts between prefix and suffix
NAME_MAX = 255  # bytes of a file name, where the file system does not say


def _umask():
    # Read once, at import: os.umask can only be read by setting it.
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


FILE_MODE = 0o666 & ~_umask()  # what a plain open() would have given the picture


class Stopped(Exception):
    """The writer was stopped while this picture was being rendered; it was not written."""


class Refused(Exception):
    """The picture, once drawn, was refused by what its drawing said of it; it was not written.
    Its args: the description and the complaint."""

    @property
    def description(self):
        return self.args[0]

    @property
    def complaint(self):
        return self.args[1]


def render_file(chunk, path):
    """Renders chunk (a buffer, or a quilvane.Canvas for the chunks it holds) to path in place
    (bytes, so that any file name reaches the file system) with process_chunk's drawing; returns
    (None, what describe_chunk says of chunk, from the decode that drew it): the picture keeps
    the name it was written for."""
    if isinstance(chunk, quilvane.Canvas):
        chunk.write(os.fsencode(path))
        return None, chunk.describe()
    return None, quilvane.process_and_describe(chunk, len(chunk), os.fsencode(path))


def render_checked(render, chunk, path, refuse):
    """render(chunk, path), then Refused when refuse (if given) has a complaint about the
    description it returned."""
    name, description = render(chunk, path)
    complaint = refuse(description) if refuse is not None else ""
    if complaint:
        raise Refused(description, complaint)
    return name, description


def name_max(folder):
    try:
        return os.pathconf(folder, "PC_NAME_MAX")
    except OSError, ValueError:
        return NAME_MAX


def temporary_beside(target):
    """A new empty file, hidden, in target's folder, with the mode a new file would get. Its name
    is target's, shortened where needed so that any name that fits the file system has a
    temporary name that fits too."""
    folder, name = os.path.split(os.fsencode(target))
    folder = folder or b"."
    room = name_max(folder) - len(b"." + b"." + TEMPORARY_SUFFIX) - RANDOM_LENGTH
    descriptor, temporary = tempfile.mkstemp(
        prefix=b"." + name[: max(room, 0)] + b".", suffix=TEMPORARY_SUFFIX, dir=folder
    )
    try:
        os.fchmod(descriptor, FILE_MODE)
    finally:
        os.close(descriptor)
    return temporary


def flush(path):
    """Waits until the file's bytes are on disk: a full disk can surface only now."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def remove_quietly(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def replace(temporary, target):
    os.replace(temporary, os.fsencode(target))


def write_atomically(target, fill, commit=replace):
    """fill(temporary) writes the file under a hidden temporary name beside target; it is then
    flushed to disk and commit(temporary, target) renames it over target, so that readers see
    the old file or the new one whole. On any failure the temporary file is removed and target
    is left as it was."""
    temporary = temporary_beside(target)
    try:
        fill(temporary)
        flush(temporary)
        commit(temporary, target)
    except BaseException:
        remove_quietly(temporary)
        raise


def write_bytes(target, data, storage_options=None):
    """Writes data as target: a local file atomically, an object in one upload."""
    if sources.is_url(target):
        fs, path = sources.filesystem(target, storage_options)
        fs.pipe_file(path, data)
        return

    def fill(temporary):
        with open(temporary, "wb") as file:
            file.write(data)

    write_atomically(target, fill)


class PictureWriter:
    """Writes pictures atomically, to local paths or URLs, and counts them. Safe to share
    between threads. After stop(), pictures still being rendered are thrown away, so that the
    count that stop() returns is what exists."""

    def __init__(self, options_for=None):
        self.options_for = options_for or (lambda url: None)  # a URL's storage_options
        self.written = []
        self._lock = threading.Lock()
        self._stopped = False

    def write(self, chunk, target, render=render_file, refuse=None):
        """Renders chunk as the picture target with render(chunk, path), which returns (name,
        description): name None, or another name in target's folder for the picture, known once
        it is drawn; description what the decode that drew it says. Returns (the name written,
        description). Raises OSError or ValueError when it cannot be written (the old picture,
        if any, is then left as it was), Stopped after stop(). refuse(description), when given,
        says why the picture must not be written ("" when it may): then Refused is raised and
        the old picture left as it was."""
        if sources.is_url(target):
            return self._upload(chunk, target, render, refuse)
        drawn = []

        def fill(temporary):
            name, description = render_checked(render, chunk, temporary, refuse)
            drawn.append((name or target, description))

        write_atomically(target, fill, lambda temporary, _: self._commit(temporary, drawn[0][0]))
        return drawn[0]

    def copy(self, source, target):
        """Writes the picture source, already written, again as target."""

        def fill(temporary):
            with open(source, "rb") as reader, open(temporary, "wb") as writer:
                writer.write(reader.read())

        write_atomically(target, fill, self._commit)

    def stop(self):
        """Lets no further picture be written; returns how many were."""
        with self._lock:
            self._stopped = True
            return len(self.written)

    def _commit(self, temporary, target):
        with self._lock:
            if self._stopped:
                raise Stopped(target)
            self.written.append(target)
            try:
                replace(temporary, target)
            except BaseException:
                if os.path.lexists(temporary):  # not renamed: Ctrl-C can only come after
                    self.written.pop()
                raise

    def _upload(self, chunk, target, render, refuse):
        descriptor, temporary = tempfile.mkstemp(suffix=".png")
        os.close(descriptor)
        try:
            name, description = render_checked(render, chunk, temporary, refuse)
            target = name or target
            fs, path = sources.filesystem(target, self.options_for(target))
            with self._lock:
                if self._stopped:
                    raise Stopped(target)
            fs.put_file(temporary, path)  # an object appears whole or not at all
            with self._lock:
                self.written.append(target)
        finally:
            remove_quietly(temporary)
        return target, description


def write_picture(chunk, target, storage_options=None):
    """Renders chunk as the picture target (a path or a URL), atomically."""
    PictureWriter(lambda url: storage_options).write(chunk, target)
