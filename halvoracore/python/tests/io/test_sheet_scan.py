"""A workbook's sheet is measured by a native scan of its streamed XML: it
must find the very extent a full XML parser finds, whatever the form of the
XML and wherever the blocks it is fed in are cut."""
import io
import zipfile

import pytest

from hlv_engine.io import archive

hlv_native = pytest.importorskip("hlv_native")

HEAD = ('<?xml version="1.0" encoding="UTF-8"?><worksheet '
        'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
TAIL = "</sheetData></worksheet>"

SHEETS = {
    "common": '<row r="1" spans="1:2"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>1</v></c></row>'
              '<row r="2"><c r="A2"><v>3</v></c><c r="J2" s="1"/></row>',
    "far corner": '<row r="1"><c r="A1"><v>1</v></c></row><row r="1048576"><c r="XFD1048576"><v>1</v></c></row>',
    "prefixes, attributes in any order": '<x:row xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<x:c s="0" r="A1"><x:v>1</x:v></x:c></x:row><row r="9"><c t="n" r="ZZ9"><v>1</v></c></row>',
    "cells and rows without references": '<row><c/><c><v>1</v></c></row><row><c r="$b$7"/><c/></row><row/>'
        '<row r="x"><c><is><t>a</t></is></c><c r="A1B"><f>1</f></c></row>',
    "references openpyxl does not read": '<row r="0005"><c r="A00007" t=">/"><v>1</v></c><c r="ABCD1"><v>2</v></c>'
        '<c x:r="ZZ5" xmlns:x="u"><v>1</v></c><c r=" A4"><v>1</v></c></row>',
    "markup that holds no cell": '<!-- <c r="XFD1"/> --><row r="2"><c r=\'D2\'><v><![CDATA[<c r="ZZ99"/>]]>'
        '</v></c><?pi <c r="Q1"/> ?></row><row r="3"><c r="C3"><row/></c><c><c r="Z9"><v>1</v></c></c></row>',
    "values in other elements": '<row r="4"><c r="E4"><extLst/></c><c r="F4"></c><c r="G4"> </c></row>',
    "a DTD's entity holds a cell": '',  # built below: the scan leaves it to the full parser
    "an entity in a reference": '<row r="1"><c r="&#88;FD1"><v>1</v></c></row>',
}
DTD = ('<?xml version="1.0"?><!DOCTYPE worksheet [<!ENTITY far "<c r=\'XFD70\'><v>1</v></c>">]>'
       '<worksheet><sheetData><row r="1"><c r="A1"><v>1</v></c>&far;</row>' + TAIL)


def xml_of(name):
    return (DTD if name == "a DTD's entity holds a cell" else HEAD + SHEETS[name] + TAIL).encode()


def sheet_zip(data):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("s.xml", data)
    return zipfile.ZipFile(buf)


def parsed(data, row_limit, valued_only):
    ext = archive._Extent(row_limit, valued_only)
    archive._slow_scan(io.BytesIO(data), ext)
    return ext.rows, ext.cols, ext.cells


@pytest.mark.parametrize("name", SHEETS)
@pytest.mark.parametrize("row_limit", [None, 1, 3, 9])
@pytest.mark.parametrize("valued_only", [True, False])
def test_the_extent_is_the_full_parsers(name, row_limit, valued_only):
    data = xml_of(name)
    ext = archive.sheet_extent(sheet_zip(data), "s.xml", row_limit, valued_only)
    assert (ext.rows, ext.cols, ext.cells) == parsed(data, row_limit, valued_only)


@pytest.mark.parametrize("name", ["common", "prefixes, attributes in any order",
                                  "references openpyxl does not read", "markup that holds no cell"])
def test_blocks_cut_anywhere_give_the_same_extent(name):
    data = xml_of(name)
    want = parsed(data, None, True), parsed(data, None, False)
    for size in (1, 2, 3, 5, 8, 13):
        scan = hlv_native.SheetScan()
        for at in range(0, len(data), size):
            scan.feed(data[at:at + size])
        scan.finish()
        assert (scan.unsure, scan.valued, scan.present) == ("", *want), size


@pytest.mark.parametrize("data, why", [
    (DTD.encode(), "document type"),
    (xml_of("an entity in a reference"), "entity"),
    (xml_of("common").decode().replace("UTF-8", "UTF-16").encode("utf-16"), "encoding"),
    (xml_of("common").replace(b"UTF-8", b"EBCDIC-US"), "encoding"),
    (HEAD.encode() + b'<row r="1' + b"0" * 80 + b'"/>', "too long"),
])
def test_what_the_scan_cannot_settle_it_leaves_to_the_parser(data, why):
    scan = hlv_native.SheetScan()
    scan.feed(data)
    assert why in scan.unsure


def test_a_sheet_cut_short_counts_the_cells_before_the_cut():
    data = (HEAD + '<row r="1"><c r="A1"><v>1</v></c></row><row r="900000"><c r="ZZ900000"><v>1</v></c>'
            '<c r="ZZZ9').encode()
    ext = archive.sheet_extent(sheet_zip(data), "s.xml", None, True)
    assert (ext.rows, ext.cols, ext.cells) == (900000, 702, 2)
