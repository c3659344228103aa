"""S3 on a node: clients made only from the keys a request carries, one page
of a bucket level, previews by ranged reads, loads and exports.

A configuration names its keys by `credential_ref`; the secrets come from
the request's `credentials` only, never from the environment, ~/.aws or an
instance profile."""
import concurrent.futures
import functools
import hashlib
import io
import os
import re
import tempfile
import threading
import time
import urllib.parse

import numpy as np
import pandas as pd

from hlv_engine import limits

from . import LIST_PAGE_SIZE, SourceError, secrets_of

DATA_EXT = (".csv", ".parquet")
IDLE_SEC = 600
READ_TIMEOUT_SEC = 60
_BUCKET = re.compile(r"^[a-z0-9][a-z0-9.\-]{1,61}[a-z0-9]$")
_LOOPBACK = ("127.0.0.1", "localhost")
# First bytes read for a csv preview, doubled until the sample is complete.
CSV_PREVIEW_CHUNK = 256 * 1024
# Rows at the end of a csv that stand for the rest in a row estimate.
CSV_TAIL = 64 * 1024
# A TOP load of up to this many bytes reads them by ranged reads and parses
# them in parallel; a larger one streams the object through pandas.
CSV_TOP_MAX_BYTES = 64 * 1024 * 1024
# Reads a preview starts before it knows it needs them, so that their round
# trips overlap the others and the parsing.
_AHEAD = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="s3-ahead")


def _new_ahead():
    # A forked child has none of the parent's threads: the pool would wait for them.
    global _AHEAD
    _AHEAD = concurrent.futures.ThreadPoolExecutor(max_workers=8, thread_name_prefix="s3-ahead")


os.register_at_fork(after_in_child=_new_ahead)


def check_endpoint(url):
    """None for AWS itself; the URL when it may be used."""
    if not url:
        return None
    parts = urllib.parse.urlsplit(url)
    host = (parts.hostname or "").lower()
    if parts.scheme == "https" and host:
        return url
    if parts.scheme == "http" and host in _LOOPBACK:
        return url
    raise SourceError("The S3 endpoint '%s' is not allowed: use https, or http to 127.0.0.1 or localhost only" % url)


def check_bucket(name):
    if not isinstance(name, str) or not _BUCKET.match(name) or ".." in name:
        raise SourceError("'%s' is not a valid S3 bucket name: choose a bucket from Load Buckets"
                          % ("" if name is None else name))
    return name


def keys_of(conn_conf, credentials):
    ref = (conn_conf or {}).get("credential_ref")
    if not ref:
        raise SourceError("This S3 source has no access keys: choose an account with keys or type them")
    secrets = secrets_of(ref, credentials)
    key_id = secrets.get("aws_access_key_id") or ""
    secret = secrets.get("aws_secret_access_key") or ""
    if not key_id or not secret:
        raise SourceError("This S3 source has no access keys: choose an account with keys or type them")
    return key_id, secret


class _Clients:
    """boto3 clients shared by the worker's threads, one per (endpoint, key
    id, secret), so a wrong secret never reuses a client made with the right one."""

    def __init__(self):
        self._lock = threading.Lock()
        self._by_key = {}

    def get(self, endpoint, key_id, secret, connect_timeout):
        h = hashlib.sha256("\0".join((endpoint or "", key_id, secret, str(connect_timeout))).encode()).hexdigest()
        now = time.monotonic()
        with self._lock:
            for k in [k for k, (_, used) in self._by_key.items() if now - used > IDLE_SEC]:
                del self._by_key[k]
            entry = self._by_key.get(h)
            if entry:
                self._by_key[h] = (entry[0], now)
                return entry[0]
        client = _make_client(endpoint, key_id, secret, connect_timeout)
        with self._lock:
            self._by_key[h] = (client, now)
        return client


def _make_client(endpoint, key_id, secret, connect_timeout):
    import boto3.session
    import botocore.session
    from botocore.config import Config
    # A bare botocore session: no profile, no file and no variable is asked
    # for keys, since they are given here.
    session = botocore.session.Session()
    session.set_config_variable("credentials_file", os.devnull)
    session.set_config_variable("config_file", os.devnull)
    cfg = Config(connect_timeout=connect_timeout, read_timeout=READ_TIMEOUT_SEC,
                 retries={"total_max_attempts": 1, "mode": "standard"},
                 s3={"addressing_style": "path"} if endpoint else {})
    return boto3.session.Session(botocore_session=session).client(
        "s3", region_name="us-east-1", endpoint_url=endpoint, aws_access_key_id=key_id,
        aws_secret_access_key=secret, config=cfg)


CLIENTS = _Clients()


