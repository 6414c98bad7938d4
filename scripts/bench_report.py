#!/usr/bin/env python3
"""Prints the medians of Google Benchmark JSON files (runs with repetitions),
the round-trip scaling table, and the performance targets with whether each
is met; with --chart-data DIR also writes the ratios against GLib there, for
scripts/bench_chart.gp.

    bench_report.py [--chart-data DIR] FULL.json [RESTRICTED.json ...]

FULL.json is a run with all the CPUs the process may use. Each further file
is a run restricted with taskset; only its rows named by their CPU count
(BM_Scaling_.../cpus:N/..., BM_Signal_.../cpus:N/...) are taken from it.

Benchmarks that time several variants in one run, interleaved, report each
variant's median as a counter named <Variant>_ns; each gets its own row."""
import collections
import json
import os
import re
import sys

# One row per target. To add one, append a Target to TARGETS.
#   what     the label in the table; may hold the placeholders below
#   library  the library's figure: a run name, or "run name@counter"
#   peer     the figure compared with (same form), or None
#   kind     how the figures compare, and the goal's unit:
#              time     library / peer of times per call, at most limit
#              speedup  peer / library of times per call, at least limit
#              rate     library / peer of rates (calls per second), at least limit
#              ns       the library's time per call in ns, at most limit
#              ms       the library's time per call in ms, below limit
#              allocs   the library's allocations per call, at most limit
#   limit    the goal; None for a figure reported for reference only
#   glib     the peer is GLib's own way of doing the job: drawn in the chart
# Placeholders in names and labels: {all} is the largest CPU count among the
# scaling rows (the full machine); {spare} the same, but the row is left out
# when that count is 1 (no CPU to spare). A row whose figures are missing
# from the results (a filtered run, say) is left out; so is a row that reads
# the same figures as an earlier one (on two CPUs, "2" and "{all}" agree).
Target = collections.namedtuple("Target", "what library peer kind limit glib")

RT = "BM_RoundTrip_%s/real_time"
ASYNC = "BM_Async_%s/real_time"
ALLOCS = "BM_Allocs_%s/iterations:10000/real_time"
ENQ = "BM_Enqueue_%s/%d/iterations:5000"
COUNT = "BM_Count_CommandSource/%d"
SIGNAL = "BM_Signal_Latency/cpus:%s/iterations:1000/manual_time@%s"
STORM = "BM_Signal_Storm/cpus:%s/main:%s/sender:%s/iterations:2/manual_time@%s_%s"
LOOP = "BM_MainLoop_%s/real_time"
REPLACE_4K = "BM_Replace_Interleaved/4096/iterations:60/manual_time@%s_ns"
REPLACE_4M = "BM_Replace_Interleaved/4194304/iterations:15/manual_time@%s_ns"
ENCODE = "BM_KeyfileEncode_%s/%d"
DECODE = "BM_KeyfileDecode_%s/%d"
WAIT = "BM_WaitForMainloop_%s/iterations:20/manual_time"
IDLE = "BM_IdleSources_%s/%d"
DRAIN = "BM_Drain_%s/iterations:1/manual_time"
SCALING = "BM_Scaling_RoundTrip/cpus:%s/callers:%d/iterations:5/manual_time@%s_%s"
PACED = "BM_Scaling_Paced/cpus:%s/iterations:5/manual_time@%s_%s"
MIB = 1 << 20


def scaling(cpus, callers, variant, counter):
    return SCALING % (cpus, callers, variant, counter)


def scaling_limits(cpus, callers):
    """(calls/s, CPU per call) goals of a cell. Where the loop's thread has a
    CPU beside its one caller it stays awake between commands: both calls
    and CPU gain most there; with four callers on two CPUs less."""
    if cpus != "1" and callers == 1:
        return 6.0, 0.5
    if cpus == "2" and callers == 4:
        return 3.0, 1.1
    return 1.0, 1.1


