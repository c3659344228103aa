"""The node's S3 and database clients beside the plain boto3, pandas and
SQLAlchemy calls doing the same work, on the local servers of
scripts/local-sources.sh, in the same run. Each figure is the best of a few
alternated runs; measures go to HALVORA_BENCH_RESULTS/sources.json in the
form of bench/bench_pairs.h.

HALVORA_BENCH_ROWS (1,000,000) and HALVORA_BENCH_MB (200) size the data."""
import io
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path[:0] = [os.environ.get("HALVORA_PY", os.path.join(REPO, "halvoracore", "python"))]

import boto3  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import sqlalchemy  # noqa: E402
from botocore.config import Config  # noqa: E402

from hlv_engine.io import parquet  # noqa: E402
from hlv_engine.sources import relational, s3  # noqa: E402

ROWS = int(os.environ.get("HALVORA_BENCH_ROWS", 1_000_000))
MB = int(os.environ.get("HALVORA_BENCH_MB", 200))
REPS = 3
CRED = {"k": {"aws_access_key_id": "S3RVER", "aws_secret_access_key": "bench"}}
runs = []


def best_in_turn(ours, base, reps=REPS, between=None):
    o = b = float("inf")
    for _ in range(reps):
        if between:
            between()
        t = time.perf_counter()
        ours()
        o = min(o, (time.perf_counter() - t) * 1000)
        if between:
            between()
        t = time.perf_counter()
        base()
        b = min(b, (time.perf_counter() - t) * 1000)
    return o, b


def measure(name, ours, base, goal, limit, unit="ms", note=""):
    label = [{"measure": name, "unit": unit, "goal": goal, "limit": limit, "note": note}]
    runs.append({"name": "sources/" + name, "label": json.dumps(label, ensure_ascii=False),
                 "ours_0": ours, "base_0": base, "ratio_0": ours / base if base else 0})
    print("%-70s %12.1f %12.1f %s" % (name[:70], ours, base, unit), flush=True)


def counter(client):
    total = [0]

    def count(parsed, **kw):
        total[0] += int(parsed.get("ContentLength") or 0)

    client.meta.events.register("after-call.s3.GetObject", count)
    return total


def frame(n):
    rng = np.random.default_rng(3)
    return pd.DataFrame({"i%d" % k: rng.integers(0, 1 << 40, n) for k in range(4)} |
                        {"f%d" % k: rng.random(n) for k in range(4)} |
                        {"s0": np.array(["alpha", "bravo", "charlie", "delta"])[rng.integers(0, 4, n)],
                         "s1": ["row%d" % i for i in range(n)]})