def client_for(conn_conf, credentials, connect_timeout=10):
    endpoint = check_endpoint((conn_conf or {}).get("endpoint_url"))
    key_id, secret = keys_of(conn_conf, credentials)
    return CLIENTS.get(endpoint, key_id, secret, connect_timeout)


def describe_error(e, bucket=None, key=None, server=None):
    """The user's text for a botocore failure."""
    from botocore.exceptions import ClientError, EndpointConnectionError, ConnectTimeoutError, ReadTimeoutError
    from botocore.parsers import ResponseParserError
    where = "s3://%s/%s" % (bucket, key) if bucket and key else ("s3://%s" % bucket if bucket else "S3")
    if isinstance(e, ResponseParserError):
        # The parser's own text is the whole answer: never the user's.
        return SourceError("The S3 server %s answered for %s with text that is not valid XML: a key there likely "
                           "holds control characters, which this server cannot write into its answer (it does not "
                           "URL-encode keys); rename that key on the server" % (server, where))
    if isinstance(e, ClientError):
        code = e.response.get("Error", {}).get("Code", "")
        if code in ("NoSuchKey", "404", "NotFound"):
            return SourceError("%s does not exist" % where)
        if code == "NoSuchBucket":
            return SourceError("The bucket '%s' does not exist" % bucket)
        if code in ("InvalidAccessKeyId", "SignatureDoesNotMatch", "AccessDenied", "403"):
            return SourceError("S3 refused the access keys for %s (%s)" % (where, code))
        return SourceError("S3 answered %s for %s: %s" % (code or "an error", where,
                                                          e.response.get("Error", {}).get("Message", "")))
    if isinstance(e, (EndpointConnectionError, ConnectTimeoutError, ReadTimeoutError)):
        return SourceError("S3 cannot be reached for %s: %s" % (where, e))
    return SourceError("S3 failed for %s: %s" % (where, e))


def _call(fn, bucket=None, key=None, server=None):
    from botocore.exceptions import BotoCoreError, ClientError
    from botocore.parsers import ResponseParserError
    try:
        return fn()
    except (ClientError, BotoCoreError, ResponseParserError) as e:
        raise describe_error(e, bucket, key, server) from None


# ---- listing ----

def list_buckets(conn_conf, credentials, connect_timeout=10):
    c = client_for(conn_conf, credentials, connect_timeout)
    out = _call(c.list_buckets)
    return [b["Name"] for b in out.get("Buckets", [])]


