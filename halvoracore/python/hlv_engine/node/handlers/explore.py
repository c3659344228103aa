"""The explorers' requests: a preview, one level of the folder tree, a new folder."""
from .. import explore
from . import RequestError, op_result


def preview(worker, p, bins):
    try:
        body = explore.preview(worker.paths, p.get("conn_conf"))
    except explore.ExploreError as e:
        raise RequestError(str(e)) from None
    return dict(body, op_result=op_result(True))


def get_object_storage_meta(worker, p, bins):
    try:
        body = explore.list_level(worker.paths, p.get("conn_conf"), p.get("prefix"), p.get("max_size"),
                                  p.get("starting_token"), p.get("element_uuid"))
    except explore.ExploreError as e:
        raise RequestError(str(e)) from None
    return dict(body, op_result=op_result(True))


def create_folder(worker, p, bins):
    try:
        explore.create_folder(worker.paths, p.get("full_path"))
    except explore.ExploreError as e:
        raise RequestError(str(e)) from None
    return {"op_result": op_result(True, "Folder created")}


HANDLERS = {"PreviewRequest": preview, "GetObjectStorageMetaRequest": get_object_storage_meta,
            "CreateFolderRequest": create_folder}
