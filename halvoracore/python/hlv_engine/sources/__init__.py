"""Clients of the sources beyond node files: S3 and databases. Secrets come
only from the request that uses them."""


class SourceError(Exception):
    """A refusal or failure whose text is the answer's message."""


def secrets_of(ref, credentials):
    secrets = (credentials or {}).get(ref)
    if not isinstance(secrets, dict):
        raise SourceError("The credentials of this source did not reach the node")
    return secrets


# Shorter secrets are not looked for: replacing every "ab" would garble any text.
MIN_SCRUBBED = 3


def secret_texts(credentials):
    """Every form in which the request's secrets could show in a text: as
    they are, URL-quoted and percent-encoded."""
    import urllib.parse
    out = set()
    for secrets in (credentials or {}).values():
        if not isinstance(secrets, dict):
            continue
        for s in secrets.values():
            if not isinstance(s, str) or len(s) < MIN_SCRUBBED:
                continue
            out.update({s, urllib.parse.quote(s, safe=""), urllib.parse.quote(s), urllib.parse.quote_plus(s),
                        "".join("%%%02X" % b for b in s.encode("utf-8")),
                        "".join("%%%02x" % b for b in s.encode("utf-8"))})
    # Longest first, so a secret inside another's encoding goes whole.
    return sorted(out, key=len, reverse=True)


def scrub(value, texts):
    if not texts:
        return value
    if isinstance(value, str):
        for t in texts:
            if t in value:
                value = value.replace(t, "***")
        return value
    if isinstance(value, dict):
        return {k: scrub(v, texts) for k, v in value.items()}
    if isinstance(value, list):
        return [scrub(v, texts) for v in value]
    return value
