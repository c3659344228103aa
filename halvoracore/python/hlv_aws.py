"""AWS calls of the core library, through boto3."""

import json

_TRUST = {
    "Version": "2012-10-17",
    "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"},
                   "Action": "sts:AssumeRole"}],
}


def session(region, profile=None, key_id=None, secret=None):
    import boto3
    if profile:
        return boto3.session.Session(profile_name=profile, region_name=region)
    return boto3.session.Session(aws_access_key_id=key_id, aws_secret_access_key=secret,
                                 region_name=region)


def _client(sess, name):
    from botocore.config import Config
    # Fail fast when AWS cannot be reached, rather than retry for minutes.
    return sess.client(name, config=Config(connect_timeout=5, read_timeout=15,
                                           retries={"max_attempts": 2}))


def get_my_instance_profile(region, profile, key_id, secret, profile_name, role_name):
    """The instance profile's name, made with its role when it is missing."""
    iam = _client(session(region, profile, key_id, secret), "iam")
    try:
        iam.get_instance_profile(InstanceProfileName=profile_name)
        return profile_name
    except iam.exceptions.NoSuchEntityException:
        pass
    try:
        iam.get_role(RoleName=role_name)
    except iam.exceptions.NoSuchEntityException:
        iam.create_role(RoleName=role_name, AssumeRolePolicyDocument=json.dumps(_TRUST))
    iam.create_instance_profile(InstanceProfileName=profile_name)
    iam.add_role_to_instance_profile(InstanceProfileName=profile_name, RoleName=role_name)
    return profile_name
