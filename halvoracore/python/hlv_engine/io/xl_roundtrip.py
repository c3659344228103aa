"""The spreadsheet round trip: an exported workbook carries, on hidden
sheets, the worksheet's steps and a copy of the exported rows; importing the
edited workbook compares the visible sheet with that copy and turns the edits
that have a step (deleted and renamed columns, a column filled by one
formula, a value changed wherever it stood) into step-command text. Every
other edit gets a warning line."""
import datetime
import difflib
import re

import pandas as pd

from hlv_engine.lang import catalogue
from hlv_engine.lang.filter_eval import check_text

STEPS_SHEET = "halvora_steps"
ROWS_SHEET = "halvora_rows"
ROW_ID = "halvora_row_id"
_CELL_LIMIT = 30000  # below Excel's 32767 characters per cell

# Excel names that differ from ours
_FUNCTION_ALIASES = {"CONCATENATE": "CONCAT", "AVERAGE": None}
_OPERATORS = {"+": "+", "-": "-", "*": "*", "/": "/", "^": "**", "=": "==", "<>": "!=",
              "<": "<", ">": ">", "<=": "<=", ">=": ">="}
_REF_RE = re.compile(r"^\$?([A-Za-z]{1,3})\$?(\d+)$")


def _hlv_native():
    import hlv_native
    return hlv_native


# --- export --------------------------------------------------------------------------

def add_hidden_sheets(writer, df, step_dicts):
    """Adds the two hidden sheets to an open pandas ExcelWriter (openpyxl)
    that already holds the exported rows df: the steps as ".dp" text, and
    df again with a row id in front."""
    text = _hlv_native().write_dp(list(step_dicts or [])) if step_dicts else ""
    lines = text.split("\n") if text else []
    if lines and lines[-1] == "":
        lines.pop()
    rows = [[line[i:i + _CELL_LIMIT] for i in range(0, len(line), _CELL_LIMIT)] or [""]
            for line in lines]
    pd.DataFrame(rows if rows else [[]]).to_excel(writer, sheet_name=STEPS_SHEET, index=False,
                                                   header=False)
    copy = df.copy(deep=False)
    copy.insert(0, ROW_ID, range(len(df)))
    copy.to_excel(writer, sheet_name=ROWS_SHEET, index=False)
    for name in (STEPS_SHEET, ROWS_SHEET):
        writer.book[name].sheet_state = "hidden"


# --- import --------------------------------------------------------------------------

def _sheet_rows(ws):
    rows = [list(r) for r in ws.iter_rows(values_only=True)]
    while rows and all(v is None for v in rows[-1]):
        rows.pop()
    width = max((len(r) for r in rows), default=0)
    while width and all(len(r) < width or r[width - 1] is None for r in rows):
        width -= 1
    return [r[:width] + [None] * (width - len(r)) for r in rows]


def _norm(v):
    """A cell value in a form two cells can be compared by."""
    if isinstance(v, bool):
        return ("b", v)
    if isinstance(v, (int, float)):
        return ("n", float(v))
    if isinstance(v, datetime.datetime):
        return ("d", v.replace(microsecond=v.microsecond))
    if isinstance(v, datetime.date):
        return ("d", datetime.datetime(v.year, v.month, v.day))
    if v is None or v == "":
        return ("", None)
    return ("t", str(v))


def _value(v):
    """A cell value as a step parameter."""
    if isinstance(v, datetime.datetime):
        return pd.Timestamp(v)
    if isinstance(v, datetime.date):
        return pd.Timestamp(v)
    if isinstance(v, datetime.time):
        return v.isoformat()
    if v == "":
        return None
    return v


def _shown(v):
    return "blank" if v is None or v == "" else repr(_value(v)) if not isinstance(v, str) else "'%s'" % v


def _is_formula(v):
    return isinstance(v, str) and v.startswith("=") and len(v) > 1


