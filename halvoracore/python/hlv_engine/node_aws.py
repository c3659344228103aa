"""Nodes on AWS, through boto3: one attempt per call, short time-outs, so an
unreachable AWS is reported within seconds."""
from botocore.config import Config
from botocore.exceptions import (ConnectionClosedError, ConnectTimeoutError, EndpointConnectionError,
                                 NoCredentialsError, ReadTimeoutError)

NODE_TAG = "halvora:node"
UUID_TAG = "halvora:uuid"
_UNREACHABLE = (EndpointConnectionError, ConnectTimeoutError, ReadTimeoutError, ConnectionClosedError)


class AWSUnreachable(RuntimeError):
    pass


def client_config():
    return Config(connect_timeout=3, read_timeout=5, retries={"total_max_attempts": 1, "mode": "standard"})


def ec2_client(region, profile=None, key_id=None, secret=None):
    import boto3
    if profile:
        sess = boto3.session.Session(profile_name=profile, region_name=region)
    else:
        sess = boto3.session.Session(aws_access_key_id=key_id or None, aws_secret_access_key=secret or None,
                                     region_name=region)
    return sess.client("ec2", config=client_config())


def _call(ec2, name, **kw):
    try:
        return getattr(ec2, name)(**kw)
    except _UNREACHABLE as e:
        raise AWSUnreachable("AWS cannot be reached (region %s): %s" % (ec2.meta.region_name, e)) from None
    except NoCredentialsError:
        raise AWSUnreachable("AWS cannot be reached: no AWS credentials are set up") from None


def _tags(inst):
    return {t["Key"]: t["Value"] for t in inst.get("Tags") or []}


def _node(inst):
    tags = _tags(inst)
    return {"instance_id": inst["InstanceId"], "name": tags.get("Name", inst["InstanceId"]),
            "uuid": tags.get(UUID_TAG, inst["InstanceId"]), "state": inst.get("State", {}).get("Name", ""),
            "instance_type": inst.get("InstanceType", ""), "dns_address": inst.get("PublicDnsName", "")}


def list_nodes(ec2):
    out = []
    res = _call(ec2, "describe_instances", Filters=[{"Name": "tag-key", "Values": [NODE_TAG]}])
    for r in res.get("Reservations", []):
        for inst in r.get("Instances", []):
            out.append(_node(inst))
    return out


def launch_node(ec2, image_id, instance_type, name, uuid, key_pair_name, disk_size, username):
    kw = dict(ImageId=image_id, InstanceType=instance_type, MinCount=1, MaxCount=1,
              BlockDeviceMappings=[{"DeviceName": "/dev/sda1",
                                    "Ebs": {"VolumeSize": int(disk_size), "DeleteOnTermination": True}}],
              TagSpecifications=[{"ResourceType": "instance",
                                  "Tags": [{"Key": "Name", "Value": name}, {"Key": NODE_TAG, "Value": "1"},
                                           {"Key": UUID_TAG, "Value": uuid},
                                           {"Key": "halvora:user", "Value": username or ""}]}])
    if key_pair_name:
        kw["KeyName"] = key_pair_name
    res = _call(ec2, "run_instances", **kw)
    return _node(res["Instances"][0])


def start_node(ec2, instance_id, reboot=False):
    if reboot:
        _call(ec2, "reboot_instances", InstanceIds=[instance_id])
    else:
        _call(ec2, "start_instances", InstanceIds=[instance_id])


def stop_node(ec2, instance_id):
    _call(ec2, "stop_instances", InstanceIds=[instance_id])


def terminate_node(ec2, instance_id):
    _call(ec2, "terminate_instances", InstanceIds=[instance_id])


def node_state(ec2, instance_id):
    res = _call(ec2, "describe_instances", InstanceIds=[instance_id])
    for r in res.get("Reservations", []):
        for inst in r.get("Instances", []):
            return inst.get("State", {}).get("Name", "")
    return ""
