"""Frames as every step sees them: columns found by name, type conversions,
the rows a sample takes, and the meta the C++ side keeps."""
