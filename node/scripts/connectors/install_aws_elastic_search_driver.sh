#!/usr/bin/env bash
# Checks the AWS Elasticsearch driver of this node. It installs nothing: the node's
# packages come from the machine's own package sources.
# Exit 0: the driver can be imported; 3: it cannot.
if version="$(/usr/bin/python3 -c 'import requests_aws4auth as m; v = getattr(m, "__version__", None) or getattr(m, "version", "unknown"); print(".".join(map(str, v)) if isinstance(v, tuple) else str(v).split()[0])' 2>/dev/null)"; then
  echo "aws_elastic_search driver requests_aws4auth $version is installed"
  exit 0
fi
echo "The AWS Elasticsearch driver is not installed on this node: it needs the Python package(s) requests-aws4auth, which this machine's package sources do not offer." >&2
exit 3
