"""What a node answers the explorers: previews, listings and new folders,
confined to the node's home folder and never unpickling."""
import os
import pickle

import pandas as pd
import pytest

from hlv_engine.io import parquet
from hlv_engine.node import explore
from hlv_engine.node.paths import NodePathError, NodePaths


@pytest.fixture
def paths(tmp_path):
    return NodePaths(tmp_path / "home")


def conf(path, **kw):
    return dict({"conn_conf_type": "NodeFileConnConf", "file_path": path}, **kw)


def put(paths, rel, data):
    full = os.path.join(paths.home, rel)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    return full


@pytest.mark.parametrize("method,size,first", [("TOP", 2, 0), ("Bottom", 2, 3), ("ALL", None, 0), (None, 0, 0)])
def test_csv_preview_follows_the_sampling(paths, method, size, first):
    put(paths, "d/x.csv", b"v\n0\n1\n2\n3\n4\n")
    out = explore.preview(paths, conf("/home/ubuntu/d/x.csv", sampling_method=method, sample_size=size))
    df = pd.read_csv(__import__("io").StringIO(out["csv_str"]))
    assert df["v"].iloc[0] == first
    stats = out["selection_stats"]
    assert stats["total_rows"] == 5
    assert stats["total_size_in_bytes"] == 12
    assert stats["size_per_row"] == pytest.approx(12 / 5)


@pytest.mark.parametrize("data,rows", [(b"", 0), (b"a,b\n", 0)])
def test_empty_and_header_only_files_have_no_rows_and_no_division(paths, data, rows):
    put(paths, "e.csv", data)
    out = explore.preview(paths, conf("e.csv"))
    assert out["selection_stats"]["total_rows"] == rows
    assert out["selection_stats"]["size_per_row"] == 0


def test_parquet_preview_reads_the_first_groups_and_counts_all(paths):
    full = os.path.join(paths.home, "p.parquet")
    parquet.write_frame(pd.DataFrame({"v": range(3000)}), full, row_group_size=1000)
    out = explore.preview(paths, conf("/home/ubuntu/p.parquet", sample_size=1500))
    assert out["selection_stats"]["total_rows"] == 3000
    assert len(pd.read_csv(__import__("io").StringIO(out["csv_str"]))) == 1000  # the preview's own cap


def test_a_pickle_is_refused_without_being_read(paths, tmp_path):
    marker = tmp_path / "ran"

    class Evil:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    put(paths, "x.pickle", pickle.dumps(Evil()))
    put(paths, "y.pickle.zip", b"PK")
    for name in ("x.pickle", "y.pickle.zip"):
        with pytest.raises(explore.ExploreError, match="is a pickle"):
            explore.preview(paths, conf(name))
    assert not marker.exists()


@pytest.mark.parametrize("path", ["/etc/passwd", "../../etc/passwd", "/home/ubuntu/../x.csv"])
def test_paths_leaving_home_are_refused(paths, path):
    with pytest.raises(NodePathError):
        explore.preview(paths, conf(path))
    with pytest.raises(NodePathError):
        explore.list_level(paths, {}, path)


def test_listing_pages_and_order(paths):
    for i in range(25):
        put(paths, "f/file%02d.csv" % i, b"a\n")
    os.makedirs(os.path.join(paths.home, "f", "Zdir"))
    os.makedirs(os.path.join(paths.home, "f", "adir"))
    first = explore.list_level(paths, {}, "/home/ubuntu/f", max_size=10, element_uuid="u1")
    keys = [m["key"] for m in first["meta_list"]]
    assert keys[:2] == ["/home/ubuntu/f/adir", "/home/ubuntu/f/Zdir"]
    assert first["next_token"] == "10" and first["element_uuid"] == "u1"
    seen = list(keys)
    token = first["next_token"]
    while token:
        page = explore.list_level(paths, {}, "/home/ubuntu/f", max_size=10, starting_token=token)
        seen += [m["key"] for m in page["meta_list"]]
        token = page["next_token"]
    assert len(seen) == 27 and len(set(seen)) == 27
    top = explore.list_level(paths, {}, None)
    assert [m["key"] for m in top["meta_list"]] == ["/home/ubuntu/f"]
    assert top["meta_list"][0]["prefix"] == "/home/ubuntu"
    assert top["meta_list"][0]["children_loaded"] == "NOT_LOADED"


