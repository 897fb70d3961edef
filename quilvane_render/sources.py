"""Where radar data comes from: local paths and fsspec URLs (s3:// through s3fs, http(s)://,
file://), the two public bucket layouts and the names of their keys, listings, gzip-compressed
volumes, and names from listings made safe for an output folder.

Owns reading bytes and listing folders. The newest-volume search and the live loop belong to
live, writing pictures to writing. fsspec and s3fs are imported here only when a URL is used.
"""

import contextlib
import dataclasses
import datetime
import mmap
import os
import re
import stat
import sys
import warnings
import zlib

CHUNKS_BUCKET = "unidata-nexrad-level2-chunks"
ARCHIVE_BUCKET = "unidata-nexrad-level2"
CHUNKS_URL = f"s3://{CHUNKS_BUCKET}"
ARCHIVE_URL = f"s3://{ARCHIVE_BUCKET}"

VOLUME_NUMBERS = range(1, 1000)  # the real-time layout reuses these round-robin
START, INTERMEDIATE, END = "S", "I", "E"
GZIP_MAGIC = b"\x1f\x8b\x08"
# Real volumes expand to well under 200 MB; past this a gzip file is refused, not decompressed.
MAX_GUNZIPPED = 1 << 30
GUNZIP_STEP = 1 << 24
S3_PROTOCOLS = ("s3", "s3a")
# Public buckets are read anonymously; one plain GET per object (no HEAD, no ranged parts).
S3_DEFAULTS = {"anon": True, "max_concurrency": 1}
ATTEMPTS = "attempts"  # the storage option that sets s3fs's own attempts per request
CLOUD_EXTRA = "pip install 'quilvane[cloud]'"

URL_PATTERN = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
SITE_PATTERN = re.compile(r"[A-Z0-9]{4}")
# SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-T: the volume's start time, the chunk's sequence, its kind.
CHUNK_NAME = re.compile(r"(?P<time>\d{8}-\d{6})-(?P<sequence>\d{3,4})-(?P<kind>[SIE])")
# YYYY/MM/DD/SITE/SITEYYYYMMDD_HHMMSS_V06, older ones without the version or gzip-compressed.
ARCHIVE_NAME = re.compile(r"(?P<site>[A-Z0-9]{4})(?P<time>\d{8}_\d{6})(?:_V\d{2})?(?P<gz>\.gz)?")


class MissingDependency(RuntimeError):
    """A URL needs an optional package that is not installed."""


class UnsafeName(ValueError):
    """A name from a listing that would not stay inside the output folder."""


def loaded(module, *names):
    """The named classes of module if it has been imported, else none: what was never imported
    cannot have raised, and looking must not import it."""
    found = sys.modules.get(module)
    return tuple(getattr(found, name) for name in names) if found is not None else ()


def remote_errors():
    """The errors that talking to a server can raise, besides OSError."""
    return (
        MissingDependency,
        ValueError,
        LookupError,
        *loaded("botocore.exceptions", "BotoCoreError", "ClientError"),
        *loaded("aiohttp", "ClientError"),
    )


def is_url(text):
    return isinstance(text, str) and URL_PATTERN.match(text) is not None


def protocol(url):
    return url.split("://", 1)[0].lower()


def site_name(text):
    """The site's identifier in the buckets' upper case; anything but four letters or digits is
    refused, since it becomes part of keys and of file names."""
    site = text.upper()
    if not SITE_PATTERN.fullmatch(site):
        raise ValueError(f"not a radar site identifier (four letters or digits): {text!r}")
    return site


def s3_options(endpoint_url=None, anonymous=True):
    """Storage options for s3fs: anonymous unless asked, at another S3-compatible server when
    given one."""
    options = {"anon": anonymous}
    if endpoint_url is not None:
        options["endpoint_url"] = endpoint_url
    return options


