"""Builds halvora.sqlite, the sample database a node offers as the SQLite
kind's default file: the boston, iris and wine frames of the studio's
sample data."""
import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "halvora", "launcher"))
from make_supporting_files import sample_frames  # noqa: E402

TABLES = ("boston", "iris", "wine")


def main(out_path):
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    tmp = out_path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    with sqlite3.connect(tmp) as conn:
        for name, frame in sample_frames():
            if name in TABLES:
                frame.to_sql(name, conn, index=False)
    conn.close()
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main(sys.argv[1])
