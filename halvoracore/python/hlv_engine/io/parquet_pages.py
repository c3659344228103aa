"""The pages of a parquet file checked before DuckDB decodes them.

DuckDB trusts what a page says of itself: a run of dictionary indices
declaring an impossible bit width, levels that end before the values or
deeper than the column nests, an index past its dictionary can take the
process down or load values the file does not hold. hlv_native's
parquet_check walks every page the read takes (checksums where the writer
gave them, levels, runs, dictionary indices, values of each encoding, the
bodies decompressed as needed) and answers why it cannot be read, or None.

The engine's own files carry checksums whoever reads them: its native
writer gives each page its CRC-32 (the plain reader compares them too), and
a file DuckDB writes for it gets the CRC-32 of its bytes before the footer
under "halvora_crc32" in the key-value metadata (hlv_native.parquet_seal),
as DuckDB writes pages without one."""


def refuse_damaged_pages(native, readable, shown, positions, rows, error, most=0):
    """Raises error(message, reason) for a file whose pages of the columns at
    positions (None: all) in the row groups holding rows [start, stop) are
    damaged; returns otherwise. most > 0: no page is decompressed into more
    bytes (the memory judge refuses a file declaring such a page)."""
    if positions is not None and not positions:
        return
    why = native.parquet_check(readable, positions, rows[0], rows[1], most=most)
    if why is not None:
        raise error("Cannot read parquet file '%s': %s" % (shown, why), why)
