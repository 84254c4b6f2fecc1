"""A progress bar on stderr while a recording is read, for a person at a terminal."""

import sys
import time

# A read that ends sooner shows no bar at all.
DELAY = 1.0
INTERVAL = 0.2
WIDTH = 30


class ProgressBar:
    """Shows how far through the file reading has come and the cycles read.

    It draws only when the stream is a terminal, so piped or captured output
    never holds it, and it erases itself on `close()`.
    """

    def __init__(self, recording, stream=None):
        self._recording = recording
        self._stream = sys.stderr if stream is None else stream
        self._active = hasattr(self._stream, "isatty") and self._stream.isatty()
        self._next = time.monotonic() + DELAY
        self._drawn = 0  # length of the line on screen
        self.cycles = 0

    def add_cycle(self, cycle):
        self.cycles += 1
        self._tick()

    def add_frame(self, frame):
        self._tick()

    def _tick(self):
        if not self._active or time.monotonic() < self._next:
            return
        self._next = time.monotonic() + INTERVAL
        size = self._recording.size
        fraction = min(self._recording.position / size, 1.0) if size else 1.0
        filled = int(fraction * WIDTH)
        line = f"[{'#' * filled}{'.' * (WIDTH - filled)}] {fraction:4.0%}  {self.cycles} cycles"
        self._stream.write("\r" + line.ljust(self._drawn))
        self._stream.flush()
        self._drawn = len(line)

    def close(self):
        if self._drawn:
            self._stream.write("\r" + " " * self._drawn + "\r")
            self._stream.flush()
            self._drawn = 0