def _letters_to_index(letters):
    n = 0
    for ch in letters.upper():
        n = n * 26 + ord(ch) - 64
    return n - 1


def _quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def translate_formula(formula, excel_row, headers):
    """An Excel formula of one row as our formula text; ValueError saying
    why when it has no counterpart."""
    from openpyxl.formula import Tokenizer

    try:
        tokens = [t for t in Tokenizer(formula).items if t.type != "WHITE-SPACE"]
    except Exception as exc:
        raise ValueError("the formula %s does not parse: %s" % (formula, exc)) from None
    out = []
    closers = []  # per open bracket: whether a negation closes with it
    neg_pending = False
    for i, t in enumerate(tokens):
        kind, sub, val = t.type, t.subtype, t.value
        if kind == "OPERAND":
            if sub == "RANGE":
                m = _REF_RE.match(val)
                if not m or "!" in val:
                    raise ValueError("the formula %s uses %s; only cells of its own row can "
                                     "become a column" % (formula, val))
                col, row = _letters_to_index(m.group(1)), int(m.group(2))
                if row != excel_row:
                    raise ValueError("the formula %s uses %s, a cell of another row"
                                     % (formula, val))
                if col >= len(headers) or headers[col] is None:
                    raise ValueError("the formula %s uses %s, which has no column header"
                                     % (formula, val))
                piece = "col[%s]" % headers[col]
            elif sub == "NUMBER":
                piece = val
            elif sub == "TEXT":
                piece = _quote(val[1:-1].replace('""', '"'))
            elif sub == "LOGICAL":
                piece = "True" if val.upper() == "TRUE" else "False"
            else:
                raise ValueError("the formula %s holds %s" % (formula, val))
            if neg_pending:
                piece = "(-" + piece + ")"
                neg_pending = False
            out.append(piece)
        elif kind == "FUNC" and sub == "OPEN":
            name = val[:-1].upper()
            if name.startswith("_XLFN."):
                name = name[6:]
            name = _FUNCTION_ALIASES.get(name, name)
            if name is None or catalogue.lookup(name) is None:
                raise ValueError("the formula %s calls %s, which has no counterpart among "
                                 "the formula functions" % (formula, val[:-1]))
            out.append(("(-" if neg_pending else "") + name + "(")
            closers.append(neg_pending)
            neg_pending = False
        elif (kind == "FUNC" and sub == "CLOSE") or (kind == "PAREN" and sub == "CLOSE"):
            out.append(")" + (")" if closers and closers.pop() else ""))
        elif kind == "PAREN" and sub == "OPEN":
            out.append(("(-" if neg_pending else "") + "(")
            closers.append(neg_pending)
            neg_pending = False
        elif kind == "SEP" and sub == "ARG":
            out.append(", ")
        elif kind == "OPERATOR-PREFIX":
            if val == "-":
                # Excel negates before "^": -A2^2 is (-A2)^2
                neg_pending = not neg_pending
        elif kind == "OPERATOR-INFIX":
            if val == "&":
                raise ValueError("the formula %s joins texts with &; write CONCAT(...) instead"
                                 % formula)
            if val not in _OPERATORS:
                raise ValueError("the formula %s uses the operator %s" % (formula, val))
            out.append(" %s " % _OPERATORS[val])
        else:
            raise ValueError("the formula %s uses %s, which has no counterpart" % (formula, val))
    return "".join(out)


