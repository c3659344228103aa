"""The filter and formula languages: their parsed trees evaluated over whole
columns (the parser is hlv_native's), and the formula functions."""
