"""Zip archives judged before anything in them is unpacked: worksheet files
and Excel workbooks. What a member declares is what zipfile will inflate at
most (it stops there and fails the checksum), so the declared sizes bound
the cost; a sheet's extent comes from its XML, streamed past a native scan
(or, for what it leaves, a full parser)."""
import os
import re
import xml.etree.ElementTree as ET
import zipfile

from hlv_engine.errors import EngineError
from hlv_engine.limits import limit

MIB = 1 << 20
# Small members are never judged by their ratio: a short text of one
# repeated byte compresses far better than anything that could hurt.
RATIO_FLOOR = MIB


def _name(path):
    return os.path.basename(str(path)) or str(path)


def size_text(n):
    if n >= 1 << 30:
        return "%.1f GB" % (n / (1 << 30))
    if n >= MIB:
        return "%d MB" % round(n / MIB)
    if n >= 1024:
        return "%d KB" % round(n / 1024)
    return "%d bytes" % n


def judge_members(zf, path, manifest=None):
    """Raises EngineError naming the first member that would inflate past
    max_inflate_ratio times its stored size, or a manifest member above
    max_manifest_mb."""
    ratio = limit("max_inflate_ratio")
    most = limit("max_manifest_mb") * MIB
    for info in zf.infolist():
        size, packed = info.file_size, info.compress_size
        if (manifest is not None and info.filename == manifest and size > most) or (
                size > RATIO_FLOOR and size > ratio * max(packed, 1)):
            raise EngineError("'%s' is refused: %s would unpack to %s from %s"
                              % (_name(path), info.filename, size_text(size), size_text(packed)))


# --- workbooks ----------------------------------------------------------------

# The common form of a cell's start tag: no prefix, the reference first.
_STARTS = (b"<c ", b"<c>", b"<c/", b"<c\n", b"<c\r", b"<c\t")
_PREFIXED = re.compile(rb"<[A-Za-z_][\w.-]*:c[\s/>]")
_LETTERS = re.compile(rb'<c r="([A-Z]{1,3})[0-9]{1,7}"')
_REFS = re.compile(rb'<c r="([A-Z]{1,3})([0-9]{1,7})"')
# the longest row numbers first: most cells never become numbers
_ROWS = [re.compile(rb'<c r="[A-Z]{1,3}([0-9]{%d})"' % n) for n in range(7, 0, -1)]
_CHUNK = 4 * MIB


def _column_number(letters):
    n = 0
    for ch in letters:
        n = n * 26 + ch - 64
    return n


class _Extent:
    """The last row and column of the cells that count, and how many there are."""

    def __init__(self, row_limit, valued_only):
        self.rows = self.cols = self.cells = 0
        self.row_limit = row_limit
        self.valued_only = valued_only

    def add(self, row, col):
        self.cells += 1
        self.rows = max(self.rows, row)
        self.cols = max(self.cols, col)


def _last_row(chunk):
    for pattern in _ROWS:
        if pattern.search(chunk):
            return max(int(r) for r in set(pattern.findall(chunk)))
    return 0


def _fast_scan(src, extent):
    """The extent of every cell present, when every cell tag is of the
    common form; else False (nothing settled)."""
    tail = b""
    while True:
        block = src.read(_CHUNK)
        buf = tail + block
        cut = max(buf.rfind(b"<"), 0) if block else len(buf)
        chunk, tail = buf[:cut], buf[cut:]
        if b":c" in chunk and _PREFIXED.search(chunk):
            return False
        letters = _LETTERS.findall(chunk)
        if len(letters) != sum(chunk.count(s) for s in _STARTS):
            return False
        past = False
        if letters:
            last = _last_row(chunk)
            if extent.row_limit is not None and last > extent.row_limit:
                # only the rows up to the last one read count
                refs = [(c, r) for c, r in _REFS.findall(chunk) if int(r) <= extent.row_limit]
                letters = [c for c, _ in refs]
                last = max((int(r) for _, r in refs), default=0)
                past = True
            if letters:
                extent.rows = max(extent.rows, last)
                extent.cols = max(extent.cols, max(_column_number(c) for c in set(letters)))
                extent.cells += len(letters)
        if past or not block:
            return True


_REF = re.compile(r"\$?([A-Za-z]{1,3})\$?([0-9]+)")


def _slow_scan(src, extent):
    """Rows and columns as openpyxl numbers them, for any form of the XML."""
    row = col = 0
    at = None
    parents = []
    for event, el in ET.iterparse(src, events=("start", "end")):
        tag = el.tag.rpartition("}")[2]
        if event == "start":
            parents.append(el)
            if tag == "row":
                r = el.get("r")
                row = int(r) if r and r.isdigit() else row + 1
                col = 0
                if extent.row_limit is not None and row > extent.row_limit:
                    return
            elif tag == "c":
                m = _REF.fullmatch(el.get("r") or "")
                if m:
                    col, row = _column_number(m.group(1).upper().encode()), int(m.group(2))
                else:
                    col += 1
                at = (row, col)
            continue
        parents.pop()
        if tag == "c":
            if at and (len(el) or not extent.valued_only) and (
                    extent.row_limit is None or at[0] <= extent.row_limit):
                extent.add(*at)
            at = None
        if tag in ("c", "row") and parents:
            # what was read is dropped: the sheet is never held whole
            parents[-1].remove(el)


