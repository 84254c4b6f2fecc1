"""Latency per stage over time, with the cycles' guard outcomes marked below."""

import math
import os

EVENT_ROWS = (
    # label, colour
    ("violation", "tab:red"),
    ("clamp", "tab:orange"),
    ("fallback", "tab:purple"),
    ("dropped", "black"),
)


def write_plot(collector, summary, path):
    """Draws the plot into a PNG file at path."""
    # The figure is used without pyplot: no GUI backend, no global state.
    from matplotlib.figure import Figure

    fig = Figure(figsize=(12, 6.5), dpi=100, layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(4, 1))
    times = collector.times
    origin = times[0] if times else 0
    t = [(x - origin) / 1e9 for x in times]

    # A break in each line where cycles were dropped, instead of a bridge over them.
    breaks = {index for index, _ in collector.gap_at}

    def broken(values):
        out = []
        for index, value in enumerate(values):
            if index in breaks:
                out.append(math.nan)
            out.append(value)
        return out

    tb = broken(t)
    for name, series in collector.stage_series.items():
        top.plot(tb, broken(series), linewidth=0.8, label=name)
    top.set_ylabel("stage latency (ms)")
    top.grid(True, alpha=0.3)
    if collector.stage_series:
        top.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize="small", title="stage")
    if not times:
        top.text(0.5, 0.5, "no cycles in this recording", ha="center", va="center", transform=top.transAxes)
    # Cycles with a violation are shaded across the latency panel too.
    for x, hit in zip(t, collector.violation):
        if hit:
            top.axvline(x, color="tab:red", alpha=0.25, linewidth=0.8)

    marks = {
        "violation": [x for x, hit in zip(t, collector.violation) if hit],
        "clamp": [x for x, hit in zip(t, collector.clamp) if hit],
        "fallback": [x for x, name in zip(t, collector.fallback) if name],
    }
    counts = {label: len(xs) for label, xs in marks.items()}
    counts["dropped"] = sum(n for _, n in collector.gap_at)
    for row, (label, colour) in enumerate(EVENT_ROWS):
        if label == "dropped":
            # Each gap spans from the cycle before it to the cycle after it.
            for index, _ in collector.gap_at:
                bottom.plot([t[index - 1], t[index]], [row, row], color=colour, linewidth=4)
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
    if len(t) > 1:
        title += f" over {t[-1] - t[0]:.2f} s"
    if summary.dropped:
        title += f", {summary.dropped} dropped"
    if not summary.complete:
        title += " (recording cut short)"
        if t:
            top.axvline(t[-1], color="black", linestyle="--", linewidth=1.0)
            top.annotate(
                "recording ends", (t[-1], 1.0), xycoords=("data", "axes fraction"),
                ha="right", va="top", fontsize="small",
            )
    fig.suptitle(title)
    fig.savefig(path, format="png")