def filesystem(url, storage_options=None):
    """The fsspec filesystem of url and the path within it."""
    try:
        import fsspec
    except ImportError:
        raise MissingDependency(f"URLs need fsspec: {CLOUD_EXTRA}") from None
    options = dict(storage_options or {})
    # s3fs's own attempts per request: a setting of the filesystem, not an argument it takes.
    attempts = options.pop(ATTEMPTS, None)
    if protocol(url) in S3_PROTOCOLS:
        options = S3_DEFAULTS | options
    try:
        fs, path = fsspec.core.url_to_fs(url, **options)
        if attempts is not None and hasattr(fs, "retries"):
            fs.retries = attempts
        return fs, path
    except ImportError as error:
        raise MissingDependency(
            f"{protocol(url)}:// URLs need a package that is not installed ({error}): {CLOUD_EXTRA}"
        ) from None


def join(url, *parts):
    return "/".join([url.rstrip("/"), *(str(part).strip("/") for part in parts)])


def last_part(url_or_key):
    return url_or_key.rsplit("/", 1)[-1]


def safe_name(key):
    """The last part of a key, if it may name a file in an output folder. A hostile or
    misconfigured server can list anything."""
    name = last_part(key)
    if name in ("", ".", "..") or "\0" in name:
        raise UnsafeName(f"{key!r}: refused: its name {name!r} cannot name a file")
    return name


def utc_time(text, layout):
    return datetime.datetime.strptime(text, layout).replace(tzinfo=datetime.UTC)


def picture_name(site, time):
    """SITE-YYYYMMDD-HHMMSS.png: the picture of a volume of site that began at time."""
    return f"{site}-{time:%Y%m%d-%H%M%S}.png"


def missing(sequences):
    """The sequence numbers absent before the highest of sequences."""
    present = set(sequences)
    return [n for n in range(1, max(present, default=0) + 1) if n not in present]


@dataclasses.dataclass(frozen=True)
class Chunk:
    """One object of the real-time layout: SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-T."""

    url: str
    site: str
    volume: int
    time: datetime.datetime  # the volume's start, from the key, in UTC
    sequence: int  # its place in the volume, from 1
    kind: str  # START (with the volume header), INTERMEDIATE or END
    size: int | None = None

    @property
    def name(self):
        return last_part(self.url)


@dataclasses.dataclass(frozen=True)
class ArchiveVolume:
    """One whole volume of the archive layout: YYYY/MM/DD/SITE/SITEYYYYMMDD_HHMMSS_V06[.gz]."""

    url: str
    site: str
    time: datetime.datetime
    compressed: bool  # named .gz; the bytes decide, see gunzip
    size: int | None = None

    @property
    def name(self):
        return last_part(self.url)

    @property
    def picture_name(self):
        """SITE-YYYYMMDD-HHMMSS.png, as for a real-time volume."""
        return picture_name(self.site, self.time)


def parse_chunk(url, size=None):
    """The Chunk that url names, or None when it is not a real-time chunk key."""
    parts = url.split("/")
    if url.endswith("/") or len(parts) < 3:
        return None
    site, volume, name = parts[-3:]
    match = CHUNK_NAME.fullmatch(name)
    if not (
        match
        and SITE_PATTERN.fullmatch(site)
        and volume.isdecimal()
        and int(volume) in VOLUME_NUMBERS
    ):
        return None
    try:
        time = utc_time(match["time"], "%Y%m%d-%H%M%S")
    except ValueError:
        return None
    return Chunk(url, site, int(volume), time, int(match["sequence"]), match["kind"], size)


def parse_archive_volume(url, size=None):
    """The ArchiveVolume that url names, or None (an _MDM file, say, is not a volume)."""
    match = ARCHIVE_NAME.fullmatch(last_part(url))
    if not match:
        return None
    try:
        time = utc_time(match["time"], "%Y%m%d_%H%M%S")
    except ValueError:
        return None
    return ArchiveVolume(url, match["site"], time, match["gz"] is not None, size)


VOLUME_RENAMED = "Volume is now VolumeListing (quilvane.Volume is the decoded data)"


def __getattr__(name):
    if name == "Volume":  # the old name of VolumeListing, until programs have moved
        warnings.warn(VOLUME_RENAMED, DeprecationWarning, stacklevel=2)
        return VolumeListing
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


