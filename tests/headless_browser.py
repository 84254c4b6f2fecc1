"""Headless Chromium (Debian's `chromium`) opening a page, and the page read
back over the DevTools protocol, for the tests that need a real browser."""

import json
import shutil
import subprocess
import tempfile
import time
import urllib.request
from pathlib import Path

from websockets.sync.client import connect

BROWSER = "chromium"
# A browser on a test machine reaches nothing but this machine: no
# background services, and every host name but the loopback address unresolvable.
FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
    "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-default-apps", "--no-pings",
    "--disable-domain-reliability", "--disable-client-side-phishing-detection", "--dns-prefetch-disable",
    "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
]


class HeadlessBrowser:
    """Chromium showing `url`; `evaluate(expression)` returns the expression's
    value in the page."""

    def __init__(self, url, timeout=60.0):
        executable = shutil.which(BROWSER)
        if executable is None:
            raise AssertionError(f"{BROWSER} is not installed: `make test` installs it (APT_PACKAGES)")
        self.profile = tempfile.TemporaryDirectory(prefix="kiv-browser-")
        self.log = Path(self.profile.name) / "browser.log"
        self.devtools = None
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen(
                [executable, *FLAGS, f"--user-data-dir={self.profile.name}/profile",
                 "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", url],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            )
        try:
            self.devtools = self._page(url, self._devtools_port(timeout), timeout)
        except BaseException:
            self.close()
            raise
        self._next_id = 0

    def _devtools_port(self, timeout):
        # The browser writes the port it took into its profile.
        written = Path(self.profile.name) / "profile" / "DevToolsActivePort"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if written.exists() and written.read_text().strip():
                return int(written.read_text().split()[0])
            time.sleep(0.05)
        raise AssertionError(f"{BROWSER} did not open its DevTools port:\n{self.log.read_text()}")

    def _page(self, url, port, timeout):
        deadline = time.monotonic() + timeout
        while True:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=timeout) as answer:
                targets = json.load(answer)
            page = next((t for t in targets if t.get("type") == "page" and t.get("url") == url), None)
            if page is not None:
                return connect(page["webSocketDebuggerUrl"], max_size=None, proxy=None, legacy=True)
            if time.monotonic() > deadline:
                raise AssertionError(f"{BROWSER} shows no page at {url}: {targets}")
            time.sleep(0.1)

    def evaluate(self, expression, timeout=30.0):
        self._next_id += 1
        self.devtools.send(json.dumps({"id": self._next_id, "method": "Runtime.evaluate",
                                       "params": {"expression": expression, "returnByValue": True}}))
        deadline = time.monotonic() + timeout
        while True:
            answer = json.loads(self.devtools.recv(max(0.0, deadline - time.monotonic())))
            if answer.get("id") == self._next_id:
                result = answer["result"]
                if "exceptionDetails" in result:
                    raise AssertionError(f"the page failed to evaluate {expression!r}: {result['exceptionDetails']}")
                return result["result"].get("value")

    def close(self):
        if self.devtools is not None:
            self.devtools.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.profile.cleanup()
