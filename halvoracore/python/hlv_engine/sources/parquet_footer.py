"""Where the first row groups of a parquet file lie, read from its footer
(Thrift compact protocol), so that a preview fetches only the footer and
the row groups holding the rows it shows."""
import struct


class _Reader:
    def __init__(self, data):
        self.d = data
        self.i = 0

    def byte(self):
        b = self.d[self.i]
        self.i += 1
        return b

    def varint(self):
        shift = out = 0
        while True:
            b = self.byte()
            out |= (b & 0x7F) << shift
            if not b & 0x80:
                return out
            shift += 7

    def zigzag(self):
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def skip(self, t):
        if t in (1, 2):  # booleans carry their value in the type
            return None
        if t in (3,):
            self.i += 1
        elif t in (4, 5, 6):
            return self.zigzag()
        elif t == 7:
            self.i += 8
        elif t == 8:
            n = self.varint()
            self.i += n
        elif t in (9, 10):
            self.list_items(lambda et: self.skip(et))
        elif t == 11:
            n = self.varint()
            if n:
                kv = self.byte()
                for _ in range(n):
                    self.skip(kv >> 4)
                    self.skip(kv & 0x0F)
        elif t == 12:
            self.struct(lambda fid, ft: self.skip(ft))
        else:
            raise ValueError("Unknown Thrift type %d" % t)
        return None

    def list_items(self, on_item):
        head = self.byte()
        n = head >> 4
        if n == 15:
            n = self.varint()
        et = head & 0x0F
        return [on_item(et) for _ in range(n)]

    def struct(self, on_field):
        fid = 0
        while True:
            head = self.byte()
            if head == 0:
                return
            delta = head >> 4
            ft = head & 0x0F
            fid = fid + delta if delta else self.zigzag()
            on_field(fid, ft)


def footer_length(tail8):
    if tail8[4:] != b"PAR1":
        raise ValueError("not a parquet file")
    return struct.unpack("<I", tail8[:4])[0]


def row_groups(footer, wanted=None):
    """(span, rows): the (start, end) of the column chunks of the first row
    groups that hold wanted rows (the first row group alone when None), or
    None when the file has no row group, and the rows of each row group that
    has columns, in file order."""
    r = _Reader(footer)
    ranges = []

    def column_meta(fid, ft):
        if fid == 7 and ft == 6:
            column_meta.size = r.zigzag()
        elif fid == 9 and ft == 6:
            column_meta.data = r.zigzag()
        elif fid == 11 and ft == 6:
            column_meta.dictionary = r.zigzag()
        else:
            r.skip(ft)

    def column_chunk(fid, ft):
        if fid == 3 and ft == 12:
            column_meta.size = column_meta.data = column_meta.dictionary = None
            r.struct(column_meta)
            start = min(x for x in (column_meta.data, column_meta.dictionary) if x is not None and x > 0)
            ranges.append((start, start + column_meta.size))
        else:
            r.skip(ft)

    groups = []

    def row_group(fid, ft):
        if fid == 1 and ft == 9:
            enough = bool(groups) if wanted is None else bool(rows) and row_group.before >= wanted
            if enough:
                row_group.columns = len(r.list_items(lambda et: r.skip(et)))
            else:
                row_group.columns = len(r.list_items(lambda et: r.struct(column_chunk)))
        elif fid == 3 and ft == 6:
            row_group.rows = r.zigzag()
        else:
            r.skip(ft)

    rows = []

    def file_meta(fid, ft):
        if fid == 4 and ft == 9:
            def one(et):
                row_group.columns, row_group.rows = 0, 0
                r.struct(row_group)
                groups.append(True)
                if row_group.columns:
                    rows.append(row_group.rows)
                    row_group.before += row_group.rows
            r.list_items(one)
        else:
            r.skip(ft)

    row_group.before = 0  # rows of the row groups before this one
    r.struct(file_meta)
    if not ranges:
        return None, rows
    return (min(s for s, _ in ranges), max(e for _, e in ranges)), rows


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


# DuckDB's decimals hold 38 digits: it reads a wider one as a double.
_DECIMAL_DIGITS = 38


def wide_decimals(footer):
    """({top-level column position: scale}, footer without those columns'
    decimal annotations, so that their values read as their bytes) for the
    columns of decimals wider than DuckDB's; ({}, None) when there are none.
    ValueError naming the column for such a decimal inside a nested one."""
    r = _Reader(footer)
    fid = 0
    while True:
        head = r.byte()
        if head == 0:
            return {}, None
        fid = fid + (head >> 4) if head >> 4 else r.zigzag()
        if fid == 2 and head & 0x0F == 9:
            break
        r.skip(head & 0x0F)
    head = r.byte()
    count = head >> 4 if head >> 4 != 15 else r.varint()
    elements = []
    for _ in range(count):
        start, fields = r.i, []

        def logical(fid, ft, found):
            if fid == 5 and ft == 12:
                def decimal(f, t):
                    found[f] = r.zigzag() if t == 5 else r.skip(t)
                r.struct(decimal)
            else:
                r.skip(ft)

        def field(fid, ft):
            at, value = r.i, None
            if ft in (5, 6):
                value = r.zigzag()
            elif fid == 10 and ft == 12:
                value = {}
                r.struct(lambda f, t: logical(f, t, value))
            else:
                r.skip(ft)
            fields.append((fid, ft, at, r.i, value))

        r.struct(field)
        elements.append((start, r.i, fields))
    if not elements:
        return {}, None

    def wide(fields):
        v = {fid: value for fid, _, _, _, value in fields}
        precision = v.get(8) if v.get(6) == 5 else None
        if isinstance(v.get(10), dict) and v[10]:
            precision = v[10].get(2, precision)
        return v.get(1) in (6, 7) and precision is not None and precision > _DECIMAL_DIGITS, v

    found, at = {}, [1]

    def walk(position, depth):
        if at[0] >= len(elements):
            raise ValueError("its schema's nesting does not add up")
        fields = elements[at[0]][2]
        at[0] += 1
        is_wide, v = wide(fields)
        children = v.get(5) or 0
        if is_wide and depth > 1:
            raise ValueError("column '%s' holds decimals of more than %d digits inside nested values, which "
                             "cannot be read exactly" % (_name(footer, fields), _DECIMAL_DIGITS))
        if is_wide and not children:
            found[position] = (v.get(7) if v.get(6) == 5 else None) or \
                (v[10].get(1) if isinstance(v.get(10), dict) else None) or 0
        for _ in range(children):
            walk(position, depth + 1)

    root = {fid: value for fid, _, _, _, value in elements[0][2]}
    for p in range(root.get(5) or 0):
        walk(p, 1)
    if not found:
        return {}, None
    out = bytearray(footer[:elements[0][0]])
    for start, end, fields in elements:
        if not wide(fields)[0]:
            out += footer[start:end]
            continue
        last = 0
        for fid, ft, at_, end_, _ in fields:
            if fid in (6, 7, 8, 10):  # converted type, scale, precision, logical type
                continue
            d = fid - last
            out += bytes([d << 4 | ft]) if 0 < d <= 15 else bytes([ft]) + _varint((fid << 1) ^ (fid >> 15))
            out += footer[at_:end_]
            last = fid
        out += b"\0"
    out += footer[elements[-1][1]:]
    return found, bytes(out)


def _name(footer, fields):
    for fid, _, at, end, _ in fields:
        if fid == 4:
            r = _Reader(footer[at:end])
            n = r.varint()
            return footer[at + r.i:at + r.i + n].decode("utf-8", "replace")
    return ""
