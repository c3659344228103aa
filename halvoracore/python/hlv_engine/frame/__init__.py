"""Frames as every step sees them: columns found by name, type conversions,
the rows a sample takes, the meta the C++ side keeps, and what the studio's
grid reads of them."""
