#!/usr/bin/env python3
"""Prints the medians of a Google Benchmark JSON file (run with repetitions)
and the library-to-peer ratios that the performance targets name.

Benchmarks that time several variants in one run, interleaved, report each
variant's median as a counter named <Variant>_ns; each gets its own row."""
import json
import re
import sys

WORKLOADS = ["RoundTrip", "Async", "Enqueue", "Count", "Discard", "Allocs", "Signal", "MainLoop",
             "Replace", "KeyfileEncode", "KeyfileDecode"]

def label(name):
    """BM_Enqueue_X/400000/iterations:5000 -> Enqueue_X/400000."""
    return re.sub(r"/(real_time|manual_time|iterations:\d+)", "", name[3:])

def order(name):
    workload = name[3:].split("_")[0]
    return (WORKLOADS.index(workload) if workload in WORKLOADS else len(WORKLOADS), name)

def load_medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}

def variant_counters(run):
    """The <Variant>_ns counters of an interleaved benchmark, in their order."""
    return [key for key in run if key.endswith("_ns")]

def per_op_ns(run):
    """Nanoseconds per command: batches report items, others one per iteration."""
    if "items_per_second" in run:
        return 1e9 / run["items_per_second"]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[run["time_unit"]]
    return run["real_time"] * scale

RT = "BM_RoundTrip_%s/real_time"
ASYNC = "BM_Async_%s/real_time"
ALLOCS = "BM_Allocs_%s/iterations:10000/real_time"
ENQ = "BM_Enqueue_%s/%d/iterations:5000"
SIGNAL = "BM_Signal_Latency/iterations:1000/manual_time"
REPLACE = {4096: "BM_Replace_Interleaved/4096/iterations:60/manual_time",
           4 << 20: "BM_Replace_Interleaved/4194304/iterations:15/manual_time"}
LOOP = "BM_MainLoop_%s/real_time"

def targets():
    """(what, library run, peer run or None, kind, limit); kind says how."""
    rows = []
    for lib, short in (("CommandSourceExecute", "execute"), ("CommandSourceRun", "run")):
        for what, peer, limit in (("floor (c)", "FloorEventfdPingPong", 1.05),
                                  ("invoke_full+GCond (a)", "InvokeFullCond", 0.95),
                                  ("idle source+GCond (b)", "IdleSourceCond", 0.95)):
            rows.append(("round trip, %s vs %s" % (short, what), RT % lib, RT % peer, "time", limit))
    for peer in ("InvokeFull", "IdleSource"):
        rows.append(("async throughput, execute_async vs %s" % peer, ASYNC % "CommandSourceExecuteAsync",
                     ASYNC % peer, "speedup", 1.6))
    for n in (10000, 100000, 400000):
        rows.append(("enqueue at %d queued vs invoke_full" % n, ENQ % ("CommandSourceExecuteAsync", n),
                     ENQ % ("InvokeFull", n), "time", 0.3))
    rows.append(("enqueue at 400000 vs at 10000 queued", ENQ % ("CommandSourceExecuteAsync", 400000),
                 ENQ % ("CommandSourceExecuteAsync", 10000), "time", 1.3))
    rows.append(("count at 400000 vs at 10 queued", "BM_Count_CommandSource/400000",
                 "BM_Count_CommandSource/10", "time", 1.1))
    rows.append(("discard at teardown, ns per command",
                 "BM_Discard_CommandSourceTeardown/100000/iterations:20", None, "ns", 100))
    for lib, limit in (("CommandSourceExecute", 0), ("CommandSourceExecuteAsync", 1),
                       ("CommandSourceRun", 1), ("CommandSourceRunAsync", 2)):
        rows.append(("allocations per call, %s" % lib, ALLOCS % lib,
                     None, "allocs", limit))
    rows.append(("signal latency, signal source vs g_unix_signal_add", (SIGNAL, "SignalSource_ns"),
                 (SIGNAL, "GUnixSignalAdd_ns"), "time", 0.8))
    rows.append(("mainloop_start+stop vs thread+GMainLoop+cond handshake", LOOP % "StartStop",
                 LOOP % "ThreadCondHandshake", "time", 1.5))
    for size, run in REPLACE.items():
        what = "4 KiB" if size == 4096 else "4 MiB"
        for lib, short in (("WithPermissions_ns", "with_permissions"),
                           ("KeepPermissions_ns", "keep_permissions")):
            rows.append(("replace %s, %s vs set_contents_full CONSISTENT+DURABLE (throughput)" % (what, short),
                         (run, lib), (run, "SetContentsFullConsistentDurable_ns"), "speedup", 1.0))
        rows.append(("replace %s, with_permissions vs write+fsync+rename+fsync dir" % what,
                     (run, "WithPermissions_ns"), (run, "RawFsyncRenameFsyncDir_ns"), "time", 1.1))
    for op, limits in (("Encode", {32: 0.95, 1 << 20: 0.95}), ("Decode", {32: 0.85, 1 << 20: 0.9})):
        for size, limit in limits.items():
            rows.append(("keyfile_%s vs g_base64_%s, %s (throughput)"
                         % (op.lower(), op.lower(), "32 B" if size == 32 else "1 MiB"),
                         "BM_Keyfile%s_Library/%d" % (op, size),
                         "BM_Keyfile%s_GBase64/%d" % (op, size), "speedup", limit))
    return rows

def present(medians, ref):
    if isinstance(ref, tuple):
        return ref[0] in medians and ref[1] in medians[ref[0]]
    return ref in medians

def time_ns(medians, ref):
    """Median nanoseconds of a run, or of one variant counter of a run."""
    if isinstance(ref, tuple):
        return medians[ref[0]][ref[1]]
    return per_op_ns(medians[ref])

def main(path):
    medians = load_medians(path)
    print("| Benchmark | Median per call | Allocations per call |")
    print("|---|---:|---:|")
    for name in sorted(medians, key=order):
        run = medians[name]
        allocs = run.get("allocs_per_call")
        variants = variant_counters(run)
        if variants:
            for key in variants:
                print("| %s %s | %.1f ns | |" % (label(name), key[:-3], run[key]))
        elif allocs is None:
            print("| %s | %.1f ns | |" % (label(name), per_op_ns(run)))
        else:  # only counted: the loop's timing stops before the queue drained
            print("| %s | | %.2f |" % (label(name), allocs))
    print()
    print("| Target | Measured | Goal | Met |")
    print("|---|---:|---:|:---:|")
    for what, lib, peer, kind, limit in targets():
        if not present(medians, lib) or (peer and not present(medians, peer)):
            continue
        if kind == "time":
            value, goal = time_ns(medians, lib) / time_ns(medians, peer), "<= %.2fx" % limit
        elif kind == "speedup":
            value, goal = time_ns(medians, peer) / time_ns(medians, lib), ">= %.2fx" % limit
        elif kind == "ns":
            value, goal = time_ns(medians, lib), "<= %d ns" % limit
        else:
            value, goal = medians[lib]["allocs_per_call"], "<= %d" % limit
        met = value <= limit if kind != "speedup" else value >= limit
        print("| %s | %.2f | %s | %s |" % (what, value, goal, "yes" if met else "**no**"))
    invoke = medians.get(ALLOCS % "Invoke")
    if invoke:
        print("| allocations per call, g_main_context_invoke (reference) | %.2f | 3 | |"
              % invoke["allocs_per_call"])

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench.json")
