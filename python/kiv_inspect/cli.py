"""The kiv-inspect command."""

import argparse
import os
import sys

from . import scan
from .export import FrameWriter, JsonLinesWriter
from .progress import ProgressBar
from .recording import InspectError, Recording
from .summary import format_summary
from .viewer_export import ViewerExport

EXIT_ERROR = 2


def _parser():
    parser = argparse.ArgumentParser(
        prog="kiv-inspect",
        description="Summarise a kiv recording: time span, cycles, dropped cycles, "
        "violations and clamps per layer, latency percentiles per stage, layer and guard, "
        "frames per camera. Recordings cut short (process killed) are read as far as they go.",
    )
    parser.add_argument("recording", metavar="RECORDING.mcap", help="the recording to inspect")
    parser.add_argument(
        "--plot", metavar="FILE.png",
        help="write a PNG of latency per stage over time, with violations, clamps, "
        "fallbacks and dropped cycles marked",
    )
    parser.add_argument(
        "--frames", metavar="DIR",
        help="write the camera frames as JPEG files DIR/<camera>_<seconds>.<nanoseconds>.jpg",
    )
    parser.add_argument(
        "--jsonl", metavar="FILE",
        help="write the cycle records as JSON lines, one record per line in the form the "
        "recorder accepts: byte strings (image data) as arrays of integers 0-255, "
        "non-finite floats as null",
    )
    parser.add_argument(
        "--export", metavar="OUT.mcap",
        help="write a copy for MCAP viewers: JSON messages with JSON Schemas on /kiv/cycle, "
        "/kiv/latency and /kiv/outcomes, camera frames as compressed images on /kiv/images/<camera>",
    )
    return parser


def _refuse_overwriting(args):
    # A slip like `--jsonl run.mcap` must not destroy the recording being read.
    for option, target in (("--jsonl", args.jsonl), ("--plot", args.plot), ("--export", args.export)):
        if target and os.path.exists(target) and os.path.samefile(target, args.recording):
            raise InspectError(f"{target}: is the recording itself; {option} needs another file")


def _open_sinks(args, recording):
    _refuse_overwriting(args)
    sinks = [ProgressBar(recording)]
    try:
        if args.jsonl:
            sinks.append(JsonLinesWriter(args.jsonl))
        if args.frames:
            sinks.append(FrameWriter(args.frames))
        if args.export:
            sinks.append(ViewerExport(args.export))
    except OSError as exc:
        for sink in sinks:
            sink.close()
        raise InspectError(f"{exc.filename}: cannot write: {exc.strerror or exc}") from None
    return sinks


def run(args, out):
    with Recording(args.recording) as recording:
        sinks = _open_sinks(args, recording)
        try:
            summary, collector = scan(recording, sinks)
            for sink in sinks:
                if isinstance(sink, ViewerExport):
                    sink.finish(recording)
        except OSError as exc:
            raise InspectError(f"{exc.filename or 'output'}: cannot write: {exc.strerror or exc}") from None
        finally:
            for sink in sinks:
                sink.close()
    lines = format_summary(summary)
    outputs = [sink for sink in sinks if not isinstance(sink, ProgressBar)]
    if outputs or args.plot:
        lines.append("")
    for sink in outputs:
        if isinstance(sink, JsonLinesWriter):
            lines.append(f"wrote {sink.count} cycle records to {sink.path}")
        elif isinstance(sink, FrameWriter):
            lines.append(f"wrote {sink.count} frames to {sink.directory}")
        else:
            line = f"exported {sink.cycles} cycles and {sink.frames} frames for viewers to {sink.path}"
            if not summary.complete:
                line += " (as far as the recording reads: it is incomplete)"
            lines.append(line)
    print("\n".join(lines), file=out)
    if args.plot:
        from .plot import write_plot

        try:
            write_plot(collector, summary, args.plot)
        except OSError as exc:
            raise InspectError(f"{args.plot}: cannot write: {exc.strerror or exc}") from None
        print(f"wrote plot to {args.plot}", file=out)


def main(argv=None):
    args = _parser().parse_args(argv)
    try:
        run(args, sys.stdout)
        sys.stdout.flush()
    except InspectError as exc:
        print(f"kiv-inspect: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
    except BrokenPipeError:
        # The reader of our output went away (`| head`): not an error of ours.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0
