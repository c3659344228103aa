"""Builds supporting_files.zip: the sample data unpacked into ~/halvora on a
first start. The data sets are the public ones scikit-learn ships."""
import io
import sys
import zipfile
from pathlib import Path

import pandas as pd
from sklearn import datasets

SKLEARN_DATA = Path(datasets.__file__).parent / "data"
TOP = "supporting_files/samples/data/"
# A fixed stamp keeps the archive the same from one build to the next.
STAMP = (2024, 1, 1, 0, 0, 0)


def named_target(bunch):
    frame = bunch.frame.copy()
    frame["target"] = [bunch.target_names[i] for i in bunch.target]
    return frame


def sample_frames():
    boston = pd.read_csv(SKLEARN_DATA / "boston_house_prices.csv", skiprows=1)
    yield "boston", boston
    yield "iris", named_target(datasets.load_iris(as_frame=True))
    yield "wine", named_target(datasets.load_wine(as_frame=True))
    yield "breast_cancer", named_target(datasets.load_breast_cancer(as_frame=True))
    yield "diabetes", datasets.load_diabetes(as_frame=True, scaled=False).frame
    yield "linnerud", datasets.load_linnerud(as_frame=True).frame


def add(zf, name, data):
    info = zipfile.ZipInfo(name, STAMP)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    zf.writestr(info, data)


def main(out_path):
    out = Path(out_path)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp")
    with zipfile.ZipFile(tmp, "w") as zf:
        for name, frame in sample_frames():
            add(zf, TOP + name + ".csv", frame.to_csv(index=False))
            buf = io.BytesIO()
            frame.to_excel(buf, index=False, sheet_name=name, engine="openpyxl")
            add(zf, TOP + name + ".xlsx", buf.getvalue())
    tmp.replace(out)


if __name__ == "__main__":
    main(sys.argv[1])
