"""The node's files: their status, and a file's bytes."""
import os

from ..channel import check_answer_size
from ..paths import NodePathError
from . import RequestError, op_result


def get_file_status(worker, p, bins):
    out, errors = [], []
    for node_path in p.get("node_path_list") or []:
        try:
            out.extend(worker.paths.file_status(node_path, bool(p.get("recursive"))))
        except NodePathError as e:
            errors.append(str(e))
    res = op_result(not errors, "; ".join(errors) if errors else None)
    return {"op_result": res, "file_status_list": out}


def get_file(worker, p, bins):
    node_path = p.get("node_path") or ""
    local = worker.paths.to_local(node_path)
    if not os.path.isfile(local):
        raise RequestError("No such file on the node: %s" % node_path)
    check_answer_size(os.path.getsize(local))  # before it is read
    with open(local, "rb") as f:
        data = f.read()
    st = os.stat(local)
    return ({"op_result": op_result(True),
             "file_status": {"file_path": node_path, "file_size": len(data), "file_epoch": st.st_mtime}},
            [data])


HANDLERS = {"GetFileStatusRequest": get_file_status, "GetFileRequest": get_file}
