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
