"""AWS through boto3: nodes on EC2 and the instance profile they run with.
One client rule for every call (3 s to connect, 5 s to read, one attempt) and
one rule for an AWS that cannot be reached, so it is reported within
seconds. The region of this machine is no AWS region: a call given it goes
to us-east-1. HALVORA_AWS_ENDPOINT_URL points the clients at a local stand-in
of AWS (tests), and only at one on this machine."""
import datetime
import json
import os
import re
from urllib.parse import urlsplit

import boto3
import botocore.session
from botocore.config import Config
from botocore.exceptions import ClientError, ConnectionClosedError, NoCredentialsError, ProfileNotFound
from botocore.parsers import ResponseParserError
from botocore.exceptions import ReadTimeoutError
from botocore.exceptions import ConnectionError as BotoConnectionError

NODE_TAG = "halvora:node"
UUID_TAG = "halvora:uuid"
# the role an instance profile made here gives its machines
_TRUST = {
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"},
                   "Action": "sts:AssumeRole"}],
}
# no endpoint, proxy or TLS session, a refused or timed-out connection, no answer
_UNREACHABLE = (BotoConnectionError, ReadTimeoutError, ConnectionClosedError)
LOCAL_REGION = "local"
LOCAL_REGION_STAND_IN = "us-east-1"
ENDPOINT_ENV = "HALVORA_AWS_ENDPOINT_URL"


class AWSUnreachable(RuntimeError):
    """AWS cannot be reached; the text says so, and why."""


def client_config():
    return Config(connect_timeout=3, read_timeout=5, retries={"total_max_attempts": 1, "mode": "standard"})


def aws_region(region):
    return LOCAL_REGION_STAND_IN if not region or region == LOCAL_REGION else region


def endpoint_url():
    """The stand-in's address when HALVORA_AWS_ENDPOINT_URL names one on this
    machine over plain http; None (AWS itself) for anything else."""
    url = os.environ.get(ENDPOINT_ENV, "").strip()
    if not url:
        return None
    try:
        parts = urlsplit(url)
        parts.port  # a port that is no number raises
    except ValueError:
        return None
    if parts.scheme != "http" or parts.hostname not in ("127.0.0.1", "localhost") or parts.username:
        return None
    return url


def client(service, region, profile=None, key_id=None, secret=None):
    region = aws_region(region)
    if profile:
        sess = boto3.session.Session(profile_name=profile, region_name=region)
    else:
        sess = boto3.session.Session(aws_access_key_id=key_id or None, aws_secret_access_key=secret or None,
                                     region_name=region)
    return sess.client(service, config=client_config(), endpoint_url=endpoint_url())


def ec2_client(region, profile=None, key_id=None, secret=None):
    return client("ec2", region, profile, key_id, secret)


def _call(aws, name, **kw):
    try:
        return getattr(aws, name)(**kw)
    except _UNREACHABLE as e:
        raise AWSUnreachable("AWS cannot be reached (region %s): %s" % (aws.meta.region_name, e)) from None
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


def launch_node(ec2, image_id, instance_type, name, uuid, key_pair_name, disk_size, username, user_data=""):
    """user_data: the node's part of the secure session, which the machine
    reads at boot; never the studio's own key."""
    kw = dict(ImageId=image_id, InstanceType=instance_type, MinCount=1, MaxCount=1,
              BlockDeviceMappings=[{"DeviceName": "/dev/sda1",
                                    "Ebs": {"VolumeSize": int(disk_size), "DeleteOnTermination": True}}],
              TagSpecifications=[{"ResourceType": "instance",
                                  "Tags": [{"Key": "Name", "Value": name}, {"Key": NODE_TAG, "Value": "1"},
                                           {"Key": UUID_TAG, "Value": uuid},
                                           {"Key": "halvora:user", "Value": username or ""}]}])
    if key_pair_name:
        kw["KeyName"] = key_pair_name
    if user_data:
        kw["UserData"] = user_data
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


def wait_until_status_ok(ec2, instance_id, delay=15, max_attempts=40):
    """EC2's status checks passed; at most delay * max_attempts seconds."""
    from botocore.exceptions import WaiterError
    try:
        ec2.get_waiter("instance_status_ok").wait(InstanceIds=[instance_id],
                                                  WaiterConfig={"Delay": delay, "MaxAttempts": max_attempts})
    except WaiterError as e:
        raise RuntimeError("AWS did not report the node %s ready within %d s: %s"
                           % (instance_id, delay * max_attempts, e)) from None
    except _UNREACHABLE as e:
        raise AWSUnreachable("AWS cannot be reached (region %s): %s" % (ec2.meta.region_name, e)) from None


IMAGE_CHANNEL_TAG = "halvora:channel"
IMAGE_GPU_TAG = "halvora:gpu"