@dataclasses.dataclass(frozen=True)
class VolumeListing:
    """The chunks of one real-time volume that exist so far, in sequence order: a listing of
    the bucket, not the decoded data (quilvane.Volume)."""

    site: str
    number: int
    chunks: tuple[Chunk, ...]

    @property
    def time(self):
        return self.chunks[0].time

    @property
    def complete(self):
        return any(chunk.kind == END for chunk in self.chunks)

    @property
    def picture_name(self):
        """SITE-YYYYMMDD-HHMMSS.png, from the volume's start time in its keys."""
        return picture_name(self.site, self.time)

    def missing(self):
        """The sequence numbers absent before the last chunk that is there."""
        return missing(chunk.sequence for chunk in self.chunks)


@dataclasses.dataclass(frozen=True)
class VolumeId:
    """What a name says of the volume that an input belongs to; a part it does not say is None."""

    site: str | None
    number: int | None  # the real-time layout's VOLUME
    time: datetime.datetime  # the volume's start, in UTC


def volume_id(source):
    """The VolumeId that source's name gives, or None when it says nothing: a real-time key (or
    a local path laid out as SITE/VOLUME/NAME) gives site, number and start time, an archive
    volume site and time, a bare chunk name (as the buckets name chunks) the start time alone."""
    chunk = parse_chunk(source)
    if chunk is not None:
        return VolumeId(chunk.site, chunk.volume, chunk.time)
    archive = parse_archive_volume(source)
    if archive is not None:
        return VolumeId(archive.site, None, archive.time)
    match = CHUNK_NAME.fullmatch(last_part(source))
    if match is None:
        return None
    try:
        return VolumeId(None, None, utc_time(match["time"], "%Y%m%d-%H%M%S"))
    except ValueError:
        return None


def sequence_of(source):
    """A chunk's place in its volume from its name; 0 when the name gives none."""
    match = CHUNK_NAME.fullmatch(last_part(source))
    return int(match["sequence"]) if match else 0


@dataclasses.dataclass(frozen=True)
class VolumeGroup:
    """The inputs of one volume, in the order they draw: chunks by sequence number."""

    volume: VolumeId | None  # None: the name says nothing, so the input is a volume of its own
    sources: tuple[str, ...]

    def missing(self):
        """The sequence numbers absent from a volume of chunks; none for an input that is a
        volume of its own, or for names that give no sequence."""
        numbers = {sequence_of(source) for source in self.sources}
        return [] if self.volume is None or 0 in numbers else missing(numbers)


def group_volumes(inputs):
    """The inputs grouped by volume, in the order of each volume's first input. Chunks whose
    names give the same site, number and start time are one volume; an archive volume, and an
    input whose name says nothing of its volume, is a group of its own."""
    groups = {}
    for index, source in enumerate(inputs):
        volume = volume_id(source)
        whole = volume is None or (
            volume.number is None and CHUNK_NAME.fullmatch(last_part(source)) is None
        )
        key = ("whole", index) if whole else ("chunks", volume.site, volume.number, volume.time)
        groups.setdefault(key, (volume, []))[1].append(source)
    return [
        VolumeGroup(volume, tuple(sorted(members, key=sequence_of)))
        for volume, members in groups.values()
    ]


def ranges(numbers):
    """1, 2, 3, 5 as '1-3, 5'."""
    spans = []
    for number in numbers:
        if spans and spans[-1][1] == number - 1:
            spans[-1][1] = number
        else:
            spans.append([number, number])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


@dataclasses.dataclass
class Listing:
    """One folder: the URLs of its subfolders (ending in /) and of its objects, with sizes."""

    folders: list[str]
    objects: list[tuple[str, int | None]]
    requests: int  # listing requests it took


def local_path(source):
    """The path on this machine of a local path or a file:// URL; None for other URLs."""
    if not is_url(source):
        return source
    return source[len("file://") :] if protocol(source) == "file" else None


def list_local(folder):
    """Lists a folder on this machine, one level deep, by name, without fsspec; raises
    OSError."""
    folders, objects = [], []
    with os.scandir(folder) as listing:
        entries = sorted(listing, key=lambda entry: entry.name)
        for entry in entries:
            path = os.path.join(folder, entry.name)
            if entry.is_dir():
                folders.append(path.rstrip("/") + "/")
            else:  # a link that leads nowhere is left to reading, which says why
                objects.append((path, entry.stat().st_size if entry.is_file() else None))
    return Listing(folders, objects, 1)


