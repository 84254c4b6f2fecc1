"""Fleet benchmark: kiv-inspect --parquet on the realistic record, and DuckDB
over a dataset of 1,000,000 cycles.

The recordings are written by the module's own recorder (write_cycle_dict,
200 distinct realistic records taking turns, each with its own cycle id and
time); the commands run as a user runs them, process start-up included.

1. Export throughput: `kiv-inspect A B --parquet OUT --jobs 1` (the two
   recordings one after the other in one process) beside `--jobs 2` (one
   worker process each), in alternating rounds; for scale, one of them with
   --jsonl, the bulk output there was before. Targets: --jobs 1 at least
   10,000 cycles per second of its CPU time (user and system: per core, and
   so less at the mercy of other work on a shared machine than the wall
   time, shown beside it), --jobs 2 at least 1.6x --jobs 1 in wall time.
2. Memory: peak RSS of exporting one recording and one ten times as long,
   alternating. Target: the longer adds under 20 MB.
3. A query: the dataset of 1,000,000 cycles is made by copying the export
   of one 20,000-cycle recording under 50 recording names (exporting a
   million cycles anew would take minutes and gigabytes of recordings and
   measure nothing more). Guards per layer and p99 latency per stage, each
   through the views `--sql` makes (`kiv_inspect.sql`), timed in-process and
   alternating. Target: each under 1 s. For scale, the whole `kiv-inspect
   --sql` command, interpreter start-up included.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kiv_native

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from realistic_record import make_record  # noqa: E402
from recording_wait import wait_complete  # noqa: E402

CYCLES = 30_000  # each of the two recordings of the throughput rounds
ROUNDS = 3
MEMORY_CYCLES = 20_000  # and ten times as many
MEMORY_ROUNDS = 2
QUERY_COPIES = 50  # of a 20,000-cycle export: 1,000,000 cycles
QUERY_ROUNDS = 5
RATE = 10_000
SCALING = 1.6
MEMORY_MB = 20
QUERY_SECONDS = 1.0

KIV_INSPECT = os.path.join(os.path.dirname(sys.executable), "kiv-inspect")
QUERIES = {
    "guards per layer": "SELECT layer, count(*) AS results, count(*) FILTER (WHERE is_violation) AS violations, "
                        "count(*) FILTER (WHERE is_clamp) AS clamps FROM guards GROUP BY layer ORDER BY layer",
    "p99 latency per stage": "SELECT name AS stage, quantile_cont(ms, 0.99) AS p99_ms FROM latency "
                             "WHERE kind = 'stage' GROUP BY name ORDER BY name",
}


def record(path, cycles, records):
    writer = kiv_native.McapWriter()
    writer.start(path)
    for i in range(cycles):
        r = records[i % len(records)]
        r["cycle_id"], r["obs_timestamp"] = i, 1_700_000_000.0 + i * 0.01
        while True:
            try:
                writer.write_cycle_dict(r)
                break
            except RuntimeError:  # the queue is full: let the worker catch up
                time.sleep(0.0005)
    writer.stop()
    wait_complete(path, timeout=600)


def timed(argv):
    """Runs a command; returns its wall time, CPU time (s) and peak RSS (MB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    stderr = proc.stderr.read().decode()
    proc.stderr.close()
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(argv)} failed ({proc.returncode}): {stderr}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def export(paths, out, jobs):
    shutil.rmtree(out, ignore_errors=True)
    result = timed([KIV_INSPECT, *paths, "--parquet", out, "--jobs", str(jobs)])
    shutil.rmtree(out, ignore_errors=True)
    return result


def jsonl(path, directory):
    out = os.path.join(directory, "cycles.jsonl")
    wall = timed([KIV_INSPECT, path, "--jsonl", out])[0]
    os.remove(out)
    return wall


def throughput(directory, records):
    paths = [os.path.join(directory, f"robot-{k}.mcap") for k in "ab"]
    for path in paths:
        record(path, CYCLES, records)
    out = os.path.join(directory, "out")
    one, two, lines = [], [], []
    for r in range(ROUNDS):
        ways = [lambda: one.append(export(paths, out, 1)), lambda: two.append(export(paths, out, 2)),
                lambda: lines.append(jsonl(paths[0], directory))]
        for way in ways[r % 3:] + ways[:r % 3]:
            way()
    for path in paths:
        os.remove(path)
    return one, two, lines


def memory(directory, records):
    short, long = (os.path.join(directory, f"{n}.mcap") for n in ("short", "long"))
    record(short, MEMORY_CYCLES, records)
    record(long, 10 * MEMORY_CYCLES, records)
    peaks = {short: [], long: []}
    out = os.path.join(directory, "out")
    for r in range(MEMORY_ROUNDS):
        for path in (short, long) if r % 2 == 0 else (long, short):
            peaks[path].append(export([path], out, 1)[2])
    os.remove(long)
    return peaks[short], peaks[long], short