def import_from_xl(import_file_path, shown_name=None):
    """(".dp" text of the edits, errors and warnings text). shown_name: the
    user's name of the file in messages, when it was copied elsewhere."""
    from openpyxl import load_workbook

    from hlv_engine.errors import EngineError

    from .archive import judge_workbook

    shown = shown_name or import_file_path

    try:
        # a full workbook keeps every cell of every sheet: judged first
        judge_workbook(import_file_path, every_sheet=True, what="an import", shown=shown_name)
    except EngineError as exc:
        return "", str(exc)
    try:
        wb = load_workbook(import_file_path, data_only=False)
    except Exception as exc:
        return "", "Could not read %s: %s" % (shown, exc)
    try:
        if ROWS_SHEET not in wb.sheetnames:
            return "", ("%s was not exported with its steps (the hidden sheet %s is missing); "
                        "export the worksheet to Excel again and edit that file"
                        % (shown, ROWS_SHEET))
        visible = [ws for ws in wb.worksheets
                   if ws.title not in (STEPS_SHEET, ROWS_SHEET) and ws.sheet_state == "visible"]
        if not visible:
            return "", "%s has no visible sheet with data" % shown
        original = _sheet_rows(wb[ROWS_SHEET])
        edited = _sheet_rows(visible[0])
        messages = []
        if len(visible) > 1:
            messages.append("Only the sheet %s was compared; the other sheets are left out"
                            % visible[0].title)
        steps = _diff(original, edited, messages)
        text = _hlv_native().write_dp(steps) if steps else ""
        return text, "\n".join(messages)
    finally:
        wb.close()


def _diff(original, edited, messages):
    o_head = [None if h is None else str(h) for h in (original[0][1:] if original else [])]
    o_rows = [r[1:] for r in original[1:]]
    e_head = [None if h is None else str(h) for h in (edited[0] if edited else [])]
    e_rows = edited[1:]
    width = max(len(o_head), 1)
    o_rows = [r + [None] * (width - len(r)) for r in o_rows]
    e_rows = [r + [None] * (len(e_head) - len(r)) for r in e_rows]

    # columns kept under their name
    match = {}
    used = set()
    for j, h in enumerate(e_head):
        if h is None:
            continue
        for i, oh in enumerate(o_head):
            if oh == h and i not in used:
                match[j] = i
                used.add(i)
                break

    pairs = _align_rows(o_rows, e_rows, match)
    paired_o = {i for i, _ in pairs}
    paired_e = {j for _, j in pairs}
    for i in range(len(o_rows)):
        if i not in paired_o:
            messages.append("Row %d (%s) was deleted; deleting rows is not turned into a step"
                            % (i + 2, _row_text(o_head, o_rows[i])))
    for j in range(len(e_rows)):
        if j not in paired_e:
            messages.append("Row %d was added; adding rows is not turned into a step" % (j + 2))

    steps = []
    # columns under a new name or new
    renames, formulas = [], []
    free = [i for i in range(len(o_head)) if i not in used]
    for j, h in enumerate(e_head):
        if j in match:
            continue
        cells = [e_rows[b][j] for _, b in pairs] + \
            [e_rows[b][j] for b in range(len(e_rows)) if b not in paired_e]
        if any(_is_formula(c) for c in cells):
            formulas.append(j)
            continue
        best, best_hits = None, 0
        for i in free:
            hits = sum(1 for a, b in pairs if _norm(o_rows[a][i]) == _norm(e_rows[b][j]))
            if hits > best_hits:
                best, best_hits = i, hits
        if best is not None and (best_hits * 2 >= len(pairs) or not pairs):
            free.remove(best)
            match[j] = best
            if h is None:
                messages.append("The header of column %s was cleared; a column needs a name, so "
                                "it is left as %s" % (_col_letter(j), o_head[best]))
                e_head[j] = o_head[best]
            else:
                renames.append((o_head[best], h))
        elif h is None and all(_norm(c) == ("", None) for c in cells):
            continue
        else:
            messages.append("Column %s (%s) was added with typed values; only a column filled by "
                            "one formula becomes a step" % (_col_letter(j), h or "no header"))
    deleted = [o_head[i] for i in free]
    if deleted:
        steps.append({"step_type": "DELETE_COLUMNS", "step_params": {"COLUMN_LIST": deleted}})
    for old, new in renames:
        steps.append({"step_type": "RENAME_COLUMN",
                      "step_params": {"FROM_COLUMN_NAME": old, "TO_COLUMN_NAME": new}})

    # values
    for j in sorted(match):
        i = match[j]
        steps.extend(_value_steps(e_head[j], i, j, o_rows, e_rows, pairs, messages))

    names = [h for h in e_head if h is not None]
    for j in formulas:
        step = _formula_step(j, e_head, e_rows, names, messages)
        if step is not None:
            steps.append(step)
    return steps


