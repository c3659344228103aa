"""What a launch asks of AWS and of this machine: the session material, the
key pairs kept for the user, the images offered, and the machine request
(botocore's Stubber, its parameters checked against the EC2 model)."""
import datetime
import json
import os
import stat

import boto3
import pytest
from botocore.stub import Stubber
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from hlv_engine.cloud import aws, session


def _client(service):
    return boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                 region_name="eu-west-1").client(service, config=aws.client_config())


@pytest.fixture
def ec2():
    client = _client("ec2")
    with Stubber(client) as stub:
        yield client, stub
        stub.assert_no_pending_responses()


def _sts(account):
    client = _client("sts")
    stub = Stubber(client)
    stub.add_response("get_caller_identity", {"Account": account, "Arn": "arn:aws:iam::%s:user/x" % account,
                                              "UserId": "AIDA1"}, {})
    stub.activate()
    return client


def test_the_package_is_a_working_chain_and_keeps_the_studios_key_here():
    pkg, ca_pem, app_pem = session.final_package()
    node = json.loads(pkg)
    assert sorted(node) == ["ca_cert", "server_cert", "server_key", "token"]
    assert len(node["token"]) == 64 and int(node["token"], 16) >= 0
    assert node["ca_cert"] == ca_pem
    ca = x509.load_pem_x509_certificate(ca_pem.encode())
    srv = x509.load_pem_x509_certificate(node["server_cert"].encode())
    app = x509.load_pem_x509_certificate(app_pem.encode())
    for cert in (srv, app):
        assert cert.issuer == ca.subject
        ca.public_key().verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        assert isinstance(cert.public_key(), ec.EllipticCurvePublicKey)
        assert cert.public_key().curve.name == "secp256r1"
    app_key = serialization.load_pem_private_key(app_pem.encode(), None)
    assert app_key.public_key().public_numbers() == app.public_key().public_numbers()
    srv_key = serialization.load_pem_private_key(node["server_key"].encode(), None)
    assert srv_key.public_key().public_numbers() == srv.public_key().public_numbers()
    # the studio's key is in no part the node gets; each package is new
    app_key_pem = app_pem[app_pem.index("-----BEGIN PRIVATE KEY-----"):]
    assert app_key_pem not in pkg
    assert json.loads(session.final_package()[0])["token"] != node["token"]


def test_run_instances_carries_the_nodes_part_as_user_data(ec2):
    client, stub = ec2
    pkg = session.final_package()[0]
    stub.add_response("run_instances", {"Instances": [{"InstanceId": "i-0new", "State": {"Name": "pending"},
                                                       "InstanceType": "g4dn.xlarge"}]}, {
        "ImageId": "ami-1", "InstanceType": "g4dn.xlarge", "MinCount": 1, "MaxCount": 1, "KeyName": "kp",
        "UserData": pkg,
        "BlockDeviceMappings": [{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 128, "DeleteOnTermination": True}}],
        "TagSpecifications": [{"ResourceType": "instance", "Tags": [
            {"Key": "Name", "Value": "Node 3"}, {"Key": aws.NODE_TAG, "Value": "1"},
            {"Key": aws.UUID_TAG, "Value": "u-3"}, {"Key": "halvora:user", "Value": "ann"}]}]})
    made = aws.launch_node(client, "ami-1", "g4dn.xlarge", "Node 3", "u-3", "kp", 128, "ann", pkg)
    assert made["instance_id"] == "i-0new"


def test_images_of_the_channels_newest_data_as_tagged(ec2):
    client, stub = ec2
    images = [
        {"ImageId": "ami-a", "Name": "raw-a", "CreationDate": "2024-03-01T10:00:00.000Z",
         "Tags": [{"Key": "Name", "Value": "Halvora 2"}, {"Key": aws.IMAGE_CHANNEL_TAG, "Value": "public"}]},
        {"ImageId": "ami-b", "Name": "raw-b", "CreationDate": "2024-01-01T10:00:00.000Z",
         "Tags": [{"Key": aws.IMAGE_GPU_TAG, "Value": "true"}]},
    ]
    stub.add_response("describe_images", {"Images": images},
                      {"Owners": ["self"], "Filters": [{"Name": "tag:halvora:channel", "Values": ["public"]}]})
    stub.add_response("describe_images", {"Images": []}, {"Owners": ["self"], "Filters": [
        {"Name": "tag:halvora:channel", "Values": ["public", "development"]}]})
    assert aws.list_images(client, True) == [
        {"image_id": "ami-a", "friendly_name": "Halvora 2", "is_gpu": False,
         "created_date": "2024-03-01T10:00:00.000Z"},
        {"image_id": "ami-b", "friendly_name": "raw-b", "is_gpu": True, "created_date": "2024-01-01T10:00:00.000Z"}]
    assert aws.list_images(client, False) == []


