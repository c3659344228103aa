"""The Dask engine of a node: a distributed cluster of local Python
processes, started by the worker on first use, running the same step
translation as the Dask code export."""
import functools
import multiprocessing
import os
import sys
import traceback
import uuid

from hlv_engine.io import parquet

PYTHON = "/usr/bin/python3"
DEFAULT_BLOCKSIZE = "64MB"
# Frames read straight from a parquet file's row groups, by their Dask name:
# a group-by of one runs on the row groups themselves.
_ROW_GROUP_FRAMES = {}


# The cluster a node was pointed at (halvora-node --dask-scheduler): its
# address and the cluster's TLS files, each with the node's option.
SCHEDULER_ENV = "HALVORA_DASK_SCHEDULER"
TLS_ENV = (("HALVORA_DASK_TLS_CA", "--dask-tls-ca"), ("HALVORA_DASK_TLS_CERT", "--dask-tls-cert"),
           ("HALVORA_DASK_TLS_KEY", "--dask-tls-key"))


class SchedulerError(Exception):
    """The cluster a node was pointed at cannot serve it; the text names
    the scheduler's address."""


def scheduler_settings(env=None):
    """{"address", "host", "port", "tls": (ca, cert, key) or None} of the
    cluster the node was pointed at; None for a cluster of its own. An
    address is encrypted unless the user wrote tcp:// himself: tls:// and a
    bare address with the TLS files; TLS files never go with tcp://."""
    env = os.environ if env is None else env
    given = env.get(SCHEDULER_ENV)
    address = (given or "").strip()
    files = tuple((env.get(k) or "").strip() for k, _ in TLS_ENV)
    if given is not None and not address:
        # given but empty is no request for a cluster of the node's own
        raise SchedulerError("--dask-scheduler was given an empty address: give the cluster's tls://HOST:PORT "
                             "(or tcp://HOST:PORT), or leave the option out for a cluster of the node's own")
    if address and any(ch.isspace() or not ch.isprintable() for ch in address):
        raise SchedulerError("--dask-scheduler %s: an address holds no line break, blank or other control "
                             "character" % _shown(address))
    if not address:
        if any(files):
            raise SchedulerError("--dask-tls-ca, --dask-tls-cert and --dask-tls-key are the files of the cluster "
                                 "that --dask-scheduler names, and no --dask-scheduler was given")
        return None
    shown = _shown(address)
    if any(files) and not all(files):
        missing = ", ".join(opt for (_, opt), f in zip(TLS_ENV, files) if not f)
        raise SchedulerError("The Dask scheduler %s: TLS needs --dask-tls-ca, --dask-tls-cert and --dask-tls-key "
                             "together (missing: %s)" % (shown, missing))
    scheme, sep, rest = address.partition("://")
    if not sep:
        if not all(files):
            raise SchedulerError("The Dask scheduler %s: write tls:// and give the cluster's TLS files, or write "
                                 "tcp:// for a cluster without encryption" % shown)
        scheme, rest = "tls", address
    scheme = scheme.lower()
    if scheme not in ("tls", "tcp"):
        raise SchedulerError("The Dask scheduler %s: the address starts with tls:// or tcp://" % shown)
    if scheme == "tls" and not all(files):
        raise SchedulerError("The Dask scheduler %s needs the cluster's TLS files: --dask-tls-ca, --dask-tls-cert "
                             "and --dask-tls-key" % shown)
    if scheme == "tcp" and all(files):
        raise SchedulerError("The Dask scheduler %s: TLS files were given for a tcp:// address, which would not use "
                             "them; write tls://" % shown)
    host, port = _host_port(rest)
    if not host or port is None:
        raise SchedulerError("The Dask scheduler %s: the address is %s://HOST:PORT" % (shown, scheme))
    why = _bad_host(host)
    if why:
        raise SchedulerError("--dask-scheduler %s: %s" % (shown, why))
    if scheme == "tls":
        for (_, opt), f in zip(TLS_ENV, files):
            if not (os.path.isfile(f) and os.access(f, os.R_OK)):
                raise SchedulerError("The Dask scheduler %s: the file of %s (%s) cannot be read" % (shown, opt, f))
    return {"address": "%s://%s" % (scheme, rest), "host": host, "port": port,
            "tls": files if scheme == "tls" else None}