def test_links_out_of_home_are_not_listed(paths, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    os.symlink(outside, os.path.join(paths.home, "link"))
    assert explore.list_level(paths, {}, None)["meta_list"] == []


def test_listed_entries_carry_their_own_size_time_and_kind(paths):
    put(paths, "d/a.csv", b"abcde")
    os.makedirs(os.path.join(paths.home, "d", "sub"))
    os.symlink(os.path.join(paths.home, "d", "a.csv"), os.path.join(paths.home, "d", "to_a"))
    os.symlink(os.path.join(paths.home, "d", "sub"), os.path.join(paths.home, "d", "to_sub"))
    os.symlink(os.path.join(paths.home, "d", "nowhere"), os.path.join(paths.home, "d", "gone"))
    os.utime(os.path.join(paths.home, "d", "a.csv"), (0, 1700000000.5))
    got = {m["name"]: m for m in explore.list_level(paths, {}, "/home/ubuntu/d")["meta_list"]}
    assert sorted(got) == ["a.csv", "sub", "to_a", "to_sub"]  # a dangling link is left out
    for name, key, size, folder in [("a.csv", "/home/ubuntu/d/a.csv", 5, False),
                                    ("to_a", "/home/ubuntu/d/a.csv", 5, False),
                                    ("sub", "/home/ubuntu/d/sub", 0, True),
                                    ("to_sub", "/home/ubuntu/d/sub", 0, True)]:
        m = got[name]
        assert (m["key"], m["size"], m["is_folder"], m["prefix"]) == (key, size, folder, "/home/ubuntu/d"), name
    assert got["a.csv"]["last_modified"] == got["to_a"]["last_modified"] == "2023-11-14T22:13:20.500Z"


@pytest.mark.parametrize("bad", ["", "  ", "/home/ubuntu/a/../../x", "/home/ubuntu/./x", "/etc/x"])
def test_create_folder_refuses(paths, bad):
    with pytest.raises((explore.ExploreError, NodePathError)):
        explore.create_folder(paths, bad)


def test_create_folder_makes_it_once(paths):
    explore.create_folder(paths, "/home/ubuntu/new/inner")
    assert os.path.isdir(os.path.join(paths.home, "new", "inner"))
    with pytest.raises(explore.ExploreError, match="exists already"):
        explore.create_folder(paths, "/home/ubuntu/new/inner")


def test_a_backslash_is_a_character_of_the_name_on_every_road(paths):
    put(paths, "a/b.csv", b"theirs\n1\n")
    # a read, a listing and a new folder take "\" as part of the name
    put(paths, "a\\b.csv", b"mine\n2\n")
    assert paths.to_local("/home/ubuntu/a\\b.csv") == os.path.join(paths.home, "a\\b.csv")
    assert explore.preview(paths, conf("/home/ubuntu/a\\b.csv"))["csv_str"].startswith("mine")
    top = {m["name"]: m for m in explore.list_level(paths, {}, None)["meta_list"]}
    assert sorted(top) == ["a", "a\\b.csv"] and top["a\\b.csv"]["key"] == "/home/ubuntu/a\\b.csv"
    explore.create_folder(paths, "/home/ubuntu/x\\y")
    assert os.path.isdir(os.path.join(paths.home, "x\\y")) and not os.path.exists(os.path.join(paths.home, "x"))
    # "\..\" climbs nowhere: one name inside the home, the containment check kept
    inside = paths.to_local("/home/ubuntu/a\\..\\..\\b")
    assert os.path.dirname(inside) == paths.home and os.path.basename(inside) == "a\\..\\..\\b"
    with pytest.raises(NodePathError, match="outside the node's home"):
        paths.to_local("/home/ubuntu/a\\../../../b")
    with open(os.path.join(paths.home, "a", "b.csv"), "rb") as f:
        assert f.read() == b"theirs\n1\n"


@pytest.mark.parametrize("path, says", [
    ("/home/ubuntu/a.csv\0x", "holds a NUL character, which no file name on the node can hold"),
    ("/home/ubuntu/" + "n" * 256, "has a name of 256 bytes; a file name on the node has at most 255"),
    ("/home/ubuntu/a\ud800.csv", "holds a lone surrogate"),
    ("/home/ubuntu/" + "/".join(["d" * 200] * 21), "bytes long; a path on the node has at most 4,095"),
])
def test_a_name_the_file_system_cannot_hold_is_refused_in_a_sentence(paths, path, says):
    for road in (paths.to_local, lambda p: explore.preview(paths, conf(p)), lambda p: explore.list_level(paths, {}, p),
                 lambda p: explore.create_folder(paths, p)):
        with pytest.raises(NodePathError, match=says):
            road(path)
    assert os.listdir(paths.home) == []