def _iso(dt):
    if dt is None:
        return None
    return dt.astimezone(__import__("datetime").timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def list_level(conn_conf, credentials, prefix, max_size=LIST_PAGE_SIZE, starting_token=None, element_uuid=None,
               connect_timeout=10):
    """One page of a level: prefix "" is the bucket's top, a key ending "/" a
    folder. Folders come from the common prefixes, files from the contents;
    a folder's own marker object is no entry of it."""
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    c = client_for(conn_conf, credentials, connect_timeout)
    prefix = prefix or ""
    if prefix and not prefix.endswith("/"):
        prefix += "/"
    args = {"Bucket": bucket, "Prefix": prefix, "Delimiter": "/", "MaxKeys": max(1, int(max_size or LIST_PAGE_SIZE))}
    if starting_token:
        args["ContinuationToken"] = starting_token
    # botocore asks for URL-encoded keys (EncodingType=url) and decodes them
    # where the server answers so; a server that does not may write keys XML
    # cannot carry, and that is said in a sentence.
    page = _call(lambda: c.list_objects_v2(**args), bucket, server=c.meta.endpoint_url)
    out = []
    for cp in page.get("CommonPrefixes", []):
        key = cp["Prefix"]
        out.append({"name": key[len(prefix):].rstrip("/"), "key": key, "prefix": prefix, "size": 0,
                    "is_folder": True, "last_modified": None, "children": [], "children_loaded": "NOT_LOADED"})
    for o in page.get("Contents", []):
        key = o["Key"]
        if key == prefix:
            continue
        out.append({"name": key[len(prefix):], "key": key, "prefix": prefix, "size": int(o.get("Size", 0)),
                    "is_folder": False, "last_modified": _iso(o.get("LastModified")), "children": [],
                    "children_loaded": "NOT_LOADED"})
    return {"meta_list": out, "next_token": page.get("NextContinuationToken"), "element_uuid": element_uuid}


def create_folder(conn_conf, credentials, full_path, connect_timeout=10):
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    path = (full_path or "").strip("/")
    parts = path.split("/")
    if not path or any(p in ("", ".", "..") for p in parts):
        raise SourceError("'%s' is not a valid folder name: no empty, \".\" or \"..\" parts" % (full_path or ""))
    c = client_for(conn_conf, credentials, connect_timeout)
    _call(lambda: c.put_object(Bucket=bucket, Key=path + "/", Body=b""), bucket, path + "/")
    return path + "/"


# ---- which objects a configuration means ----

# A folder's partitioned dataset, as pandas.read_parquet of the folder gives
# it with pyarrow (pq.read_table, whose "hive" partitioning is
# HivePartitioning.discover(infer_dictionary=True)): parquet files under
# folders named key=value, in path order, skipping names that begin with
# "." or "_"; each key a column after the files' own, a category of the
# texts of its values (percent-decoded; in the order met; missing where a
# file's folders do not name it or name __HIVE_DEFAULT_PARTITION__).
_HIVE_NULL = "__HIVE_DEFAULT_PARTITION__"


def _partitions(folder, key):
    """((name, value or None), ...) of the key=value folders between folder
    and the object key; None where the key does not lie in such folders."""
    segments = key[len(folder):].split("/")
    parts = []
    for seg in segments[:-1]:
        name, eq, value = seg.partition("=")
        if not eq or not name or seg[0] in "._":
            return None
        value = urllib.parse.unquote(value)
        parts.append((name, None if value == _HIVE_NULL else value))
    if segments[-1][:1] in ("", ".", "_"):
        return None
    return tuple(parts)


def _list_folder(c, bucket, key):
    """(key, size, partitions) of a folder key's data objects: those directly
    in it, and the parquet objects of its partitioned dataset."""
    objs, token = [], None
    while True:
        args = dict(Bucket=bucket, Prefix=key, **({"ContinuationToken": token} if token else {}))
        page = _call(lambda: c.list_objects_v2(**args), bucket, key, c.meta.endpoint_url)
        for o in page.get("Contents", []):
            k = o["Key"]
            if k == key or not k.lower().endswith(DATA_EXT):
                continue
            parts = _partitions(key, k)
            if parts == () or (parts and k.lower().endswith(".parquet")):
                objs.append((k, int(o["Size"]), parts))
        if not page.get("IsTruncated"):
            return objs
        token = page["NextContinuationToken"]


def data_keys(c, bucket, keys):
    """(key, size, partitions) of the data objects the keys mean, in order: a
    folder key gives its direct data objects, all of one kind, and the parquet
    objects of a dataset partitioned in its key=value folders; partitions:
    ((name, value or None), ...) of those folders (() elsewhere)."""
    out = []
    for key in keys or []:
        if key.endswith("/"):
            objs = _list_folder(c, bucket, key)
            kinds = {os.path.splitext(k)[1].lower() for k, _, _ in objs}
            if len(kinds) > 1:
                raise SourceError("The folder s3://%s/%s holds both csv and parquet objects: choose the files"
                                  % (bucket, key))
            if not objs:
                raise SourceError("The folder s3://%s/%s holds no csv or parquet object" % (bucket, key))
            out += objs
        else:
            if not key.lower().endswith(DATA_EXT):
                raise SourceError("s3://%s/%s is neither a csv nor a parquet object" % (bucket, key))
            head = _call(lambda: c.head_object(Bucket=bucket, Key=key), bucket, key)
            out.append((key, int(head["ContentLength"]), ()))
    if not out:
        raise SourceError("No S3 object chosen: choose a csv or parquet object or a folder")
    return out


def _with_partitions(frames, read, objs, bucket):
    """The frames of the objects read, each with the partition columns that
    the folders of all objs name (see _HIVE_NULL above)."""
    names, values = [], {}
    for _, _, parts in objs:
        for name, value in parts:
            if name not in values:
                names.append(name)
                values[name] = {}
            if value is not None:
                values[name].setdefault(value, len(values[name]))
    if not names:
        return frames
    out = []
    for df, (key, _, parts) in zip(frames, read):
        given = dict(parts)
        for name in names:
            if name in df.columns:
                raise SourceError("s3://%s/%s has a column '%s', which its folders name as well"
                                  % (bucket, key, name))
        df = df.copy(deep=False)
        for name in names:
            code = values[name].get(given.get(name), -1)
            df[name] = pd.Categorical.from_codes(np.full(len(df), code, dtype=np.int32),
                                                 categories=pd.Index(list(values[name]), dtype=object))
        out.append(df)
    return out


def _kind(key):
    return os.path.splitext(key)[1].lower()


# ---- reading ----

def _range(c, bucket, key, start, end, counter=None):
    body = _call(lambda: c.get_object(Bucket=bucket, Key=key, Range="bytes=%d-%d" % (start, end)),
                 bucket, key)["Body"].read()
    return body


def _line_breaks(data, offset=0):
    """Where data's line breaks are, plus offset."""
    at = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == 10)
    return at + offset if offset else at