def _host_port(rest):
    if rest.startswith("["):
        host, sep, tail = rest[1:].partition("]")
        port = tail[1:] if sep and tail.startswith(":") else ""
    else:
        host, _, port = rest.rpartition(":")
    if not port.isdigit() or not 0 < int(port) < 65536 or "/" in host:
        return host, None
    return host, int(port)


def _shown(address, most=80):
    """The address as a message shows it: on one line, and a long one cut."""
    text = "".join(ch if ch.isprintable() and not ch.isspace() or ch == " " else ch.encode("unicode_escape").decode()
                   for ch in address)
    return text if len(text) <= most else text[:most] + "… (%d characters)" % len(address)


def _bad_host(host):
    """Why host is no host name or address to connect to; None when it is one."""
    if ":" in host:
        return None  # an IPv6 address, in brackets
    if len(host) > 253:
        return "the host name is %d characters long; a host name has at most 253" % len(host)
    try:
        host.encode("idna")
    except UnicodeError:
        return "%s is not a host name: each of its parts between dots has 1 to 63 letters" % _shown(host)
    return None


def _connect_timeout():
    try:
        return max(1.0, float(os.environ.get("HALVORA_SOURCE_CONNECT_TIMEOUT_SEC") or 10))
    except ValueError:
        return 10.0


def connect_scheduler(settings, timeout=None):
    """A client of the cluster the node was pointed at, or SchedulerError."""
    import socket
    timeout = _connect_timeout() if timeout is None else timeout
    address = settings["address"]
    # A closed port answers here at once; Dask's own connect would retry it
    # for the whole time limit.
    try:
        socket.create_connection((settings["host"], settings["port"]), timeout=timeout).close()
    except OSError as e:
        raise SchedulerError("The Dask scheduler %s cannot be reached: %s" % (address, e.strerror or e)) from None
    from distributed import Client
    from distributed.security import Security
    if settings["tls"]:
        ca, cert, key = settings["tls"]
        # TLS only, with the cluster's own files: no plain fallback.
        security = Security(require_encryption=True, tls_ca_file=ca, tls_client_cert=cert, tls_client_key=key)
    else:
        security = Security(require_encryption=False)
    try:
        return Client(address, security=security, timeout=timeout)
    except Exception as e:  # noqa: BLE001 -- said in one line, naming the address
        raise SchedulerError("The Dask scheduler %s cannot be reached: %s" % (address, _one_line(e))) from None


def _one_line(e):
    text = " ".join(str(e).split())
    return text or type(e).__name__


def check_scheduler():
    """The node's start with --dask-scheduler: the cluster answers and its
    workers import the engine. Raises SchedulerError saying why not."""
    settings = scheduler_settings()
    if settings is None:
        return
    client = connect_scheduler(settings)
    try:
        def engine_here():
            # by value: the worker needs nothing of ours to run it
            try:
                import hlv_native  # noqa: F401
                import hlv_engine.node.dask_engine  # noqa: F401
            except Exception as e:  # noqa: BLE001 -- said per worker
                return "%s: %s" % (type(e).__name__, e)
            return None
        try:
            answers = client.run(engine_here)
        except Exception as e:  # noqa: BLE001
            raise SchedulerError("The Dask cluster of %s did not answer: %s"
                                 % (settings["address"], _one_line(e))) from None
        for worker, failed in sorted(answers.items()):
            if failed:
                raise SchedulerError("The Dask cluster of %s cannot run the engine: its worker %s cannot import it "
                                     "(%s); start its workers with PYTHONPATH set to the engine"
                                     % (settings["address"], worker, failed))
    finally:
        client.close()


