"""The kiv-inspect command."""

import argparse
import os
import sys
import threading

from .jobs import Plan, inspect_recording, run_all
from .outputs import (
    cannot_write,
    check_distinct,
    install_signal_handlers,
    remove_temporary_directory,
    require,
    restore_signal_handlers,
    temporary_directory,
)
from .progress import ProgressBar
from .recording import InspectError
from .series import gather, one_run
from .summary import format_summary

EXIT_ERROR = 2


def _parser():
    parser = argparse.ArgumentParser(
        prog="kiv-inspect",
        description="Summarise kiv recordings: time span, cycles, dropped cycles, "
        "violations and clamps per layer, latency percentiles per stage, layer and guard, "
        "frames per camera. Recordings cut short (process killed) are read as far as they go. "
        "The files of a series (runs/day_*.mcap) are read as one recording. "
        "Many recordings become one Parquet dataset (--parquet) to query with SQL (--sql).",
    )
    parser.add_argument(
        "recordings", nargs="+", metavar="REC.mcap",
        help="the recording to inspect, or the files of one series in any order; with --parquet, --sql "
        "or --each, any number of recordings; with --sql, a dataset directory of --parquet instead",
    )
    parser.add_argument(
        "--each", action="store_true",
        help="take every file given as a recording of its own (a summary each; with --parquet, a "
        "recording each), instead of the files of one series",
    )
    one = parser.add_argument_group("outputs of one recording")
    one.add_argument(
        "--plot", metavar="FILE.png",
        help="write a PNG of latency per stage over time, with violations, clamps, "
        "fallbacks and dropped cycles marked",
    )
    one.add_argument(
        "--frames", metavar="DIR",
        help="write the camera frames as JPEG files DIR/<camera>_<seconds>.<nanoseconds>.jpg",
    )
    one.add_argument(
        "--jsonl", metavar="FILE",
        help="write the cycle records as JSON lines, one record per line in the form the "
        "recorder accepts: byte strings (image data) as arrays of integers 0-255, "
        "non-finite floats as null",
    )
    one.add_argument(
        "--export", metavar="OUT.mcap",
        help="write a copy for MCAP viewers: JSON messages with JSON Schemas on /kiv/cycle, "
        "/kiv/latency and /kiv/outcomes, camera frames as compressed images on /kiv/images/<camera>",
    )
    many = parser.add_argument_group("many recordings")
    many.add_argument(
        "--parquet", metavar="OUT_DIR",
        help="write the recordings into a Parquet dataset: tables cycles, latency, guards, frames "
        "and recordings, each partitioned by recording (OUT_DIR/<table>/recording=<name>/part-0.parquet)",
    )
    many.add_argument("--overwrite", action="store_true",
                      help="with --parquet: replace recordings already in the dataset")
    many.add_argument("--jobs", type=int, metavar="N",
                      help="recordings read at once, each by its own process (default: one per core)")
    many.add_argument(
        "--sql", metavar="QUERY",
        help="run a query with DuckDB over the dataset (or over the recordings, exported to a "
        "temporary dataset first), its tables by name, and print the result as a table",
    )
    many.add_argument("--csv", action="store_true", help="with --sql: print the result as CSV")
    return parser


PER_RECORDING = (("--plot", "plot", False), ("--jsonl", "jsonl", False), ("--export", "export", False),
                 ("--frames", "frames", True))


def _check(args):
    """Refuses what cannot be done, before any recording is read beyond the
    head of each file; returns
    whether the query goes straight to a dataset directory, and the runs to read.

    Recordings are found by looking at the head of each file: the files of
    one series make one run. A report of one recording (the summary, --plot,
    --export, --frames, --jsonl) takes one run: a file, or the files of one
    series; --parquet and --sql take any number, and --each makes each file a
    run of its own."""
    paths = args.recordings
    outputs = [(option, getattr(args, key), is_dir) for option, key, is_dir in PER_RECORDING if getattr(args, key)]
    if args.overwrite and not args.parquet:
        raise InspectError("--overwrite goes with --parquet")
    if args.csv and not args.sql:
        raise InspectError("--csv goes with --sql")
    if args.jobs is not None and args.jobs < 1:
        raise InspectError(f"--jobs {args.jobs}: needs at least 1")
    query_only = bool(args.sql) and not args.parquet and len(paths) == 1 and os.path.isdir(paths[0])
    if query_only and outputs:
        raise InspectError(f"{outputs[0][0]}: {paths[0]} is a dataset directory, not a recording")
    if args.parquet:
        outputs.append(("--parquet", args.parquet, True))
    check_distinct(outputs, inputs=[] if query_only else paths)
    if args.plot:
        require("numpy", "--plot")
        require("matplotlib", "--plot")
    if args.sql:
        require("duckdb", "--sql")
    exporting = args.parquet or (args.sql and not query_only)
    if exporting:
        for module in ("pyarrow", "msgspec"):
            require(module, "--parquet" if args.parquet else "--sql")
    runs = [] if query_only else gather(paths, each=args.each)
    if not (exporting or args.each or query_only):
        runs = [one_run(runs)]
    single = [option for option, _, _ in outputs if option != "--parquet"]
    if single and len(runs) > 1:
        raise InspectError(f"{single[0]} takes one recording; {len(runs)} given")
    if exporting:
        names = {}
        for run in runs:
            if run.name in names:
                raise InspectError(f"{names[run.name]} and {run.path}: both are recording {run.name!r} in a "
                                   "dataset; give one another name")
            names[run.name] = run.path
    if args.parquet:
        _prepare(args.parquet)
    return query_only, runs