def scaling_cells():
    """Every cell of the round-trip table against invoke_full + GCond, and
    the paced caller's CPU per call, for reference."""
    rows = []
    for cpus in ("1", "2", "{all}"):
        for callers in (1, 4, 8, 16, 64):
            cell = "round trip, %d caller%s on %s CPU%s" % (
                callers, "s"[callers == 1:], cpus, "s"[cpus == "1":])
            rate_limit, cpu_limit = scaling_limits(cpus, callers)
            for measure, counter, kind, limit in (("calls/s", "calls_per_s", "rate", rate_limit),
                                                  ("CPU per call", "cpu_ns_per_call", "time",
                                                   cpu_limit)):
                rows.append(Target("%s: %s vs invoke_full+GCond" % (cell, measure),
                                   scaling(cpus, callers, "Library", counter),
                                   scaling(cpus, callers, "GLib", counter), kind, limit, True))
    for cpus in ("1", "2", "{all}"):
        rows.append(Target("round trip paced at 200 us, 1 caller on %s CPU%s: CPU per call vs "
                           "invoke_full+GCond" % (cpus, "s"[cpus == "1":]),
                           PACED % (cpus, "Library", "cpu_ns_per_call"),
                           PACED % (cpus, "GLib", "cpu_ns_per_call"), "time", None, False))
    return rows


def storm_cells():
    """(cpus, main, sender) of every storm cell: the main thread taking the
    signal with the loop's thread (open), only the loop's thread taking it
    (blocks), or only the main thread (only); the sender on a CPU of its
    own (two CPUs at least) or sharing them."""
    return [(cpus, main, sender) for cpus in ("1", "2", "{all}")
            for main in ("open", "blocks", "only") for sender in ("own", "sharing")
            if not (cpus == "1" and sender == "own")]


def storm_targets():
    """The signal source under an unpaced storm against g_unix_signal_add with
    its worker thread beside the loop's (fair), and as it falls for
    reference. Where the main thread blocks the signal, only the loop's
    thread takes it and the sender outruns its deliveries, with either
    implementation: on two CPUs or more it keeps that thread in
    back-to-back deliveries, and on one the loop's invokes take what they
    take with the signal ignored. No handler can win those cells without
    changing a mask or a disposition, so they are figures for reference
    (README: the storm)."""
    rows = []
    for cpus, main, sender in storm_cells():
        cell = "storm on %s CPUs, %s, sender %s" % (
            cpus, {"open": "main and loop threads take the signal",
                   "blocks": "only the loop's thread takes it",
                   "only": "only the main thread takes it"}[main],
            "on a CPU of its own" if sender == "own" else "sharing the CPUs")
        starved = main == "blocks"
        for measure, counter, kind, limit in (("callbacks/s", "callbacks_per_s", "rate", 1.0),
                                              ("invoke median", "invoke_median_ns", "time", 1.0),
                                              ("invoke p99", "invoke_p99_ns", "time", 1.0)):
            library = STORM % (cpus, main, sender, "Library", counter)
            rows.append(Target("%s: %s vs GLib fair" % (cell, measure), library,
                               STORM % (cpus, main, sender, "GlibFair", counter), kind,
                               None if starved else limit,
                               counter == "callbacks_per_s" and not starved))
            rows.append(Target("%s: %s vs GLib as it falls" % (cell, measure), library,
                               STORM % (cpus, main, sender, "GlibAsItFalls", counter), kind, None,
                               False))
        # What the invokes cost under a storm of a signal the process ignores.
        rows.append(Target("%s: invoke median vs the signal ignored" % cell,
                           STORM % (cpus, main, sender, "Library", "invoke_median_ns"),
                           STORM % (cpus, main, sender, "Ignored", "invoke_median_ns"), "time",
                           None, False))
    return rows


def replace_targets():
    """Both file functions against GLib's durable replacement, and the raw
    system calls, for a 4 KiB and a 4 MiB file."""
    rows = []
    for size, run in (("4 KiB", REPLACE_4K), ("4 MiB", REPLACE_4M)):
        for variant, short in (("WithPermissions", "with_permissions"),
                               ("KeepPermissions", "keep_permissions")):
            rows.append(Target("replace %s, %s vs set_contents_full CONSISTENT+DURABLE "
                               "(throughput)" % (size, short), run % variant,
                               run % "SetContentsFullConsistentDurable", "speedup", 1.0, True))
        rows.append(Target("replace %s, with_permissions vs write+fsync+rename+fsync dir" % size,
                           run % "WithPermissions", run % "RawFsyncRenameFsyncDir", "time", 1.1,
                           False))
    return rows


