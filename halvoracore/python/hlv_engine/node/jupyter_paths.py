"""Jupyter server extension of a node: the studio's page addresses on the
classic notebook server.

The studio opens "/lab" and "/doc/tree/<path>"; notebook 6.4 serves "/tree",
"/notebooks/<path>" and "/edit/<path>". These handlers redirect the first to
the second. Every handler needs a login: a first address carrying
"token=" logs in (Jupyter sets its cookie) and the redirect drops the token.
Paths are resolved inside the server's root; ".." or a link leading out of
it gives 404, as a missing path does.
"""
import html
import os

from tornado import web

from notebook.base.handlers import IPythonHandler
from notebook.utils import url_escape, url_path_join


class LabRedirect(IPythonHandler):
    @web.authenticated
    def get(self, _rest=None):
        self.redirect(url_path_join(self.base_url, "tree"))


def resolve_inside(root, rel):
    """The real path of rel inside root and its kind ("dir", "notebook",
    "file"), or None when it is missing or leaves root. A leading "/"
    counts from root."""
    parts = [p for p in rel.split("/") if p not in ("", ".")]
    if ".." in parts:
        return None
    real_root = os.path.realpath(root)
    target = os.path.realpath(os.path.join(real_root, *parts))
    if target != real_root and not target.startswith(real_root + os.sep):
        return None
    if os.path.isdir(target):
        kind = "dir"
    elif os.path.isfile(target):
        kind = "notebook" if target.endswith(".ipynb") else "file"
    else:
        return None
    return "/".join(parts), kind


class DocTreeRedirect(IPythonHandler):
    @web.authenticated
    def get(self, rel=""):
        found = resolve_inside(self.settings["server_root_dir"], rel)
        if found is None:
            # Jupyter's own 404 page would not say which.
            self.set_status(404)
            self.set_header("Content-Type", "text/html; charset=utf-8")
            self.finish("<!DOCTYPE html>\n<html><head><title>Not found</title></head><body>"
                        "<p>No such file or folder: %s</p></body></html>\n" % html.escape(rel))
            return
        path, kind = found
        prefix = {"dir": "tree", "notebook": "notebooks", "file": "edit"}[kind]
        self.redirect(url_path_join(self.base_url, prefix, url_escape(path)))


def load_jupyter_server_extension(nbapp):
    web_app = nbapp.web_app
    base = web_app.settings["base_url"]
    web_app.add_handlers(
        ".*$",
        [
            (url_path_join(base, r"/lab/?"), LabRedirect),
            (url_path_join(base, r"/lab/(.*)"), LabRedirect),
            (url_path_join(base, r"/doc/tree/?"), DocTreeRedirect),
            (url_path_join(base, r"/doc/tree/(.*)"), DocTreeRedirect),
        ],
    )
