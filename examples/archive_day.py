"""Renders every volume of one radar site for one UTC day from the archive bucket, on a Dask
cluster, one task per volume:

    python3 examples/archive_day.py KTLX 2026-08-11 -o day --scheduler local:4
    python3 examples/archive_day.py KTLX 2026-08-11 -o s3://my-pictures/ktlx/ \\
        --scheduler tcp://scheduler:8786 --credentials

It lists the day's volumes (quilvane_render.list_archive: one file a volume, where the archive
holds one both as V06 and V06.gz), then each worker reads its volume from the bucket, draws its
sweep and writes OUT/SITE-YYYYMMDD-HHMMSS.png itself; only URLs,
options and small results pass through this script. It prints each picture as it is written,
one line per failure, and exits with 1 if any volume failed. --endpoint-url points s3:// at
another S3-compatible server. Needs quilvane[dask,cloud]."""

import argparse
import datetime
import os
import sys

import quilvane_render
from quilvane_render import cli, distributed, report, sources, tasks


def arguments(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0], formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("site", type=sources.site_name, help="the radar site, such as KTLX")
    parser.add_argument("day", type=datetime.date.fromisoformat, help="the UTC day, YYYY-MM-DD")
    parser.add_argument(
        "-o",
        "--output",
        default=".",
        metavar="DIR",
        help="the folder or URL for the pictures (default: here)",
    )
    parser.add_argument(
        "--scheduler",
        default="local:4",
        metavar="ADDRESS",
        type=cli.scheduler_argument,
        help="a Dask scheduler's address, or local:N for N local worker "
        "processes (default: %(default)s)",
    )
    parser.add_argument(
        "--bucket",
        default=quilvane_render.ARCHIVE_URL,
        metavar="URL",
        help="the archive bucket (default: %(default)s)",
    )
    parser.add_argument(
        "--endpoint-url",
        metavar="URL",
        help="the S3-compatible server for s3:// URLs (default: AWS)",
    )
    parser.add_argument(
        "--credentials",
        action="store_true",
        help="sign S3 requests with the AWS credentials of the environment, "
        "on the workers too (default: anonymous)",
    )
    return parser.parse_args(argv)


def main(argv=None):
    args = arguments(argv)
    s3 = quilvane_render.s3_options(args.endpoint_url, anonymous=not args.credentials)
    try:
        volumes = quilvane_render.list_archive(
            args.site, args.day, bucket_url=args.bucket, storage_options=s3
        )
    except sources.remote_errors() + (OSError,) as error:
        print(f"cannot list {args.bucket}: {report.remote_reason(error)}", file=sys.stderr)
        return 1
    if not volumes:
        print(f"no volumes of {args.site} on {args.day}", file=sys.stderr)
        return 1
    if not sources.is_url(args.output):
        os.makedirs(args.output, exist_ok=True)
    # Relative paths are this folder's, wherever the workers run.
    options = tasks.Options(s3=s3, cwd=os.getcwd())
    calls = [
        tasks.Call(
            volume.url,
            tasks.render_volume,
            ((volume.url,), tasks.join(args.output, volume.picture_name), options),
        )
        for volume in volumes
    ]
    failed = []

    def done(index, result):
        for line in result.errors:
            print(line, file=sys.stderr, flush=True)
        if result.errors:
            failed.append(index)
        else:
            print(f"{result.target}: {result.description['radials_drawn']} radials", flush=True)

    try:
        distributed.run(args.scheduler, calls, done)
    except distributed.Unreachable as error:
        print(error, file=sys.stderr)
        return 1
    except distributed.NoWorkers as error:  # the pictures printed above were written
        print(f"{args.scheduler}: {error}", file=sys.stderr)
        return 1
    print(
        f"{len(volumes) - len(failed)} of {len(volumes)} volumes of {args.site} on {args.day} "
        f"rendered into {args.output}"
    )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