def list_folder(url, storage_options=None):
    """Lists the folder url (a URL, or a local path), one level deep. A missing folder is an
    empty one, as on S3; a missing bucket raises FileNotFoundError."""
    if not is_url(url):
        return list_local(url)
    fs, path = filesystem(url, storage_options)
    if protocol(url) in S3_PROTOCOLS:
        return _list_s3(fs, url, path)
    try:
        entries = fs.ls(path, detail=True)
    except FileNotFoundError:
        entries = []
    folders, objects = [], []
    for entry in entries:
        full = fs.unstrip_protocol(entry["name"])
        if entry["type"] == "directory":
            folders.append(full.rstrip("/") + "/")
        else:
            objects.append((full, entry.get("size")))
    return Listing(folders, objects, 1)


def _list_s3(fs, url, path):
    # One ListObjectsV2 request a page: s3fs's own ls would add a second one for every empty
    # folder, and its listings cache would hide new chunks from a poll.
    bucket, _, key = path.partition("/")
    prefix = key.rstrip("/") + "/" if key.strip("/") else ""
    base = f"{protocol(url)}://{bucket}/"
    folders, objects, requests, token = [], [], 0, None
    while True:
        page = fs.call_s3(
            "list_objects_v2",
            Bucket=bucket,
            Prefix=prefix,
            Delimiter="/",
            **({"ContinuationToken": token} if token else {}),
        )
        requests += 1
        folders += [base + entry["Prefix"] for entry in page.get("CommonPrefixes", [])]
        objects += [(base + entry["Key"], entry.get("Size")) for entry in page.get("Contents", [])]
        token = page.get("NextContinuationToken")
        if not page.get("IsTruncated") or not token:
            return Listing(folders, objects, requests)


def volume_url(site, volume, bucket_url=CHUNKS_URL):
    return join(bucket_url, site, volume) + "/"


def chunks_in(listing):
    """The chunks of a listing in sequence order, and the URLs of its other objects."""
    chunks, others = [], []
    for url, size in listing.objects:
        chunk = parse_chunk(url, size)
        if chunk is None:
            others.append(url)
        else:
            chunks.append(chunk)
    chunks.sort(key=lambda chunk: (chunk.time, chunk.sequence))
    return chunks, others


def volume_numbers(listing):
    """The volume numbers among the folders of a site's listing, ascending."""
    parts = (last_part(url.rstrip("/")) for url in listing.folders)
    return sorted({int(part) for part in parts if part.isdecimal() and int(part) in VOLUME_NUMBERS})


def list_volumes(site, *, bucket_url=CHUNKS_URL, storage_options=None):
    """The volume numbers that hold anything for site in the real-time layout, ascending.
    Volumes are reused round-robin: the newest is not the highest (see live.latest_volume)."""
    site = site_name(site)
    return volume_numbers(list_folder(join(bucket_url, site) + "/", storage_options))


def volume_from(site, number, listing):
    """The volume that a listing of its folder shows. A reused number may still hold chunks of
    the round before: the volume is the chunks of the newest start time."""
    chunks = [c for c in chunks_in(listing)[0] if c.site == site and c.volume == number]
    newest = max((c.time for c in chunks), default=None)
    return VolumeListing(site, number, tuple(c for c in chunks if c.time == newest))


def list_chunks(site, volume, *, bucket_url=CHUNKS_URL, storage_options=None):
    """The VolumeListing of site and volume number: its chunks so far, in sequence order."""
    site = site_name(site)
    listing = list_folder(volume_url(site, volume, bucket_url), storage_options)
    return volume_from(site, int(volume), listing)