def list_images(ec2, is_public=True):
    """The account's node images: channel "public", and "development" too
    when is_public is false."""
    channels = ["public"] if is_public else ["public", "development"]
    res = _call(ec2, "describe_images", Owners=["self"],
                Filters=[{"Name": "tag:" + IMAGE_CHANNEL_TAG, "Values": channels}])
    out = []
    for im in res.get("Images", []):
        tags = _tags(im)
        out.append({"image_id": im["ImageId"], "friendly_name": tags.get("Name") or im.get("Name") or im["ImageId"],
                    "is_gpu": tags.get(IMAGE_GPU_TAG) == "true", "created_date": im.get("CreationDate", "")})
    return out


_UNSAFE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_-]")
KEY_PAIR_PREFIX = "halvora_"


def safe_name(text):
    """A user name as a name and file name part: a login is no path."""
    return _UNSAFE_NAME_CHARS.sub("_", text or "")[:64] or "user"


def _key_file(keys_dir, account, region, name):
    path = os.path.join(keys_dir, "%s_%s_%s.pem" % (safe_name(account), safe_name(region), safe_name(name)))
    if os.path.dirname(os.path.realpath(path)) != os.path.realpath(keys_dir):
        raise ValueError("A key file must lie in %s" % keys_dir)
    return path


def latest_key_pair(ec2, sts, keys_dir, user_name):
    """(name, path, created): the user's newest key pair in the region whose
    private key is kept in keys_dir, else a new one whose key is written
    there, mode 0600. A key file is never overwritten: AWS keeps no copy."""
    account = _call(sts, "get_caller_identity")["Account"]
    region = ec2.meta.region_name
    prefix = KEY_PAIR_PREFIX + safe_name(user_name) + "_"
    res = _call(ec2, "describe_key_pairs", Filters=[{"Name": "key-name", "Values": [prefix + "*"]}])
    oldest = datetime.datetime.min.replace(tzinfo=datetime.timezone.utc)
    pairs = sorted(res.get("KeyPairs", []), key=lambda k: k.get("CreateTime") or oldest, reverse=True)
    for kp in pairs:
        name = kp.get("KeyName", "")
        if name.startswith(prefix) and safe_name(name) == name:
            path = _key_file(keys_dir, account, region, name)
            if os.path.isfile(path):
                return name, path, False
    base = prefix + datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d%H%M%S")
    name, n = base, 1
    while os.path.lexists(_key_file(keys_dir, account, region, name)):
        n += 1
        name = "%s_%d" % (base, n)
    path = _key_file(keys_dir, account, region, name)
    made = _call(ec2, "create_key_pair", KeyName=name)
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(made["KeyMaterial"])
            f.flush()
            os.fsync(f.fileno())
    except OSError:
        # a key nobody holds is of no use to anyone
        _call(ec2, "delete_key_pair", KeyName=name)
        raise
    return name, path, True


def key_pair_for(region, profile, key_id, secret, keys_dir, user_name):
    return latest_key_pair(client("ec2", region, profile, key_id, secret), client("sts", region, profile, key_id, secret),
                           keys_dir, user_name)


def get_my_instance_profile(region, profile, key_id, secret, profile_name, role_name):
    """The instance profile's name, made with its role when it is missing."""
    return ensure_instance_profile(client("iam", region, profile, key_id, secret), profile_name, role_name)


def ensure_instance_profile(iam, profile_name, role_name):
    try:
        _call(iam, "get_instance_profile", InstanceProfileName=profile_name)
        return profile_name
    except iam.exceptions.NoSuchEntityException:
        pass
    try:
        _call(iam, "get_role", RoleName=role_name)
    except iam.exceptions.NoSuchEntityException:
        _call(iam, "create_role", RoleName=role_name, AssumeRolePolicyDocument=json.dumps(_TRUST))
    _call(iam, "create_instance_profile", InstanceProfileName=profile_name)
    _call(iam, "add_role_to_instance_profile", InstanceProfileName=profile_name, RoleName=role_name)
    return profile_name


# --- accounts: whom credentials belong to, and new administrator users ---

ADMIN_POLICY_ARN = "arn:aws:iam::aws:policy/AdministratorAccess"
# where a profile's credentials may come from besides its own files: never
# taken, so an account is what the user named and nothing else
_NOT_FROM_A_PROFILE = ("env", "iam-role", "container-role", "ec2-credentials-file", "boto-config")
_DENIED = ("AccessDenied", "AccessDeniedException", "UnauthorizedOperation")
_KEYS_REFUSED = ("InvalidClientTokenId", "SignatureDoesNotMatch", "AuthFailure")


class AccountError(RuntimeError):
    """An account call that failed. `code` tells the studio's cases apart
    ("ACCESS_DENIED", "SERVICE_UNREACHABLE" or ""); `msg` is for the user,
    `details` is AWS's own message when there is one. None names a secret."""

    def __init__(self, msg, code="", details=""):
        super().__init__(msg)
        self.msg, self.code, self.details = msg, code, details