def _after_line(data, k):
    """The index just past the k-th line break of data, -1 when it has fewer."""
    at = _line_breaks(data)
    return int(at[k - 1]) + 1 if len(at) >= k else -1


def _head_rows(text, rows):
    """pandas.read_csv(text, nrows=rows), parsing only the lines those rows
    can span when they suffice: quoted line breaks or blank lines among them
    leave fewer rows, or a cut field, and then the whole text is read."""
    end = _after_line(text, rows + 1)
    if 0 <= end < len(text):
        try:
            df = pd.read_csv(io.BytesIO(text[:end]), nrows=rows)
            if len(df) == rows:
                return df
        except Exception:  # noqa: BLE001 -- the whole text gives the answer
            pass
    return pd.read_csv(io.BytesIO(text), nrows=rows)


def _read_body(r, bucket, key, most):
    """The body of a get_object answer; one longer than most bytes is
    refused before it is read."""
    body = r["Body"]
    try:
        n = int(r.get("ContentLength") or 0)
        if n > most:
            raise SourceError("S3 sent %d bytes of s3://%s/%s where at most %d were asked for" % (n, bucket, key, most))
        # One read of the whole: parts copied together would leave the
        # allocator holding freed parts in each thread's arena.
        return body.read()
    except SourceError:
        raise
    except Exception as e:  # noqa: BLE001
        raise describe_error(e, bucket, key) from None
    finally:
        body.close()


def _range_into(c, bucket, key, start, end, f, on_chunk=None):
    """Writes bytes start to end of the object to f as they arrive."""
    body = _call(lambda: c.get_object(Bucket=bucket, Key=key, Range="bytes=%d-%d" % (start, end)),
                 bucket, key)["Body"]
    try:
        for chunk in iter(lambda: body.read(1 << 20), b""):
            f.write(chunk)
            if on_chunk:
                on_chunk(chunk)
    except Exception as e:  # noqa: BLE001
        raise describe_error(e, bucket, key) from None
    finally:
        body.close()


def _csv_head(c, bucket, key, size, rows, first=None):
    """The first rows of a csv object by ranged reads: (frame, bytes read).
    first: a read of bytes 0 to CSV_PREVIEW_CHUNK - 1 already under way.
    At most preview_max_mb are read: fewer rows then, or none is refused."""
    most = _preview_bytes()
    want = CSV_PREVIEW_CHUNK
    while True:
        end = min(size, want) - 1
        if first is not None and want == CSV_PREVIEW_CHUNK and size >= CSV_PREVIEW_CHUNK:
            data = first.result()
        else:
            data = _range(c, bucket, key, 0, end) if size else b""
        _check_text(bucket, key, data)
        complete = end + 1 >= size
        text = data if complete else data[:data.rfind(b"\n") + 1]
        if not text and not complete:
            # not one whole line yet
            if want >= most:
                raise _no_row(bucket, key, most)
            want = min(want * 2, most)
            continue
        try:
            df = _head_rows(text, rows)
        except pd.errors.EmptyDataError:
            raise SourceError("s3://%s/%s holds no data" % (bucket, key)) from None
        except (pd.errors.ParserError, UnicodeDecodeError) as e:
            raise SourceError("Could not read s3://%s/%s as CSV: %s" % (bucket, key, str(e).strip().splitlines()[-1]))
        if complete or len(df) >= rows or want >= most:
            return df, data, complete, len(text)
        want = min(want * 2, most)


def _preview_bytes():
    return max(CSV_PREVIEW_CHUNK, limits.limit("preview_max_mb") * 1024 * 1024)


def _no_row(bucket, key, most):
    return SourceError("s3://%s/%s holds no whole row in its first %d MB; a preview reads at most %d MB"
                       % (bucket, key, most >> 20, most >> 20))


class _CheckedHead(io.RawIOBase):
    """An object's body as one stream whose first bytes were checked as its
    preview checks them: a load refuses what its preview refuses, having
    read no more than the preview would."""

    def __init__(self, body, bucket, key, size):
        super().__init__()
        self._body = body
        most = _preview_bytes()
        parts, have, broken = [], 0, False
        while have < min(size, most) and not broken:
            chunk = body.read(min(1 << 20, most - have))
            if not chunk:
                break
            if have < CSV_TAIL:
                _check_text(bucket, key, b"".join(parts + [chunk[:CSV_TAIL]]))
            broken = b"\n" in chunk
            parts.append(chunk)
            have += len(chunk)
        if not broken and have >= most and size > most:
            raise _no_row(bucket, key, most)
        self._head = memoryview(b"".join(parts))

    def readable(self):
        return True

    def readinto(self, b):
        if len(self._head):
            n = min(len(b), len(self._head))
            b[:n] = self._head[:n]
            self._head = self._head[n:]
            return n
        chunk = self._body.read(len(b))
        b[:len(chunk)] = chunk
        return len(chunk)