def start_cluster(n_workers=None, memory_limit=None):
    external = scheduler_settings()
    if external is not None:
        # The cluster's workers have their own processes, memory limits and
        # spill folders; the node only connects.
        client = connect_scheduler(external)
        _warm_up_cluster(client)
        return client
    # The cluster's processes must be Python, whatever program started us.
    multiprocessing.set_executable(PYTHON)
    sys.executable = PYTHON
    from distributed import Client, LocalCluster
    n = int(n_workers or os.environ.get("HALVORA_DASK_WORKERS") or 2)
    mem = memory_limit or os.environ.get("HALVORA_DASK_MEMORY_LIMIT") or "auto"
    kw = dict(n_workers=n, threads_per_worker=1, processes=True, memory_limit=mem,
              dashboard_address=None, host="127.0.0.1",
              # Dask's HTTP servers, which it starts even without a dashboard,
              # would listen on every interface, unencrypted and without a
              # login: on loopback only, and (below) serving nothing.
              worker_dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    home = os.environ.get("HALVORA_NODE_HOME")
    if home:
        # Spill files stay in the node's folder.
        kw["local_directory"] = os.path.join(home, ".halvora", "dask")
    try:
        # Mutual TLS with throw-away certificates: no other local program can
        # join the cluster or send it work.
        from distributed.security import Security
        kw.update(protocol="tls://", security=Security.temporary())
    except (ImportError, AttributeError):
        pass
    import dask
    spawn_env = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}) or {})
    # Dask's small trim threshold makes every array a fresh mapping of the
    # system's: a row group's columns and group codes then cost more in page
    # faults than in work. Arrays of a few MB reuse the heap instead, which
    # keeps up to 16 MB free for the next piece (a csv block's many arrays
    # would make more of it stay); larger ones are still mapped and given
    # back as they are freed.
    spawn_env.update(MALLOC_MMAP_THRESHOLD_=str(6 << 20), MALLOC_TRIM_THRESHOLD_=str(16 << 20))
    # No dashboard shows the workers' sampling profiler: it would only take
    # the interpreter every 10 ms and keep its samples.
    with dask.config.set({"distributed.nanny.pre-spawn-environ": spawn_env,
                          "distributed.worker.profile.enabled": False,
                          "distributed.scheduler.http.routes": [], "distributed.worker.http.routes": []}):
        cluster = LocalCluster(**kw)
    client = Client(cluster)
    _warm_up_cluster(client)
    return client


def _warm_up_cluster(client):
    # Each process loads the engine's readers now, as the worker itself did
    # before its first request, not on the first piece of a user's frame;
    # this one its step translation, which builds the frames' graphs.
    from . import dask_steps  # noqa: F401
    try:
        _warm_up()
        client.run(_warm_up)
        _warm_up_graph(client)
    except Exception:  # noqa: BLE001 -- a cold process still reads, only later
        pass


def _warm_up_graph(client):
    # One small group-by through the cluster: the processes open their
    # connections to each other and run the group-by code once now, at the
    # start, rather than in the user's first step.
    import dask.dataframe as dd
    import pandas as pd
    n = len(client.scheduler_info().get("workers") or ())
    if not n:
        return  # a cluster started apart whose workers have not joined yet: it would wait for them
    frame = pd.DataFrame({"k": [i % 3 for i in range(8 * n)], "v": [0.5] * (8 * n)})
    graph = dd.from_pandas(frame, npartitions=4 * n).groupby(["k"], dropna=False).agg({"v": ["sum", "mean", "max"]})
    client.compute(graph).result()


def _warm_up():
    # this module (so the engine) comes with the call; the pieces' tasks also need dask's frames
    _import_dask_frames()
    from . import dask_group_by
    dask_group_by.warm_up()
    try:
        # the reader of the engine's own files; DuckDB loads with the first other file
        parquet.plain_reader()
    except parquet.ParquetError:
        pass


