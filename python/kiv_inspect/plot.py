"""Latency per stage over time, with the cycles' guard outcomes marked below."""

import os

import numpy as np

EVENT_ROWS = (
    # label, colour
    ("violation", "tab:red"),
    ("clamp", "tab:orange"),
    ("fallback", "tab:purple"),
    ("dropped", "black"),
)
# Beyond this many cycles one line per cycle is a solid blot: the latencies are
# drawn per time bin instead (median line, band up to the bin's maximum).
MAX_POINTS = 1500
BINS = 600
# Beyond this many violations the shading would cover the latency panel; the
# event strip below marks them anyway.
MAX_SHADED = 200


def _per_cycle(top, t, collector):
    # A break in each line where cycles were dropped or files are missing, instead of a bridge over them.
    at = np.asarray(sorted(index for index, _ in collector.gap_at + collector.unread_at), dtype=int)
    tb = np.insert(t, at, np.nan)
    for name, series in collector.stage_series.items():
        top.plot(tb, np.insert(np.asarray(series, dtype=float), at, np.nan), linewidth=0.8, label=name)
    top.set_ylabel("stage latency (ms)")


def _binned(top, t, collector):
    order = np.argsort(t, kind="stable")
    t = t[order]
    edges = np.linspace(t[0], t[-1], BINS + 1)
    which = np.clip(np.searchsorted(edges, t, side="right") - 1, 0, BINS - 1)
    bounds = np.searchsorted(which, np.arange(BINS + 1))
    centres = (edges[:-1] + edges[1:]) / 2
    for name, series in collector.stage_series.items():
        values = np.asarray(series, dtype=float)[order]
        median = np.full(BINS, np.nan)
        peak = np.full(BINS, np.nan)
        for b in range(BINS):
            chunk = values[bounds[b]:bounds[b + 1]]
            chunk = chunk[~np.isnan(chunk)]
            if chunk.size:
                median[b], peak[b] = np.median(chunk), chunk.max()
        (line,) = top.plot(centres, median, linewidth=1.0, label=name)
        top.fill_between(centres, median, peak, color=line.get_color(), alpha=0.15, linewidth=0)
    width = (t[-1] - t[0]) / BINS
    top.set_ylabel(f"stage latency (ms)\nmedian per {width:.2g} s, shaded to max")


def write_plot(collector, summary, out):
    """Draws the plot as PNG into the binary file `out`."""
    # The figure is used without pyplot: no GUI backend, no global state.
    from matplotlib.figure import Figure

    fig = Figure(figsize=(12, 6.5), dpi=100, layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(4, 1))
    times = collector.times
    origin = times[0] if times else 0
    t = (np.asarray(times, dtype=np.int64) - origin) / 1e9

    if len(t) > MAX_POINTS and t.max() > t.min():
        _binned(top, t, collector)
    else:
        _per_cycle(top, t, collector)
    top.grid(True, alpha=0.3)
    if collector.stage_series:
        top.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small", title="stage")
    if not len(t):
        top.text(0.5, 0.5, "no cycles in this recording", ha="center", va="center", transform=top.transAxes)

    marks = {
        "violation": t[np.asarray(collector.violation, dtype=bool)],
        "clamp": t[np.asarray(collector.clamp, dtype=bool)],
        "fallback": t[np.asarray([name is not None for name in collector.fallback], dtype=bool)],
    }
    if len(marks["violation"]) <= MAX_SHADED:
        top.vlines(marks["violation"], 0, 1, transform=top.get_xaxis_transform(),
                   color="tab:red", alpha=0.25, linewidth=0.8)
    counts = {label: len(xs) for label, xs in marks.items()}
    counts["dropped"] = sum(n for _, n in collector.gap_at)
    for row, (label, colour) in enumerate(EVENT_ROWS):
        if label == "dropped":
            # Each gap spans from the cycle before it to the cycle after it.
            starts = [t[index - 1] for index, _ in collector.gap_at]
            ends = [t[index] for index, _ in collector.gap_at]
            bottom.hlines([row] * len(starts), starts, ends, color=colour, linewidth=4)
        else:
            xs = marks[label]
            bottom.plot(xs, [row] * len(xs), linestyle="none", marker="|", markersize=12, color=colour)
    bottom.set_yticks(range(len(EVENT_ROWS)))
    bottom.set_yticklabels([f"{label} ({counts[label]})" for label, _ in EVENT_ROWS])
    bottom.set_ylim(-0.6, len(EVENT_ROWS) - 0.4)
    bottom.invert_yaxis()
    bottom.set_xlabel("time since the first cycle (s)")
    bottom.grid(True, axis="x", alpha=0.3)

    title = f"{os.path.basename(summary.path)}: {summary.cycles} cycles"
    if summary.series is not None:
        files = len(summary.series.parts)
        title = f"{os.path.basename(summary.path)} ({files} file{'s' if files != 1 else ''}): {summary.cycles} cycles"
    if len(t) > 1:
        title += f" over {t[-1] - t[0]:.2f} s"
    if summary.dropped:
        title += f", {summary.dropped} dropped"
    cut = not summary.complete
    if summary.series is not None:
        missing = sum(b - a + 1 for a, b in summary.series.missing)
        if missing:
            title += f", {missing} file{'s' if missing != 1 else ''} missing"
        # Files missing leave every file read whole: only a cut last file ends the recording short.
        cut = not summary.series.parts[-1].complete
    if cut:
        title += " (recording cut short)"
        if len(t):
            top.axvline(t[-1], color="black", linestyle="--", linewidth=1.0)
            top.annotate("recording ends", (t[-1], 1.0), xycoords=("data", "axes fraction"),
                         ha="right", va="top", fontsize="small")
    fig.suptitle(title)
    fig.savefig(out, format="png")
