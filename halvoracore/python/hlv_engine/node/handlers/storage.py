"""Requests about a source itself: the buckets of an S3 account, and whether
a database can be reached."""
import os

from hlv_engine.sources import SourceError, conf_types, relational, s3

from . import RequestError, op_result


def connect_timeout():
    return int(os.environ.get("HALVORA_SOURCE_CONNECT_TIMEOUT_SEC") or 10)


def list_buckets(worker, p, bins):
    conf = p.get("conn_conf") or {}
    if conf.get("conn_conf_type") != conf_types.S3:
        raise RequestError("Buckets are listed for S3 sources only")
    try:
        names = s3.list_buckets(conf, p.get("credentials"), connect_timeout())
    except SourceError as e:
        return {"op_result": op_result(False, str(e)), "buckets": None}
    return {"op_result": op_result(True, "%d bucket(s)" % len(names)), "buckets": names}


def test_relational_conn(worker, p, bins):
    conf = p.get("conn_conf") or {}
    if not relational.is_relational(conf):
        raise RequestError("The source kind %s is not a database" % (conf.get("conn_conf_type") or "(none)"))
    try:
        relational.test_connection(conf, p.get("credentials"), worker.paths, connect_timeout())
    except SourceError as e:
        raise RequestError(str(e)) from None
    return {"op_result": op_result(True, "Connection Successful.")}


HANDLERS = {"ListBucketsRequest": list_buckets, "TestRelationalConnRequest": test_relational_conn}
