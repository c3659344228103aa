"""The Excel model: a workbook whose "Model" sheet holds feature rows and,
beside each, the decision tree's prediction as a formula (nested IFs over the
tree's tests), so the spreadsheet predicts new rows by itself."""
import math
import os
import tempfile

import numpy as np
import pandas as pd

DEFAULT_ROWS = 100
MODEL_SHEET = "Model"
ABOUT_SHEET = "About"


class ExcelModelError(ValueError):
    pass


def _column_letter(i):
    from openpyxl.utils import get_column_letter
    return get_column_letter(i + 1)


def _literal(v):
    if isinstance(v, (bool, np.bool_)):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, (float, np.floating)):
        return repr(float(v))
    return '"%s"' % str(v).replace('"', '""')


def _inputs(pipe, features):
    """For each output column of the pipeline's preparation: ("num", feature,
    median, is_bool) or ("cat", feature, value, most frequent)."""
    prep = pipe.named_steps["prepare"]
    out = []
    for name, trans, cols in prep.transformers_:
        if name == "numbers":
            medians = trans.named_steps["impute"].statistics_
            for c, m in zip(cols, medians):
                out.append(("num", c, float(m)))
        elif name == "categories":
            frequent = trans.named_steps["impute"].statistics_
            cats = trans.named_steps["onehot"].categories_
            for c, f, values in zip(cols, frequent, cats):
                for v in values:
                    out.append(("cat", c, v, f))
    return out


def tree_formula(pipe, features, row, bools=()):
    """The prediction of one sheet row as a formula; features name the sheet's
    columns from A on."""
    model = pipe.named_steps["model"]
    if not hasattr(model, "tree_"):
        raise ExcelModelError("This model has no Excel version; build it with the Excel model ticked")
    tree = model.tree_
    inputs = _inputs(pipe, features)
    where = {f: "%s%s" % (_column_letter(i), row) for i, f in enumerate(features)}
    classes = getattr(model, "classes_", None)

    def value(cell, fill, as_number):
        shown = "N(%s)" % cell if as_number else cell
        return "IF(ISBLANK(%s),%s,%s)" % (cell, _literal(fill), shown)

    def node(n):
        left, right = tree.children_left[n], tree.children_right[n]
        if left == right:
            v = tree.value[n]
            if classes is not None:
                return _literal(classes[int(np.argmax(v[0]))])
            return _literal(float(v[0][0]))
        spec = inputs[tree.feature[n]]
        cell = where[spec[1]]
        if spec[0] == "num":
            test = "%s<=%s" % (value(cell, spec[2], spec[1] in bools), _literal(float(tree.threshold[n])))
        else:
            # one-hot <= 0.5: the cell does not hold this category
            test = "NOT(EXACT(%s,%s))" % (value(cell, spec[3], False), _literal(spec[2]))
        return "IF(%s,%s,%s)" % (test, node(left), node(right))

    return "=" + node(0)


def _cell_value(v):
    if v is None or (isinstance(v, float) and math.isnan(v)) or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, np.generic):
        return v.item()
    return v


def write_model(path, pipe, X, y, target, model_name, problem_type, excel_score, predicted_name=None):
    """Writes the workbook whole under a temporary name, then puts it in place."""
    from openpyxl import Workbook
    from openpyxl.cell import WriteOnlyCell

    features = [str(c) for c in X.columns]
    bools = {str(c) for c in X.columns if pd.api.types.is_bool_dtype(X[c].dtype)}
    wb = Workbook(write_only=True)
    ws = wb.create_sheet(MODEL_SHEET)
    with_target = y is not None
    ws.append(features + ([str(target)] if with_target else []) + [predicted_name or str(target) + "_predicted"])
    # The tree once, its row number put in per row.
    mark = "\x01row\x01"
    template = tree_formula(pipe, features, mark, bools)
    rows = X.itertuples(index=False, name=None)
    targets = y.tolist() if with_target else None
    for i, values in enumerate(rows):
        r = i + 2
        cells = []
        for v in list(values) + ([targets[i]] if with_target else []):
            v = _cell_value(v)
            c = WriteOnlyCell(ws, value=v)
            if isinstance(v, str):
                c.data_type = "s"  # a text beginning with "=" stays text
            cells.append(c)
        cells.append(template.replace(mark, str(r)))
        ws.append(cells)
    about = wb.create_sheet(ABOUT_SHEET)
    what = "accuracy" if str(problem_type).upper() == "CLASSIFICATION" else "mean absolute error"
    for k, v in (("Model", model_name), ("Problem type", str(problem_type).upper()),
                 ("Excel score (%s on the hold-out rows)" % what, excel_score),
                 ("Adding rows", "Copy the last row down and type the new row's feature values: its prediction is "
                                 "computed from them. A blank feature cell stands for the training median (numbers) "
                                 "or the most frequent category (texts).")):
        c = WriteOnlyCell(about, value=v)
        if isinstance(v, str):
            c.data_type = "s"
        about.append([k, c])
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".xl_model.", suffix=".xlsx", dir=folder)
    os.close(fd)
    try:
        wb.save(tmp)
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
