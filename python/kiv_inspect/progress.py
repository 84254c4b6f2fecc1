"""A progress bar on stderr while recordings are read, for a person at a terminal."""

import sys
import time

from .recording import CYCLE_TOPIC

# A read that ends sooner shows no bar at all.
DELAY = 1.0
INTERVAL = 0.2
WIDTH = 30


class ProgressBar:
    """Shows how far reading has come (bytes of the files) and the cycles read.

    Given a recording, it follows that one as a sink of its messages; else
    `show` is told how far a whole run has come. It draws only when the
    stream is a terminal, so piped or captured output never holds it;
    `clear()` erases it (before other output), and so does `close()`.
    """

    def __init__(self, recording=None, stream=None):
        self._recording = recording
        self._stream = sys.stderr if stream is None else stream
        self._active = hasattr(self._stream, "isatty") and self._stream.isatty()
        self._next = time.monotonic() + DELAY
        self._drawn = 0  # length of the line on screen
        self.cycles = 0

    def add_message(self, message):
        if message.topic == CYCLE_TOPIC:
            self.cycles += 1
        if self._active and time.monotonic() >= self._next:
            self.show(self._recording.position, self._recording.size, self.cycles)

    def show(self, done, total, cycles, note=""):
        """Draws the bar if it is due: `done` of `total` bytes read."""
        if not self._active or time.monotonic() < self._next:
            return
        self._next = time.monotonic() + INTERVAL
        fraction = min(done / total, 1.0) if total else 1.0
        filled = int(fraction * WIDTH)
        line = f"[{'#' * filled}{'.' * (WIDTH - filled)}] {fraction:4.0%}  {cycles} cycles{note}"
        self._stream.write("\r" + line.ljust(self._drawn))
        self._stream.flush()
        self._drawn = len(line)

    def clear(self):
        if self._drawn:
            self._stream.write("\r" + " " * self._drawn + "\r")
            self._stream.flush()
            self._drawn = 0

    def close(self):
        self.clear()
