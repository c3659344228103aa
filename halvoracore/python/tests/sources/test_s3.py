"""The S3 client of the node against s3rver: what a preview fetches, paged
levels, and equality with the plain reads."""
import concurrent.futures
import io
import os

import numpy as np
import pandas as pd
import pytest

from hlv_engine.io import parquet
from hlv_engine.sources import parquet_footer, s3

CRED = {"k": {"aws_access_key_id": "S3RVER", "aws_secret_access_key": "secret"}}


@pytest.fixture(scope="module")
def bucket(local_sources):
    conf = {"conn_conf_type": "S3ConnConf", "endpoint_url": local_sources.s3_endpoint_url, "credential_ref": "k",
            "s3_bucket": "module-bucket", "s3_keys": []}
    client = s3.client_for(conf, CRED)
    client.create_bucket(Bucket="module-bucket")
    return conf, client


def fetched(client):
    """Bytes of object bodies the client receives, from here on."""
    total = [0]

    def count(parsed, **kw):
        total[0] += int(parsed.get("ContentLength") or 0)

    client.meta.events.register("after-call.s3.GetObject", count)
    return total


def test_previews_fetch_a_small_part(bucket, tmp_path):
    conf, client = bucket
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": np.arange(400000), "b": rng.random(400000), "c": ["name%d" % (i % 97) for i in range(400000)]})
    csv = df.to_csv(index=False).encode()
    assert len(csv) > 10_000_000
    client.put_object(Bucket="module-bucket", Key="big.csv", Body=csv)
    path = tmp_path / "big.parquet"
    parquet.write_frame(df, str(path), row_group_size=100000)
    client.upload_file(str(path), "module-bucket", "big.parquet")

    count = fetched(client)
    out = s3.preview(dict(conf, s3_keys=["big.csv"], sample_size=1000, sampling_method="TOP"), CRED)
    assert count[0] <= 2 * 1024 * 1024
    pd.testing.assert_frame_equal(pd.read_csv(io.StringIO(out["csv_str"])), df.head(1000))
    assert abs(out["selection_stats"]["total_rows"] - len(df)) <= 0.05 * len(df)

    data = path.read_bytes()
    n = parquet_footer.footer_length(data[-8:])
    (start, end), _rows = parquet_footer.row_groups(data[-8 - n:-8])
    count[0] = 0
    out = s3.preview(dict(conf, s3_keys=["big.parquet"], sample_size=1000, sampling_method="TOP"), CRED)
    assert count[0] <= (n + 8) + (end - start) + 64 * 1024
    assert out["selection_stats"]["total_rows"] == len(df)
    pd.testing.assert_frame_equal(pd.read_csv(io.StringIO(out["csv_str"])), df.head(1000))


def _csv_cases():
    rows = ["%d,%d,name%d" % (i, i * 7, i) for i in range(40000)]
    quoted = list(rows)
    for i in (3, 500, 9000):
        quoted[i] = '%d,%d,"two\nlines, %d"' % (i, i, i)
    blank = list(rows)
    for i in (10, 700, 15000):
        blank[i] = ""
    later = list(rows)
    later[25000] = "1.5,,late"
    bad = list(rows)
    bad[30000] = "1,2,3,4"
    return {"plain": rows, "quoted line breaks": quoted, "blank lines": blank,
            "other types after the rows read": later, "a bad line after them": bad, "fewer rows": rows[:300]}


@pytest.mark.parametrize("case", list(_csv_cases()))
def test_first_rows_equal_read_csv_with_nrows(bucket, case):
    # Previews and TOP loads read only the first part of an object.
    conf, client = bucket
    data = ("a,b,c\n" + "\n".join(_csv_cases()[case]) + "\n").encode()
    key = "top/%s.csv" % case.replace(" ", "_")
    client.put_object(Bucket="module-bucket", Key=key, Body=data)
    out = s3.preview(dict(conf, s3_keys=[key], sample_size=1000, sampling_method="TOP"), CRED)
    assert out["csv_str"] == pd.read_csv(io.BytesIO(data), nrows=1000).to_csv(index=False)
    for n in (1000, 20000):
        pd.testing.assert_frame_equal(s3.load_frame(dict(conf, s3_keys=[key]), CRED, "TOP", n),
                                      pd.read_csv(io.BytesIO(data), nrows=n))


