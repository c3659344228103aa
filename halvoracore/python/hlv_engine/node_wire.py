"""Step dict lists as they travel between the studio, a node and its worker.

The list is one JSON text inside the record, not a JSON array: the studio's
JSON objects sort their keys on every hop, and the mappings of a step keep
their meaning in their order (a group-by applies and names its aggregations
in it). Python's json keeps the order both ways."""
import datetime
import json


def json_default(v):
    import numpy as np
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.floating):
        return float(v)
    if isinstance(v, np.bool_):
        return bool(v)
    if isinstance(v, (datetime.datetime, datetime.date)):
        return v.isoformat()
    if hasattr(v, "tolist"):
        return v.tolist()
    return str(v)


def steps_to_wire(step_dicts):
    return json.dumps(list(step_dicts or []), default=json_default)


def steps_from_wire(value):
    """The list from its JSON text; a list as it stands (callers in this
    process); nothing for None or an empty text."""
    if value is None or value == "":
        return []
    if isinstance(value, str):
        value = json.loads(value)
    if not isinstance(value, list):
        raise ValueError("The step list is not a list but %s" % type(value).__name__)
    for s in value:
        if not isinstance(s, dict):
            raise ValueError("A step of the list is not a mapping but %s" % type(s).__name__)
    return value
