"""A group-by on a 10,000,000-row csv and parquet file: the node's Dask engine
on a LocalCluster(n_workers=4, memory_limit="1GB"), so the frame does not fit
one worker, beside the core's pandas path on the same file, each with its
peak resident memory (Dask's worker processes included). The cluster starts,
its processes loading the engine's readers, before the clock runs, as the
pandas path's process imports the engine before its clock."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

import psutil

ROWS = int(os.environ.get("HALVORA_BENCH_ROWS", 10_000_000))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.environ.get("HALVORA_PY", os.path.join(HERE, "..", "..", "halvoracore", "python"))]

GROUP_BY = {"step_type": "GROUP_BY", "step_params": {"COLUMN_LIST": ["k"],
                                                    "GROUP_BY_AGG_DICT": {"v": ["sum", "mean"], "w": ["max"]}}}


class PeakRss:
    """Peak of the summed RSS of this process and all its descendants."""

    def __init__(self):
        self.peak = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        me = psutil.Process()
        while not self._stop:
            total = 0
            for p in [me] + me.children(recursive=True):
                try:
                    total += p.memory_info().rss
                except psutil.Error:
                    pass
            self.peak = max(self.peak, total)
            time.sleep(0.05)

    def stop(self):
        self._stop = True
        self._t.join()
        return self.peak


def make_files(folder):
    import numpy as np
    import pandas as pd
    from hlv_engine import api
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"k": rng.integers(0, 1000, ROWS), "v": rng.normal(size=ROWS),
                       "w": rng.random(ROWS), "t": rng.integers(0, 10**6, ROWS)})
    csv = os.path.join(folder, "big.csv")
    pq = os.path.join(folder, "big.parquet")
    df.to_csv(csv, index=False)
    api.write_parquet(df, pq, row_group_size=500_000)
    return csv, pq


def run_pandas(path):
    # In a process of its own, so its peak is its own.
    code = ("import sys, time, resource; sys.path[:0] = [%r]\n"
            "from hlv_engine import api\n"
            "t = time.time(); r = api.load({'conn_conf_type': 'LocalFileConnConf', 'file_path': %r, 'sampling_method': 'All'})\n"
            "out = api.run_step(r['df'], %r)['df']\n"
            "print(time.time() - t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)\n"
            % (sys.path[0], path, GROUP_BY))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    return float(out[0]), int(out[1])


def run_dask(path):
    from hlv_engine.node import dask_engine as node_dask
    peak = PeakRss()
    t = time.time()
    client = node_dask.start_cluster(n_workers=4, memory_limit="1GB")
    start = time.time() - t
    t = time.time()
    res = node_dask.load(client, {"conn_conf_type": "NodeFileConnConf", "file_path": path, "sampling_method": "All"})
    out = node_dask.run_steps(client, res["df"], [GROUP_BY])
    assert all(r["success"] for r in out["results"]), out["results"]
    n = len(out["df"].compute())
    took = time.time() - t
    node_dask.stop_cluster(client)
    return took, peak.stop(), start, n


def measure(name, ours, base, unit, note, limit=None):
    """One measure as the other benchmarks report theirs (see bench/bench_pairs.h): a ratio at most
    limit, or no goal."""
    goal = "report" if limit is None else "ratio_at_most"
    label = [{"measure": name, "unit": unit, "goal": goal, "limit": limit or 0, "note": note}]
    return {"name": "node_dask/" + name, "label": json.dumps(label, ensure_ascii=False),
            "ours_0": ours, "base_0": base, "ratio_0": ours / base if base else 0}


def main():
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        t = time.time()
        csv, pq = make_files(folder)
        print("node_dask: %d rows written in %.1f s" % (ROWS, time.time() - t))
        print("%-28s %10s %12s" % ("group-by of %d rows" % ROWS, "seconds", "peak MB"))
        for label, path in (("csv", csv), ("parquet", pq)):
            ps, prss = run_pandas(path)
            ds, drss, start, n = run_dask(path)
            print("%-28s %10.2f %12.0f" % ("pandas, " + label, ps, prss / 2**20))
            print("%-28s %10.2f %12.0f   (cluster start %.1f s, %d groups)" % ("Dask 4x1GB, " + label, ds,
                                                                              drss / 2**20, start, n))
            note = "cluster start %.1f s left out; %d groups" % (start, n)
            # parquet row groups are read by the workers themselves; a csv is one text the
            # workers split by bytes, shown for information
            limit = 1.0 if label == "parquet" else None
            runs.append(measure("Dask group-by of a %s %s (4 workers x 1 GB) ÷ the core's pandas path" % (
                "{:,}-row".format(ROWS), label), ds * 1000, ps * 1000, "ms", note, limit))
            runs.append(measure("peak resident memory of that Dask group-by (workers included) ÷ pandas's",
                                drss / 2**20, prss / 2**20, "MB", label, limit))
    out = os.environ.get("HALVORA_BENCH_RESULTS")
    if out:
        with open(os.path.join(out, "node_dask.json"), "w", encoding="utf-8") as f:
            json.dump({"context": {"executable": __file__}, "benchmarks": runs}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