TARGETS = [
    Target("round trip, execute vs floor (c)",
           RT % "CommandSourceExecute", RT % "FloorEventfdPingPong", "time", 1.05, False),
    Target("round trip, execute vs invoke_full+GCond (a)",
           RT % "CommandSourceExecute", RT % "InvokeFullCond", "time", 0.95, True),
    Target("round trip, execute vs idle source+GCond (b)",
           RT % "CommandSourceExecute", RT % "IdleSourceCond", "time", 0.95, True),
    Target("round trip, run vs floor (c)",
           RT % "CommandSourceRun", RT % "FloorEventfdPingPong", "time", 1.05, False),
    Target("round trip, run vs invoke_full+GCond (a)",
           RT % "CommandSourceRun", RT % "InvokeFullCond", "time", 0.95, True),
    Target("round trip, run vs idle source+GCond (b)",
           RT % "CommandSourceRun", RT % "IdleSourceCond", "time", 0.95, True),
    *scaling_cells(),
    Target("round trip, 1 caller on 2 CPUs: latency vs invoke_full+GCond",
           scaling("2", 1, "Library", "latency_ns"), scaling("2", 1, "GLib", "latency_ns"),
           "time", 0.7, True),
    Target("round trip, 1 caller on {spare} CPUs: latency vs invoke_full+GCond",
           scaling("{spare}", 1, "Library", "latency_ns"),
           scaling("{spare}", 1, "GLib", "latency_ns"), "time", 0.7, True),
    Target("round trip on {all} CPUs, calls/s with 8 vs with 4 callers",
           scaling("{all}", 8, "Library", "calls_per_s"),
           scaling("{all}", 4, "Library", "calls_per_s"), "rate", 0.8, False),
    Target("round trip on {all} CPUs, calls/s with 16 vs with 4 callers",
           scaling("{all}", 16, "Library", "calls_per_s"),
           scaling("{all}", 4, "Library", "calls_per_s"), "rate", 0.8, False),
    Target("wait_for_mainloop after a loop starts on a new context",
           WAIT % "CommandSource", None, "ms", 1, False),
    Target("wait_for_mainloop vs an idle callback + GCond after a loop starts",
           WAIT % "CommandSource", WAIT % "IdleCondHandshake", "time", None, False),
    Target("async throughput, execute_async vs InvokeFull",
           ASYNC % "CommandSourceExecuteAsync", ASYNC % "InvokeFull", "speedup", 1.6, True),
    Target("async throughput, execute_async vs IdleSource",
           ASYNC % "CommandSourceExecuteAsync", ASYNC % "IdleSource", "speedup", 1.6, True),
    Target("enqueue at 10000 queued vs invoke_full",
           ENQ % ("CommandSourceExecuteAsync", 10000), ENQ % ("InvokeFull", 10000), "time", 0.3,
           True),
    Target("enqueue at 100000 queued vs invoke_full",
           ENQ % ("CommandSourceExecuteAsync", 100000), ENQ % ("InvokeFull", 100000), "time", 0.3,
           True),
    Target("enqueue at 400000 queued vs invoke_full",
           ENQ % ("CommandSourceExecuteAsync", 400000), ENQ % ("InvokeFull", 400000), "time", 0.3,
           True),
    Target("enqueue at 400000 vs at 10000 queued",
           ENQ % ("CommandSourceExecuteAsync", 400000), ENQ % ("CommandSourceExecuteAsync", 10000),
           "time", 1.3, False),
    Target("count at 400000 vs at 10 queued", COUNT % 400000, COUNT % 10, "time", 1.1, False),
    Target("discard at teardown, ns per command",
           "BM_Discard_CommandSourceTeardown/100000/iterations:20", None, "ns", 100, False),
    Target("drain 1000000 queued, command source vs g_main_context_invoke (rate)",
           DRAIN % "CommandSource", DRAIN % "Invoke", "speedup", None, True),
    Target("iteration with 1 idle source, command source vs plain GSource",
           IDLE % ("CommandSource", 1), IDLE % ("PlainGSource", 1), "time", None, True),
    Target("iteration with 100 idle sources, command sources vs plain GSources",
           IDLE % ("CommandSource", 100), IDLE % ("PlainGSource", 100), "time", None, True),
    Target("iteration with 10000 idle sources, command sources vs plain GSources",
           IDLE % ("CommandSource", 10000), IDLE % ("PlainGSource", 10000), "time", 1.1, True),
    Target("allocations per call, CommandSourceExecute",
           ALLOCS % "CommandSourceExecute", None, "allocs", 0, False),
    Target("allocations per call, CommandSourceExecuteAsync",
           ALLOCS % "CommandSourceExecuteAsync", None, "allocs", 1, False),
    Target("allocations per call, CommandSourceRun",
           ALLOCS % "CommandSourceRun", None, "allocs", 1, False),
    Target("allocations per call, CommandSourceRunAsync",
           ALLOCS % "CommandSourceRunAsync", None, "allocs", 2, False),
    Target("allocations per call, g_main_context_invoke",
           ALLOCS % "Invoke", None, "allocs", None, False),
    Target("paced signal latency on 1 CPU, signal source vs g_unix_signal_add",
           SIGNAL % ("1", "SignalSource_ns"), SIGNAL % ("1", "GUnixSignalAdd_ns"), "time", 0.8,
           True),
    Target("paced signal latency on {spare} CPUs, signal source vs g_unix_signal_add",
           SIGNAL % ("{spare}", "SignalSource_ns"), SIGNAL % ("{spare}", "GUnixSignalAdd_ns"),
           "time", 0.8, True),
    *storm_targets(),
    Target("mainloop_start+stop vs thread+GMainLoop+cond handshake",
           LOOP % "StartStop", LOOP % "ThreadCondHandshake", "time", 1.5, True),
    *replace_targets(),
    Target("keyfile_encode vs g_base64_encode, 32 B (throughput)",
           ENCODE % ("Library", 32), ENCODE % ("GBase64", 32), "speedup", 0.95, True),
    Target("keyfile_encode vs g_base64_encode, 1 MiB (throughput)",
           ENCODE % ("Library", MIB), ENCODE % ("GBase64", MIB), "speedup", 0.95, True),
    Target("keyfile_decode vs g_base64_decode, 32 B (throughput)",
           DECODE % ("Library", 32), DECODE % ("GBase64", 32), "speedup", 1.2, True),
    Target("keyfile_decode vs g_base64_decode, 1 MiB (throughput)",
           DECODE % ("Library", MIB), DECODE % ("GBase64", MIB), "speedup", 2.0, True),
]