def _check_text(bucket, key, head):
    """A NUL among the first bytes is no csv text (a zip, an image, zeros),
    unless a UTF-16 or UTF-32 mark opens them."""
    if b"\x00" in head[:CSV_TAIL] and not head.startswith((b"\xff\xfe", b"\xfe\xff", b"\x00\x00\xfe\xff")):
        raise SourceError("s3://%s/%s is not a text file; it cannot be read as CSV" % (bucket, key))


def _parse_csv(source, bucket, key, nrows):
    try:
        return pd.read_csv(source, nrows=nrows)
    except pd.errors.EmptyDataError:
        raise SourceError("s3://%s/%s holds no data" % (bucket, key)) from None
    except (pd.errors.ParserError, UnicodeDecodeError) as e:
        raise SourceError("Could not read s3://%s/%s as CSV: %s" % (bucket, key, str(e).strip().splitlines()[-1]))


def _read_csv(c, bucket, key, size, nrows=None):
    body = _call(lambda: c.get_object(Bucket=bucket, Key=key), bucket, key)["Body"]
    try:
        return _parse_csv(io.BufferedReader(_CheckedHead(body, bucket, key, size), 1 << 20), bucket, key, nrows)
    finally:
        body.close()


def _csv_top(c, bucket, key, size, rows, tmp_dir, first=None):
    """pandas.read_csv(object, nrows=rows) from ranged reads of about the
    bytes those rows take, parsed by the parallel reader; None when the
    object is to be streamed through pandas instead. first: a read of its
    first CSV_PREVIEW_CHUNK bytes already under way. The file it writes
    goes with tmp_dir."""
    from hlv_engine.io import csv_fast
    first = first.result() if first is not None else \
        _range(c, bucket, key, 0, min(size, CSV_PREVIEW_CHUNK) - 1) if size else b""
    _check_text(bucket, key, first)
    path = os.path.join(tmp_dir, "top.csv")
    with open(path, "wb") as f:
        f.write(first)
        breaks = [_line_breaks(first)]
        have, lines = len(first), len(breaks[0])
        while lines <= rows and have < size:
            # What the first lines take per row, and some to spare.
            want = min(size, max(have + CSV_PREVIEW_CHUNK, int(have / max(1, lines) * (rows + 1) * 1.1)))
            if want > CSV_TOP_MAX_BYTES:
                return None

            def scan(chunk):
                nonlocal have, lines
                breaks.append(_line_breaks(chunk, have))
                have += len(chunk)
                lines += len(breaks[-1])
            _range_into(c, bucket, key, have, want - 1, f, scan)
    at = np.concatenate(breaks)
    most = _preview_bytes()
    if size > most and (not len(at) or at[0] >= most):
        os.remove(path)
        raise _no_row(bucket, key, most)
    if len(at) <= rows:
        # The whole object holds fewer rows.
        try:
            return _parse_csv(path, bucket, key, rows)
        finally:
            os.remove(path)
    os.truncate(path, int(at[rows]) + 1)
    try:
        df = csv_fast.read(path)
        if df is None:
            df = pd.read_csv(path, nrows=rows)
    except Exception:  # noqa: BLE001 -- the streamed read gives the answer
        return None
    finally:
        os.remove(path)
    # Fewer rows when line breaks are quoted or lines blank among them.
    return df if len(df) == rows else None


def _parquet():
    from hlv_engine.io import parquet
    return parquet


def _named(read, path, bucket, key, *args):
    """read(path, *args), its failure told of the object, not of the
    worker's temporary copy."""
    try:
        return read(path, *args)
    except (ValueError, OSError, RuntimeError) as e:
        raise SourceError(str(e).replace(path, "s3://%s/%s" % (bucket, key))) from None


def _read_parquet(c, bucket, key, tmp_dir):
    path = os.path.join(tmp_dir, "%d.parquet" % abs(hash(key)))
    _call(lambda: c.download_file(bucket, key, path), bucket, key)
    try:
        return _named(_parquet().read_frame, path, bucket, key)
    finally:
        os.remove(path)


