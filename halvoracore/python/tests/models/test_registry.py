"""The registry's stores: where an address puts them, and what it refuses."""
import os

import pytest

from hlv_engine.models import registry


def test_store_addresses_resolve_inside_the_node_home(tmp_path):
    home = str(tmp_path)
    default = os.path.join(os.path.realpath(home), "models", "registry.db")
    cases = [
        (None, default),
        ("", default),
        ("  ", default),
        ("sqlite:///models/other.db", os.path.join(os.path.realpath(home), "models", "other.db")),
        ("sqlite:////home/ubuntu/exp/r.db", os.path.join(os.path.realpath(home), "exp", "r.db")),
    ]
    for uri, want in cases:
        assert registry.store_path(uri, home) == want, uri
    assert registry.node_index(home) == (default, os.path.join(os.path.dirname(default), "index.html"))


@pytest.mark.parametrize("uri, said", [
    ("postgresql://u:hunter2@h/db", "postgresql stores are not available"),
    ("mysql+pymysql://u:hunter2@h/db", "mysql+pymysql stores are not available"),
    ("http://u:hunter2@127.0.0.1:5000", "http stores are not available"),
    ("hunter2", "such stores are not available"),
    ("sqlite:////etc/passwd", "outside the node's home folder"),
    ("sqlite:///../../x.db", "outside the node's home folder"),
    ("sqlite:////home/ubuntu", "outside the node's home folder"),
    ("sqlite:///", "names no file"),
])
def test_other_stores_are_refused_naming_only_their_scheme(tmp_path, uri, said):
    with pytest.raises(registry.RegistryError) as e:
        registry.store_path(uri, str(tmp_path))
    assert said in str(e.value)
    assert "hunter2" not in str(e.value)