def query_dataset(directory, source):
    """50 copies of one recording's export, under 50 names."""
    from kiv_inspect.dataset import TABLES

    one = os.path.join(directory, "one")
    timed([KIV_INSPECT, source, "--parquet", one])
    name = os.path.basename(source)[:-len(".mcap")]
    dataset = os.path.join(directory, "fleet")
    for table in TABLES:
        for k in range(QUERY_COPIES):
            target = os.path.join(dataset, table, f"recording=robot-{k:02d}")
            os.makedirs(target)
            shutil.copy(os.path.join(one, table, f"recording={name}", "part-0.parquet"), target)
    return dataset


def queries(dataset):
    from kiv_inspect.sql import connect, query

    times = {name: [] for name in QUERIES}
    results = {}
    for r in range(QUERY_ROUNDS):
        names = list(QUERIES) if r % 2 == 0 else list(reversed(QUERIES))
        for name in names:
            start = time.perf_counter()
            con = connect(dataset)
            results[name] = query(con, QUERIES[name])[2]
            times[name].append(time.perf_counter() - start)
            con.close()
    command = [timed([KIV_INSPECT, "--sql", QUERIES[name], dataset])[0] for name in QUERIES]
    con = connect(dataset)
    cycles = int(query(con, "SELECT count(*) FROM cycles")[2][0][0])
    con.close()
    return times, results, command, cycles


def main():
    records = [make_record(i) for i in range(200)]
    failures = []
    load = os.getloadavg()
    with tempfile.TemporaryDirectory() as directory:
        one, two, lines = throughput(directory, records)
        short_peaks, long_peaks, short = memory(directory, records)
        dataset = query_dataset(directory, short)
        times, results, command, cycles = queries(dataset)

    both = 2 * CYCLES
    print(f"export of two recordings of {CYCLES} cycles (realistic record), {ROUNDS} rounds, ways alternating:")
    for (wall, cpu, rss) in one:
        print(f"  --jobs 1: {wall:6.2f} s wall, {cpu:6.2f} s CPU: {both / wall:7.0f} cycles/s "
              f"({both / cpu:.0f} per CPU second), peak RSS {rss:.0f} MB")
    for (wall, cpu, _), (wall_one, _, _) in zip(two, one):
        print(f"  --jobs 2: {wall:6.2f} s wall: {both / wall:7.0f} cycles/s, {wall_one / wall:.2f}x --jobs 1")
    for wall, (wall_one, _, _) in zip(lines, one):
        print(f"  --jsonl of one of them, for scale: {wall:6.2f} s: {CYCLES / wall:7.0f} cycles/s "
              f"({(wall / CYCLES) / (wall_one / both):.2f}x the time a cycle of --parquet --jobs 1)")
    rate = statistics.median(both / cpu for _, cpu, _ in one)
    wall_rate = statistics.median(both / wall for wall, _, _ in one)
    scaling = statistics.median(w1 / w2 for (w1, _, _), (w2, _, _) in zip(one, two))
    print(f"  medians: --jobs 1 {rate:.0f} cycles per CPU second ({wall_rate:.0f} per second of wall time), "
          f"--jobs 2 {scaling:.2f}x --jobs 1")
    if rate < RATE:
        failures.append(f"--parquet --jobs 1 below {RATE} cycles per CPU second (median {rate:.0f})")
    if scaling < SCALING:
        failures.append(f"--jobs 2 below {SCALING}x --jobs 1 (median {scaling:.2f}x)")

    growth = max(long_peaks) - min(short_peaks)
    print(f"peak RSS exporting {MEMORY_CYCLES} cycles: " + ", ".join(f"{p:.1f}" for p in short_peaks)
          + f" MB; {10 * MEMORY_CYCLES} cycles: " + ", ".join(f"{p:.1f}" for p in long_peaks)
          + f" MB; ten times longer adds at most {growth:.1f} MB")
    if growth >= MEMORY_MB:
        failures.append(f"a ten times longer recording adds {growth:.1f} MB (at most {MEMORY_MB})")

    print(f"DuckDB over {cycles} cycles ({QUERY_COPIES} recordings), {QUERY_ROUNDS} rounds:")
    for name, t in times.items():
        print(f"  {name}: median {statistics.median(t):.3f} s (" + ", ".join(f"{x:.3f}" for x in t)
              + f"); the whole command {command[list(QUERIES).index(name)]:.2f} s")
        if statistics.median(t) >= QUERY_SECONDS:
            failures.append(f"{name} took {statistics.median(t):.3f} s (median; at most {QUERY_SECONDS})")
    print("  " + "; ".join(f"{name}: {rows[:3]}..." for name, rows in results.items()))
    if cycles != QUERY_COPIES * MEMORY_CYCLES:
        failures.append(f"the query dataset holds {cycles} cycles, not {QUERY_COPIES * MEMORY_CYCLES}")
    print(f"bench peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB; "
          f"load average {load[0]:.2f} before, {os.getloadavg()[0]:.2f} after, on {os.cpu_count()} cores")
    for f in failures:
        print("MISSED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