def _align_rows(o_rows, e_rows, match):
    cols = sorted(match.items())
    if not cols:
        n = min(len(o_rows), len(e_rows))
        return [(k, k) for k in range(n)]
    o_keys = [tuple(_norm(r[i]) for _, i in cols) for r in o_rows]
    e_keys = [tuple(_norm(r[j]) for j, _ in cols) for r in e_rows]
    sm = difflib.SequenceMatcher(None, o_keys, e_keys, autojunk=False)
    pairs = []
    for tag, a0, a1, b0, b1 in sm.get_opcodes():
        if tag == "equal" or tag == "replace":
            for k in range(min(a1 - a0, b1 - b0)):
                pairs.append((a0 + k, b0 + k))
    return pairs


def _value_steps(name, i, j, o_rows, e_rows, pairs, messages):
    changed = {}
    for a, b in pairs:
        old, new = o_rows[a][i], e_rows[b][j]
        if _norm(old) != _norm(new):
            changed.setdefault(_norm(old), []).append((a, b, old, new))
    steps = []
    for key, cells in changed.items():
        news = {_norm(c[3]) for c in cells}
        everywhere = sum(1 for a, _ in pairs if _norm(o_rows[a][i]) == key) == len(cells)
        formula_cells = [c for c in cells if _is_formula(c[3])]
        if len(news) == 1 and everywhere and not formula_cells:
            old, new = cells[0][2], cells[0][3]
            steps.append({"step_type": "UPDATE_COLUMN",
                          "step_params": {"COLUMN_NAME": name, "OLD_VALUE": _value(old),
                                          "NEW_VALUE": _value(new)}})
            continue
        for a, b, old, new in cells:
            messages.append("Row %d, column %s: %s was changed to %s, but not wherever %s "
                            "stood; this is not turned into a step"
                            % (b + 2, name, _shown(old), _shown(new), _shown(old)))
    return steps


def _formula_step(j, e_head, e_rows, names, messages):
    header = e_head[j]
    if header is None:
        messages.append("Column %s holds formulas but no header; give it a name to turn it into "
                        "a step" % _col_letter(j))
        return None
    texts = set()
    for b, row in enumerate(e_rows):
        cell = row[j]
        if not _is_formula(cell):
            messages.append("Column %s: row %d holds %s instead of the column's formula; only a "
                            "column filled by one formula becomes a step"
                            % (header, b + 2, _shown(cell)))
            return None
        try:
            texts.add(translate_formula(cell, b + 2, e_head))
        except ValueError as exc:
            messages.append("Column %s: %s" % (header, exc))
            return None
    if len(texts) != 1:
        messages.append("Column %s holds different formulas on different rows; only a column "
                        "filled by one formula becomes a step" % header)
        return None
    text = texts.pop()
    try:
        check_text(text, "The formula")
        _hlv_native().parse_formula(text, names)
    except ValueError as exc:
        messages.append("Column %s: the formula %s cannot be used: %s" % (header, text, exc))
        return None
    return {"step_type": "RUN_FORMULA",
            "step_params": {"NEW_COLUMN_NAME": header, "FORMULA_EXPRESSION": text}}


def _col_letter(j):
    s = ""
    j += 1
    while j:
        j, r = divmod(j - 1, 26)
        s = chr(65 + r) + s
    return s


def _row_text(head, row):
    parts = ["%s=%s" % (h, _shown(v)) for h, v in list(zip(head, row))[:3]]
    return ", ".join(parts)
