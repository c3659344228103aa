"""Accounts through boto3: whom credentials belong to and new administrator
users, as STS and IAM see the calls (botocore's Stubber), every failure in
the user's words, and against moto_server what the calls leave behind."""
import os
import socket
import time

import boto3
import pytest
from botocore.stub import Stubber

from hlv_engine.cloud import aws

KEY_ID, SECRET = "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"


@pytest.fixture
def stubbed(monkeypatch):
    """The account functions' clients, one per service, each under a Stubber."""
    monkeypatch.delenv(aws.ENDPOINT_ENV, raising=False)
    sess = boto3.session.Session(aws_access_key_id=KEY_ID, aws_secret_access_key=SECRET, region_name="us-east-1")
    clients = {s: sess.client(s, config=aws.client_config()) for s in ("sts", "iam")}
    stubs = {s: Stubber(c) for s, c in clients.items()}
    for st in stubs.values():
        st.activate()
    monkeypatch.setattr(aws, "_account_client", lambda _sess, service: clients[service])
    yield stubs
    for st in stubs.values():
        st.assert_no_pending_responses()
        st.deactivate()


def _identity(arn, account="123456789012"):
    return {"UserId": "AIDA1234567890", "Account": account, "Arn": arn}


def _user(name="ann", account="123456789012"):
    return {"Path": "/", "UserName": name, "UserId": "AIDA1234567890ABCDEF",
            "Arn": "arn:aws:iam::%s:user/%s" % (account, name), "CreateDate": "2024-01-01T00:00:00Z"}


def test_who_am_i_asks_iam_for_a_users_name_only(stubbed):
    stubbed["sts"].add_response("get_caller_identity", _identity("arn:aws:iam::123456789012:user/dev/ann"), {})
    stubbed["iam"].add_response("get_user", {"User": _user("ann")}, {})
    assert aws.who_am_i("eu-west-1", None, KEY_ID, SECRET) == {
        "account_id": "123456789012", "username": "ann", "arn": "arn:aws:iam::123456789012:user/dev/ann"}
    # an assumed role has no IAM user: its name is the ARN's last part, and GetUser is not called
    stubbed["sts"].add_response("get_caller_identity",
                                _identity("arn:aws:sts::210987654321:assumed-role/Admin/ann-session",
                                          "210987654321"), {})
    assert aws.who_am_i("local", None, KEY_ID, SECRET) == {
        "account_id": "210987654321", "username": "ann-session",
        "arn": "arn:aws:sts::210987654321:assumed-role/Admin/ann-session"}


def test_create_user_tags_and_makes_it_administrator(stubbed):
    iam = stubbed["iam"]
    iam.add_response("create_user", {"User": _user("bob")},
                     {"UserName": "bob", "Tags": [{"Key": "email", "Value": "bob@example.com"}]})
    iam.add_response("attach_user_policy", {}, {"UserName": "bob", "PolicyArn": aws.ADMIN_POLICY_ARN})
    assert aws.create_user("us-east-1", None, KEY_ID, SECRET, "bob", "bob@example.com") == {
        "account_id": "123456789012", "username": "bob", "arn": "arn:aws:iam::123456789012:user/bob"}


@pytest.mark.parametrize("delete_fails", [False, True])
def test_a_failed_attach_deletes_the_user_again(stubbed, delete_fails):
    iam = stubbed["iam"]
    iam.add_response("create_user", {"User": _user("bob")}, {"UserName": "bob", "Tags": [{"Key": "email", "Value": "b"}]})
    iam.add_client_error("attach_user_policy", "AccessDenied", "not authorized to perform: iam:AttachUserPolicy")
    if delete_fails:
        iam.add_client_error("delete_user", "AccessDenied", "not authorized to perform: iam:DeleteUser",
                             expected_params={"UserName": "bob"})
    else:
        iam.add_response("delete_user", {}, {"UserName": "bob"})
    with pytest.raises(aws.AccountError) as e:
        aws.create_user("us-east-1", None, KEY_ID, SECRET, "bob", "b")
    assert "attaching AdministratorAccess failed" in e.value.msg
    assert ("deleting it again failed too" in e.value.msg) == delete_fails
    assert ("so it was deleted again" in e.value.msg) == (not delete_fails)
    assert e.value.code == "ACCESS_DENIED"


