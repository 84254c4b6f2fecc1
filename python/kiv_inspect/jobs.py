"""One recording's work (`inspect_recording`), and that work for many
recordings in worker processes, one per core (`run_all`).

A recording is a run (series.py): a file, or the files of a series read as
one. Each is read once by one process, which writes its outputs and returns
an `Outcome`; the caller prints the outcomes in the order the recordings were
given. Workers are started fresh ("spawn"), never forked from a process that
may hold threads of the libraries it has loaded.
"""

import gc
import multiprocessing
import os
import queue
import signal
import traceback
from contextlib import contextmanager
from dataclasses import dataclass, field

from . import scan
from .outputs import OutputFile, cannot_write, install_signal_handlers
from .recording import CYCLE_TOPIC, InspectError
from .series import Series, open_run

# How often a worker tells the progress bar how far it has come.
REPORT_EVERY = 256
POLL = 0.2


@dataclass
class Plan:
    """What to do with each recording."""

    summary: bool = True  # the summary, returned in the outcome
    dataset: str | None = None  # --parquet: the dataset directory
    overwrite: bool = False
    jsonl: str | None = None  # the per-recording outputs (one recording only)
    frames: str | None = None
    export: str | None = None
    plot: str | None = None


@dataclass
class Outcome:
    path: str
    name: str
    summary: object = None
    error: str | None = None
    complete: bool = True
    note: str | None = None
    counts: dict = field(default_factory=dict)  # dataset table -> rows written
    undecodable: int = 0
    lines: list = field(default_factory=list)  # what the per-recording outputs wrote
    notes: list = field(default_factory=list)  # of a series: what says some files may be of another run
    files: int = 0  # of a series: how many files it was read from


def _open_sinks(plan, recording, name):
    from .export import FrameWriter, JsonLinesWriter
    from .viewer_export import ViewerExport

    sinks = []
    try:
        if plan.jsonl:
            sinks.append(JsonLinesWriter(plan.jsonl))
        if plan.frames:
            sinks.append(FrameWriter(plan.frames))
        if plan.export:
            sinks.append(ViewerExport(plan.export))
        if plan.dataset:  # last: the outcome takes its counts from there
            from .dataset import Partition

            sinks.append(Partition(plan.dataset, name, plan.overwrite))
    except BaseException:
        for sink in sinks:
            sink.close()
        raise
    return sinks


def _lines(sinks, complete):
    """What the per-recording outputs wrote, a line each."""
    from .export import FrameWriter, JsonLinesWriter

    lines = []
    for sink in sinks:
        if isinstance(sink, JsonLinesWriter):
            lines.append(f"wrote {sink.count} cycle records to {sink.path}")
        elif isinstance(sink, FrameWriter):
            lines.append(f"wrote {sink.count} frames to {sink.directory}")
        else:
            line = f"exported {sink.cycles} cycles and {sink.frames} frames for viewers to {sink.path}"
            if not complete:
                line += " (as far as the recording reads: it is incomplete)"
            lines.append(line)
    return lines


@contextmanager
def _no_cycle_collection():
    # Reading makes millions of small containers and no reference cycles: the
    # cycle collector's passes over them would cost a quarter of an export.
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def inspect_recording(run, plan, follow=None):
    """Reads one recording (a `Run`) and writes its outputs; returns its `Outcome`.

    `follow(recording)`, if given, makes one more sink that follows the
    reading (a progress bar, a worker's reporter), closed at the end. An
    unreadable recording or an unwritable output is an outcome with an error.
    """
    outcome = Outcome(run.path, run.name)
    plotted = []
    try:
        with open_run(run) as recording:
            follower = [follow(recording)] if follow else []
            sinks = _open_sinks(plan, recording, outcome.name)
            try:
                with _no_cycle_collection():
                    summary, collector = scan(recording, sinks + follower, summary=plan.summary or bool(plan.plot))
                for sink in sinks:
                    sink.finish(recording)
            finally:
                for sink in sinks + follower:
                    sink.close()
            if plan.plot:
                from .plot import write_plot

                output = OutputFile(plan.plot)
                try:
                    write_plot(collector, summary, output.file)
                    output.commit()
                finally:
                    output.discard()
                plotted = [f"wrote plot to {plan.plot}"]
    except InspectError as exc:
        outcome.error = str(exc)
        return outcome
    except OSError as exc:
        outcome.error = str(cannot_write(exc))
        return outcome
    outcome.complete, outcome.note = recording.ending.complete, recording.ending.note
    outcome.summary = summary if plan.summary else None
    outcome.lines = _lines(sinks[:-1] if plan.dataset else sinks, outcome.complete) + plotted
    if isinstance(recording, Series):
        outcome.notes, outcome.files = list(recording.notes), len(recording.files)
    if plan.dataset:
        partition = sinks[-1]
        outcome.counts = {t: partition.count(t) for t in ("cycles", "guards", "latency", "frames")}
        outcome.undecodable = partition.undecodable
    return outcome