def _parquet_preview(c, bucket, key, size, tmp_dir, head=None):
    """The first row group and the row count, fetching only the footer and
    that row group into a sparse local file for the core's reader; (frame,
    rows). head: the first so many rows are wanted instead, from the row
    groups holding them, read in one pass."""
    from . import parquet_footer
    if size < 12:
        raise SourceError("s3://%s/%s is not a parquet file" % (bucket, key))
    tail_len = min(size, 64 * 1024)
    tail = _range(c, bucket, key, size - tail_len, size - 1)
    try:
        n = parquet_footer.footer_length(tail[-8:])
    except ValueError:
        raise SourceError("s3://%s/%s is not a parquet file" % (bucket, key)) from None
    if n + 8 > size:
        raise SourceError("s3://%s/%s is not a parquet file" % (bucket, key))
    if n + 8 > tail_len:
        tail = _range(c, bucket, key, size - n - 8, size - 1)
    footer = tail[-8 - n:-8]
    try:
        span, groups = parquet_footer.row_groups(footer, head)
    except (ValueError, IndexError):
        raise SourceError("s3://%s/%s is not a readable parquet file" % (bucket, key)) from None
    path = os.path.join(tmp_dir, "preview.parquet")
    with open(path, "wb") as f:
        f.truncate(size)
        f.write(b"PAR1")
        if span:
            f.seek(span[0])
            _range_into(c, bucket, key, span[0], span[1] - 1, f)
        f.seek(size - len(tail))
        f.write(tail)
    pq = _parquet()
    try:
        # The counts are the footer's, as the reader would give them.
        total = sum(groups)
        if span and groups and head is not None:
            df = _named(pq.read_rows, path, bucket, key, 0, min(head, total))
        elif span and groups:
            df = _named(pq.read_row_group, path, bucket, key, 0)
        else:
            df = _named(pq.read_frame, path, bucket, key)
        return df, total
    finally:
        os.remove(path)


def _sample(df, method, n, seed):
    from hlv_engine.frame import sampling
    return sampling.sample_frame(df, sampling.normalize_method(method), n, seed)


def _check_columns(frames, names):
    first = list(frames[0].columns)
    for f, name in zip(frames[1:], names[1:]):
        if list(f.columns) != first:
            raise SourceError("The columns of %s differ from those of %s: %s against %s"
                              % (name, names[0], ", ".join(map(str, f.columns)), ", ".join(map(str, first))))


def load_frame(conn_conf, credentials, method=None, n=None, seed=None, connect_timeout=10):
    """The objects the configuration names, in order, concatenated."""
    from hlv_engine.frame import sampling
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    c = client_for(conn_conf, credentials, connect_timeout)
    keys = conn_conf.get("s3_keys")
    method = sampling.normalize_method(method)
    first = None
    if method == "top" and n and keys and isinstance(keys[0], str) and _kind(keys[0]) == ".csv":
        # Its first part, while the object's size is asked for.
        first = _AHEAD.submit(_range, c, bucket, keys[0], 0, CSV_PREVIEW_CHUNK - 1)
    objs = data_keys(c, bucket, keys)
    frames, names = [], []
    with tempfile.TemporaryDirectory(prefix="halvora-s3-") as tmp:
        have = 0
        for i, (key, size, _) in enumerate(objs):
            if method == "top" and n is not None and have >= n:
                break
            if _kind(key) == ".csv":
                rows = (n - have) if method == "top" and n is not None else None
                df = _csv_top(c, bucket, key, size, rows, tmp, first if i == 0 and size >= CSV_PREVIEW_CHUNK
                              else None) if rows else None
                if df is None:
                    df = _read_csv(c, bucket, key, size, nrows=rows)
            else:
                df = _read_parquet(c, bucket, key, tmp)
            frames.append(df)
            names.append("s3://%s/%s" % (bucket, key))
            have += len(df)
    _check_columns(frames, names)
    frames = _with_partitions(frames, objs, objs, bucket)
    df = pd.concat(frames, ignore_index=True) if len(frames) > 1 else frames[0]
    return sampling.sample_frame(df, method, n, seed)


def _csv_estimate(c, bucket, key, size, data, used, head_rows, ahead, tail_at):
    """Rows of a csv object read in part: those of its first part and of its
    last 64 KiB stand for the whole."""
    lines = max(data[:used].count(b"\n") - 1, head_rows)
    body = used
    tail_start = max(used, tail_at)
    if tail_start < size:
        tail = ahead.result() if ahead is not None and tail_start == tail_at else \
            _range(c, bucket, key, tail_start, size - 1)
        whole = tail[tail.find(b"\n") + 1:] if tail_start > used else tail
        lines += whole.count(b"\n") + (0 if whole.endswith(b"\n") or not whole else 1)
        body += len(whole)
    return int(round(lines * size / max(1, body)))