def _import_dask_frames():
    # dask.array, which dask.dataframe imports, loads scipy only to know its
    # sparse matrices as chunks: some 13 MB in each process of the cluster
    # that frames never use. Left out here, in a process that runs nothing
    # else yet; code that imports scipy later still gets all of it.
    if "dask.dataframe" in sys.modules or "scipy" in sys.modules:
        import dask.dataframe  # noqa: F401
        return
    sys.modules["scipy"] = None
    try:
        import dask.dataframe  # noqa: F401
    finally:
        if sys.modules.get("scipy", False) is None:
            del sys.modules["scipy"]


def stop_cluster(client):
    try:
        cluster = client.cluster
        client.close()
        if cluster is not None:
            cluster.close()
    except Exception:  # noqa: BLE001 -- the worker is ending anyway
        pass


def _read_parquet(path):
    import dask.dataframe as dd
    count = parquet.row_group_count(path)
    if count == 0:
        return dd.from_pandas(parquet.read_frame(path), npartitions=1)
    # the types from the footer, not from reading a row group here
    meta = parquet.empty_frame(path)
    if meta is None:
        meta = dd.from_map(_RowGroup(path), range(count))._meta
    labels = list(meta.columns)
    if all(isinstance(c, str) for c in labels) and len(set(labels)) == len(labels):
        # Columns named once each, by text: the workers read only those a step list uses.
        from .dask_row_groups import ProjectedRowGroup
        ddf = dd.from_map(ProjectedRowGroup(path), range(count), meta=meta)
        if len(_ROW_GROUP_FRAMES) > 64:
            _ROW_GROUP_FRAMES.clear()
        _ROW_GROUP_FRAMES[ddf._name] = (path, count)
        return ddf
    return dd.from_map(_RowGroup(path), range(count), meta=meta)


class _RowGroup:
    """Reads one row group; picklable, so the cluster's processes run it."""

    def __init__(self, path):
        self.path = path

    def __call__(self, i):
        return parquet.read_row_group(self.path, i)


