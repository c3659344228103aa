"""The explorers' requests: a preview, one level of the folder tree, a new
folder; for node files, S3 and databases by the configuration's kind."""
from hlv_engine.sources import SourceError, conf_types, relational, s3

from .. import explore
from . import RequestError, op_result
from .storage import connect_timeout

S3_CONN = conf_types.S3


def _kind(conf):
    return conf.get("conn_conf_type") if isinstance(conf, dict) else None


def preview(worker, p, bins):
    conf = p.get("conn_conf")
    try:
        if _kind(conf) == S3_CONN:
            body = s3.preview(conf, p.get("credentials"), connect_timeout())
        elif relational.is_relational(conf):
            body = relational.preview(conf, p.get("credentials"), worker.paths, connect_timeout())
        else:
            body = explore.preview(worker.paths, conf)
    except (explore.ExploreError, SourceError) as e:
        raise RequestError(str(e)) from None
    return dict(body, op_result=op_result(True))


def get_object_storage_meta(worker, p, bins):
    conf = p.get("conn_conf")
    try:
        if _kind(conf) == S3_CONN:
            body = s3.list_level(conf, p.get("credentials"), p.get("prefix"), p.get("max_size"),
                                 p.get("starting_token"), p.get("element_uuid"), connect_timeout())
        else:
            body = explore.list_level(worker.paths, conf, p.get("prefix"), p.get("max_size"),
                                      p.get("starting_token"), p.get("element_uuid"))
    except (explore.ExploreError, SourceError) as e:
        raise RequestError(str(e)) from None
    return dict(body, op_result=op_result(True))


def create_folder(worker, p, bins):
    conf = p.get("conn_conf")
    # Without a configuration there is no telling where the folder belongs.
    if not isinstance(conf, dict):
        raise RequestError("No source given to create the folder in")
    try:
        if _kind(conf) == S3_CONN:
            key = s3.create_folder(conf, p.get("credentials"), p.get("full_path"), connect_timeout())
            return {"op_result": op_result(True, "Folder s3://%s/%s created" % (conf.get("s3_bucket"), key))}
        explore.create_folder(worker.paths, p.get("full_path"))
    except (explore.ExploreError, SourceError) as e:
        raise RequestError(str(e)) from None
    return {"op_result": op_result(True, "Folder created")}


HANDLERS = {"PreviewRequest": preview, "GetObjectStorageMetaRequest": get_object_storage_meta,
            "CreateFolderRequest": create_folder}