def preview(conn_conf, credentials, connect_timeout=10):
    from hlv_engine.frame import sampling
    from hlv_engine.io.preview_csv import preview_csv
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    c = client_for(conn_conf, credentials, connect_timeout)
    keys = conn_conf.get("s3_keys")
    first = None
    if keys and isinstance(keys[0], str) and _kind(keys[0]) == ".csv":
        # Its first part, while the object's size is asked for.
        first = _AHEAD.submit(_range, c, bucket, keys[0], 0, CSV_PREVIEW_CHUNK - 1)
    objs = data_keys(c, bucket, keys)
    method = sampling.normalize_method(conn_conf.get("sampling_method") or "TOP")
    n = sampling.effective_size(conn_conf.get("sample_size") or 1000)
    total_size = sum(s for _, s, _ in objs)
    frames, names, counts = [], [], []
    with tempfile.TemporaryDirectory(prefix="halvora-s3-") as tmp:
        for i, (key, size, _) in enumerate(objs):
            name = "s3://%s/%s" % (bucket, key)
            if _kind(key) == ".parquet":
                # TOP shows the first rows only: the rest of the row group need not be read.
                df, rows = _parquet_preview(c, bucket, key, size, tmp,
                                            n - sum(len(f) for f in frames) if method == "top" else None)
            else:
                tail_at = size - CSV_TAIL
                # The last part is read while the first is parsed.
                ahead = _AHEAD.submit(_range, c, bucket, key, tail_at, size - 1) \
                    if tail_at >= CSV_PREVIEW_CHUNK else None
                df, data, complete, used = _csv_head(c, bucket, key, size, n, first if i == 0 else None)
                if complete:
                    lines = data.count(b"\n") + (0 if data.endswith(b"\n") else 1) - 1
                    rows = len(df) if len(df) < n else max(len(df), lines)
                else:
                    # Counted once the sample is written, so the last part has time to arrive.
                    rows = functools.partial(_csv_estimate, c, bucket, key, size, data, used, len(df), ahead, tail_at)
            frames.append(df)
            names.append(name)
            counts.append(rows)
            if sum(len(f) for f in frames) >= n:
                break
    _check_columns(frames, names)
    frames = _with_partitions(frames, objs, objs, bucket)
    df = pd.concat(frames, ignore_index=True) if len(frames) > 1 else frames[0]
    sample = sampling.sample_frame(df, method, n, conn_conf.get("random_seed"))
    csv_str = preview_csv(sample)
    total_rows = sum(r() if callable(r) else r for r in counts)
    return {"csv_str": csv_str,
            "selection_stats": {"sample_size_in_bytes": len(csv_str.encode("utf-8")),
                                "size_per_row": (total_size / total_rows) if total_rows else 0,
                                "total_size_in_bytes": total_size, "total_rows": total_rows}}


# ---- writing ----

def export_frame(df, conn_conf, credentials, connect_timeout=10):
    """Writes the frame to the configuration's one key, ".csv" or ".parquet";
    nothing is left behind when the upload fails."""
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    keys = conn_conf.get("s3_keys") or []
    if len(keys) != 1 or keys[0].endswith("/") or not keys[0].lower().endswith(DATA_EXT):
        raise SourceError("Choose one S3 key ending .csv or .parquet to export to")
    key = keys[0]
    c = client_for(conn_conf, credentials, connect_timeout)
    with tempfile.TemporaryDirectory(prefix="halvora-s3-") as tmp:
        path = os.path.join(tmp, "export" + _kind(key))
        if _kind(key) == ".parquet":
            _parquet().write_frame(df, path)
        else:
            from hlv_engine.io import csv_write
            csv_write.write(df, path)
        with open(path, "rb") as f:
            # A failed multipart upload is aborted by the transfer itself.
            _call(lambda: c.upload_fileobj(f, bucket, key), bucket, key)
    return "s3://%s/%s" % (bucket, key)


# ---- files, for transfers ----

def _clean_key(key):
    key = (key or "").lstrip("/")
    if not key:
        raise SourceError("An empty S3 key names no file")
    return key


def file_status(conn_conf, credentials, keys, connect_timeout=10):
    """(statuses, missing): each key's object, or every object under a key
    ending "/" or a prefix that has objects; statuses as FileStatus dicts
    (file_path the key), each key once, in the order asked."""
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    c = client_for(conn_conf, credentials, connect_timeout)
    out, missing = [], []
    for asked in keys or []:
        key = (asked or "").lstrip("/")
        found = []
        if key and not key.endswith("/"):
            try:
                h = c.head_object(Bucket=bucket, Key=key)
                found.append({"file_path": key, "file_size": int(h["ContentLength"]),
                              "file_epoch": h["LastModified"].timestamp()})
            except Exception as e:
                err = describe_error(e, bucket, key)
                if "does not exist" not in str(err):
                    raise err from None
        if not found:
            prefix = key if not key or key.endswith("/") else key + "/"
            paginator = c.get_paginator("list_objects_v2")
            pages = _call(lambda: list(paginator.paginate(Bucket=bucket, Prefix=prefix)), bucket, prefix,
                          c.meta.endpoint_url)
            for page in pages:
                for o in page.get("Contents", []):
                    if o["Key"].endswith("/"):
                        continue  # a folder marker holds no file
                    found.append({"file_path": o["Key"], "file_size": int(o.get("Size", 0)),
                                  "file_epoch": o["LastModified"].timestamp()})
        if found:
            out.extend(found)
        else:
            missing.append(asked)
    return out, missing


