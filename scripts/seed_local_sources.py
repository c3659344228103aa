"""Seeds the servers of local-sources.sh once with the studio's sample data:
the bucket "halvora-samples" (each sample as csv, and a parquet copy under
parquet/), and the tables boston, iris and wine in the database "halvora" of
PostgreSQL and MariaDB. What is there already is left as it is.

    seed_local_sources.py DIR/sources.json
"""
import io
import json
import os
import sys
import tempfile

import boto3
import pandas as pd
import sqlalchemy
from botocore.config import Config

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "halvora", "launcher"))
from make_supporting_files import sample_frames  # noqa: E402

BUCKET = "halvora-samples"
TABLES = ("boston", "iris", "wine")


def write_parquet(df, path):
    try:
        from hlv_engine.io import parquet
    except ImportError:
        from hlv_engine import parquet
    parquet.write_frame(df, path)


def seed_s3(s3, frames):
    client = boto3.client("s3", endpoint_url=s3["endpoint_url"], aws_access_key_id=s3["access_key_id"],
                          aws_secret_access_key=s3["secret_access_key"], region_name="us-east-1",
                          config=Config(s3={"addressing_style": "path"}))
    if BUCKET in [b["Name"] for b in client.list_buckets().get("Buckets", [])]:
        return False
    client.create_bucket(Bucket=BUCKET)
    with tempfile.TemporaryDirectory() as tmp:
        for name, df in frames:
            client.put_object(Bucket=BUCKET, Key=name + ".csv", Body=df.to_csv(index=False).encode("utf-8"))
            path = os.path.join(tmp, name + ".parquet")
            write_parquet(df, path)
            client.upload_file(path, BUCKET, "parquet/" + name + ".parquet")
    return True


def seed_database(url, frames):
    engine = sqlalchemy.create_engine(url)
    try:
        present = set(sqlalchemy.inspect(engine).get_table_names())
        seeded = False
        with engine.begin() as conn:
            for name, df in frames:
                if name in TABLES and name not in present:
                    df.to_sql(name, conn, index=False)
                    seeded = True
        return seeded
    finally:
        engine.dispose()


def url_of(kind, s):
    return sqlalchemy.engine.URL.create(kind, username=s["user"], password=s["password"], host=s["host"],
                                        port=int(s["port"]), database=s["database"])


def main(path):
    with open(path) as f:
        state = json.load(f)
    frames = list(sample_frames())
    done = []
    if seed_s3(state["s3"], frames):
        done.append("bucket " + BUCKET)
    if seed_database(url_of("postgresql+psycopg2", state["postgresql"]), frames):
        done.append("PostgreSQL tables")
    if seed_database(url_of("mysql+pymysql", state["mysql"]), frames):
        done.append("MariaDB tables")
    print("seeded: " + ", ".join(done) if done else "sample data already in place")


if __name__ == "__main__":
    main(sys.argv[1])
