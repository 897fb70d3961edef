"""Headless Chromium for the viewer's tests, driven through the DevTools protocol over a pipe
(fds 3 and 4 of the browser; NUL-terminated JSON), with nothing but the standard library:
open a page, wait for what it shows, click, press keys, take screenshots."""

import base64
import io
import json
import os
import select
import shutil
import subprocess
import time

import numpy as np
from PIL import Image

# The binary itself where Debian installs it, or whatever a PATH offers.
CANDIDATES = ("/usr/lib/chromium/chromium", "chromium", "chromium-browser")
FLAGS = (
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-extensions",
    "--disable-dev-shm-usage",
    "--hide-scrollbars",
    "--mute-audio",
    "--force-device-scale-factor=1",
    "--remote-debugging-pipe",
)
# The sanitizer run preloads its runtime into the tests; the browser is not under test.
DROPPED_ENVIRONMENT = (
    "LD_PRELOAD",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "PYTHONMALLOC",
)
REPLY_SECONDS = 30
POLL_SECONDS = 0.05
HIGH_FD = 10  # the pipe's ends are moved above the descriptors the browser must receive


def find_chromium():
    for candidate in CANDIDATES:
        found = (
            candidate
            if os.path.isabs(candidate) and os.access(candidate, os.X_OK)
            else (None if os.path.isabs(candidate) else shutil.which(candidate))
        )
        if found:
            return found
    return None


def high(descriptor):
    import fcntl

    moved = fcntl.fcntl(descriptor, fcntl.F_DUPFD_CLOEXEC, HIGH_FD)
    os.close(descriptor)
    return moved


class BrowserError(RuntimeError):
    pass


class Browser:
    """One headless Chromium, its profile in profile_dir; pages are opened as new targets."""

    def __init__(self, binary, profile_dir):
        to_browser_read, self.to_browser = map(high, os.pipe())
        self.from_browser, from_browser_write = map(high, os.pipe())
        argv = [binary, *FLAGS, f"--user-data-dir={profile_dir}"]
        if os.geteuid() == 0:
            argv.append("--no-sandbox")  # the sandbox refuses to run as root
        argv.append("about:blank")
        environment = {k: v for k, v in os.environ.items() if k not in DROPPED_ENVIRONMENT}
        # bash, since sh cannot redirect descriptors above 9: the browser reads fd 3, writes 4.
        self.process = subprocess.Popen(
            [
                "bash",
                "-c",
                f'exec "$@" 3<&{to_browser_read} 4>&{from_browser_write} '
                f'{to_browser_read}<&- {from_browser_write}>&-',
                "chromium",
                *argv,
            ],
            pass_fds=(to_browser_read, from_browser_write),
            env=environment,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.next_id = 0
        self.pending = b""
        self.events = []
        self.call("Browser.getVersion")

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def receive(self):
        deadline = time.monotonic() + REPLY_SECONDS
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise BrowserError("the browser did not answer")
            data = os.read(self.from_browser, 1 << 20)
            if not data:
                raise BrowserError(f"the browser ended (status {self.process.poll()})")
            self.pending += data
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def call(self, method, params=None, session=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.receive()
            if message.get("id") == wanted:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def open(self, url, width, height):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})[
            "sessionId"
        ]
        page = Page(self, target, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False},
        )
        page.navigate(url)
        return page

    def close(self):
        try:
            self.send("Browser.close")
            self.process.wait(timeout=REPLY_SECONDS)
        except OSError, subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        finally:
            os.close(self.to_browser)
            os.close(self.from_browser)


class Page:
    def __init__(self, browser, target, session):
        self.browser, self.target, self.session = browser, target, session

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def events(self, method):
        return [
            e
            for e in self.browser.events
            if e.get("sessionId") == self.session and e.get("method") == method
        ]

    def navigate(self, url):
        self.call("Page.navigate", {"url": url})
        self.wait("document.readyState === 'complete'")

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait(self, expression, seconds=REPLY_SECONDS):
        """Waits until expression is true in the page; returns how long it took."""
        started = time.monotonic()
        while not self.evaluate(f"Boolean({expression})"):
            if time.monotonic() - started > seconds:
                raise BrowserError(f"still false after {seconds} s: {expression}")
            time.sleep(POLL_SECONDS)
        return time.monotonic() - started

    def rect(self, selector):
        """The element's box on the page: left, top, width, height."""
        box = self.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
            f".getBoundingClientRect(); return [r.left, r.top, r.width, r.height];"
            f" }})()"
        )
        if box is None:
            raise BrowserError(f"no element {selector}")
        return box

    def centre(self, selector):
        left, top, width, height = self.rect(selector)
        return left + width / 2, top + height / 2

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call(
                "Input.dispatchMouseEvent",
                {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
            )

    def click_on(self, selector):
        self.click(*self.centre(selector))

    def wheel(self, x, y, delta_y):
        self.call(
            "Input.dispatchMouseEvent",
            {"type": "mouseWheel", "x": x, "y": y, "deltaX": 0, "deltaY": delta_y},
        )

    def press(self, key, code, key_code):
        for kind in ("rawKeyDown", "keyUp"):
            self.call(
                "Input.dispatchKeyEvent",
                {"type": kind, "key": key, "code": code, "windowsVirtualKeyCode": key_code},
            )

    def screenshot(self):
        """The viewport's pixels, as a height x width x 3 array of bytes."""
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with Image.open(io.BytesIO(base64.b64decode(data))) as image:
            return np.asarray(image.convert("RGB")).copy()

    def save_screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as file:
            file.write(base64.b64decode(data))

    def close(self):
        self.browser.call("Target.closeTarget", {"targetId": self.target})
