"""The profile report: self-contained, inert, escaped, written whole."""
import os
import re

import numpy as np
import pandas as pd
import pytest

from hlv_engine.analysis import profile

EVIL = "<script>alert(1)</script>"


@pytest.fixture
def frame():
    return pd.DataFrame({
        EVIL: [1.0, 2.0, np.nan, 4.0],
        "n": [1, 2, 3, 4],
        "t": ["a", EVIL, None, "b\"'&"],
        "flag": [True, False, True, True],
        "when": pd.to_datetime(["2024-01-01", None, "2024-03-01", "2024-04-01"]),
    })


def test_report_is_inert_and_escapes_everything(frame, tmp_path):
    path = tmp_path / "r.html"
    profile.write_report(str(path), frame, "Title " + EVIL, original_df=frame.head(2))
    text = path.read_text()
    assert "<script" not in text.lower()
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in text
    assert not re.search(r"\son\w+\s*=", text)  # no event handlers
    assert not re.search(r"(src|href)\s*=\s*['\"](?!data:)", text)  # nothing fetched from outside
    assert "data:image/png;base64," in text
    for part in ("Columns", "Missing values", "Distributions", "Correlations", "Current data", "Loaded data"):
        assert part in text


def test_failure_report_says_why_and_nothing_half_written(tmp_path, monkeypatch):
    path = tmp_path / "p" / "r.html"

    def boom(*a, **k):
        raise RuntimeError("disk on fire <b>")

    monkeypatch.setattr(profile, "render_report", boom)
    with pytest.raises(RuntimeError):
        profile.write_report(str(path), pd.DataFrame({"a": [1]}), "T")
    assert not path.exists()
    profile.write_failure_report(str(path), "T", RuntimeError("disk on fire <b>"))
    text = path.read_text()
    assert "could not be created" in text and "disk on fire &lt;b&gt;" in text
    assert os.listdir(path.parent) == ["r.html"]


def test_empty_and_odd_frames_still_report(tmp_path):
    for i, df in enumerate([pd.DataFrame(), pd.DataFrame({"a": []}), pd.DataFrame({"x": [[1], {2: 3}]})]):
        path = tmp_path / ("r%d.html" % i)
        profile.write_report(str(path), df, "T")
        assert path.read_text().startswith("<!DOCTYPE html>")