def available_profiles():
    """The profile names of ~/.aws/config and ~/.aws/credentials, in boto3's
    order; a file that cannot be parsed raises botocore's error naming it."""
    return list(boto3.session.Session().available_profiles)


def _account_session(region, profile, key_id, secret):
    region = aws_region(region)
    if profile:
        try:
            core = botocore.session.Session(profile=profile)
            resolver = core.get_component("credential_provider")
            for method in _NOT_FROM_A_PROFILE:
                resolver.remove(method)
            sess = boto3.session.Session(botocore_session=core, region_name=region)
            if sess.get_credentials() is None:
                raise AccountError("The AWS profile %s holds no credentials" % profile)
        except ProfileNotFound:
            raise AccountError("There is no AWS profile %s on this machine" % profile) from None
        return sess
    if not key_id or not secret:
        raise AccountError("Both AWS keys are needed: the access key id and the secret access key")
    if not _KEY_ID.match(key_id):
        # it travels in the signature's header, where a blank or "/" breaks the request
        raise AccountError("An AWS access key id holds only letters and digits (16 to 128 of them); the one given "
                           "holds other characters")
    return boto3.session.Session(aws_access_key_id=key_id, aws_secret_access_key=secret, region_name=region)


# AWS's own rules for an access key id and an IAM user's name
_KEY_ID = re.compile(r"^[A-Za-z0-9_]{16,128}$", re.ASCII)
_USER_NAME = re.compile(r"^[\w+=,.@-]{1,64}$", re.ASCII)


def _account_client(sess, service):
    return sess.client(service, config=client_config(), endpoint_url=endpoint_url())


def _account_call(aws, name, **kw):
    """One call; every failure becomes an AccountError in the user's words."""
    try:
        return getattr(aws, name)(**kw)
    except _UNREACHABLE as e:
        raise AccountError("AWS cannot be reached (region %s): %s" % (aws.meta.region_name, e),
                           "SERVICE_UNREACHABLE") from None
    except ClientError as e:
        err = e.response.get("Error", {})
        code, text = err.get("Code", ""), err.get("Message", "") or str(e)
        if code in _DENIED:
            raise AccountError(text, "ACCESS_DENIED", code) from None
        if code in _KEYS_REFUSED:
            raise AccountError("The AWS keys were refused", "", text) from None
        if code == "EntityAlreadyExists":
            raise AccountError("The AWS user %s exists already" % kw.get("UserName", ""), "", text) from None
        raise AccountError("AWS refused %s: %s" % (name, text), "", code) from None
    except NoCredentialsError:
        raise AccountError("No AWS credentials were given") from None
    except (ResponseParserError, KeyError, TypeError, AttributeError) as e:
        # an answer that is not this call's (botocore fails reading it): no success
        raise AccountError("AWS answered %s with something that is not its result; check the keys "
                           "and the region" % name, "", "%s: %s" % (type(e).__name__, e)) from None


def _user_of(arn, username):
    return {"account_id": arn.split(":")[4] if arn.count(":") >= 5 else "", "username": username, "arn": arn}


def who_am_i(region, profile, key_id, secret):
    """The account id, user name and ARN of the credentials: STS, then IAM
    for a user's name. An assumed role is named by its ARN's last part."""
    sess = _account_session(region, profile, key_id, secret)
    ident = _account_call(_account_client(sess, "sts"), "get_caller_identity")
    arn = ident.get("Arn", "")
    resource = arn.split(":", 5)[5] if arn.count(":") >= 5 else arn
    if resource.startswith("user/"):
        name = _account_call(_account_client(sess, "iam"), "get_user")["User"]["UserName"]
    else:
        name = resource.rsplit("/", 1)[-1]
    return dict(_user_of(arn, name), account_id=ident.get("Account", ""))


def create_user(region, profile, key_id, secret, username, email, admin=True):
    """A new IAM user tagged with its e-mail, given AdministratorAccess; a
    user whose policy cannot be attached is deleted again."""
    if not isinstance(username, str) or not _USER_NAME.match(username):
        raise AccountError("An AWS user name holds only letters, digits and + = , . @ _ - (at most 64 of them); %r "
                           "holds other characters" % (username,))
    iam = _account_client(_account_session(region, profile, key_id, secret), "iam")
    user = _account_call(iam, "create_user", UserName=username, Tags=[{"Key": "email", "Value": email}])["User"]
    if admin:
        try:
            _account_call(iam, "attach_user_policy", UserName=username, PolicyArn=ADMIN_POLICY_ARN)
        except AccountError as e:
            try:
                _account_call(iam, "delete_user", UserName=username)
                after = "so it was deleted again"
            except AccountError as gone:
                after = "and deleting it again failed too: %s" % gone.msg
            raise AccountError("The AWS user %s was made, but attaching AdministratorAccess failed (%s), %s"
                               % (username, e.msg, after), e.code, e.details) from None
    return _user_of(user["Arn"], user["UserName"])
