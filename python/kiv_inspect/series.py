"""Runs: the recordings the paths given make, each read as one.

A recording started with a split is a series of complete files,
`{stem}_{index:04d}{suffix}`, each carrying one "kiv.series" metadata record:
the series' name ("day.mcap"), the file's index and the split options.
`gather` opens the head of every path and makes runs of them: the files of
one series (same name, options and directory) are one run, in the order of
their index, whatever order they were given in; any other file is a run of
its own. `Series` reads a run of several files as one recording, with the
face of `Recording`.

What the files cannot tell: "kiv.series" carries no identity of the run, so
a file left by an earlier run under the same name (a higher index than the
last run reached) reads as a file of this one. What can be seen of it is
said in `Series.notes`: sequence numbers that go back at a file's start, a
file whose first cycle was logged before the previous file's, a file last
written before the previous one, a cut file that other files follow.
"""

import os
import re
from collections import namedtuple
from dataclasses import dataclass, field

from .recording import CYCLE_TOPIC, PROFILE, Ending, InspectError, Recording, _Decoding, recording_name

HALF_SEQUENCES = 1 << 31
SEQUENCE_MODULUS = 1 << 32

# Where a cycle message stands: its sequence number and log time.
Stamp = namedtuple("Stamp", "sequence log_time")


@dataclass
class Head:
    """What the start of a file tells, read before the run is read."""

    path: str
    series: dict | None = None  # its "kiv.series" record: a file of a series
    library: str = ""
    error: InspectError | None = None  # it cannot be read at all
    # It ends before it could tell whether it belongs to a series: empty, or
    # cut before its first message (a series' newest file, killed at once).
    cut: bool = False
    index: int | None = None  # its index in its series
    identity: tuple | None = None  # (device, inode)
    mtime_ns: int = 0
    size: int = 0


def _index(series):
    value = series.get("index", "")
    return int(value) if value.isdecimal() else None


def probe(path):
    """The `Head` of the file at `path`."""
    path = str(path)
    try:
        with Recording(path) as recording:
            st = recording.stat()
            head = Head(path, recording.series, recording.library, cut=recording.cut_early and not recording.series)
    except InspectError as exc:
        head = Head(path, error=exc, cut=exc.cut)
        try:
            st = os.stat(path)
        except OSError:
            return head
    head.identity, head.mtime_ns, head.size = (st.st_dev, st.st_ino), st.st_mtime_ns, st.st_size
    if head.series is not None:
        head.index = _index(head.series)
        if head.index is None:
            head.error = InspectError(f"{path}: its {'kiv.series'!r} record gives no index "
                                      f"({head.series.get('index')!r})")
            head.series = None
    return head


@dataclass
class Run:
    """Files read as one recording: a file of its own, or files of a series.

    `path` is what the run goes by in reports: the file, or for a series the
    path it was recorded under (the files' directory and the series' name);
    `name` is its `recording_name`; `heads` its files in the order of their index.
    """

    path: str
    name: str
    heads: list = field(default_factory=list)
    series: dict | None = None  # the "kiv.series" record of its first file

    @property
    def files(self):
        return [h.path for h in self.heads]

    @property
    def error(self):
        """Why a file of its own cannot be read, or None."""
        return self.heads[0].error if self.series is None and self.heads and self.heads[0].error else None

    def missing(self):
        """The indices between the first and the last that are not there, as (first, last) ranges."""
        ranges = []
        for before, after in zip(self.heads, self.heads[1:]):
            if after.index - before.index > 1:
                ranges.append((before.index + 1, after.index - 1))
        return ranges


def loose(path):
    """A run of one file read on its own, whatever it is."""
    return Run(str(path), recording_name(path), [Head(str(path))])


def _group(head):
    # Files of one series: one name and options, in one directory, as the recorder writes them.
    series = head.series
    return (os.path.dirname(os.path.abspath(head.path)), series.get("series", ""),
            series.get("split_seconds"), series.get("split_bytes"))


def _file_name(series, index):
    stem, suffix = os.path.splitext(series)
    return f"{stem}_{index:04d}{suffix}"