def _native_scan():
    try:
        import hlv_native
    except ImportError:
        return None
    return getattr(hlv_native, "SheetScan", None)


def _scan_natively(scan_type, zf, member, row_limit, valued_only):
    """_Extent from the native scan, or None when it leaves the sheet to a
    full XML parser (a DTD, entities in a reference, another encoding)."""
    scan = scan_type(-1 if row_limit is None else row_limit)
    with zf.open(member) as src:
        while True:
            block = src.read(_CHUNK)
            if not block:
                scan.finish()
                break
            if not scan.feed(block):
                break
    if scan.unsure:
        return None
    extent = _Extent(row_limit, valued_only)
    extent.rows, extent.cols, extent.cells = scan.valued if valued_only else scan.present
    return extent


def sheet_extent(zf, member, row_limit=None, valued_only=True):
    """_Extent of a sheet's cells (valued_only: those with a value), rows
    past row_limit left out."""
    scan_type = _native_scan()
    if scan_type is not None:
        extent = _scan_natively(scan_type, zf, member, row_limit, valued_only)
        if extent is None:
            extent = _Extent(row_limit, valued_only)
            _parse(zf, member, extent)
        return extent
    # without the native scan: the cells present bound the cells with a
    # value, so only when they are too many is each cell parsed
    extent = _Extent(row_limit, False)
    with zf.open(member) as src:
        done = _fast_scan(src, extent)
    if done and not (valued_only and _too_large(extent)):
        return extent
    extent = _Extent(row_limit, valued_only)
    _parse(zf, member, extent)
    return extent


def _parse(zf, member, extent):
    # a sheet cut short or broken is read up to the fault by openpyxl too:
    # the cells before it stand
    with zf.open(member) as src:
        try:
            _slow_scan(src, extent)
        except ET.ParseError:
            pass


def _too_large(extent):
    return extent.cols > limit("max_columns") or \
        max(extent.rows - 1, 0) * extent.cols > limit("max_sheet_cells")


def _worksheet_members(path):
    """The members of the workbook's worksheets in its order, as openpyxl finds them."""
    from openpyxl.reader.excel import ExcelReader, _find_workbook_part
    from openpyxl.reader.workbook import WorkbookParser

    reader = ExcelReader(path, read_only=True, keep_links=False)
    try:
        reader.read_manifest()
        part = _find_workbook_part(reader.package)
        parser = WorkbookParser(reader.archive, part.PartName[1:], keep_links=False)
        parser.parse()
        return [rel.target for _, rel in parser.find_sheets()
                if rel.target in reader.valid_files and "chartsheet" not in rel.Type]
    finally:
        reader.archive.close()


def judge_workbook(path, rows=None, every_sheet=False, what="a load", shown=None):
    """Refuses a workbook that inflates too far, or whose first sheet (every
    sheet: every_sheet) would become more than max_sheet_cells cells or
    max_columns columns: rows is how many data rows are read (None: all).
    every_sheet counts every cell present, as a full workbook keeps them;
    otherwise only cells with a value, as pandas keeps them. A file that is
    no workbook passes: its reader says what is wrong. shown: the file's
    name in messages (by default the path's)."""
    shown = shown or path
    try:
        zf = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError):
        return
    with zf:
        judge_members(zf, shown)
        try:
            members = _worksheet_members(path)
        except Exception:  # noqa: BLE001 -- a damaged workbook is its reader's to report
            return
        if not every_sheet:
            members = members[:1]
        most_cells, most_cols = limit("max_sheet_cells"), limit("max_columns")
        for member in members:
            try:
                ext = sheet_extent(zf, member, None if rows is None else rows + 1, valued_only=not every_sheet)
            except (zipfile.BadZipFile, OSError, EOFError, ET.ParseError, ValueError):
                return
            data_rows = max(ext.rows - 1, 0)
            if rows is not None:
                data_rows = min(data_rows, rows)
            if ext.cols > most_cols:
                raise EngineError("'%s' has %s columns; %s reads at most %s"
                                  % (_name(shown), f"{ext.cols:,}", what, f"{most_cols:,}"))
            if data_rows * ext.cols > most_cells:
                raise EngineError("'%s' would be %s × %s cells; %s reads at most %s"
                                  % (_name(shown), f"{data_rows:,}", f"{ext.cols:,}", what, f"{most_cells:,}"))
