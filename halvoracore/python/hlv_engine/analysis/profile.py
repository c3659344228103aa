"""The data profile report: one self-contained HTML file (images embedded,
no script), every text from the data escaped. Written under a temporary
name in the target's folder and renamed, so a reader never sees half."""
import base64
import html
import io
import os
import tempfile

import numpy as np
import pandas as pd

from hlv_engine.analysis import stats as _stats

MAX_HIST_COLUMNS = 50
MAX_CORR_COLUMNS = 30

_STYLE = """
body{font-family:sans-serif;margin:24px;color:#222}
h1{font-size:22px}h2{font-size:18px;margin-top:28px;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:8px 0}td,th{border:1px solid #ddd;padding:3px 8px;text-align:right}
th{background:#f3f3f3}td.l,th.l{text-align:left}.cols{display:flex;gap:24px;flex-wrap:wrap}
.card{border:1px solid #ddd;padding:8px;margin:8px 0}.err{color:#a00}
"""


def esc(v):
    return html.escape(str(v), quote=True)


def _fmt(v):
    if v is None or (isinstance(v, float) and np.isnan(v)):
        return ""
    if isinstance(v, float):
        return "%.6g" % v
    return str(v)


def _table(df, index=True):
    head = "".join("<th>%s</th>" % esc(c) for c in ([""] if index else []) + [str(c) for c in df.columns])
    rows = []
    for idx, row in df.iterrows():
        cells = ("<th class='l'>%s</th>" % esc(idx)) if index else ""
        cells += "".join("<td>%s</td>" % esc(_fmt(v)) for v in row.tolist())
        rows.append("<tr>%s</tr>" % cells)
    return "<table><tr>%s</tr>%s</table>" % (head, "".join(rows))


def _png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=72, bbox_inches="tight")
    import matplotlib.pyplot as plt
    plt.close(fig)
    return "<img alt='' src='data:image/png;base64,%s'/>" % base64.b64encode(buf.getvalue()).decode("ascii")


def _histogram(series, title):
    import matplotlib
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(3.2, 2.2))
    data = series.dropna()
    if pd.api.types.is_bool_dtype(data):
        data = data.astype(int)
    if pd.api.types.is_numeric_dtype(data):
        ax.hist(data.to_numpy(dtype=float), bins=20, color="#4a7ab5")
    else:
        counts = _stats.counted_natively(data) if data.dtype == object else None
        if counts is None:
            counts = data.astype(str).value_counts()
        counts = counts.head(10)
        ax.barh([s[:20] for s in counts.index[::-1]], counts.values[::-1], color="#4a7ab5")
    ax.set_title(title[:40], fontsize=8)
    ax.tick_params(labelsize=7)
    return _png(fig)


def _describe(df):
    try:
        return df.describe(include="all", datetime_is_numeric=True)
    except TypeError:  # pandas 2 treats dates as numbers already
        return df.describe(include="all")


def _section(df, label):
    parts = ["<p>%s rows, %s columns</p>" % (esc(len(df)), esc(len(df.columns)))]
    desc = _describe(df).T if len(df.columns) else pd.DataFrame()
    parts.append("<h3>Columns</h3>" + _table(desc))
    missing = pd.DataFrame({"missing": df.isna().sum(), "missing %": (df.isna().mean() * 100).round(2),
                            "dtype": df.dtypes.astype(str)})
    parts.append("<h3>Missing values</h3>" + _table(missing))
    imgs = []
    for col in list(df.columns)[:MAX_HIST_COLUMNS]:
        try:
            imgs.append("<div class='card'>%s</div>" % _histogram(df[col], "%s: %s" % (label, col)))
        except Exception as e:  # noqa: BLE001 -- one odd column never spoils the report
            imgs.append("<div class='card err'>%s: %s</div>" % (esc(col), esc(e)))
    parts.append("<h3>Distributions</h3><div class='cols'>%s</div>" % "".join(imgs))
    num = df.select_dtypes(include="number")
    if num.shape[1] >= 2:
        corr = num.iloc[:, :MAX_CORR_COLUMNS].corr().round(3)
        parts.append("<h3>Correlations</h3>" + _table(corr))
    return "".join(parts)


def render_report(df, title, original_df=None):
    body = ["<h1>%s</h1>" % esc(title)]
    if original_df is not None:
        body.append("<div class='cols'><div><h2>Current data</h2>%s</div><div><h2>Loaded data</h2>%s</div></div>"
                    % (_section(df, "current"), _section(original_df, "loaded")))
    else:
        body.append(_section(df, "data"))
    return _page(title, "".join(body))


def _page(title, body):
    return ("<!DOCTYPE html><html><head><meta charset='utf-8'>"
            "<meta http-equiv='Content-Security-Policy' content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\">"
            "<title>%s</title><style>%s</style></head><body>%s</body></html>" % (esc(title), _STYLE, body))


def _write_whole(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".", suffix=".part", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def write_report(path, df, title, original_df=None):
    _write_whole(path, render_report(df, title, original_df))


def write_failure_report(path, title, error):
    body = "<h1>%s</h1><p class='err'>The profile could not be created: %s</p>" % (esc(title), esc(error))
    _write_whole(path, _page(title, body))