@pytest.mark.parametrize("call, aws_code, code, msg", [
    ("get_caller_identity", "AccessDenied", "ACCESS_DENIED", "User: x is not authorized"),
    ("get_user", "AccessDenied", "ACCESS_DENIED", "User: x is not authorized"),
    ("get_caller_identity", "UnauthorizedOperation", "ACCESS_DENIED", "User: x is not authorized"),
    ("get_caller_identity", "InvalidClientTokenId", "", "The AWS keys were refused"),
    ("get_caller_identity", "SignatureDoesNotMatch", "", "The AWS keys were refused"),
    ("create_user", "EntityAlreadyExists", "", "The AWS user ann exists already"),
    ("create_user", "LimitExceeded", "", "AWS refused create_user: User: x is not authorized"),
])
def test_aws_answers_become_the_users_words(stubbed, call, aws_code, code, msg):
    if call == "get_user":
        stubbed["sts"].add_response("get_caller_identity", _identity("arn:aws:iam::1:user/ann"), {})
    service = "sts" if call == "get_caller_identity" else "iam"
    stubbed[service].add_client_error(call, aws_code, "User: x is not authorized")
    with pytest.raises(aws.AccountError) as e:
        if call == "create_user":
            aws.create_user("us-east-1", None, KEY_ID, SECRET, "ann", "a@example.com")
        else:
            aws.who_am_i("us-east-1", None, KEY_ID, SECRET)
    assert (e.value.msg, e.value.code) == (msg, code)
    assert SECRET not in str(e.value) + e.value.details


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_unreachable_and_silent_aws_end_within_the_clients_limits(monkeypatch):
    monkeypatch.setenv(aws.ENDPOINT_ENV, "http://127.0.0.1:%d" % _closed_port())
    with pytest.raises(aws.AccountError, match="AWS cannot be reached") as e:
        aws.who_am_i("local", None, KEY_ID, SECRET)
    assert e.value.code == "SERVICE_UNREACHABLE"
    # a listener that takes the connection and never answers: one read limit, no retry
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    monkeypatch.setenv(aws.ENDPOINT_ENV, "http://127.0.0.1:%d" % silent.getsockname()[1])
    started = time.monotonic()
    try:
        with pytest.raises(aws.AccountError, match="AWS cannot be reached") as e:
            aws.create_user("local", None, KEY_ID, SECRET, "ann", "a@example.com")
    finally:
        silent.close()
    assert e.value.code == "SERVICE_UNREACHABLE"
    assert time.monotonic() - started < 10  # a hang check, not a speed goal
    cfg = aws._account_client(aws._account_session("local", None, KEY_ID, SECRET), "iam").meta.config
    assert (cfg.connect_timeout, cfg.read_timeout, cfg.retries["total_max_attempts"]) == (3, 5, 1)


@pytest.mark.parametrize("url, honoured", [
    ("http://127.0.0.1:5000", True), ("http://localhost:5000", True), ("https://127.0.0.1:5000", False),
    ("http://169.254.169.254", False), ("http://localhost.example.com:5000", False)])
def test_the_endpoint_override_is_honoured_only_for_loopback(monkeypatch, url, honoured):
    monkeypatch.setenv(aws.ENDPOINT_ENV, url)
    for service in ("sts", "iam"):
        c = aws._account_client(aws._account_session("local", None, KEY_ID, SECRET), service)
        assert (c.meta.endpoint_url == url) == honoured
        assert c.meta.region_name in ("us-east-1", "aws-global")  # IAM is global; STS goes to us-east-1


