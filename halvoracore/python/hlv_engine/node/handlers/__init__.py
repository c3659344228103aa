"""The worker's answers, one module per request group: worksheet, files,
explore, storage (buckets, connection tests), s3_files (files in S3 for transfers), scripts and models. Each handler takes the worker, the request's payload and its
attachments, and gives the answer's payload (and attachments)."""
import traceback


def op_result(success, msg=None, details=None, error_code=None, exc_type=None):
    return {"status": "success" if success else "error", "success": bool(success),
            "error": not success, "msg": msg, "details": details,
            "error_code": error_code, "exc_type": exc_type}


def op_error_from_exc(msg, exc):
    text = str(exc) or type(exc).__name__
    return op_result(False, "%s: %s" % (msg, text) if msg else text,
                     details="".join(traceback.format_exception(exc)), exc_type=type(exc).__name__)


class RequestError(Exception):
    """A refusal whose text is the answer's message."""
