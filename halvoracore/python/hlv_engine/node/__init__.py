"""A node's side of the engine: the worker process of one worksheet
(python3 -m hlv_engine.node.worker), its channel and request handlers, the
wire forms of frames and step lists, node paths, and the Dask engine."""
