#!/usr/bin/env bash
# Checks the Microsoft SQL Server driver of this node. It installs nothing: the node's
# packages come from the machine's own package sources.
# Exit 0: the driver can be imported; 3: it cannot.
if version="$(/usr/bin/python3 -c 'import pymssql as m; v = getattr(m, "__version__", None) or getattr(m, "version", "unknown"); print(".".join(map(str, v)) if isinstance(v, tuple) else str(v).split()[0])' 2>/dev/null)"; then
  echo "mssql driver pymssql $version is installed"
  exit 0
fi
echo "The Microsoft SQL Server driver (pymssql) is not installed on this node: install the Debian package python3-pymssql." >&2
exit 3
