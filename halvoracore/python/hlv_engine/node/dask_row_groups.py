"""Pieces of a parquet file as the Dask engine's cluster reads them; apart
from the engine's module so that a worker without Dask never imports Dask."""
from dask.dataframe.io.utils import DataFrameIOFunction

from hlv_engine.io import parquet


class ProjectedRowGroup(DataFrameIOFunction):
    """Reads one row group, of only the columns Dask finds the graph uses
    (all when it names none); picklable, so the cluster's processes run it."""

    def __init__(self, path, columns=None):
        self.path = path
        self._columns = None if columns is None else list(columns)

    @property
    def columns(self):
        return self._columns

    def project_columns(self, columns):
        return ProjectedRowGroup(self.path, columns)

    def __call__(self, i):
        return parquet.read_row_group(self.path, i, self._columns)
