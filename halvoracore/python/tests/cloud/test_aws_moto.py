"""AWS through boto3 against moto_server, a stand-in of EC2 and IAM in its own
process: what the nodes' calls do to instances, not only what they send."""
import json
import urllib.request

import pytest

from hlv_engine.cloud import aws


@pytest.fixture
def ec2(moto_url, monkeypatch):
    urllib.request.urlopen(urllib.request.Request(moto_url + "/moto-api/reset", data=b"", method="POST")).close()
    monkeypatch.setenv(aws.ENDPOINT_ENV, moto_url)
    return aws.ec2_client("eu-west-1", key_id="AKIATEST", secret="secret")


def _launch(ec2, name="Node 1", uuid="u-1"):
    return aws.launch_node(ec2, "ami-12345678", "t3.small", name, uuid, "", 16, "ann")


def test_only_tagged_instances_are_nodes_of_their_region(ec2):
    made = _launch(ec2)
    ec2.run_instances(ImageId="ami-12345678", InstanceType="t3.small", MinCount=1, MaxCount=1)  # not a node
    listed = aws.list_nodes(ec2)
    assert [(n["instance_id"], n["name"], n["uuid"], n["instance_type"]) for n in listed] == \
        [(made["instance_id"], "Node 1", "u-1", "t3.small")]
    assert listed[0]["state"] == "running" and listed[0]["dns_address"]
    assert aws.list_nodes(aws.ec2_client("us-east-1", key_id="AKIATEST", secret="secret")) == []
    # this machine's region asks us-east-1
    aws.launch_node(aws.ec2_client("us-east-1", key_id="AKIATEST", secret="secret"),
                    "ami-12345678", "t3.small", "East", "u-2", "", 16, "ann")
    assert [n["name"] for n in aws.list_nodes(aws.ec2_client("local", key_id="AKIATEST", secret="secret"))] == ["East"]


def test_each_operation_moves_the_instance(ec2):
    iid = _launch(ec2)["instance_id"]
    steps = [(aws.stop_node, {}, "stopped"), (aws.start_node, {}, "running"),
             (aws.start_node, {"reboot": True}, "running"), (aws.terminate_node, {}, "terminated")]
    for op, kw, state in steps:
        op(ec2, iid, **kw)
        assert aws.node_state(ec2, iid) == state, op.__name__
    assert [n["state"] for n in aws.list_nodes(ec2)] == ["terminated"]


def test_an_unknown_instance_is_an_aws_error(ec2):
    with pytest.raises(ec2.exceptions.ClientError, match="InvalidInstanceID"):
        aws.stop_node(ec2, "i-0123456789abcdef0")


def test_instance_profile_is_made_once_with_its_role(ec2):
    assert aws.get_my_instance_profile("local", None, "AKIATEST", "secret", "hp", "hr") == "hp"
    assert aws.get_my_instance_profile("local", None, "AKIATEST", "secret", "hp", "hr") == "hp"
    iam = aws.client("iam", "us-east-1", key_id="AKIATEST", secret="secret")
    roles = iam.get_instance_profile(InstanceProfileName="hp")["InstanceProfile"]["Roles"]
    assert [r["RoleName"] for r in roles] == ["hr"]
    doc = roles[0]["AssumeRolePolicyDocument"]
    doc = json.loads(urllib.request.unquote(doc)) if isinstance(doc, str) else doc
    assert doc["Statement"][0]["Principal"] == {"Service": "ec2.amazonaws.com"}


def test_a_key_pair_is_made_once_and_registered_images_are_offered(ec2, moto_url, tmp_path):
    made = aws.key_pair_for("eu-west-1", None, "AKIATEST", "secret", str(tmp_path), "ann")
    again = aws.key_pair_for("eu-west-1", None, "AKIATEST", "secret", str(tmp_path), "ann")
    assert made[2] and not again[2] and made[:2] == again[:2]
    assert "BEGIN" in open(made[1]).read()
    assert [k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"]] == [made[0]]
    image = ec2.register_image(Name="raw", RootDeviceName="/dev/sda1")["ImageId"]
    ec2.create_tags(Resources=[image], Tags=[{"Key": "Name", "Value": "Halvora node"},
                                             {"Key": aws.IMAGE_CHANNEL_TAG, "Value": "development"}])
    assert aws.list_images(ec2, True) == []
    assert [(i["image_id"], i["friendly_name"], i["is_gpu"]) for i in aws.list_images(ec2, False)] == \
        [(image, "Halvora node", False)]