@pytest.mark.parametrize("shape", ["row group under the sample", "row group over it", "footer over 64 KiB"])
def test_parquet_previews_equal_the_first_rows_or_the_first_row_group_sampled(bucket, tmp_path, shape):
    from hlv_engine.frame import sampling
    conf, client = bucket
    n = 5000
    df = pd.DataFrame({"i": pd.array([None if k % 1700 == 1699 else k for k in range(n)], dtype="Int64"),
                       "f": np.linspace(0, 1, n), "s": [None if k % 900 == 5 else "t%d" % k for k in range(n)]})
    if shape == "footer over 64 KiB":
        df = pd.DataFrame({"a_rather_long_column_name_%03d" % k: np.arange(50) + k for k in range(800)})
    path = tmp_path / "p.parquet"
    parquet.write_frame(df, str(path), row_group_size=300 if shape == "row group under the sample" else 2000)
    data = path.read_bytes()
    if shape == "footer over 64 KiB":
        assert parquet_footer.footer_length(data[-8:]) > 64 * 1024
    key = "pq/%s.parquet" % shape.replace(" ", "_")
    client.put_object(Bucket="module-bucket", Key=key, Body=data)
    first = parquet.read_row_group(str(path), 0)
    for method in ("TOP", "BOTTOM", "RANDOM"):
        out = s3.preview(dict(conf, s3_keys=[key], sample_size=1000, sampling_method=method, random_seed=5), CRED)
        # TOP shows the first rows, of as many row groups as hold them
        want = df.head(1000) if method == "TOP" else \
            sampling.sample_frame(first, sampling.normalize_method(method), 1000, 5)
        assert out["csv_str"] == want.to_csv(index=False), method
        assert out["selection_stats"]["total_rows"] == len(df)


def test_levels_are_pages_without_the_marker(bucket):
    conf, client = bucket
    for i in range(2500):
        client.put_object(Bucket="module-bucket", Key="many/k%04d.csv" % i, Body=b"a\n1\n")
    client.put_object(Bucket="module-bucket", Key="many/", Body=b"")
    client.put_object(Bucket="module-bucket", Key="many/sub/x.csv", Body=b"a\n1\n")
    names, token, pages = [], None, 0
    while True:
        page = s3.list_level(conf, CRED, "many/", 1000, token)
        names += [(m["name"], m["is_folder"]) for m in page["meta_list"]]
        pages += 1
        token = page["next_token"]
        if not token:
            break
    assert ("", False) not in names and len(names) == 2501 and ("sub", True) in names
    assert pages == 3
    # A load of the folder takes its direct data objects, beyond one page.
    assert len(s3.load_frame(dict(conf, s3_keys=["many/"]), CRED)) == 2500


def test_loads_and_exports_equal_the_plain_reads(bucket, tmp_path):
    conf, client = bucket
    df = pd.DataFrame({"i": [1, 2, 3], "f": [0.5, None, 2.0], "s": ["a", None, "c"],
                       "d": pd.to_datetime(["2024-01-01", "2024-02-01", None])})
    for key in ("eq/x.csv", "eq/x.parquet"):
        s3.export_frame(df, dict(conf, s3_keys=[key]), CRED)
    local = tmp_path / "x.csv"
    client.download_file("module-bucket", "eq/x.csv", str(local))
    pd.testing.assert_frame_equal(s3.load_frame(dict(conf, s3_keys=["eq/x.csv"]), CRED), pd.read_csv(local))
    client.download_file("module-bucket", "eq/x.parquet", str(tmp_path / "x.parquet"))
    pd.testing.assert_frame_equal(s3.load_frame(dict(conf, s3_keys=["eq/x.parquet"]), CRED),
                                  parquet.read_frame(str(tmp_path / "x.parquet")))
    top = s3.load_frame(dict(conf, s3_keys=["eq/x.csv"]), CRED, "TOP", 2)
    pd.testing.assert_frame_equal(top, pd.read_csv(local).head(2))
    rnd = s3.load_frame(dict(conf, s3_keys=["eq/x.csv"]), CRED, "RANDOM", 2, seed=7)
    pd.testing.assert_frame_equal(rnd, s3.load_frame(dict(conf, s3_keys=["eq/x.csv"]), CRED, "RANDOM", 2, seed=7))


