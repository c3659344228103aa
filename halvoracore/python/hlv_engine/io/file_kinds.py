"""The file endings the engine reads, for the loader and the exported code."""
import os

# Longest first where one ending holds another (".pickle.zip" ends in ".zip").
FILE_ENDINGS = (".pickle.zip", ".pickle", ".csv", ".xlsx", ".ws", ".hlv", ".parquet")


def file_kind(path):
    """The known ending of path, lower case; else its last suffix."""
    low = str(path).lower()
    for ext in FILE_ENDINGS:
        if low.endswith(ext):
            return ext
    return os.path.splitext(low)[1]