def load(client, conn_conf, blocksize=DEFAULT_BLOCKSIZE, source_check=None):
    """As the engine's load, with the frame as a Dask frame. Whole csv and
    parquet files are read lazily, in pieces; a sample or another file kind
    is read by the engine first, so the frame is the same as locally."""
    import dask.dataframe as dd
    # here, not with the module: the cluster's processes import it for their
    # start and read with the parquet reader alone
    from hlv_engine import api
    from hlv_engine.frame import sampling
    path = conn_conf.get("file_path") or ""
    low = path.lower()
    whole = sampling.effective_size(conn_conf.get("sample_size")) is None or \
        sampling.normalize_method(conn_conf.get("sampling_method")) == "all"
    if whole and low.endswith(".csv"):
        api.file_read_stats(path)  # the engine's checks of a text file, on its head only
        encoding = api.csv_encoding(path)
        # pieces of a UTF-16 or UTF-32 file would cut its characters: one piece
        ddf = dd.read_csv(path, blocksize=None if encoding else blocksize, encoding=encoding or "utf-8")
        step = {"step_type": "LOAD", "step_params": {"CONN_CONF": dict(conn_conf)}}
        return {"df": ddf, "original_df": ddf, "conn_conf": dict(conn_conf), "steps": [step], "frames": {}}
    if whole and low.endswith(".parquet"):
        ddf = _read_parquet(path)
        step = {"step_type": "LOAD", "step_params": {"CONN_CONF": dict(conn_conf)}}
        return {"df": ddf, "original_df": ddf, "conn_conf": dict(conn_conf), "steps": [step], "frames": {}}
    res = api.load(conn_conf, on_node=True, source_check=source_check)
    parts = max(1, min(32, len(res["df"]) // 100000 or 1))
    res = dict(res)
    res["df"] = dd.from_pandas(res["df"], npartitions=parts)
    orig = res.get("original_df")
    res["original_df"] = res["df"] if orig is None else dd.from_pandas(orig, npartitions=parts)
    return res


def run_steps(client, ddf, steps, context=None):
    """Step by step, like the engine's run_steps: a failed step is reported
    and skipped."""
    # dask loads with its translation, on first use: most workers never need it
    from . import dask_steps
    results, applied = [], []
    for step in steps:
        if step.get("step_type") in ("LOAD", "SAVE"):
            results.append({"success": True, "msg": "", "details": None})
            applied.append(step)
            continue
        try:
            grouped = _row_group_group_by(ddf, step)
            if grouped is not None:
                ddf = grouped
            elif step.get("step_type") == "NODE_PREDICT":
                from hlv_engine.steps import predict
                ddf = predict.node_predict_dask(ddf, step.get("step_params") or {}, context or {})
            else:
                ddf = dask_steps.run_steps(ddf, [step], context)
            results.append({"success": True, "msg": "", "details": None})
            applied.append(step)
        except Exception as e:  # noqa: BLE001 -- reported per step
            results.append({"success": False, "msg": "%s: %s" % (step.get("step_type"), e),
                            "details": "".join(traceback.format_exception(e))})
    return {"df": ddf, "results": results, "applied": applied}


def _row_group_group_by(ddf, step):
    """A group-by straight on the row groups of the parquet file ddf was
    read from, as one Dask frame of the result; None where it does not apply."""
    source = _ROW_GROUP_FRAMES.get(getattr(ddf, "_name", None))
    if source is None or step.get("step_type") != "GROUP_BY":
        return None
    from . import dask_group_by as G
    found = G.plan(ddf._meta, step.get("step_params") or {})
    if found is None:
        return None
    keys, summaries = found
    import dask.dataframe as dd
    from dask.highlevelgraph import HighLevelGraph
    path, count = source
    token = uuid.uuid4().hex
    read = functools.partial(G.partial, keys=keys, summaries=summaries)
    merge = functools.partial(G.merge, keys=keys, summaries=summaries)
    layer = {("group-by-row-group-" + token, i): (read, path, i) for i in range(count)}
    level = list(layer)
    depth = 0
    while len(level) > G.SPLIT_EVERY:
        name = "group-by-merge-%d-%s" % (depth, token)
        nxt = []
        for j in range(0, len(level), G.SPLIT_EVERY):
            layer[(name, j)] = (merge, level[j:j + G.SPLIT_EVERY])
            nxt.append((name, j))
        level, depth = nxt, depth + 1
    name = "group-by-" + token
    layer[(name, 0)] = (functools.partial(G.finish, keys=keys, summaries=summaries), level)
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[])
    meta = G.empty_result(ddf._meta, keys, summaries)
    return dd.core.new_dd_object(graph, name, meta, (None, None))


def head_frame(ddf, n):
    # no size, or 0 (an empty rows field), is every row, as for pandas
    if n is None or int(n) <= 0:
        return ddf.compute()
    return ddf.head(int(n), npartitions=-1)


def main(argv):
    # halvora-node --dask-scheduler: one line and a non-zero exit where the
    # cluster cannot serve the node (2: the options themselves), never a
    # traceback.
    if argv != ["--check-scheduler"]:
        sys.stderr.write("usage: python3 -m hlv_engine.node.dask_engine --check-scheduler\n")
        return 2
    from hlv_engine.node import dask_engine
    try:
        dask_engine.scheduler_settings()
    except dask_engine.SchedulerError as e:
        sys.stderr.write("%s\n" % e)
        return 2
    try:
        dask_engine.check_scheduler()
    except dask_engine.SchedulerError as e:
        sys.stderr.write("%s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    code = main(sys.argv[1:])
    sys.stderr.flush()
    # The node reads the last line as the reason. Dask's client leaves
    # futures behind that asyncio reports as they are collected at the
    # interpreter's end ("Future exception was never retrieved"), which
    # would come after it.
    os._exit(code)