def _prepare(dataset):
    from .dataset import prepare

    try:
        prepare(dataset)
    except OSError as exc:
        raise cannot_write(exc, dataset) from None


class _Printer:
    """Prints each recording's outcome as it comes, in the order given."""

    def __init__(self, args, plan, out, runs):
        self.args, self.plan, self.out, self.runs = args, plan, out, runs
        self.failed = False
        self.count = 0
        self.totals = {}

    def __call__(self, outcome):
        if outcome.error:
            print(f"kiv-inspect: error: {outcome.error}", file=sys.stderr, flush=True)
            self.failed = True
            return
        self.count += 1
        lines = []
        if self.plan.summary:
            if self.count > 1:
                lines.append("")
            lines += format_summary(outcome.summary)
            if outcome.lines:
                lines.append("")
            lines += outcome.lines
        else:
            for table, rows in outcome.counts.items():
                self.totals[table] = self.totals.get(table, 0) + rows
            if self.args.sql:
                # The query's result is the output: notes go to stderr.
                if not outcome.complete:
                    print(f"kiv-inspect: note: {outcome.path}: {outcome.note}; read as far as it goes",
                          file=sys.stderr, flush=True)
                for note in outcome.notes:
                    print(f"kiv-inspect: note: {outcome.path}: {note}", file=sys.stderr, flush=True)
            else:
                lines.append(_exported(outcome))
                lines += outcome.lines
                lines += [f"  note: {note}" for note in outcome.notes]
        if lines:
            print("\n".join(lines), file=self.out, flush=True)

    def total(self):
        if self.plan.summary or self.args.sql or len(self.runs) < 2:
            return
        print(f"exported {self.count} of {len(self.runs)} recordings to {self.args.parquet}: "
              + _counts(self.totals), file=self.out)


def _counts(counts):
    return (f"{counts.get('cycles', 0)} cycles, {counts.get('guards', 0)} guard results, "
            f"{counts.get('latency', 0)} latencies, {counts.get('frames', 0)} frames")


def _exported(outcome):
    files = f", {outcome.files} file{'s' if outcome.files != 1 else ''}" if outcome.files else ""
    line = f"exported {outcome.name} ({outcome.path}{files}): {_counts(outcome.counts)}"
    if outcome.undecodable:
        line += f", {outcome.undecodable} undecodable messages skipped"
    if not outcome.complete:
        line += f" (as far as it reads: {outcome.note})"
    return line


def _inspect(args, plan, out, runs):
    printer = _Printer(args, plan, out, runs)
    if len(runs) == 1:
        printer(inspect_recording(runs[0], plan, ProgressBar))
    else:
        jobs = args.jobs or len(os.sched_getaffinity(0))
        run_all(runs, plan, jobs, ProgressBar(), printer)
    printer.total()
    return printer.failed


def _query(args, dataset, out):
    from .sql import connect, format_table, query, write_csv

    con = connect(dataset)
    try:
        names, numeric, rows = query(con, args.sql)
    finally:
        con.close()
    if args.csv:
        write_csv(names, rows, out)
    elif names:
        print("\n".join(format_table(names, numeric, rows)), file=out)


def run(args, out):
    """Does what the arguments ask; returns the exit code."""
    query_only, runs = _check(args)
    if query_only:
        _query(args, args.recordings[0], out)
        return 0
    plan = Plan(summary=not (args.parquet or args.sql), overwrite=args.overwrite,
                jsonl=args.jsonl, frames=args.frames, export=args.export, plot=args.plot)
    temporary = args.sql and not args.parquet
    plan.dataset = args.parquet or (temporary_directory() if temporary else None)
    try:
        if temporary:
            _prepare(plan.dataset)
        failed = _inspect(args, plan, out, runs)
        if args.sql:
            _query(args, plan.dataset, out)
    finally:
        if temporary:
            remove_temporary_directory(plan.dataset)
    return EXIT_ERROR if failed else 0


def main(argv=None):
    args = _parser().parse_args(argv)
    handlers = install_signal_handlers() if threading.current_thread() is threading.main_thread() else None
    try:
        code = run(args, sys.stdout)
        sys.stdout.flush()
    except InspectError as exc:
        print(f"kiv-inspect: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader of our output went away (`| head`): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    finally:
        if handlers:
            restore_signal_handlers(handlers)
    return code
