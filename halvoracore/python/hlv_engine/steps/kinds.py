"""The one table of step kinds: the name a user reads, whether a step of the
kind carries the user's own code (never run on opening a file without a yes),
and whether it runs only on a cloud node. The C++ StepType table follows it,
in this order; a core test holds the two together."""
from collections import namedtuple

from hlv_engine.sources import conf_types

# carries_code: True, False, the parameter whose non-blank entries are code,
# or PICKLE_SOURCE: the step reads a pickle file (which may run code)
Kind = namedtuple("Kind", "kind display_name carries_code node_only")
PICKLE_SOURCE = "pickle source"
_FILE_KINDS = (conf_types.LOCAL_FILE, conf_types.NODE_FILE)

KINDS = (
    Kind("LOAD", "Load", False, False),
    Kind("SAVE", "Save", False, False),
    Kind("SORT", "Sort", False, False),
    Kind("RUN_FILTER", "Filter", False, False),
    Kind("RUN_FORMULA", "Formula", "UDF_DEF_CODE_LIST", False),
    Kind("RUN_CODE", "Custom code", True, False),
    Kind("UPDATE_COLUMN", "Change value", False, False),
    Kind("HANDLE_MISSING", "Missing values", False, False),
    Kind("CHANGE_COLUMN_TYPE", "Change type", False, False),
    Kind("SPLIT_COLUMN", "Split column", False, False),
    Kind("ONE_HOT", "One-hot encoding", False, False),
    Kind("CATEGORICAL_MAP", "Categorical map", False, False),
    Kind("GROUP_BY", "Group by", False, False),
    Kind("RENAME_COLUMN", "Rename column", False, False),
    Kind("DELETE_COLUMNS", "Delete columns", False, False),
    Kind("JOIN", "Join", PICKLE_SOURCE, False),
    Kind("NODE_PREDICT", "Prediction", False, True),
)

BY_KIND = {k.kind: k for k in KINDS}


def display_name(kind):
    k = BY_KIND.get(kind)
    return k.display_name if k else str(kind)


def carries_code(step):
    k = BY_KIND.get((step or {}).get("step_type"))
    if k is None or k.carries_code is False:
        return False
    if k.carries_code is True:
        return True
    if k.carries_code == PICKLE_SOURCE:
        conf = ((step or {}).get("step_params") or {}).get("CONN_CONF")
        if not isinstance(conf, dict) or conf.get("conn_conf_type") not in _FILE_KINDS:
            return False
        low = str(conf.get("file_path") or "").lower()
        return low.endswith((".pickle", ".pickle.zip"))
    entries = ((step or {}).get("step_params") or {}).get(k.carries_code)
    if not isinstance(entries, (list, tuple)):
        return False
    return any(e is not None and str(e).strip() for e in entries)


def is_node_only(step):
    """The kind's own flag, or a JOIN or LOAD reading a node file, S3 or a
    database: only the node's readers read those."""
    k = BY_KIND.get((step or {}).get("step_type"))
    if k and k.node_only:
        return True
    if not k or k.kind not in ("JOIN", "LOAD"):
        return False
    conf = ((step or {}).get("step_params") or {}).get("CONN_CONF")
    if not isinstance(conf, dict):
        return False
    kind = conf.get("conn_conf_type")
    return bool(kind) and kind not in (conf_types.LOCAL_FILE, conf_types.IN_MEMORY)


def table():
    """The table as plain dicts, for the C++ side's check."""
    return [k._asdict() for k in KINDS]
