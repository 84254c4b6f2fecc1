"""Looking at kiv recordings: summary, latency plot, frames, JSON lines, a copy
for MCAP viewers, and many recordings as one Parquet dataset to query with SQL.

`kiv-inspect RECORDING.mcap` (or `python -m kiv_inspect`) prints the summary;
`inspect(path)` does the same work from Python and returns the `Summary`.
The files of a series (`runs/day_*.mcap`) are read as one recording.
"""

import os

from .recording import Cycle, Frame, InspectError, Recording
from .series import Series, gather, one_run, open_run
from .summary import Collector, Summary, format_summary


def scan(recording, sinks=(), summary=True):
    """Reads an open `Recording` (or `Series`) once; returns its `Summary`
    and `Collector` (None and None when `summary` is false).

    Each sink's `add_message` (where it has one) is called for every message
    of the cycle and camera channels as it is read, undecoded; its
    `add_cycle`/`add_frame` for every decoded cycle and frame. Messages are
    decoded only when someone takes the decoded form.
    """
    collector = Collector() if summary else None
    takers = [collector] if collector else []
    takers += sinks
    if isinstance(recording, Series):
        recording.file_listeners = [s.begin_file for s in takers if hasattr(s, "begin_file")]
    message_sinks = [s.add_message for s in sinks if hasattr(s, "add_message")]
    cycle_sinks = [s.add_cycle for s in takers if hasattr(s, "add_cycle")]
    frame_sinks = [s.add_frame for s in takers if hasattr(s, "add_frame")]
    decode = recording.decode if cycle_sinks or frame_sinks else None
    for message in recording.messages():
        for sink in message_sinks:
            sink(message)
        if decode is None:
            continue
        item = decode(message)
        if item is not None:
            for sink in cycle_sinks if isinstance(item, Cycle) else frame_sinks:
                sink(item)
    if collector is None:
        return None, None
    return collector.summary(recording), collector


def inspect(path):
    """The `Summary` of the recording at `path`, or of the files of one series
    given as a list of paths (in any order); raises `InspectError` for a file
    that is not a kiv recording, or files of more than one recording."""
    paths = [path] if isinstance(path, (str, bytes, os.PathLike)) else list(path)
    with open_run(one_run(gather(paths))) as recording:
        return scan(recording)[0]


__all__ = ["Collector", "Cycle", "Frame", "InspectError", "Recording", "Series", "Summary", "format_summary",
           "gather", "inspect", "open_run", "scan"]