def bench_s3(state, tmp):
    endpoint = state["s3"]["endpoint_url"]
    conf = {"conn_conf_type": "S3ConnConf", "endpoint_url": endpoint, "credential_ref": "k",
            "s3_bucket": "bench-sources", "s3_keys": []}
    plain = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="S3RVER", aws_secret_access_key="bench",
                         region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
    ours = s3.client_for(conf, CRED)
    plain.create_bucket(Bucket="bench-sources")

    # A level of 10,000 keys, all pages.
    for i in range(10000):
        plain.put_object(Bucket="bench-sources", Key="level/k%05d.csv" % i, Body=b"a\n1\n")

    def our_level():
        token = None
        while True:
            page = s3.list_level(conf, CRED, "level/", 1000, token)
            token = page["next_token"]
            if not token:
                return

    def plain_level():
        for _ in plain.get_paginator("list_objects_v2").paginate(Bucket="bench-sources", Prefix="level/",
                                                                 Delimiter="/"):
            pass

    o, b = best_in_turn(our_level, plain_level)
    measure("S3 level of 10,000 keys, all pages ÷ boto3 list_objects_v2 paginator", o, b, "ratio_at_most", 1.3)

    for i in range(200 - len(plain.list_buckets()["Buckets"])):
        plain.create_bucket(Bucket="bench-b%03d" % i)
    o, b = best_in_turn(lambda: s3.list_buckets(conf, CRED), plain.list_buckets)
    measure("ListBuckets, 200 buckets ÷ boto3 list_buckets", o, b, "ratio_at_most", 1.5)

    # A large csv and its parquet copy.
    big = frame(max(1000, MB * 1024 * 1024 // 110))
    csv_path = os.path.join(tmp, "big.csv")
    big.to_csv(csv_path, index=False)
    pq_path = os.path.join(tmp, "big.parquet")
    parquet.write_frame(big, pq_path)
    plain.upload_file(csv_path, "bench-sources", "big.csv")
    plain.upload_file(pq_path, "bench-sources", "big.parquet")
    csv_size = os.path.getsize(csv_path)
    down = os.path.join(tmp, "down")

    count = counter(ours)
    preview = {}

    def our_preview():
        count[0] = 0
        preview["out"] = s3.preview(dict(conf, s3_keys=["big.csv"], sampling_method="TOP", sample_size=1000), CRED)

    o, b = best_in_turn(our_preview, lambda: plain.download_file("bench-sources", "big.csv", down))
    mb = csv_size / 2**20
    measure("Preview TOP 1000 of a %.0f MB csv ÷ boto3 download_file of it" % mb, o, b, "ratio_at_most", 0.05)
    measure("bytes a csv preview fetches ÷ the object's", count[0], csv_size, "ratio_at_most", 0.01, "bytes")
    measure("row estimate of that preview ÷ the true rows", preview["out"]["selection_stats"]["total_rows"],
            len(big), "off_by_pct_at_most", 5, "rows")

    o, b = best_in_turn(lambda: s3.load_frame(dict(conf, s3_keys=["big.csv"]), CRED, "TOP", 50000),
                        lambda: plain.download_file("bench-sources", "big.csv", down))
    measure("Quick load TOP 50,000 of that csv ÷ boto3 download_file", o, b, "ratio_at_most", 0.1)

    pq_size = os.path.getsize(pq_path)
    o, b = best_in_turn(lambda: s3.preview(dict(conf, s3_keys=["big.parquet"]), CRED),
                        lambda: plain.download_file("bench-sources", "big.parquet", down))
    measure("Preview of a %.0f MB parquet ÷ boto3 download_file" % (pq_size / 2**20), o, b, "ratio_at_most", 0.1)
    count[0] = 0
    s3.preview(dict(conf, s3_keys=["big.parquet"]), CRED)
    measure("bytes a parquet preview fetches ÷ the object's", count[0], pq_size, "ratio_at_most", 0.1, "bytes")

    # Load All and export of ROWS x 10.
    df = frame(ROWS)
    for kind in ("csv", "parquet"):
        key = "all/x." + kind
        s3.export_frame(df, dict(conf, s3_keys=[key]), CRED)

        def plain_read(kind=kind, key=key):
            plain.download_file("bench-sources", key, down)
            return pd.read_csv(down) if kind == "csv" else parquet.read_frame(down)

        o, b = best_in_turn(lambda: s3.load_frame(dict(conf, s3_keys=[key]), CRED), plain_read)
        measure("S3 load All, %s x 10 %s ÷ download_file + %s" % ("{:,}".format(ROWS), kind,
                "read_csv" if kind == "csv" else "the core's parquet reader"), o, b, "ratio_at_most", 1.15)

        def plain_write(kind=kind):
            path = os.path.join(tmp, "up." + kind)
            if kind == "csv":
                df.to_csv(path, index=False)
            else:
                parquet.write_frame(df, path)
            plain.upload_file(path, "bench-sources", "plain/x." + kind)

        o, b = best_in_turn(lambda: s3.export_frame(df, dict(conf, s3_keys=["out/x." + kind]), CRED), plain_write)
        measure("S3 export, %s rows %s ÷ write + upload_file" % ("{:,}".format(ROWS), kind), o, b,
                "ratio_at_most", 1.15)


def _rss_mb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0


def _worker_peak_mb(w, work):
    """The worker's resident peak above its resident size just before work."""
    with open("/proc/%d/clear_refs" % w.p.pid, "w") as f:
        f.write("5")
    before = _rss_mb(w.p.pid, "VmRSS")
    work()
    return _rss_mb(w.p.pid, "VmHWM") - before


def bench_s3_big_read(state, tmp):
    """A 2 GB object (sparse in s3rver's folder, so cheap to make) read by a
    worker as the node's download reads it, and loaded."""
    sys.path.insert(0, os.path.join(REPO, "halvoracore", "python", "tests"))
    from worker_support import WorkerProc
    endpoint = state["s3"]["endpoint_url"]
    plain = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="S3RVER", aws_secret_access_key="bench",
                         region_name="us-east-1", config=Config(s3={"addressing_style": "path"}))
    size = 2 << 30
    plain.create_bucket(Bucket="big-objects")
    plain.put_object(Bucket="big-objects", Key="zeros.csv", Body=b"")
    os.truncate(os.path.join(state["s3"]["data_dir"], "big-objects", "zeros.csv._S3rver_object"), size)
    conf = {"conn_conf_type": "S3ConnConf", "endpoint_url": endpoint, "credential_ref": "k",
            "s3_bucket": "big-objects", "s3_keys": ["zeros.csv"]}
    chunk, in_flight = 8 << 20, 4
    goal = 1.1 * chunk * in_flight / 2**20 + 32
    of_goal = " ÷ 1.1 × chunk × in flight + 32 MB"
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    w = WorkerProc(home)
    try:
        # Its S3 client made (a one-time cost of any first S3 request), then idle;
        # not from byte 0, which s3rver reads as "to the end".
        msg, _ = w.call("S3RangeRequest", {"conn_conf": conf, "credentials": CRED, "key": "zeros.csv", "offset": 1,
                                           "length": 1})
        assert msg["payload"]["op_result"]["success"], msg

        def download():
            offset, out, got = 0, [], 0
            while offset < size or out:
                while offset < size and len(out) < in_flight:
                    out.append(w.send("S3RangeRequest", {"conn_conf": conf, "credentials": CRED, "key": "zeros.csv",
                                                         "offset": offset, "length": chunk}))
                    offset += chunk
                msg, bins = w.receive()
                out.remove(msg["id"])
                assert msg["payload"]["op_result"]["success"], msg
                got += len(bins[0])
            assert got == size

        peak = _worker_peak_mb(w, download)
        measure("worker peak memory above idle, 2 GB S3 object read in 8 MB ranges, 4 in flight" + of_goal,
                peak, goal, "ratio_at_most", 1.0, "MB")

        def whole():
            msg, bins = w.call("S3RangeRequest", {"conn_conf": conf, "credentials": CRED, "key": "zeros.csv",
                                                  "offset": 0, "length": size})
            assert not msg["payload"]["op_result"]["success"] and not bins

        measure("worker peak memory above idle, one 2 GB S3 range asked for (refused)" + of_goal,
                _worker_peak_mb(w, whole), goal, "ratio_at_most", 1.0, "MB")

        def load():
            msg, _ = w.call("LoadDataRequest", {"conn_conf": dict(conf, sampling_method="All"), "credentials": CRED,
                                                "eng_conf": {"eng_conf_type": "PandasEngConf"}})
            assert not msg["payload"]["op_result"]["success"], msg

        measure("worker peak memory above idle, LOAD of a 2 GB all-zero S3 object (refused)" + of_goal,
                _worker_peak_mb(w, load), goal, "ratio_at_most", 1.0, "MB")
    finally:
        w.close()
        plain.delete_object(Bucket="big-objects", Key="zeros.csv")


def bench_databases(state, tmp):
    df = frame(ROWS)
    exports = {}
    servers = [("PostgreSQL", "PostgreSQLConnConf", "postgresql+psycopg2", state["postgresql"]),
               ("MariaDB", "MYSQLConnConf", "mysql+pymysql", state["mysql"])]
    for name, kind, driver, s in servers:
        url = sqlalchemy.engine.URL.create(driver, username=s["user"], password=s["password"], host=s["host"],
                                           port=s["port"], database=s["database"])
        engine = sqlalchemy.create_engine(url)
        cred = {"r": {"password": s["password"]}}
        conf = {"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
                "user_name": s["user"], "credential_ref": "r"}
        with engine.begin() as c:
            c.exec_driver_sql("DROP TABLE IF EXISTS bench_rows")
        df.to_sql("bench_rows", engine, index=False, chunksize=10000, method="multi")
        query = dict(conf, sql_query="select * from bench_rows")
        o, b = best_in_turn(lambda: relational.load_frame(query, cred),
                            lambda: pd.read_sql("select * from bench_rows", engine))
        measure("Load %s x 10, %s ÷ read_sql" % ("{:,}".format(ROWS), name), o, b, "ratio_at_most", 1.15)
        o, b = best_in_turn(lambda: relational.preview(dict(query, sample_size=1000), cred),
                            lambda: pd.read_sql("select * from bench_rows", engine), reps=2)
        measure("Query preview TOP 1000 of %s rows, %s ÷ all of read_sql" % ("{:,}".format(ROWS), name), o, b,
                "ratio_at_most", 0.05)

        def drop_made():
            with engine.begin() as c:
                c.exec_driver_sql("DROP TABLE IF EXISTS bench_ours")
                c.exec_driver_sql("DROP TABLE IF EXISTS bench_plain")

        o, b = best_in_turn(lambda: relational.export_frame(df, dict(conf, target_table_name="bench_ours"), cred),
                            lambda: df.to_sql("bench_plain", engine, index=False, method="multi", chunksize=10000),
                            reps=2, between=drop_made)
        exports[name] = o
        measure("Export %s x 10 to %s ÷ to_sql(method=\"multi\", chunksize=10000)" % ("{:,}".format(ROWS), name),
                o, b, "ratio_at_most", 0.5 if name == "PostgreSQL" else 1.1)

        def plain_test():
            with engine.connect() as c:
                c.exec_driver_sql("SELECT 1").fetchall()
            engine.dispose()

        # The pool still holds a connection of the work above: without this
        # the plain side's first run would reuse it instead of connecting.
        engine.dispose()
        o, b = best_in_turn(lambda: relational.test_connection(conf, cred), plain_test, reps=5)
        measure("Connection test, %s ÷ connect() + SELECT 1" % name, o, b, "ratio_at_most", 1.5)
        drop_made()
        engine.dispose()
    measure("Export %s x 10 to MariaDB ÷ the same frame's export to PostgreSQL" % "{:,}".format(ROWS),
            exports["MariaDB"], exports["PostgreSQL"], "ratio_at_most", 2.0)


def main():
    folder = tempfile.mkdtemp(prefix="halvora-bench-sources-")
    script = os.path.join(REPO, "scripts", "local-sources.sh")
    subprocess.run(["bash", script, "start", "--dir", folder], check=True)
    state = {}
    try:
        with open(os.path.join(folder, "sources.json")) as f:
            state = json.load(f)
        with tempfile.TemporaryDirectory() as tmp:
            bench_s3_big_read(state, tmp)
            bench_s3(state, tmp)
            bench_databases(state, tmp)
    finally:
        subprocess.run(["bash", script, "stop", "--dir", folder])
        root = state.get("data_root", "")
        if os.path.basename(root).startswith("halvora-sources."):
            subprocess.run(["rm", "-rf", root])
        subprocess.run(["rm", "-rf", folder])
    out = os.environ.get("HALVORA_BENCH_RESULTS")
    if out:
        with open(os.path.join(out, "sources.json"), "w", encoding="utf-8") as f:
            json.dump({"context": {"executable": __file__}, "benchmarks": runs}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
