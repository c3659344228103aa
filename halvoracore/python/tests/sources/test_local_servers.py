"""The local servers answer the drivers the node uses, with the accounts
recorded in sources.json."""
import boto3
import psycopg2
import pymysql
from botocore.config import Config


def test_each_server_answers_its_driver(local_sources):
    s3 = local_sources.server("s3")
    client = boto3.client("s3", endpoint_url=s3["endpoint_url"], aws_access_key_id=s3["access_key_id"],
                          aws_secret_access_key=s3["secret_access_key"], region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
    client.create_bucket(Bucket="fixture-check")
    assert "fixture-check" in [b["Name"] for b in client.list_buckets()["Buckets"]]

    pg = local_sources.server("postgresql")
    with psycopg2.connect(host=pg["host"], port=pg["port"], user=pg["user"], password=pg["password"],
                          dbname=pg["database"]) as conn:
        with conn.cursor() as cur:
            cur.execute("select 1")
            assert cur.fetchone() == (1,)

    my = local_sources.server("mysql")
    conn = pymysql.connect(host=my["host"], port=my["port"], user=my["user"], password=my["password"],
                           database=my["database"])
    with conn.cursor() as cur:
        cur.execute("select 1")
        assert cur.fetchone() == (1,)
    conn.close()
