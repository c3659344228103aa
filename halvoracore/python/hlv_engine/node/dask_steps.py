"""The node's Dask steps: each step's code from the Dask translation the
code export writes (codegen.dask_code), run on the worksheet's Dask frame.

run_steps(ddf, step_dicts, context=None) -> ddf
    runs that code step by step (LOAD and SAVE steps are skipped: the node
    loads with its own parquet reader). context is the engine's run context
    ("frames" of open worksheets by uuid).
"""
import dask.dataframe as dd
import numpy as np
import pandas as pd

from hlv_engine import api
from hlv_engine.codegen.blocks import Block, FrameInfo, step_type
from hlv_engine.codegen.common import CodegenError
from hlv_engine.codegen.dask_code import DaskWriter
from hlv_engine.codegen.generator import RightSource, public_function
from hlv_engine.codegen.source import Source
from hlv_engine.frame.convert import parse_for_column
from hlv_engine.lang.filter_eval import check_text
from hlv_engine.sources import conf_types

class _RunContext:
    """What a writer asks while the node runs steps: the frame's columns and the run's joins."""

    def __init__(self, ddf, context):
        self.ddf = ddf
        self.context = dict(context or {})
        self.right = []
        self.values = {}
        self.step_no = 0

    def frame_for(self, info):
        return self.ddf._meta

    def parse_filter(self, text, info):
        import hlv_native
        check_text(text, "The filter")
        return hlv_native.parse_filter(text, info.names)

    def parse_formula(self, text, info):
        import hlv_native
        check_text(text, "The formula")
        return hlv_native.parse_formula(text, info.names)

    def fill_value(self, label, text):
        return parse_for_column(self.ddf._meta[label], text, str(label))

    def typed_value(self, label, value):
        if isinstance(value, str) and pd.api.types.is_datetime64_any_dtype(self.ddf._meta[label].dtype):
            return pd.Timestamp(value)
        return value

    def code_function(self, code):
        return public_function(code)

    def right_source(self, p):
        n = self.step_no
        conf = p.get("CONN_CONF")
        frames = self.context.get("frames") or {}
        frame = None
        if isinstance(conf, dict):
            uuid = conf.get("in_memory_ws_uuid") or (conf.get("ws_uuid") if conf.get("conn_conf_type") ==
                                                      conf_types.IN_MEMORY else None)
            if uuid is not None:
                frame = frames.get(uuid)
                if frame is None and isinstance(conf.get("df"), pd.DataFrame):
                    frame = conf["df"]
                if frame is None:
                    raise CodegenError("The worksheet to join with (%s) is not open" % (uuid,))
        if frame is None:
            frame = api.load(conf, on_node=True)["df"]
        src = Source("memory", "RIGHT_FRAME_%d" % n)
        names = ("RIGHT_FRAME_%d" % n, "RIGHT_SAMPLE_%d" % n, "RIGHT_SEED_%d" % n)
        self.values[names[0]] = frame
        r = RightSource(src, names[0], names[1], names[2], FrameInfo.of(frame))
        self.right.append(r)
        return r


class _NodeDaskWriter(DaskWriter):
    """The Dask writer whose joins read frames the node already holds."""

    def step_join(self, p, info):
        right = self.ctx.right_source(p)
        merge = self.pandas.merge_line(p, info, right)
        tech = str(p.get("JOIN_TECHNIQUE") or "").lower()
        if tech == "cross":
            return Block("", self.island("Dask has no cross join",
                                    "right = %s\n%s.reset_index(drop=True)" % (right.source, merge)))
        return Block("", "right = dd.from_pandas(%s, npartitions=1)\n%s" % (right.source, merge))


def _code(step, ddf, ctx):
    w = _NodeDaskWriter(ctx)
    b = w.block(step, FrameInfo(list(ddf.columns), [str(t) for t in ddf.dtypes]))
    return "\n\n".join(list(b.helpers.values()) + [b.code])


def run_steps(ddf, steps, context=None):
    """Runs the steps' Dask code on ddf; returns the resulting Dask frame."""
    for n, step in enumerate(steps, start=1):
        if step_type(step) in ("LOAD", "SAVE"):
            continue
        ctx = _RunContext(ddf, context)
        ctx.step_no = n
        code = _code(step, ddf, ctx)
        ns = {"pd": pd, "np": np, "dd": dd, "df": ddf}
        ns.update(ctx.values)
        exec(compile(code, "<step %d>" % n, "exec"), ns)  # our generated code; user code runs by design
        ddf = ns["df"]
    return ddf
