"""What the C++ side keeps of a frame so that the GUI thread can answer
without the interpreter."""


def frame_meta(df):
    if df is None:
        return {"columns": [], "dtypes": [], "row_count": 0}
    return {
        "columns": [str(c) for c in df.columns],
        "dtypes": [str(t) for t in df.dtypes],
        "row_count": int(len(df)),
    }
