"""A group-by on a 10,000,000-row csv and parquet file: the node's Dask engine
on a LocalCluster(n_workers=4, memory_limit="1GB"), so the frame does not fit
one worker, beside the core's pandas path on the same file. Each path runs in
a fresh process of its own, the cluster's processes its descendants; its peak
memory is each process's own peak resident memory (VmHWM) summed over them,
alike for both (a child's maxrss would carry this process's peak from writing
the files). That bounds the tree's peak from above; the tree sampled every
10 ms from outside, a bound from below, is in the note. The cluster starts,
its processes loading the engine's readers, before the clock runs, as the
pandas path's process imports the engine before its clock. Arguments: a
pattern naming the measures to run (node_dask/csv, node_dask/parquet); all by
default."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROWS = int(os.environ.get("HALVORA_BENCH_ROWS", 10_000_000))
REPEAT = 3
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.environ.get("HALVORA_PY", os.path.join(HERE, "..", "..", "halvoracore", "python"))]

GROUP_BY = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["k"],
                                                    "GROUP_BY_AGG_DICT": {"v": ["sum", "mean"], "w": ["max"]}}}


def tree_rss(proc):
    """Resident bytes of proc and all its descendants now."""
    import psutil
    total = 0
    try:
        procs = [proc] + proc.children(recursive=True)
    except psutil.Error:
        return 0
    for p in procs:
        try:
            total += p.memory_info().rss
        except psutil.Error:
            pass
    return total


def run_sampled(*args):
    """Runs this script with args in a fresh process; (what it printed, the
    peak of its process tree's summed resident memory)."""
    import psutil
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__)] + list(args), stdout=subprocess.PIPE,
                             text=True)
    proc = psutil.Process(child.pid)
    peak = 0
    while child.poll() is None:
        peak = max(peak, tree_rss(proc))
        time.sleep(0.01)
    out = child.stdout.read()
    if child.returncode != 0:
        raise RuntimeError("%s failed (%d)" % (args, child.returncode))
    return json.loads(out.strip().splitlines()[-1]), peak


def hwm_sum(proc):
    """Each process's own peak resident memory (VmHWM), summed over proc and
    its descendants."""
    import psutil
    total = 0
    for p in [proc] + proc.children(recursive=True):
        try:
            with open("/proc/%d/status" % p.pid) as f:
                total += next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
        except (OSError, StopIteration, psutil.Error):
            pass
    return total


def make_files(folder, kinds):
    import numpy as np
    import pandas as pd
    from hlv_engine import api
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"k": rng.integers(0, 1000, ROWS), "v": rng.normal(size=ROWS),
                       "w": rng.random(ROWS), "t": rng.integers(0, 10**6, ROWS)})
    paths = {}
    if "csv" in kinds:
        paths["csv"] = os.path.join(folder, "big.csv")
        df.to_csv(paths["csv"], index=False)
    if "parquet" in kinds:
        paths["parquet"] = os.path.join(folder, "big.parquet")
        api.write_parquet(df, paths["parquet"], row_group_size=500_000)
    return paths


def pandas_path(path):
    from hlv_engine import api
    t = time.time()
    r = api.load({"conn_conf_type": "LocalFileConnConf", "file_path": path, "sampling_method": "All"})
    out = api.run_step(r["df"], GROUP_BY)["df"]
    took = time.time() - t
    import psutil  # after the work: only this process's peak is read
    return {"seconds": took, "groups": len(out), "hwm_sum": hwm_sum(psutil.Process())}


def dask_path(path):
    # psutil only here: the pandas path's process imports nothing beyond its own
    import psutil
    from hlv_engine.node import dask_engine as node_dask
    t = time.time()
    client = node_dask.start_cluster(n_workers=4, memory_limit="1GB")
    start = time.time() - t
    t = time.time()
    res = node_dask.load(client, {"conn_conf_type": "NodeFileConnConf", "file_path": path, "sampling_method": "All"})
    out = node_dask.run_steps(client, res["df"], [GROUP_BY])
    assert all(r["success"] for r in out["results"]), out["results"]
    n = len(out["df"].compute())
    took = time.time() - t
    bound = hwm_sum(psutil.Process())
    node_dask.stop_cluster(client)
    return {"seconds": took, "groups": n, "start": start, "hwm_sum": bound}


