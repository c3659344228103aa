"""What the explorers ask of a node's files: a preview with statistics, one
level of the folder tree, and a new folder. Paths are node paths, confined
to the node's home folder; a preview never unpickles and never runs code."""
import datetime
import os

import pandas as pd

from hlv_engine.io import load as _load
from hlv_engine.io.preview_csv import preview_csv
from hlv_engine.sources import LIST_PAGE_SIZE, conf_types

from .paths import NODE_HOME_PATH, NodePathError, is_inside

FILE_CONN = conf_types.NODE_FILE
PREVIEW_KINDS = (".csv", ".xlsx", ".ws", ".hlv", ".parquet")


class ExploreError(Exception):
    """A refusal whose text is the answer's message."""


def _node_file(paths, conn_conf):
    if not isinstance(conn_conf, dict) or conn_conf.get("conn_conf_type") != FILE_CONN:
        kind = conn_conf.get("conn_conf_type") if isinstance(conn_conf, dict) else None
        raise ExploreError("The source kind %s cannot be previewed on this node yet" % (kind or "(none)"))
    node_path = conn_conf.get("file_path") or ""
    return node_path, paths.to_local(node_path)


def _sample(df, method, size):
    method = (method or "TOP").upper()
    n = len(df) if size is None or size <= 0 else min(int(size), len(df))
    if method == "BOTTOM":
        return df.tail(n)
    if method == "RANDOM" and n < len(df):
        return df.sample(n=n, random_state=0).sort_index()
    if method == "ALL":
        return df
    return df.head(n)


def preview(paths, conn_conf):
    node_path, local = _node_file(paths, conn_conf)
    if not os.path.isfile(local):
        raise ExploreError("No such file on the node: %s" % node_path)
    kind = _load.file_kind(local)
    if kind in (".pickle", ".pickle.zip"):
        raise ExploreError("'%s' is a pickle: reading it may run code it holds, so it is not previewed."
                           " Open it to load it" % os.path.basename(node_path))
    if kind not in PREVIEW_KINDS:
        raise ExploreError("File type not supported for a preview: %s" % os.path.basename(node_path))
    size = os.path.getsize(local)
    stats = _load.file_read_stats(local)
    df, rows = stats["preview_df"], int(stats["estimated_rows"])
    sample = _sample(df, conn_conf.get("sampling_method"), conn_conf.get("sample_size"))
    csv_str = preview_csv(sample) if len(sample.columns) else ""
    return {
        "csv_str": csv_str,
        "selection_stats": {
            "sample_size_in_bytes": len(csv_str.encode("utf-8")),
            # an empty source has no bytes per row, not a division by zero
            "size_per_row": (size / rows) if rows else 0,
            "total_size_in_bytes": size,
            "total_rows": rows,
        },
    }


def _iso(ts):
    return datetime.datetime.fromtimestamp(ts, tz=datetime.timezone.utc).isoformat(timespec="milliseconds") \
        .replace("+00:00", "Z")


def _entry(local, key, name, is_dir, prefix):
    st = os.stat(local)
    return {"name": name or key, "key": key, "prefix": prefix,
            "size": 0 if is_dir else st.st_size, "is_folder": is_dir,
            "last_modified": _iso(st.st_mtime), "children": [], "children_loaded": "NOT_LOADED"}


def _names_and_kinds(paths, folder, shown_prefix):
    """(is_folder, key, name, local path) of each entry, from the folder's
    own listing: only a link costs a stat (and its resolved key), a folder of
    100,000 files is not read file by file to show one page of it."""
    out = []
    with os.scandir(folder) as it:
        for e in it:
            full = os.path.join(folder, e.name)
            try:
                if e.is_symlink():
                    # a link leading out of the node folder, or nowhere, is not listed
                    if not is_inside(full, paths.home):
                        continue
                    os.stat(full)
                    key = paths.to_node(full)
                else:
                    key = shown_prefix + "/" + e.name
                out.append((e.is_dir(), key, e.name, full))
            except OSError:
                continue
    return out


def list_level(paths, conn_conf, prefix, max_size=LIST_PAGE_SIZE, starting_token=None, element_uuid=None):
    """One page of a folder's entries, folders first, then by key lower-cased.
    prefix none or empty: the node's home folder. Sizes and times are read
    for the page's entries alone."""
    if prefix in (None, ""):
        folder = paths.home
    else:
        folder = paths.to_local(prefix)
    if not os.path.isdir(folder):
        raise ExploreError("No such folder on the node: %s" % (prefix or NODE_HOME_PATH))
    shown_prefix = paths.to_node(folder)
    listed = _names_and_kinds(paths, folder, shown_prefix)
    listed.sort(key=lambda m: (not m[0], m[1].lower()))
    try:
        start = int(starting_token) if starting_token else 0
    except ValueError:
        raise ExploreError("The listing's continuation is not valid: %r" % starting_token) from None
    size = max(1, int(max_size or LIST_PAGE_SIZE))
    page = []
    for is_dir, key, name, full in listed[start:start + size]:
        try:
            page.append(_entry(full, key, name, is_dir, shown_prefix))
        except OSError:
            continue  # gone since the listing
    nxt = str(start + size) if start + size < len(listed) else None
    return {"meta_list": page, "next_token": nxt, "element_uuid": element_uuid}


def create_folder(paths, full_path):
    if not isinstance(full_path, str) or not full_path.strip():
        raise ExploreError("No folder path given")
    parts = full_path.split("/")
    if any(p in (".", "..") for p in parts):
        raise ExploreError("A folder path cannot hold \".\" or \"..\": %s" % full_path)
    local = paths.to_local(full_path)
    if os.path.exists(local):
        raise ExploreError("'%s' exists already" % full_path)
    try:
        os.makedirs(local)
    except OSError as e:
        raise ExploreError("Could not create the folder %s: %s" % (full_path, e.strerror or e)) from None
    return {}


__all__ = ["preview", "list_level", "create_folder", "ExploreError", "NodePathError"]
