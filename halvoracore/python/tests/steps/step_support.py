"""Running one step as the studio does, and checking the frame handed in stays as it was."""
import pandas.testing as pdt
import pytest

from hlv_engine import api
from hlv_engine.errors import EngineError


def step(kind, **params):
    return {"step_type": kind, "step_params": params}


def run(df, kind, ctx=None, **params):
    before = df.copy(deep=True)
    out = api.run_step(df, step(kind, **params), ctx)
    # the frame handed in is never changed
    pdt.assert_frame_equal(df, before)
    assert out["msg"] and out["meta"]["row_count"] == len(out["df"])
    return out["df"]


def fails(df, kind, match, ctx=None, **params):
    with pytest.raises(EngineError, match=match):
        api.run_step(df, step(kind, **params), ctx)

