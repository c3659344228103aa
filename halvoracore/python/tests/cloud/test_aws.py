"""AWS through boto3: the calls as EC2 and IAM see them (botocore's Stubber),
and an unreachable AWS reported at once, in words, by one rule for both."""
import socket

import boto3
import pytest
from botocore.stub import ANY, Stubber

from hlv_engine.cloud import aws


@pytest.fixture
def ec2():
    client = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                   region_name="eu-west-1").client("ec2", config=aws.client_config())
    with Stubber(client) as stub:
        yield client, stub


def _instance(iid="i-0abc", state="running", name="Node 1", uuid="u-1"):
    return {"InstanceId": iid, "State": {"Name": state}, "InstanceType": "t3.small",
            "PublicDnsName": "ec2-1.example", "Tags": [{"Key": "Name", "Value": name},
                                                        {"Key": aws.NODE_TAG, "Value": "1"},
                                                        {"Key": aws.UUID_TAG, "Value": uuid}]}


def test_list_launch_and_lifecycle_calls(ec2):
    client, stub = ec2
    stub.add_response("describe_instances", {"Reservations": [{"Instances": [_instance()]}]},
                      {"Filters": [{"Name": "tag-key", "Values": [aws.NODE_TAG]}]})
    stub.add_response("run_instances", {"Instances": [_instance("i-0new", "pending", "New", "u-2")]}, {
        "ImageId": "ami-1", "InstanceType": "t3.small", "MinCount": 1, "MaxCount": 1, "KeyName": "kp",
        "BlockDeviceMappings": [{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 64, "DeleteOnTermination": True}}],
        "TagSpecifications": [{"ResourceType": "instance", "Tags": [
            {"Key": "Name", "Value": "New"}, {"Key": aws.NODE_TAG, "Value": "1"},
            {"Key": aws.UUID_TAG, "Value": "u-2"}, {"Key": "halvora:user", "Value": "ann"}]}]})
    stub.add_response("start_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("reboot_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("stop_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("terminate_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("describe_instances", {"Reservations": [{"Instances": [_instance("i-0new", "terminated")]}]},
                      {"InstanceIds": ["i-0new"]})

    assert aws.list_nodes(client) == [{"instance_id": "i-0abc", "name": "Node 1", "uuid": "u-1",
                                            "state": "running", "instance_type": "t3.small",
                                            "dns_address": "ec2-1.example"}]
    made = aws.launch_node(client, "ami-1", "t3.small", "New", "u-2", "kp", 64, "ann")
    assert made["instance_id"] == "i-0new" and made["state"] == "pending"
    aws.start_node(client, "i-0new")
    aws.start_node(client, "i-0new", reboot=True)
    aws.stop_node(client, "i-0new")
    aws.terminate_node(client, "i-0new")
    assert aws.node_state(client, "i-0new") == "terminated"
    stub.assert_no_pending_responses()


def test_aws_errors_pass_through(ec2):
    client, stub = ec2
    stub.add_client_error("stop_instances", "UnauthorizedOperation", "You are not authorized")
    with pytest.raises(client.exceptions.ClientError, match="not authorized"):
        aws.stop_node(client, "i-0abc")


@pytest.mark.parametrize("existing", ["profile", "role", "none"])
def test_instance_profile_is_found_or_made_with_its_role(existing):
    iam = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                region_name="eu-west-1").client("iam", config=aws.client_config())
    with Stubber(iam) as stub:
        if existing == "profile":
            stub.add_response("get_instance_profile", {"InstanceProfile": _profile()}, {"InstanceProfileName": "p"})
        else:
            stub.add_client_error("get_instance_profile", "NoSuchEntity", expected_params={"InstanceProfileName": "p"})
            if existing == "role":
                stub.add_response("get_role", {"Role": _role()}, {"RoleName": "r"})
            else:
                stub.add_client_error("get_role", "NoSuchEntity", expected_params={"RoleName": "r"})
                stub.add_response("create_role", {"Role": _role()},
                                  {"RoleName": "r", "AssumeRolePolicyDocument": ANY})
            stub.add_response("create_instance_profile", {"InstanceProfile": _profile()}, {"InstanceProfileName": "p"})
            stub.add_response("add_role_to_instance_profile", {}, {"InstanceProfileName": "p", "RoleName": "r"})
        assert aws.ensure_instance_profile(iam, "p", "r") == "p"
        stub.assert_no_pending_responses()


def _role():
    return {"Path": "/", "RoleName": "r", "RoleId": "AROA1234567890123456", "Arn": "arn:aws:iam::1:role/r",
            "CreateDate": "2024-01-01T00:00:00Z"}


def _profile():
    return {"Path": "/", "InstanceProfileName": "p", "InstanceProfileId": "AIPA1234567890123456",
            "Arn": "arn:aws:iam::1:instance-profile/p", "CreateDate": "2024-01-01T00:00:00Z", "Roles": []}


def test_unreachable_aws_fails_fast_in_words(monkeypatch):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    client = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                   region_name="eu-west-1").client(
        "ec2", endpoint_url="http://127.0.0.1:%d" % port, config=aws.client_config())
    with pytest.raises(aws.AWSUnreachable, match="AWS cannot be reached"):
        aws.list_nodes(client)
    cfg = aws.client_config()
    assert (cfg.connect_timeout, cfg.read_timeout, cfg.retries["total_max_attempts"]) == (3, 5, 1)
    # the instance profile's calls follow the same client and the same rule, through a proxy that is not there
    iam = aws.client("iam", "eu-west-1", key_id="AKIATEST", secret="secret")
    assert iam.meta.config.connect_timeout == 3 and iam.meta.config.retries["total_max_attempts"] == 1
    monkeypatch.setenv("HTTPS_PROXY", "http://127.0.0.1:%d" % port)
    with pytest.raises(aws.AWSUnreachable, match="AWS cannot be reached"):
        aws.get_my_instance_profile("eu-west-1", None, "AKIATEST", "secret", "p", "r")


@pytest.mark.parametrize("region, expected", [("local", "us-east-1"), ("", "us-east-1"), ("eu-west-1", "eu-west-1")])
def test_this_machines_region_goes_to_us_east_1(monkeypatch, region, expected):
    monkeypatch.delenv(aws.ENDPOINT_ENV, raising=False)
    ec2 = aws.ec2_client(region, key_id="AKIATEST", secret="secret")
    assert ec2.meta.region_name == expected
    assert ec2.meta.endpoint_url == "https://ec2.%s.amazonaws.com" % expected
    with Stubber(ec2) as stub:
        stub.add_response("describe_instances", {"Reservations": []},
                          {"Filters": [{"Name": "tag-key", "Values": [aws.NODE_TAG]}]})
        assert aws.list_nodes(ec2) == []


@pytest.mark.parametrize("url, honoured", [
    ("http://127.0.0.1:5000", True),
    ("http://localhost:5000/", True),
    ("https://127.0.0.1:5000", False),
    ("http://127.0.0.1.example.com:5000", False),
    ("http://localhost@example.com:5000", False),
    ("http://10.0.0.1:5000", False),
    ("http://127.0.0.1:port", False),
    ("", False),
])
def test_endpoint_override_only_for_this_machine(monkeypatch, url, honoured):
    monkeypatch.setenv(aws.ENDPOINT_ENV, url)
    for service in ("ec2", "iam"):
        c = aws.client(service, "eu-west-1", key_id="AKIATEST", secret="secret")
        if honoured:
            assert c.meta.endpoint_url == url
        else:
            assert "amazonaws.com" in c.meta.endpoint_url