WORKLOADS = ["RoundTrip", "WaitForMainloop", "Async", "Enqueue", "Count", "Discard", "Drain",
             "IdleSources", "Allocs", "Signal", "MainLoop", "Replace", "KeyfileEncode",
             "KeyfileDecode"]
SCALING_RUN = re.compile(r"^BM_Scaling_RoundTrip/cpus:(\d+)/callers:(\d+)/")
PACED_RUN = re.compile(r"^BM_Scaling_Paced/cpus:(\d+)/")
BY_CPUS_RUN = re.compile(r"^BM_\w+/cpus:(\d+)/")
STORM_RUN = re.compile(r"^BM_Signal_Storm/cpus:(\d+)/main:(\w+)/sender:(\w+)/")


def label(name):
    """BM_Enqueue_X/400000/iterations:5000 -> Enqueue_X/400000."""
    return re.sub(r"/(real_time|manual_time|iterations:\d+)", "", name[3:])


def order(name):
    workload = name[3:].split("_")[0]
    return (WORKLOADS.index(workload) if workload in WORKLOADS else len(WORKLOADS), name)


def load_medians(paths):
    """Median runs by name: all of the first file, the scaling rows of the
    others. A run made once (--benchmark_repetitions=1) has no median and
    stands for itself."""
    medians = {}
    for index, path in enumerate(paths):
        with open(path) as f:
            runs = json.load(f)["benchmarks"]
        found = {}
        for run in runs:
            if run.get("aggregate_name") == "median":
                found[run["run_name"]] = run
        for run in runs:
            if run.get("run_type") == "iteration":
                found.setdefault(run["run_name"], run)
        for name, run in found.items():
            if index == 0 or BY_CPUS_RUN.match(name):
                medians[name] = run
    return medians


def variant_counters(run):
    """The <Variant>_ns counters of an interleaved benchmark, in their order."""
    return [key for key in run if key.endswith("_ns")]


def per_op_ns(run):
    """Nanoseconds per command: batches report items, others one per iteration."""
    if "items_per_second" in run:
        return 1e9 / run["items_per_second"]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale


def figure(medians, ref):
    """The number a reference names, or None when the results lack it."""
    name, _, counter = ref.partition("@")
    run = medians.get(name)
    if run is None:
        return None
    if counter:
        return run.get(counter)
    if "allocs_per_call" in run:
        return run["allocs_per_call"]
    return per_op_ns(run)


def scaling_cells_found(medians):
    """{(cpus, callers): run} for every scaling row in the results; the
    paced caller's rows under callers "1 paced"."""
    cells = {}
    for name, run in medians.items():
        match = SCALING_RUN.match(name)
        if match:
            cells[(int(match.group(1)), int(match.group(2)))] = run
        match = PACED_RUN.match(name)
        if match:
            cells[(int(match.group(1)), "1 paced")] = run
    return cells


def resolve(text, all_cpus):
    """Fills in the placeholders; None when the row does not apply."""
    if "{spare}" in text and (all_cpus is None or all_cpus < 2):
        return None
    if ("{all}" in text or "{spare}" in text) and all_cpus is None:
        return None
    text = text.replace("{all}", str(all_cpus)).replace("{spare}", str(all_cpus))
    return re.sub(r"\b1 CPUs\b", "1 CPU", text)


def evaluate(medians):
    """(target, value, met) for every target that applies, in table order;
    met is None for a reference figure."""
    counts = [int(m.group(1)) for m in map(BY_CPUS_RUN.match, medians) if m]
    all_cpus = max(counts) if counts else None
    seen = set()
    results = []
    for target in TARGETS:
        texts = [resolve(text, all_cpus) if text else "" for text in
                 (target.what, target.library, target.peer)]
        if None in texts or tuple(texts[1:]) in seen:
            continue
        seen.add(tuple(texts[1:]))
        what, library, peer = texts
        lib_value = figure(medians, library)
        peer_value = figure(medians, peer) if peer else 1.0
        if lib_value is None or peer_value is None:
            continue
        kind, limit = target.kind, target.limit
        if kind == "time":
            value = lib_value / peer_value
        elif kind == "speedup":
            value = peer_value / lib_value
        elif kind == "rate":
            value = lib_value / peer_value
        elif kind == "ms":
            value = lib_value / 1e6
        else:
            value = lib_value
        if limit is None:
            met = None
        elif kind in ("speedup", "rate"):
            met = value >= limit
        elif kind == "ms":
            met = value < limit
        else:
            met = value <= limit
        results.append((target._replace(what=what), value, met))
    return results


def goal_text(target):
    if target.limit is None:
        return "(reference)"
    return {"time": "<= %.2fx", "speedup": ">= %.2fx", "rate": ">= %.2fx", "ns": "<= %g ns",
            "ms": "< %g ms", "allocs": "<= %g"}[target.kind] % target.limit


def advantage(target, value):
    """How many times better the library does than its peer (above 1: better),
    for the value and for the goal (None without one)."""
    if target.kind == "time":
        return 1 / value, (1 / target.limit if target.limit else None)
    return value, target.limit


def print_medians(medians):
    print("| Benchmark | Median per call | Allocations per call |")
    print("|---|---:|---:|")
    for name in sorted(medians, key=order):
        if SCALING_RUN.match(name) or PACED_RUN.match(name):
            continue
        run = medians[name]
        allocs = run.get("allocs_per_call")
        variants = variant_counters(run)
        if STORM_RUN.match(name):
            continue  # print_storm
        if variants:
            for key in variants:
                print("| %s %s | %.1f ns | |" % (label(name), key[:-3], run[key]))
        elif allocs is None:
            print("| %s | %.1f ns | |" % (label(name), per_op_ns(run)))
        else:  # only counted: the loop's timing stops before the queue drained
            print("| %s | | %.2f |" % (label(name), allocs))


