"""Files in S3 for transfers: their status, ranged reads and multipart
uploads, with the client of the request's keys."""
from hlv_engine.sources import SourceError, conf_types, s3

from . import RequestError, op_result
from .storage import connect_timeout


def _s3(p):
    conf = p.get("conn_conf") or {}
    if conf.get("conn_conf_type") != conf_types.S3:
        raise RequestError("Files are copied with S3 sources only here")
    return conf, p.get("credentials")


def _refusing(fn):
    def handler(worker, p, bins):
        try:
            return fn(worker, p, bins)
        except SourceError as e:
            raise RequestError(str(e)) from None
    return handler


@_refusing
def file_status(worker, p, bins):
    conf, creds = _s3(p)
    found, missing = s3.file_status(conf, creds, p.get("key_list") or [], connect_timeout())
    return {"op_result": op_result(True), "file_status_list": found, "missing_path_list": missing}


@_refusing
def read_range(worker, p, bins):
    conf, creds = _s3(p)
    data, status = s3.read_range(conf, creds, p.get("key"), int(p.get("offset") or 0), int(p.get("length") or 0),
                                 connect_timeout())
    return {"op_result": op_result(True), "file_status": status}, [data]


@_refusing
def upload_start(worker, p, bins):
    conf, creds = _s3(p)
    return {"op_result": op_result(True), "upload_id": s3.upload_start(conf, creds, p.get("key"), connect_timeout())}


@_refusing
def upload_part(worker, p, bins):
    conf, creds = _s3(p)
    if len(bins) != 1:
        raise RequestError("A part comes as one attachment")
    etag = s3.upload_part(conf, creds, p.get("key"), p.get("upload_id"), p.get("part_number") or 1, bytes(bins[0]),
                          connect_timeout())
    return {"op_result": op_result(True), "etag": etag}


@_refusing
def upload_commit(worker, p, bins):
    conf, creds = _s3(p)
    s3.upload_commit(conf, creds, p.get("key"), p.get("upload_id"), p.get("etag_list") or [],
                     int(p.get("file_size") or 0), connect_timeout())
    return {"op_result": op_result(True)}


@_refusing
def upload_abort(worker, p, bins):
    conf, creds = _s3(p)
    s3.upload_abort(conf, creds, p.get("key"), p.get("upload_id"), connect_timeout())
    return {"op_result": op_result(True)}


HANDLERS = {"S3FileStatusRequest": file_status, "S3RangeRequest": read_range,
            "S3UploadStartRequest": upload_start, "S3UploadPartRequest": upload_part,
            "S3UploadCommitRequest": upload_commit, "S3UploadAbortRequest": upload_abort}