def list_archive(site, day, *, bucket_url=ARCHIVE_URL, storage_options=None):
    """The whole volumes of site for one UTC day (a date) in the archive layout, in time order,
    one file each (see one_per_volume). Other objects of the listing, such as _MDM files, are
    not volumes and are left out."""
    site = site_name(site)
    listing = list_folder(join(bucket_url, f"{day:%Y/%m/%d}", site) + "/", storage_options)
    volumes = [parse_archive_volume(url, size) for url, size in listing.objects]
    volumes = [v for v in volumes if v is not None and v.site == site]
    kept = set(one_per_volume([v.url for v in volumes])[0])
    return sorted((v for v in volumes if v.url in kept), key=lambda v: v.time)


def one_per_volume(sources_):
    """The sources with one file of each archive volume, and those left out: the archive holds
    some volumes twice, as V06 and V06.gz, and the uncompressed one is read as it is. Sources
    that are not archive volumes are all kept."""
    chosen = {}
    for source in sources_:
        volume = parse_archive_volume(source)
        if volume is None:
            continue
        key = (volume.site, volume.time)
        if key not in chosen or (chosen[key].compressed and not volume.compressed):
            chosen[key] = volume
    kept = {volume.url for volume in chosen.values()}
    return (
        [s for s in sources_ if parse_archive_volume(s) is None or s in kept],
        [s for s in sources_ if parse_archive_volume(s) is not None and s not in kept],
    )


def gunzip(data):
    """data itself, or its decompressed bytes when it is gzip-compressed (one or more members).
    Whether it is compressed is seen in its first bytes, not in its name."""
    if bytes(data[: len(GZIP_MAGIC)]) != GZIP_MAGIC:
        return data
    out = bytearray()
    rest = data  # a mapped file is read in place; a view of it would keep it from closing
    while bytes(rest[: len(GZIP_MAGIC)]) == GZIP_MAGIC:
        inflater = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
        try:
            while not inflater.eof:
                piece = inflater.decompress(rest, GUNZIP_STEP)
                rest = inflater.unconsumed_tail
                out += piece
                if len(out) > MAX_GUNZIPPED:
                    raise ValueError(f"gzip data expands beyond {MAX_GUNZIPPED >> 20} MiB")
                if not piece and not rest:
                    break
        except zlib.error as error:
            raise ValueError(f"damaged gzip data: {error}") from None
        if not inflater.eof:
            raise ValueError("gzip data cut short")
        rest = inflater.unused_data
    return bytes(out)


@contextlib.contextmanager
def mapped(path):
    """The file's bytes, mapped rather than copied. Empty files cannot be mapped, and pipes and
    other special files have no size to map: those are read."""
    with open(path, "rb") as file:
        info = os.fstat(file.fileno())
        if not stat.S_ISREG(info.st_mode) or info.st_size == 0:
            yield file.read()
            return
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as view:
            yield view


def read_url(url, storage_options=None):
    """The whole object at url, read in one request, without a temporary file."""
    fs, path = filesystem(url, storage_options)
    return fs.cat_file(path)


def read_urls(urls, storage_options=None):
    """The objects at urls, fetched at once; an exception in place of each that failed."""
    if not urls:
        return []
    fs, _ = filesystem(urls[0], storage_options)
    paths = [filesystem(url, storage_options)[1] for url in urls]
    # Whole objects, by their literal names: cat would take * ? [ in a key for a pattern.
    return fs.cat_ranges(paths, None, None, on_error="return")


@contextlib.contextmanager
def opened(source, storage_options=None):
    """The bytes of one input: a local file mapped, a URL read whole; gunzipped if it is
    gzip-compressed."""
    if is_url(source):
        yield gunzip(read_url(source, storage_options))
        return
    with mapped(source) as data:
        yield gunzip(data)


def fetch_volume(volume, storage_options=None):
    """The bytes of a volume: a VolumeListing's chunks concatenated in sequence order, or a whole
    volume (an ArchiveVolume or a URL), gunzipped if it is compressed."""
    if isinstance(volume, VolumeListing):
        parts = read_urls([chunk.url for chunk in volume.chunks], storage_options)
        for chunk, part in zip(volume.chunks, parts):
            if isinstance(part, BaseException):
                part.add_note(f"reading {chunk.url}")
                raise part
        return b"".join(parts)
    url = volume.url if isinstance(volume, ArchiveVolume) else volume
    return gunzip(read_url(url, storage_options))