def print_scaling(medians):
    cells = scaling_cells_found(medians)
    if not cells:
        return
    print()
    print("| CPUs | Callers | Library calls/s | GLib calls/s | Ratio "
          "| Library CPU per call | GLib CPU per call | Ratio |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (cpus, callers), run in sorted(cells.items(), key=lambda cell: (cell[0][0], str(cell[0][1]).zfill(8))):
        lib_rate, glib_rate = run["Library_calls_per_s"], run["GLib_calls_per_s"]
        lib_cpu, glib_cpu = run["Library_cpu_ns_per_call"], run["GLib_cpu_ns_per_call"]
        print("| %d | %s | %.0f | %.0f | %.2f | %.1f us | %.1f us | %.2f |"
              % (cpus, callers, lib_rate, glib_rate, lib_rate / glib_rate,
                 lib_cpu / 1e3, glib_cpu / 1e3, lib_cpu / glib_cpu))


def print_storm(medians):
    """One line per storm cell: callbacks/s, invoke round trip (median and
    p99) and the storm each variant got."""
    cells = sorted((tuple(int(g) if g.isdigit() else g for g in m.groups()), run)
                   for name, run in medians.items() for m in [STORM_RUN.match(name)] if m)
    if not cells:
        return
    print()
    print("| CPUs | main thread | sender | callbacks/s library / GLib fair / as it falls "
          "| invoke median us | invoke p99 us | kills/s (thousands) |")
    print("|---:|---|---|---:|---:|---:|---:|")
    variants = ("Library", "GlibFair", "GlibAsItFalls")
    for (cpus, main, sender), run in cells:
        def three(counter, scale, fmt):
            return " / ".join(fmt % (run["%s_%s" % (v, counter)] / scale) for v in variants)
        print("| %d | %s | %s | %s | %s | %s | %s |" % (
            cpus, main, sender, three("callbacks_per_s", 1, "%.0f"),
            three("invoke_median_ns", 1e3, "%.1f"), three("invoke_p99_ns", 1e3, "%.1f"),
            three("kills_per_s", 1e3, "%.0f")))


def print_targets(results):
    print()
    print("| Target | Measured | Goal | Met |")
    print("|---|---:|---:|:---:|")
    for target, value, met in results:
        met_text = "" if met is None else ("yes" if met else "**no**")
        print("| %s | %.2f | %s | %s |" % (target.what, value, goal_text(target), met_text))


def write_chart_data(directory, medians, results):
    """targets.tsv: every comparison with GLib but the scaling cells, as the
    library's advantage; scaling.tsv: one block per CPU count; sizes.gp: how
    many of each, and the range of the values."""
    os.makedirs(directory, exist_ok=True)
    rows = []
    for target, value, met in results:
        if target.glib and not target.library.startswith("BM_Scaling_"):
            rows.append((target.what.replace('"', "'"), *advantage(target, value),
                         -1 if met is None else int(met)))
    with open(os.path.join(directory, "targets.tsv"), "w") as f:
        f.write("# what\tadvantage\tgoal\tmet (1 yes, 0 no, -1 reference)\n")
        for what, mine, goal, met in rows:
            f.write('"%s"\t%.4f\t%s\t%d\n' % (what, mine, "%.4f" % goal if goal else "NaN", met))
    cells = {cell: run for cell, run in scaling_cells_found(medians).items()
             if isinstance(cell[1], int)}  # the chart has no paced row
    all_cpus = sorted({cpus for cpus, _ in cells})
    with open(os.path.join(directory, "scaling.tsv"), "w") as f:
        for block, cpus in enumerate(all_cpus):
            f.write("\n\n" if block else "")
            f.write('"%d CPU%s"\n' % (cpus, "s"[cpus == 1:]))
            for (cell_cpus, callers), run in sorted(cells.items()):
                if cell_cpus == cpus:
                    f.write("%d\t%.4f\t%.4f\n" % (
                        callers, run["Library_calls_per_s"] / run["GLib_calls_per_s"],
                        run["Library_cpu_ns_per_call"] / run["GLib_cpu_ns_per_call"]))
    values = [v for _, mine, goal, _ in rows for v in (mine, goal) if v]
    with open(os.path.join(directory, "sizes.gp"), "w") as f:
        f.write("rows = %d\nblocks = %d\nlow = %g\nhigh = %g\n"
                % (len(rows), len(all_cpus), min(values, default=1), max(values, default=1)))


def main(argv):
    chart_dir = None
    if len(argv) > 1 and argv[0] == "--chart-data":
        chart_dir, argv = argv[1], argv[2:]
    medians = load_medians(argv or ["build-bench/bench.json"])
    results = evaluate(medians)
    print_medians(medians)
    print_scaling(medians)
    print_storm(medians)
    print_targets(results)
    if chart_dir:
        write_chart_data(chart_dir, medians, results)


if __name__ == "__main__":
    main(sys.argv[1:])