def measure(name, ours, base, unit, note, limit=None):
    """One measure as the other benchmarks report theirs (see bench/bench_pairs.h): a ratio at most
    limit, or no goal."""
    goal = "report" if limit is None else "ratio_at_most"
    label = [{"measure": name, "unit": unit, "goal": goal, "limit": limit or 0, "note": note}]
    return {"name": "node_dask/" + name, "label": json.dumps(label, ensure_ascii=False),
            "ours_0": ours, "base_0": base, "ratio_0": ours / base if base else 0}


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--pandas", "--dask"):
        got = (pandas_path if sys.argv[1] == "--pandas" else dask_path)(sys.argv[2])
        print(json.dumps(got))
        return
    pattern = sys.argv[1] if len(sys.argv) > 1 else ""
    kinds = [k for k in ("csv", "parquet") if re.search(pattern, "node_dask/" + k)]
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        t = time.time()
        paths = make_files(folder, kinds)
        print("node_dask: %d rows written in %.1f s" % (ROWS, time.time() - t))
        print("%-28s %10s %12s" % ("group-by of %d rows" % ROWS, "seconds", "peak MB"))
        for label in kinds:
            # in turn, so a machine busy with other work weighs on each alike: the best
            # time of each, the median peak
            pandas, dask = [], []
            for _ in range(REPEAT):
                pandas.append(run_sampled("--pandas", paths[label]))
                dask.append(run_sampled("--dask", paths[label]))
            ps = min(r["seconds"] for r, _ in pandas)
            ds = min(r["seconds"] for r, _ in dask)
            prss = sorted(r["hwm_sum"] for r, _ in pandas)[REPEAT // 2]
            drss = sorted(r["hwm_sum"] for r, _ in dask)[REPEAT // 2]
            psampled = sorted(p for _, p in pandas)[REPEAT // 2]
            dsampled = sorted(p for _, p in dask)[REPEAT // 2]
            start = min(r["start"] for r, _ in dask)
            n = dask[0][0]["groups"]
            assert n == pandas[0][0]["groups"], (n, pandas[0][0]["groups"])
            print("%-28s %10.2f %12.0f   (sampled %.0f MB)" % ("pandas, " + label, ps, prss / 2**20, psampled / 2**20))
            print("%-28s %10.2f %12.0f   (sampled %.0f MB; cluster start %.1f s, %d groups)"
                  % ("Dask 4x1GB, " + label, ds, drss / 2**20, dsampled / 2**20, start, n))
            note = "best of %d in turn; cluster start %.1f s left out; %d groups" % (REPEAT, start, n)
            # parquet row groups are read by the workers themselves; a csv is one text the
            # workers split by bytes, shown for information
            limit = 1.0 if label == "parquet" else None
            runs.append(measure("Dask group-by of a %s %s (4 workers x 1 GB) ÷ the core's pandas path" % (
                "{:,}-row".format(ROWS), label), ds * 1000, ps * 1000, "ms", note, limit))
            runs.append(measure("peak resident memory of that Dask group-by (workers included) ÷ pandas's",
                                drss / 2**20, prss / 2**20, "MB",
                                "%s; each path in a fresh process, its processes' own peaks summed (median of %d); "
                                "its tree sampled every 10 ms: %.0f MB ÷ %.0f MB"
                                % (label, REPEAT, dsampled / 2**20, psampled / 2**20), limit))
    out = os.environ.get("HALVORA_BENCH_RESULTS")
    if out and runs:
        with open(os.path.join(out, "node_dask.json"), "w", encoding="utf-8") as f:
            json.dump({"context": {"executable": __file__}, "benchmarks": runs}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