def _adopt(head, groups):
    """The group a file cut before it could tell belongs to, by its name and
    directory; sets its index. None where it belongs to none."""
    directory, name = os.path.split(os.path.abspath(head.path))
    for key in groups:
        group_directory, series = key[0], key[1]
        stem, suffix = os.path.splitext(series)
        match = re.fullmatch(re.escape(stem) + r"_(\d{4,})" + re.escape(suffix), name)
        if group_directory == directory and match and _file_name(series, int(match.group(1))) == name:
            head.index = int(match.group(1))
            return key
    return None


def split_text(series):
    """How a series was split, from its "kiv.series" record: "split every 1 s or 100000000 bytes"."""
    every = [f"{series['split_seconds']} s" if series.get("split_seconds") else None,
             f"{series['split_bytes']} bytes" if series.get("split_bytes") else None]
    return "split every " + " or ".join(e for e in every if e)


def _describe(head):
    if head.series is None:
        return f"{head.path} is a recording of its own"
    return f"{head.path} is file {head.index} of series {head.series.get('series')!r}, {split_text(head.series)}"


def gather(paths, each=False):
    """The runs the paths make, in the order of their first file given.

    With `each`, every path is a run of its own, read as it is. Otherwise each
    file is looked at first: the files of one series make one run, ordered by
    index; a file given twice counts once; a file cut before it could tell
    (empty, say) whose name is that of a file of a series given with it is
    that file. Two files that claim one index of one series raise `InspectError`.
    """
    if each:
        return [loose(p) for p in paths]
    heads, seen = [], set()
    for path in paths:
        head = probe(path)
        if head.identity is not None:
            if head.identity in seen:
                continue
            seen.add(head.identity)
        heads.append(head)
    groups = {}
    for head in heads:
        if head.series is not None:
            groups.setdefault(_group(head), []).append(head)
    order = []  # (position of its first head, run)
    adopted = set()
    position_of = {id(head): position for position, head in enumerate(heads)}
    for head in heads:
        if head.series is None and head.cut:
            key = _adopt(head, groups)
            if key is not None:
                groups[key].append(head)
                adopted.add(id(head))
    for key, members in groups.items():
        members.sort(key=lambda h: h.index)
        for before, after in zip(members, members[1:]):
            if before.index == after.index:
                raise InspectError(f"{before.path} and {after.path} are both file {after.index} of series "
                                   f"{key[1]!r}; give one of them")
        first = next(h for h in members if h.series is not None)
        path = os.path.join(os.path.dirname(first.path), key[1])
        run = Run(path, recording_name(first.path, key[1]), members, first.series)
        order.append((min(position_of[id(h)] for h in members), run))
    for position, head in enumerate(heads):
        if head.series is None and id(head) not in adopted:
            order.append((position, Run(head.path, recording_name(head.path), [head])))
    order.sort(key=lambda item: item[0])
    return [run for _, run in order]


def one_run(runs):
    """The one run of a report of one recording; raises `InspectError` for a
    file that cannot be read, or files of more than one recording."""
    for run in runs:
        if run.error:
            raise run.error
    if len(runs) > 1:
        a, b = runs[0].heads[0], runs[1].heads[0]
        raise InspectError(f"{a.path} and {b.path} are not files of one series ({_describe(a)}; {_describe(b)}); "
                           "--each reports each file on its own")
    return runs[0]


def open_run(run):
    """The run opened for reading: a `Recording`, or for a series a `Series`."""
    if run.series is None:
        if run.error:
            raise run.error
        return Recording(run.heads[0].path)
    return Series(run)


@dataclass
class Part:
    """A file of a series, as reading it went."""

    path: str
    index: int
    missing_before: int = 0  # indices missing between the file before and this one
    after_incomplete: bool = False  # the file before it was not read to its end
    complete: bool = False
    note: str | None = None
    first: Stamp | None = None  # of its first and last cycle messages
    last: Stamp | None = None
    read: bool = False

    @property
    def name(self):
        return os.path.basename(self.path)


@dataclass
class SeriesInfo:
    """What the summary of a series tells of its files."""

    name: str  # the series' name, "day.mcap"
    split: str  # how it was split, "split every 1 s"
    parts: list  # Part per file, in index order
    missing: list  # (first, last) index ranges not given between the first and last
    notes: list  # what says some files may not be of one run


