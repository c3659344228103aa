#!/usr/bin/env bash
# Checks the Elasticsearch driver of this node. It installs nothing: the node's
# packages come from the machine's own package sources.
# Exit 0: the driver can be imported; 3: it cannot.
if version="$(/usr/bin/python3 -c 'import elasticsearch as m; v = getattr(m, "__version__", None) or getattr(m, "version", "unknown"); print(".".join(map(str, v)) if isinstance(v, tuple) else str(v).split()[0])' 2>/dev/null)"; then
  echo "elastic_search driver elasticsearch $version is installed"
  exit 0
fi
echo "The Elasticsearch driver (elasticsearch) is not installed on this node: install the Debian package python3-elasticsearch." >&2
exit 3
