"""Clients of the sources beyond local files (object storage, databases)."""