class Series(_Decoding):
    """The files of a series read one after another as one recording, with
    the face of `Recording` (`path`, `size`, `position`, `profile`,
    `library`, `ending`, `undecodable`, `other_topics`, `messages()`, `decode`).

    Before each file, `file_listeners` are called with its `Part` (the
    summary's collector learns where files begin, and which follow missing
    files). Once read, `ending` is complete when every file was read to its
    end and no index is missing, and `info()` tells of each file.
    """

    def __init__(self, run):
        self.run = run
        self.path = run.path
        self.files = run.files
        self.size = sum(h.size for h in run.heads)
        self.profile = PROFILE
        self.library = next((h.library for h in run.heads if h.library), "")
        self.ending = Ending()
        self.undecodable = {}
        self.other_topics = {}
        self.notes = []
        self.file_listeners = []
        self.parts = []
        previous = None
        for head in run.heads:
            gap = head.index - previous - 1 if previous is not None else 0
            self.parts.append(Part(head.path, head.index, missing_before=gap))
            previous = head.index
        self._done = 0  # bytes of the files read
        self._current = None

    @property
    def position(self):
        return self._done + (self._current.position if self._current is not None else 0)

    def close(self):
        if self._current is not None:
            self._current.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def messages(self):
        previous = None
        for part, head in zip(self.parts, self.run.heads):
            part.after_incomplete = previous is not None and not previous.complete
            previous = part
            for listener in self.file_listeners:
                listener(part)
            try:
                recording = Recording(part.path)
            except InspectError as exc:
                part.note = "empty: the recording ended before anything of it was written" \
                    if exc.cut and head.size == 0 else exc.detail
                part.read = True
                self._done += head.size
                continue
            self._current = recording
            with recording:
                first = last = None
                for message in recording.messages():
                    if message.topic == CYCLE_TOPIC:
                        if first is None:
                            first = message
                        last = message
                    yield message
                if first is not None:
                    part.first, part.last = Stamp(first.sequence, first.log_time), Stamp(last.sequence, last.log_time)
                part.complete, part.note = recording.ending.complete, recording.ending.note
                part.read = True
                for mine, theirs in ((self.undecodable, recording.undecodable),
                                     (self.other_topics, recording.other_topics)):
                    for topic, n in theirs.items():
                        mine[topic] = mine.get(topic, 0) + n
            self._current = None
            self._done += recording.size
        self._conclude()

    def _conclude(self):
        missing = self.run.missing()
        notes = [f"{p.name}: {p.note}" for p in self.parts if not p.complete]
        if missing:
            notes.append(f"{_ranges(missing)} of the series missing")
        self.ending = Ending(complete=not notes, note="; ".join(notes) or None)
        self.notes = _discontinuities(self.parts, self.run.heads)

    def info(self):
        series = self.run.series
        return SeriesInfo(series.get("series", ""), split_text(series), list(self.parts), self.run.missing(),
                          list(self.notes))


def _ranges(ranges):
    files = sum(b - a + 1 for a, b in ranges)
    shown = ", ".join(f"{a:04d}" if a == b else f"{a:04d}-{b:04d}" for a, b in ranges)
    return f"{'file' if files == 1 else 'files'} {shown}"


EARLIER_RUN = "a file left by an earlier run under the same name?"


def _discontinuities(parts, heads):
    """What says a file may not be of the same run as the file before it."""
    notes = []
    for k in range(1, len(parts)):
        before, after = parts[k - 1], parts[k]
        if not before.complete and after.read:
            notes.append(f"{before.name} is not complete, yet {after.name} follows it ({EARLIER_RUN})")
        if before.last is not None and after.first is not None:
            step = (after.first.sequence - before.last.sequence) % SEQUENCE_MODULUS
            if step == 0 or step > HALF_SEQUENCES:
                notes.append(f"{after.name} does not go on from {before.name}: sequence numbers "
                             f"{before.last.sequence} then {after.first.sequence} ({EARLIER_RUN})")
        if before.first is not None and after.first is not None and after.first.log_time < before.first.log_time:
            back = (before.first.log_time - after.first.log_time) / 1e9
            notes.append(f"{after.name} begins {back:,.3f} s before {before.name} began, by log time ({EARLIER_RUN})")
        if heads[k].mtime_ns and heads[k].mtime_ns < heads[k - 1].mtime_ns:
            notes.append(f"{after.name} was last written before {before.name} ({EARLIER_RUN})")
    return notes
