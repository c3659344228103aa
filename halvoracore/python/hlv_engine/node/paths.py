"""Node paths ("/home/ubuntu/...") and where a node keeps them: every path
resolves inside the node's home folder, compared component by component
after links and ".." are resolved."""
import os
import re

# The studio's name for the node's home, handed over by the node; the default
# is the same for the engine run on its own.
NODE_HOME_PATH = os.environ.get("HALVORA_NODE_HOME_PATH") or "/home/ubuntu"
CONFIG_DIR = ".halvora"
DATA_PROFILE_DIR = "profiles"


class NodePathError(ValueError):
    pass


def is_inside(path, folder):
    """True when path, resolved, is folder or lies below it."""
    p = os.path.realpath(path)
    f = os.path.realpath(folder)
    try:
        return os.path.commonpath([p, f]) == f
    except ValueError:
        return False


def unfit_node_path(node_path):
    """Why a node path names no file on the node's file system as written (a
    NUL, a lone surrogate, a name past 255 bytes, a path past 4,095); None
    when it can be held. Cut short or changed, it would land on another
    file's path."""
    shown = node_path if len(node_path) <= 120 else node_path[:120] + "…"
    if "\0" in node_path:
        return "'%s' holds a NUL character, which no file name on the node can hold" % shown.replace("\0", "\\0")
    try:
        raw = node_path.encode("utf-8")
    except UnicodeEncodeError:
        return "'%s' holds a lone surrogate, which is no character: no file name on the node can hold it" % (
            shown.encode("utf-8", "backslashreplace").decode("utf-8"))
    if len(raw) > 4095:
        return "'%s' is %d bytes long; a path on the node has at most 4,095" % (shown, len(raw))
    for name in raw.split(b"/"):
        if len(name) > 255:
            return "'%s' has a name of %d bytes; a file name on the node has at most 255" % (shown, len(name))
    return None


class NodePaths:
    def __init__(self, home):
        self.home = os.path.realpath(home)
        os.makedirs(self.home, exist_ok=True)

    def to_local(self, node_path):
        if not isinstance(node_path, str) or not node_path.strip():
            raise NodePathError("No node path given")
        unfit = unfit_node_path(node_path)
        if unfit:
            raise NodePathError(unfit)
        # "/" separates; a backslash is a character of a name, held as it is
        p = node_path
        if p == NODE_HOME_PATH or p.startswith(NODE_HOME_PATH + "/"):
            rel = p[len(NODE_HOME_PATH):]
        elif p == "~" or p.startswith("~/"):
            rel = p[1:]
        elif p.startswith("/"):
            raise NodePathError("'%s' is outside the node's home folder %s" % (node_path, NODE_HOME_PATH))
        else:
            rel = p
        full = os.path.realpath(os.path.join(self.home, rel.lstrip("/")))
        if not is_inside(full, self.home):
            raise NodePathError("'%s' is outside the node's home folder %s" % (node_path, NODE_HOME_PATH))
        return full

    def to_node(self, local_path):
        rel = os.path.relpath(os.path.realpath(local_path), self.home)
        if rel == ".":
            return NODE_HOME_PATH
        return NODE_HOME_PATH + "/" + rel.replace(os.sep, "/")

    def in_node_words(self, text):
        """text with every path inside the home folder named as the node's
        path: the studio knows the node's paths, not where it keeps them."""
        if not isinstance(text, str) or self.home not in text:
            return text
        return re.sub(re.escape(self.home) + r"(?![\w.-])", lambda m: NODE_HOME_PATH, text)

    def _dir(self, *parts):
        d = os.path.join(self.home, *parts)
        os.makedirs(d, exist_ok=True)
        return d

    def profile_dir(self):
        return self._dir(CONFIG_DIR, DATA_PROFILE_DIR)

    def temp_dir(self):
        return self._dir(CONFIG_DIR, "temp")

    def file_status(self, node_path, recursive):
        """FileStatus dicts of a file, or of the files in a folder; none for a
        path that does not exist."""
        local = self.to_local(node_path)
        base = node_path.rstrip("/") if node_path != "/" else node_path

        def entry(path, shown):
            st = os.stat(path)
            return {"file_path": shown, "file_size": st.st_size, "file_epoch": st.st_mtime}

        if os.path.isfile(local):
            return [entry(local, base)]
        if not os.path.isdir(local):
            return []
        out = []
        for root, dirs, files in os.walk(local):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(root, name)
                # A link may point out of the node folder: never list through it.
                if not is_inside(full, self.home) or not os.path.isfile(full):
                    continue
                out.append(entry(full, base + "/" + os.path.relpath(full, local).replace(os.sep, "/")))
            if not recursive:
                break
        return out