class _Reporter:
    """A sink that reports how far reading has come: (bytes, cycles) since its last report."""

    def __init__(self, recording, report):
        self._recording = recording
        self._report = report
        self._position = 0
        self._cycles = 0
        self._messages = 0

    def add_message(self, message):
        if message.topic == CYCLE_TOPIC:
            self._cycles += 1
        self._messages += 1
        if self._messages % REPORT_EVERY == 0:
            self.close()

    def close(self):
        position = self._recording.position
        self._report(position - self._position, self._cycles)
        self._position, self._cycles = position, 0


def _serve(tasks, results, counters):
    """A worker process: inspects recordings until it is given None."""
    install_signal_handlers()
    # Ctrl-C reaches the whole process group: the parent alone handles it and
    # ends the workers with SIGTERM, which removes their temporary files.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    done, taken = counters

    def report(read, cycles):
        with done.get_lock():
            done.value += read
        with taken.get_lock():
            taken.value += cycles

    for index, run, plan in iter(tasks.get, None):
        try:
            outcome = inspect_recording(run, plan, lambda recording: _Reporter(recording, report))
        except Exception as exc:  # a fault of ours: shown, and the other recordings go on
            traceback.print_exc()
            outcome = Outcome(run.path, run.name, error=f"{run.path}: internal error: {exc!r}")
        results.put((index, outcome))


def size_of(path):
    try:
        return os.stat(path).st_size
    except OSError:
        return 0


def run_all(runs, plan, jobs, bar, take):
    """Runs `inspect_recording` for each run, `jobs` at a time, and hands
    each outcome to `take` in the order of `runs`; `bar` shows the progress."""
    total = sum(size_of(p) for run in runs for p in run.files)
    if jobs <= 1 or len(runs) <= 1:
        done = [0, 0]

        def report(read, cycles):
            done[0] += read
            done[1] += cycles
            bar.show(done[0], total, done[1])

        for run in runs:
            outcome = inspect_recording(run, plan, lambda recording: _Reporter(recording, report))
            bar.clear()
            take(outcome)
        return
    # Workers of our own rather than a pool, which would start new ones in
    # place of those a signal ended, to go on writing after the kill.
    context = multiprocessing.get_context("spawn")
    counters = (context.Value("q", 0), context.Value("q", 0))
    tasks, results = context.Queue(), context.Queue()
    workers = [context.Process(target=_serve, args=(tasks, results, counters), daemon=True)
               for _ in range(min(jobs, len(runs)))]
    for task in enumerate(runs):
        tasks.put((*task, plan))
    for worker in workers:
        tasks.put(None)
        worker.start()
    arrived, following = {}, 0
    try:
        while following < len(runs):
            try:
                index, outcome = results.get(timeout=POLL)
            except queue.Empty:
                bar.show(counters[0].value, total, counters[1].value)
                if not any(w.is_alive() for w in workers) and results.empty():
                    codes = ", ".join(str(w.exitcode) for w in workers)
                    for index in range(following, len(runs)):
                        if index not in arrived:
                            run = runs[index]
                            arrived[index] = Outcome(run.path, run.name,
                                                     error=f"{run.path}: its worker process ended "
                                                           f"unexpectedly (exit codes {codes})")
            else:
                arrived[index] = outcome
            while following in arrived:
                bar.clear()
                take(arrived.pop(following))
                following += 1
    finally:
        for worker in workers:
            worker.join(POLL if worker.is_alive() else 0)
            if worker.is_alive():
                worker.terminate()
        for worker in workers:
            worker.join()
