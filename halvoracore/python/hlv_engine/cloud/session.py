"""The material of the secure session between the studio and a new node: a
CA of the node's own (its key dropped once it has signed), a server
certificate and key for the node, a client certificate and key for the
studio, and a fresh token. EC P-256 throughout, so making it takes
milliseconds."""
import datetime
import json
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

_VALID_DAYS = 3650


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "halvora"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject, key, issuer, issuer_key, now, ca=False, usage=None, san=None):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
         .not_valid_after(now + datetime.timedelta(days=_VALID_DAYS))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=0 if ca else None), critical=True))
    if usage:
        b = b.add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in san]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def _pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode("ascii")


def final_package():
    """(cert_pkg_str, srv_rootCA_pem, app_user_pem): the node's part as JSON
    {token, ca_cert, server_cert, server_key}; the CA certificate; the
    studio's client certificate and key, which never go to the node."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("halvora node CA")
    ca = _cert(ca_name, ca_key, ca_name, ca_key, now, ca=True)
    srv_key = ec.generate_private_key(ec.SECP256R1())
    srv = _cert(_name("halvora node"), srv_key, ca_name, ca_key, now, usage=ExtendedKeyUsageOID.SERVER_AUTH,
                san=["localhost"])
    app_key = ec.generate_private_key(ec.SECP256R1())
    app = _cert(_name("halvora studio"), app_key, ca_name, ca_key, now, usage=ExtendedKeyUsageOID.CLIENT_AUTH)
    del ca_key
    node_part = {"token": secrets.token_hex(32), "ca_cert": _pem(ca), "server_cert": _pem(srv),
                 "server_key": _key_pem(srv_key)}
    return json.dumps(node_part), _pem(ca), _pem(app) + _key_pem(app_key)