@pytest.mark.parametrize("user, safe", [
    ("ann", "ann"), ("../../etc/passwd", "______etc_passwd"), ("a/b", "a_b"), ("jo smith", "jo_smith"),
    ("", "user"), ("..", "__"),
])
def test_key_pair_names_and_files_come_from_the_whitelisted_user_name(tmp_path, ec2, user, safe):
    client, stub = ec2
    prefix = "halvora_%s_" % safe
    stub.add_response("describe_key_pairs", {"KeyPairs": []},
                      {"Filters": [{"Name": "key-name", "Values": [prefix + "*"]}]})
    stub.add_response("create_key_pair", {"KeyName": "x", "KeyFingerprint": "f", "KeyMaterial": "PRIVATE-" + safe,
                                          "KeyPairId": "key-1"}, None)
    name, path, created = aws.latest_key_pair(client, _sts("123456789012"), str(tmp_path), user)
    assert created and name.startswith(prefix) and "/" not in name
    assert os.path.dirname(path) == str(tmp_path)
    assert os.path.basename(path) == "123456789012_eu-west-1_%s.pem" % name
    assert open(path).read() == "PRIVATE-" + safe
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert os.listdir(tmp_path) == [os.path.basename(path)]


def test_the_newest_key_pair_with_a_kept_key_is_used_and_no_key_file_is_overwritten(tmp_path, ec2):
    client, stub = ec2
    t0 = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    listed = {"KeyPairs": [{"KeyName": "halvora_a_b_1", "CreateTime": t0},
                           {"KeyName": "halvora_a_b_3", "CreateTime": t0 + datetime.timedelta(days=2)},
                           {"KeyName": "halvora_a_b_2", "CreateTime": t0 + datetime.timedelta(days=1)}]}
    flt = {"Filters": [{"Name": "key-name", "Values": ["halvora_a_b_*"]}]}
    # only the older two have their keys here: the newer of them is taken
    for n in ("1", "2"):
        (tmp_path / ("111111111111_eu-west-1_halvora_a_b_%s.pem" % n)).write_text("key " + n)
    stub.add_response("describe_key_pairs", listed, flt)
    assert aws.latest_key_pair(client, _sts("111111111111"), str(tmp_path), "a/b")[:2] == (
        "halvora_a_b_2", str(tmp_path / "111111111111_eu-west-1_halvora_a_b_2.pem"))
    # "a_b" under another account whitelists alike: its key is a new file, the first account's stay
    stub.add_response("describe_key_pairs", listed, flt)
    stub.add_response("create_key_pair", {"KeyName": "x", "KeyFingerprint": "f", "KeyMaterial": "other",
                                          "KeyPairId": "key-2"}, None)
    name, path, created = aws.latest_key_pair(client, _sts("222222222222"), str(tmp_path), "a_b")
    assert created and os.path.basename(path).startswith("222222222222_eu-west-1_halvora_a_b_")
    assert sorted(p.read_text() for p in tmp_path.iterdir()) == ["key 1", "key 2", "other"]


def test_a_key_file_that_cannot_be_written_deletes_the_new_key_pair(tmp_path, ec2, monkeypatch):
    client, stub = ec2
    stub.add_response("describe_key_pairs", {"KeyPairs": []}, None)
    stub.add_response("create_key_pair", {"KeyName": "x", "KeyFingerprint": "f", "KeyMaterial": "k",
                                          "KeyPairId": "key-1"}, None)
    stub.add_response("delete_key_pair", {}, None)
    real_open = os.open
    monkeypatch.setattr(aws.os, "open", lambda *a, **k: (_ for _ in ()).throw(PermissionError("read-only")))
    with pytest.raises(PermissionError):
        aws.latest_key_pair(client, _sts("1"), str(tmp_path), "ann")
    monkeypatch.setattr(aws.os, "open", real_open)
    assert list(tmp_path.iterdir()) == []
