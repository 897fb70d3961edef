"""A local S3 server whose access checks are on, for tests/host/dev_test.sh, which starts it
through ./dev python FOLDER and stops it with SIGTERM: moto on 127.0.0.1 at a free port, with a
private bucket that holds one chunk and an IAM user whose key (FAKE_KEY_ID, FAKE_SECRET, made
up for these tests and valid nowhere else) may read it. moto checks every request after its
first INITIAL_NO_AUTH_ACTION_COUNT, which are the ones that set the server up. The server's URL
is written to FOLDER/url once it refuses an anonymous request and serves a signed one."""

import json
import os
import signal
import sys
import urllib.error
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import level2_builder  # noqa: E402
import s3_support  # noqa: E402

FAKE_KEY_ID = "AKIAQUILVANEFAKETEST"
FAKE_SECRET = "quilvane-fake-secret-for-tests-only"
USER = "quilvane-test"
BUCKET = "quilvane-private"
KEY = "KTST/1/chunk"
# The requests that set the server up, all before moto starts checking: the user, its policy,
# its key, the bucket and the chunk.
SETUP_REQUESTS = 5
READ_POLICY = {
    "Version": "2012-10-17",
    "Statement": [
        {"Effect": "Allow", "Action": ["s3:GetObject", "s3:ListBucket"], "Resource": "*"}
    ],
}


def chunk():
    radials = b"".join(
        level2_builder.radial(tenths / 10, [120] * 300) for tenths in range(0, 3600, 5)
    )
    return level2_builder.chunk([radials])


def set_up(url):
    import boto3

    # The key that moto makes is random; the tests sign with made-up fixed values instead.
    from moto.core import DEFAULT_ACCOUNT_ID
    from moto.iam.models import iam_backends

    options = {"endpoint_url": url, "region_name": s3_support.REGION, **s3_support.TEST_KEY}
    iam = boto3.client("iam", **options)
    iam.create_user(UserName=USER)
    iam.put_user_policy(UserName=USER, PolicyName="read", PolicyDocument=json.dumps(READ_POLICY))
    iam.create_access_key(UserName=USER)
    key = iam_backends[DEFAULT_ACCOUNT_ID]["aws"].get_user(USER).access_keys[0]
    key.access_key_id, key.secret_access_key = FAKE_KEY_ID, FAKE_SECRET
    s3 = boto3.client("s3", **options)
    s3.create_bucket(Bucket=BUCKET)
    s3.put_object(Bucket=BUCKET, Key=KEY, Body=chunk())


def check(url):
    """That the checks are on: an anonymous read is refused and one signed with the key is not."""
    import boto3

    try:
        urllib.request.urlopen(f"{url}/{BUCKET}/{KEY}", timeout=10).close()
    except urllib.error.HTTPError as error:
        if error.code != 403:
            raise
    else:
        raise SystemExit("s3_auth_server: an anonymous read was served: access checks are off")
    s3 = boto3.client(
        "s3",
        endpoint_url=url,
        region_name=s3_support.REGION,
        aws_access_key_id=FAKE_KEY_ID,
        aws_secret_access_key=FAKE_SECRET,
    )
    s3.get_object(Bucket=BUCKET, Key=KEY)["Body"].read()


def main():
    folder = Path(sys.argv[1])
    os.environ.clear()
    os.environ.update(s3_support.hermetic({}, folder))
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = str(SETUP_REQUESTS)
    from moto.server import ThreadedMotoServer

    port = s3_support.free_port()
    url = f"http://{s3_support.HOST}:{port}"
    server = ThreadedMotoServer(ip_address=s3_support.HOST, port=port, verbose=False)
    server.start()
    try:
        set_up(url)
        check(url)
        (folder / "url.tmp").write_text(url)
        (folder / "url.tmp").replace(folder / "url")
        signal.sigwait({signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
    finally:
        server.stop()


if __name__ == "__main__":
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT, signal.SIGHUP})
    main()