def test_eight_requests_at_once_are_all_answered_uncrossed(bucket):
    conf, client = bucket
    for i in range(4):
        client.put_object(Bucket="module-bucket", Key="par/f%d.csv" % i, Body=("v\n%d\n" % i).encode())

    def job(i):
        if i % 2:
            return s3.list_level(conf, CRED, "par/")["meta_list"]
        return s3.preview(dict(conf, s3_keys=["par/f%d.csv" % (i // 2)]), CRED)["csv_str"]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        out = list(pool.map(job, range(8)))
    for i, o in enumerate(out):
        if i % 2:
            assert sorted(m["name"] for m in o) == ["f0.csv", "f1.csv", "f2.csv", "f3.csv"]
        else:
            assert o == "v\n%d\n" % (i // 2)


def test_reads_ahead_still_run_in_a_forked_child():
    s3._AHEAD.submit(lambda: 0).result()
    pid = os.fork()
    if pid == 0:
        try:
            ok = s3._AHEAD.submit(lambda: 7).result(timeout=10) == 7
        except BaseException:  # noqa: BLE001
            ok = False
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


NAMED_KEYS = ["Ω≈ç√∫˜µ≤≥÷", "⅛⅜⅝⅞", "ЁЂЃЄЅІЇЈЉЊЋЌЍЎЏАБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдежзийклмнопрстуфхцчшщъыьэюя",
              "🏳0🌈️", "{% print 'x' * 64 * 1024**3 %}", "a\\b.csv", "a b", "C1 \x85 next line", "%41%2F"]


def test_every_key_the_server_lists_is_listed_and_keys_xml_cannot_carry_are_a_sentence(bucket, local_sources):
    conf, client = bucket
    conf = dict(conf, s3_bucket="naughty-keys")
    client.create_bucket(Bucket="naughty-keys")
    for key in NAMED_KEYS:
        client.put_object(Bucket="naughty-keys", Key=key, Body=b"a\n1\n")
    page = s3.list_level(conf, CRED, "", 1000)
    assert sorted((m["name"], m["key"]) for m in page["meta_list"]) == sorted((k, k) for k in NAMED_KEYS)
    assert page["next_token"] is None
    # A key with a C0 control character: this server writes it raw into its
    # XML answer, which no parser takes.
    client.put_object(Bucket="naughty-keys", Key="bell\x07.csv", Body=b"a\n1\n")
    try:
        with pytest.raises(s3.SourceError) as e:
            s3.list_level(conf, CRED, "", 1000)
        msg = str(e.value)
        assert msg.startswith("The S3 server %s answered for s3://naughty-keys with text that is not valid XML"
                              % local_sources.s3_endpoint_url), msg
        assert "<?xml" not in msg and "rename that key" in msg
    finally:
        client.delete_object(Bucket="naughty-keys", Key="bell\x07.csv")


def test_a_server_that_url_encodes_keys_lists_those_xml_cannot_carry(moto_url):
    # botocore asks every listing for EncodingType=url and decodes the keys
    # where the answer says they are encoded, as moto's (and AWS's) do
    conf = {"conn_conf_type": "S3ConnConf", "endpoint_url": moto_url, "credential_ref": "k", "s3_bucket": "ctl-keys"}
    cred = {"k": {"aws_access_key_id": "testing", "aws_secret_access_key": "testing"}}
    client = s3.client_for(conf, cred)
    client.create_bucket(Bucket="ctl-keys")
    keys = ["bell\x07.csv", "%41%2F.csv", "a b+c.csv", "Ω≈ç√∫˜µ≤≥÷"]
    for key in keys:
        client.put_object(Bucket="ctl-keys", Key=key, Body=b"a\n1\n")
    page = s3.list_level(conf, cred, "", 1000)
    assert sorted(m["key"] for m in page["meta_list"]) == sorted(keys)


def test_a_parquet_preview_reads_only_its_row_group_and_a_load_refuses_the_bomb_after_it(bucket, tmp_path):
    import parquet_support
    from hlv_engine import limits
    conf, client = bucket
    # 2,000 short texts, then a row group of 2 × 200 MB declared in a few hundred KB
    path = tmp_path / "bomb.parquet"
    parquet_support.gzip_texts(path, 2, 200 << 20, head=(2000, 8))
    client.put_object(Bucket="module-bucket", Key="pq/bomb.parquet", Body=path.read_bytes())
    limits.set_limits({"max_parquet_read_mb": 64})
    try:
        one = dict(conf, s3_keys=["pq/bomb.parquet"], sample_size=1000, sampling_method="TOP")
        out = s3.preview(one, CRED)
        assert out["csv_str"] == "s\n" + "abababab\n" * 1000 and out["selection_stats"]["total_rows"] == 2002
        with pytest.raises(s3.SourceError, match=r"^'s3://module-bucket/pq/bomb\.parquet' is refused: it declares "
                                                 r"400 MB of data once read, more than the 64 MB a parquet read may take"):
            s3.load_frame(one, CRED)
    finally:
        limits.set_limits({"max_parquet_read_mb": None})


def test_a_partitioned_folder_loads_as_pandas_reads_it_and_a_part_by_its_own_columns(bucket, tmp_path):
    import parquet_support
    conf, client = bucket
    parts = {  # in key order; "x" stands for the rows of each
        "ds/city=New%20York/year=2020/part-0.parquet": 0, "ds/city=Paris/year=2020/part-0.parquet": 1,
        "ds/city=Paris/year=2021/part-0.parquet": 2, "ds/city=__HIVE_DEFAULT_PARTITION__/year=2021/p.parquet": 3,
        "ds/direct.parquet": 4}
    for key, x in parts.items():
        path = tmp_path / ("%d.parquet" % x)
        parquet_support.write_parquet(path, "SELECT %d AS x, range AS i FROM range(3)" % x)
        client.upload_file(str(path), "module-bucket", key)
    # what a dataset's readers pass over
    for key in ("ds/_SUCCESS", "ds/city=Paris/year=2020/.part-0.parquet.crc", "ds/_tmp/year=1/a.parquet",
                "ds/other/a.parquet"):
        client.put_object(Bucket="module-bucket", Key=key, Body=b"not parquet")
    got = s3.load_frame(dict(conf, s3_keys=["ds/"]), CRED)
    rows = [(x, i) for x in range(5) for i in range(3)]
    want = pd.DataFrame({"x": np.array([x for x, _ in rows], dtype="int32"), "i": [i for _, i in rows]})
    cities = [["New York", "Paris", "Paris", None, None][x] for x, _ in rows]
    years = [["2020", "2020", "2021", "2021", None][x] for x, _ in rows]
    want["city"] = pd.Categorical(cities, categories=["New York", "Paris"])
    want["year"] = pd.Categorical(years, categories=["2020", "2021"])
    pd.testing.assert_frame_equal(got, want)
    out = s3.preview(dict(conf, s3_keys=["ds/"], sample_size=1000, sampling_method="TOP"), CRED)
    assert out["csv_str"] == want.to_csv(index=False) and out["selection_stats"]["total_rows"] == 15
    # one part file: its own columns, as pandas reads the file
    one = s3.load_frame(dict(conf, s3_keys=["ds/city=Paris/year=2021/part-0.parquet"]), CRED)
    pd.testing.assert_frame_equal(one, want[want.x == 2][["x", "i"]].reset_index(drop=True))
