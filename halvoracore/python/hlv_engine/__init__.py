"""The worksheet engine: loading, steps, statistics and files on pandas."""