def _answer_bytes():
    # what the node takes in one answer's attachment
    return limits.limit("max_attachment_mb") * 1024 * 1024


def read_range(conn_conf, credentials, key, offset, length, connect_timeout=10):
    """(bytes, status of the object at the read). S3 is never asked for more
    than one answer may carry: a longer read of an object that holds more is
    refused before any byte of it is fetched."""
    from hlv_engine.io.archive import size_text
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    key = _clean_key(key)
    c = client_for(conn_conf, credentials, connect_timeout)
    most = _answer_bytes()
    if length > most:
        h = _call(lambda: c.head_object(Bucket=bucket, Key=key), bucket, key)
        there = int(h["ContentLength"]) - offset
        if there > most:
            raise SourceError("A read of %s from s3://%s/%s is more than one answer of the node may carry (%s): "
                              "read it in smaller parts" % (size_text(min(length, there)), bucket, key,
                                                            size_text(most)))
        length = max(there, 1)
    if length <= 0:
        h = _call(lambda: c.head_object(Bucket=bucket, Key=key), bucket, key)
        size, when, data = int(h["ContentLength"]), h["LastModified"], b""
    else:
        r = _call(lambda: c.get_object(Bucket=bucket, Key=key,
                                       Range="bytes=%d-%d" % (offset, offset + length - 1)), bucket, key)
        data = _read_body(r, bucket, key, length)
        # "bytes a-b/total"
        total = (r.get("ContentRange") or "").rpartition("/")[2]
        size = int(total) if total.isdigit() else int(r.get("ContentLength", len(data)))
        when = r["LastModified"]
    return data, {"file_path": key, "file_size": size, "file_epoch": when.timestamp()}


def upload_start(conn_conf, credentials, key, connect_timeout=10):
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    key = _clean_key(key)
    if key.endswith("/"):
        raise SourceError("s3://%s/%s is a folder; a file never replaces it" % (bucket, key))
    c = client_for(conn_conf, credentials, connect_timeout)
    return _call(lambda: c.create_multipart_upload(Bucket=bucket, Key=key), bucket, key)["UploadId"]


def upload_part(conn_conf, credentials, key, upload_id, part_number, data, connect_timeout=10):
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    key = _clean_key(key)
    c = client_for(conn_conf, credentials, connect_timeout)
    return _call(lambda: c.upload_part(Bucket=bucket, Key=key, UploadId=upload_id, PartNumber=int(part_number),
                                       Body=data), bucket, key)["ETag"]


def upload_commit(conn_conf, credentials, key, upload_id, etags, size, connect_timeout=10):
    """The object appears whole, or not at all: its size is checked after."""
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    key = _clean_key(key)
    c = client_for(conn_conf, credentials, connect_timeout)
    if not etags:
        # S3 makes no object of zero parts: an empty file is one plain write.
        if upload_id:
            upload_abort(conn_conf, credentials, key, upload_id, connect_timeout)
        _call(lambda: c.put_object(Bucket=bucket, Key=key, Body=b""), bucket, key)
    else:
        parts = [{"PartNumber": i + 1, "ETag": e} for i, e in enumerate(etags)]
        _call(lambda: c.complete_multipart_upload(Bucket=bucket, Key=key, UploadId=upload_id,
                                                  MultipartUpload={"Parts": parts}), bucket, key)
    h = _call(lambda: c.head_object(Bucket=bucket, Key=key), bucket, key)
    if int(h["ContentLength"]) != int(size):
        raise SourceError("s3://%s/%s holds %d bytes after the upload, %d were sent"
                          % (bucket, key, int(h["ContentLength"]), int(size)))


def upload_abort(conn_conf, credentials, key, upload_id, connect_timeout=10):
    bucket = check_bucket((conn_conf or {}).get("s3_bucket"))
    c = client_for(conn_conf, credentials, connect_timeout)
    _call(lambda: c.abort_multipart_upload(Bucket=bucket, Key=_clean_key(key), UploadId=upload_id), bucket, key)
