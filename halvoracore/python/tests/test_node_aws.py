"""Nodes on AWS through boto3: the calls as EC2 sees them (botocore's
Stubber), and an unreachable AWS reported at once, in words."""
import socket

import boto3
import pytest
from botocore.stub import Stubber

from hlv_engine import node_aws


@pytest.fixture
def ec2():
    client = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                   region_name="eu-west-1").client("ec2", config=node_aws.client_config())
    with Stubber(client) as stub:
        yield client, stub


def _instance(iid="i-0abc", state="running", name="Node 1", uuid="u-1"):
    return {"InstanceId": iid, "State": {"Name": state}, "InstanceType": "t3.small",
            "PublicDnsName": "ec2-1.example", "Tags": [{"Key": "Name", "Value": name},
                                                        {"Key": node_aws.NODE_TAG, "Value": "1"},
                                                        {"Key": node_aws.UUID_TAG, "Value": uuid}]}


def test_list_launch_and_lifecycle_calls(ec2):
    client, stub = ec2
    stub.add_response("describe_instances", {"Reservations": [{"Instances": [_instance()]}]},
                      {"Filters": [{"Name": "tag-key", "Values": [node_aws.NODE_TAG]}]})
    stub.add_response("run_instances", {"Instances": [_instance("i-0new", "pending", "New", "u-2")]}, {
        "ImageId": "ami-1", "InstanceType": "t3.small", "MinCount": 1, "MaxCount": 1, "KeyName": "kp",
        "BlockDeviceMappings": [{"DeviceName": "/dev/sda1", "Ebs": {"VolumeSize": 64, "DeleteOnTermination": True}}],
        "TagSpecifications": [{"ResourceType": "instance", "Tags": [
            {"Key": "Name", "Value": "New"}, {"Key": node_aws.NODE_TAG, "Value": "1"},
            {"Key": node_aws.UUID_TAG, "Value": "u-2"}, {"Key": "halvora:user", "Value": "ann"}]}]})
    stub.add_response("start_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("reboot_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("stop_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("terminate_instances", {}, {"InstanceIds": ["i-0new"]})
    stub.add_response("describe_instances", {"Reservations": [{"Instances": [_instance("i-0new", "terminated")]}]},
                      {"InstanceIds": ["i-0new"]})

    assert node_aws.list_nodes(client) == [{"instance_id": "i-0abc", "name": "Node 1", "uuid": "u-1",
                                            "state": "running", "instance_type": "t3.small",
                                            "dns_address": "ec2-1.example"}]
    made = node_aws.launch_node(client, "ami-1", "t3.small", "New", "u-2", "kp", 64, "ann")
    assert made["instance_id"] == "i-0new" and made["state"] == "pending"
    node_aws.start_node(client, "i-0new")
    node_aws.start_node(client, "i-0new", reboot=True)
    node_aws.stop_node(client, "i-0new")
    node_aws.terminate_node(client, "i-0new")
    assert node_aws.node_state(client, "i-0new") == "terminated"
    stub.assert_no_pending_responses()


def test_aws_errors_pass_through(ec2):
    client, stub = ec2
    stub.add_client_error("stop_instances", "UnauthorizedOperation", "You are not authorized")
    with pytest.raises(client.exceptions.ClientError, match="not authorized"):
        node_aws.stop_node(client, "i-0abc")


def test_unreachable_aws_fails_fast_in_words():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    client = boto3.session.Session(aws_access_key_id="AKIATEST", aws_secret_access_key="secret",
                                   region_name="eu-west-1").client(
        "ec2", endpoint_url="http://127.0.0.1:%d" % port, config=node_aws.client_config())
    with pytest.raises(node_aws.AWSUnreachable, match="AWS cannot be reached"):
        node_aws.list_nodes(client)
    cfg = node_aws.client_config()
    assert (cfg.connect_timeout, cfg.read_timeout, cfg.retries["total_max_attempts"]) == (3, 5, 1)
