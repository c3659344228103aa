"""Clients of the sources beyond node files: S3 and databases. Secrets come
only from the request that uses them."""


# The fields of a source's configuration that hold secrets. They travel in
# a request's credentials only: never recorded, answered, saved or logged.
SECRET_FIELDS = frozenset({"aws_access_key_id", "aws_secret_access_key", "password", "secret", "token"})
# The credentials entry for secrets a peer sent inside a configuration that names none.
INLINE_REF = "conn_conf"
# Entries in one page of a listing, as the studio's listing request asks
# by default; its requests carry their own.
LIST_PAGE_SIZE = 1000


def without_secrets(conn_conf):
    """A copy of a configuration with no secret field (others as they are)."""
    if not isinstance(conn_conf, dict):
        return conn_conf
    return {k: v for k, v in conn_conf.items() if k not in SECRET_FIELDS}


def secrets_moved(conn_conf, credentials):
    """(configuration, credentials) for a configuration that may still hold
    its secrets: they move into credentials under its credential_ref (what
    credentials already hold wins), so it is served and nothing keeps them."""
    if not isinstance(conn_conf, dict):
        return conn_conf, credentials
    found = {k: v for k, v in conn_conf.items() if k in SECRET_FIELDS and v not in (None, "")}
    clean = without_secrets(conn_conf)
    if not found:
        return clean, credentials
    ref = clean.get("credential_ref") or INLINE_REF
    clean["credential_ref"] = ref
    creds = dict(credentials or {})
    held = creds.get(ref)
    creds[ref] = dict(found, **(held if isinstance(held, dict) else {}))
    return clean, creds


def recorded(conn_conf):
    """The configuration as a worksheet keeps it: no secrets, and no
    reference to secrets that came inside it (nothing keeps those)."""
    conf = without_secrets(conn_conf)
    if isinstance(conf, dict) and conf.get("credential_ref") == INLINE_REF:
        del conf["credential_ref"]
    return conf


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