@pytest.fixture
def aws_home(tmp_path, monkeypatch):
    """A HOME of its own whose ~/.aws the test writes; no AWS setting of the environment."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / ".aws").mkdir()
    return tmp_path / ".aws"


def test_profiles_and_the_credentials_each_way_gives(aws_home, monkeypatch):
    (aws_home / "config").write_text("[default]\nregion = eu-west-1\n[profile dev]\nregion = us-east-1\n"
                                     "[profile empty]\nregion = us-east-1\n")
    (aws_home / "credentials").write_text("[dev]\naws_access_key_id = AKIADEV\naws_secret_access_key = s\n")
    assert aws.available_profiles() == ["default", "dev", "empty"]
    assert aws._account_session("local", "dev", None, None).get_credentials().access_key == "AKIADEV"
    # keys of the environment never stand in for a profile's or for missing ones
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIAENV")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret")
    for profile, key_id, secret, msg in [
            ("nope", None, None, "There is no AWS profile nope on this machine"),
            ("empty", None, None, "The AWS profile empty holds no credentials"),
            (None, KEY_ID, "", "Both AWS keys are needed"),
            (None, "", "", "Both AWS keys are needed")]:
        with pytest.raises(aws.AccountError, match=msg):
            aws.who_am_i("local", profile, key_id, secret)
    (aws_home / "config").write_text("[default\nregion")
    with pytest.raises(Exception, match="config"):
        aws.available_profiles()


# --- against moto_server ---

@pytest.fixture
def moto(moto_with, monkeypatch):
    # AdministratorAccess is one of AWS's managed policies
    monkeypatch.setenv(aws.ENDPOINT_ENV, moto_with(MOTO_IAM_LOAD_MANAGED_POLICIES="true"))
    return aws._account_client(aws._account_session("local", None, KEY_ID, SECRET), "iam")


def test_a_created_user_has_its_tag_and_policy_and_is_whom_its_keys_name(moto):
    made = aws.create_user("local", None, KEY_ID, SECRET, "ann", "ann@example.com")
    assert made["username"] == "ann" and made["arn"].endswith(":user/ann")
    assert moto.list_user_tags(UserName="ann")["Tags"] == [{"Key": "email", "Value": "ann@example.com"}]
    policies = moto.list_attached_user_policies(UserName="ann")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in policies] == [aws.ADMIN_POLICY_ARN]
    key = moto.create_access_key(UserName="ann")["AccessKey"]
    me = aws.who_am_i("eu-west-1", None, key["AccessKeyId"], key["SecretAccessKey"])
    assert (me["username"], me["account_id"]) == ("ann", made["account_id"])
    with pytest.raises(aws.AccountError, match="The AWS user ann exists already"):
        aws.create_user("local", None, KEY_ID, SECRET, "ann", "ann@example.com")


def test_moto_access_control_denies_a_user_without_rights(moto_with, monkeypatch):
    url = moto_with(INITIAL_NO_AUTH_ACTION_COUNT="2")
    monkeypatch.setenv(aws.ENDPOINT_ENV, url)
    iam = aws._account_client(aws._account_session("local", None, KEY_ID, SECRET), "iam")
    iam.create_user(UserName="limited")
    key = iam.create_access_key(UserName="limited")["AccessKey"]
    with pytest.raises(aws.AccountError) as e:
        aws.who_am_i("local", None, key["AccessKeyId"], key["SecretAccessKey"])
    assert e.value.code == "ACCESS_DENIED" and "iam:GetUser" in e.value.msg



SHELL_CHARACTERS = [
    ("AKIA;$(touch /tmp/halvora_x)", None, "An AWS access key id holds only letters and digits"),
    ("AKIA EXAMPLE KEY 01", None, "An AWS access key id holds only letters and digits"),
    ("AKIA/EXAMPLE/KEY01", "ann", "An AWS access key id holds only letters and digits"),
    (KEY_ID, "ann;$(id)", "An AWS user name holds only letters, digits"),
    (KEY_ID, "bob`id` x", "An AWS user name holds only letters, digits"),
]


def test_shell_characters_and_answers_that_are_not_the_result_are_account_errors(moto):
    for key_id, username, said in SHELL_CHARACTERS:
        with pytest.raises(aws.AccountError, match=said):
            if username is None:
                aws.who_am_i("local", None, key_id, SECRET)
            else:
                aws.create_user("local", None, key_id, SECRET, username, "a@example.com")
    assert moto.list_users()["Users"] == []
    # moto files a request it cannot place under S3 and answers with a bucket list
    sess = boto3.session.Session(aws_access_key_id="AKIA EX/AMPLE", aws_secret_access_key=SECRET,
                                 region_name="us-east-1")
    with pytest.raises(aws.AccountError) as e:
        aws._account_call(aws._account_client(sess, "sts"), "get_caller_identity")
    assert e.value.msg == ("AWS answered get_caller_identity with something that is not its result; check the keys "
                           "and the region")
    assert SECRET not in e.value.msg + e.value.details
