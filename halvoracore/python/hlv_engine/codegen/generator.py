"""One code generation: the steps of a worksheet for one engine, as blocks and files."""

import ast
import os
from dataclasses import dataclass

import pandas as pd

from hlv_engine import api
from hlv_engine.frame.convert import parse_for_column
from hlv_engine.lang.filter_eval import check_text
from hlv_engine.sources import conf_types

from .blocks import Block, FrameInfo, describe, params, step_type
from .common import CodegenError, lit
from .source import name_database, sample_value, source_comment, source_of


@dataclass
class RightSource:
    src: object
    source: str   # constant names in the file
    sample: str
    seed: str
    info: FrameInfo


def public_function(code):
    """The first top-level function whose name does not start with "_" (the one the step runs)."""
    try:
        tree = ast.parse(code)
    except SyntaxError as e:
        raise CodegenError("The custom code does not parse: %s (line %s)" % (e.msg, e.lineno)) from None
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and not node.name.startswith("_"):
            return node.name
    raise CodegenError("Please have at least one data processing function defined which doesn't start "
                       "with underscore (_)")


class Generation:
    """Tracks the frame through the steps, so each step's code names real columns and dtypes."""

    def __init__(self, steps, writer_class, original_df=None, context=None, on_node=True,
                 data_file=None):
        self.steps = [s for s in steps]
        self.context = dict(context or {})
        self.on_node = on_node
        self.data_file = data_file
        self.constants = {}      # name -> (literal, comment lines)
        self.beside = {}         # file name -> Source whose frame is written there
        self.right = []
        self.databases = {}      # reader -> header line, in reading order
        self._frame = None
        if not self.steps or step_type(self.steps[0]) != "LOAD":
            raise CodegenError("The worksheet's steps do not start with a load step")
        self.load_conf = params(self.steps[0]).get("CONN_CONF")
        self.original_df = original_df
        self.writer = writer_class(self)

    # -- what writers ask ------------------------------------------------------------
    def frame_for(self, info):
        return self._frame

    def parse_filter(self, text, info):
        return self._parse("parse_filter", text, info)

    def parse_formula(self, text, info):
        return self._parse("parse_formula", text, info)

    def _parse(self, fn, text, info):
        try:
            import hlv_native
        except ImportError:
            raise CodegenError("The filter and formula parser (hlv_native) is not available") from None
        try:
            check_text(text, "The filter" if fn == "parse_filter" else "The formula")
            return getattr(hlv_native, fn)(text, info.names)
        except ValueError as e:
            raise CodegenError(str(e)) from None

    def fill_value(self, label, text):
        s = self._frame[label] if self._frame is not None else pd.Series([], dtype=object)
        if isinstance(s, pd.DataFrame):
            s = s.iloc[:, 0]
        try:
            return parse_for_column(s, text, str(label))
        except ValueError as e:
            raise CodegenError(str(e)) from None

    def typed_value(self, label, value):
        if self._frame is None or not isinstance(value, str):
            return value
        s = self._frame[label]
        if pd.api.types.is_datetime64_any_dtype(s.dtype):
            ts = pd.Timestamp(value)
            tz = getattr(s.dtype, "tz", None)
            if tz is not None:
                ts = ts.tz_localize(tz) if ts.tzinfo is None else ts.tz_convert(tz)
            return ts
        return value

    def code_function(self, code):
        return public_function(code)

    def right_source(self, p):
        n = self.step_no
        conf = p.get("CONN_CONF")
        conf, frame = self._resolve_right(conf)
        data_file = None
        if self.data_file:
            root, ext = os.path.splitext(self.data_file)
            data_file = "%s_right_%d%s" % (root, n, ext)
        src = source_of(conf, frame=frame, on_node=self.on_node, data_file=data_file,
                                   readable=self._readable(conf))
        self._name_database(src, "the join of step %d" % self.review_no)
        names = ("RIGHT_SOURCE_%d" % n, "RIGHT_SAMPLE_%d" % n, "RIGHT_SEED_%d" % n)
        self.constants[names[0]] = (lit(src.location), source_comment(src))
        self.constants[names[1]] = (sample_value(src), [])
        if src.method == "random":
            self.constants[names[2]] = (lit(int(src.seed)), [])
        if src.frame is not None:
            self.beside[os.path.basename(src.location)] = src
        if frame is None:
            frame = self._load_frame(conf)
        r = RightSource(src, names[0], names[1], names[2], FrameInfo.of(frame))
        self.right.append(r)
        return r

    def _name_database(self, src, reader):
        """Each database source its own variable: one URL cannot reach two databases."""
        if src.kind != "sql":
            return
        # a step written twice (a Dask island) keeps its number
        number = list(self.databases).index(reader) + 1 if reader in self.databases else len(self.databases) + 1
        self.databases[reader] = name_database(src, number, reader)

    def _resolve_right(self, conf):
        """The right side's own load configuration, and its loaded frame when known."""
        frames = self.context.get("frames") or {}
        sources = self.context.get("sources") or {}
        if isinstance(conf, dict) and ("in_memory_ws_uuid" in conf or conf.get("conn_conf_type") == conf_types.IN_MEMORY):
            uuid = conf.get("in_memory_ws_uuid") or conf.get("ws_uuid")
            frame = frames.get(uuid)
            if frame is None and isinstance(conf.get("df"), pd.DataFrame):
                frame = conf.get("df")
            if uuid in sources:
                return sources[uuid], frame
            return {"conn_conf_type": conf_types.IN_MEMORY}, frame
        return conf, None

    def _readable(self, conf):
        """The configuration this process reads conf by: the context's
        source_check maps it (a node path into the node's home), as for a step."""
        check = self.context.get("source_check")
        if check is None or not isinstance(conf, dict):
            return None
        try:
            return check(conf)
        except ValueError:
            return None  # the code keeps the recorded source; reading it says why

    # -- tracking ------------------------------------------------------------------------
    def _load_frame(self, conf):
        try:
            return api.load(self._readable(conf) or conf, on_node=self.on_node)["df"]
        except ValueError as e:
            raise CodegenError("Could not read the source: %s" % e) from None

    def _advance(self, step, block):
        ctx = dict(self.context)
        ctx.setdefault("original_df", self.original_df)
        ctx["on_node"] = self.on_node
        try:
            self._frame = api.run_step(self._frame, step, ctx)["df"]
        except ValueError as e:
            raise CodegenError("Step %d (%s) failed on the worksheet's data: %s"
                               % (self.review_no, describe(step), e)) from None

    def run(self):
        """[(step, Block)], the load Source first."""
        self.source = source_of(self.load_conf, frame=self.original_df,
                                           on_node=self.on_node, data_file=self.data_file,
                                           readable=self._readable(self.load_conf))
        self._name_database(self.source, "the load")
        if self.source.frame is not None:
            self.beside[os.path.basename(self.source.location)] = self.source
        if self.original_df is not None:
            self._frame = self.original_df
        else:
            self._frame = self._load_frame(self.load_conf)
        out = []
        for i, step in enumerate(self.steps[1:], start=1):
            # step_no counts the steps after the load (the constants' names);
            # what the user reads counts as the Steps review does, the load as 1
            self.step_no = i
            self.review_no = i + 1
            info = FrameInfo.of(self._frame)
            try:
                block = self.writer.block(step, info)
            except CodegenError as e:
                raise CodegenError("Step %d (%s): %s" % (self.review_no, describe(step), e)) from None
            out.append((step, block))
            if i < len(self.steps) - 1:
                self._advance(step, block)
        return out


__all__ = ["Generation", "RightSource", "public_function", "Block"]
