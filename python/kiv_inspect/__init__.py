"""Looking at kiv recordings: summary, latency plot, frames, JSON lines, a copy for MCAP viewers.

`kiv-inspect RECORDING.mcap` (or `python -m kiv_inspect`) prints the summary;
`inspect(path)` does the same work from Python and returns the `Summary`.
"""

from .recording import Cycle, Frame, InspectError, Recording
from .summary import Collector, Summary, format_summary


def scan(recording, sinks=()):
    """Reads an open `Recording` once; returns its `Summary` and `Collector`.

    Each sink's `add_cycle`/`add_frame` (where it has one) is called for every
    cycle and frame as it is read.
    """
    collector = Collector()
    cycle_sinks = [collector.add_cycle] + [s.add_cycle for s in sinks if hasattr(s, "add_cycle")]
    frame_sinks = [collector.add_frame] + [s.add_frame for s in sinks if hasattr(s, "add_frame")]
    for item in recording:
        for sink in cycle_sinks if isinstance(item, Cycle) else frame_sinks:
            sink(item)
    return collector.summary(recording), collector


def inspect(path):
    """The `Summary` of the recording at path; raises `InspectError` for a
    file that is not a kiv recording."""
    with Recording(path) as recording:
        return scan(recording)[0]


__all__ = ["Collector", "Cycle", "Frame", "InspectError", "Recording", "Summary", "format_summary", "inspect", "scan"]
