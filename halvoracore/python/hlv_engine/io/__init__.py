"""Files: loading sources, previews, the ".ws" and ".hlv" files, csv and
xlsx exports, parquet through DuckDB, and the spreadsheet round trip."""
