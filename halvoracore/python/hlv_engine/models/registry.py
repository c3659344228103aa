"""The node's model registry: experiments, runs, registered models and their
versions, the model files of runs and the index of builds, in SQLite stores
inside the node's home folder.

Addresses: "models:/<name>/<version|latest|Staging|Production>" and
"runs:/<run id>/model". Stores: none or "" is the node's default store
(/home/ubuntu/models/registry.db); "sqlite:///<path>" a store relative to
/home/ubuntu, "sqlite:////home/ubuntu/..." an absolute one, never outside the
node's home."""
import contextlib
import hashlib
import hmac
import html
import io
import json
import os
import re
import sqlite3
import tempfile
import time
import unicodedata
import uuid

from hlv_engine.node.paths import NODE_HOME_PATH, is_inside

MODELS_DIR = "models"
DEFAULT_STORE_NODE_PATH = NODE_HOME_PATH + "/" + MODELS_DIR + "/registry.db"
INDEX_FILE_NAME = "index.html"


class RegistryError(ValueError):
    """A refusal whose text is the answer's message."""


def node_home():
    """The local folder that stands for /home/ubuntu in this process."""
    return os.path.realpath(os.environ.get("HALVORA_NODE_HOME") or os.path.expanduser("~"))


def default_store_path(home=None):
    """The local path of the default store: the node home's models/registry.db,
    resolved, so a link planted as models/ cannot carry it out of the home."""
    home = os.path.realpath(home or node_home())
    local = os.path.realpath(os.path.join(home, MODELS_DIR, "registry.db"))
    if not is_inside(local, home) or local == home:
        raise RegistryError("The store %s lies outside the node's home folder %s"
                            % (DEFAULT_STORE_NODE_PATH, NODE_HOME_PATH))
    return local


def index_path(store_path):
    """The index page the registry keeps beside a store."""
    return os.path.join(os.path.dirname(store_path), INDEX_FILE_NAME)


_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.\-]*):")


def store_path(uri, home=None):
    """The local path of the store an address names. Only the scheme of a
    refused address is ever repeated: the rest may hold a password."""
    home = home or node_home()
    if uri is None or not str(uri).strip():
        return default_store_path(home)
    uri = str(uri).strip()
    if not uri.startswith("sqlite:///"):
        m = _SCHEME.match(uri)
        scheme = m.group(1) if m else "such"
        raise RegistryError("This node's model registry reads sqlite:/// stores in its own folder; %s stores are "
                            "not available (MLflow is not installed)" % scheme)
    rest = uri[len("sqlite:///"):].split("?", 1)[0]
    if not rest or "\x00" in rest:
        raise RegistryError("The store address names no file")
    if rest.startswith("/"):
        if rest != NODE_HOME_PATH and not rest.startswith(NODE_HOME_PATH + "/"):
            raise RegistryError("The store %s lies outside the node's home folder %s" % (rest, NODE_HOME_PATH))
        rest = rest[len(NODE_HOME_PATH):].lstrip("/")
    local = os.path.realpath(os.path.join(home, rest))
    if not is_inside(local, home) or local == os.path.realpath(home):
        raise RegistryError("The store %s lies outside the node's home folder %s" % (rest, NODE_HOME_PATH))
    return local


# ---- the model key ----

def model_key():
    """The node's key for model files, from HALVORA_MODEL_KEY_FILE."""
    path = os.environ.get("HALVORA_MODEL_KEY_FILE")
    if not path:
        raise RegistryError("This process has no model key (HALVORA_MODEL_KEY_FILE is not set), so it cannot "
                            "read or write models of this node's registry")
    try:
        with open(path, "rb") as f:
            key = f.read()
    except OSError as e:
        raise RegistryError("The node's model key cannot be read (%s)" % e.strerror) from None
    if len(key) < 16:
        raise RegistryError("The node's model key is damaged")
    return key


def digest_of(data, key=None):
    return hmac.new(key or model_key(), data, hashlib.sha256).hexdigest()


# ---- addresses ----

RUN_ID = re.compile(r"^[0-9a-fA-F]{32}$")
_VERSION = re.compile(r"^(?:[0-9]{1,9}|latest|Staging|Production)$")
GRAMMAR = ('"models:/<name>/<version>" (a version number, "latest", "Staging" or "Production") or '
           '"runs:/<run id>/model" (32 hexadecimal characters)')
STAGES = ("None", "Staging", "Production")


def valid_name(name):
    return isinstance(name, str) and name.strip() != "" and not any(
        c == "/" or unicodedata.category(c) == "Cc" for c in name)


def parse_address(uri):
    """("run", run_id) or ("model", name, version); RegistryError quoting the
    grammar for anything else."""
    text = uri.strip() if isinstance(uri, str) else ""
    if text.startswith("models:/"):
        name, sep, version = text[len("models:/"):].rpartition("/")
        if sep and valid_name(name) and _VERSION.match(version):
            return ("model", name, version)
    elif text.startswith("runs:/") and text.endswith("/model"):
        run_id = text[len("runs:/"):-len("/model")]
        if RUN_ID.match(run_id):
            return ("run", run_id.lower())
    raise RegistryError("'%s' is no model address; addresses read %s" % (_shown(text), GRAMMAR))


def _shown(text):
    # A refused address is quoted, but never at length nor with what a store URL could hide.
    text = "".join(c if unicodedata.category(c) != "Cc" else "?" for c in text)
    text = re.sub(r"//[^/@]*@", "//…@", text)
    return text if len(text) <= 200 else text[:200] + "…"


def now_ms():
    return int(time.time() * 1000)


def new_run_id():
    return uuid.uuid4().hex


# ---- stores ----

_SCHEMA = """
CREATE TABLE IF NOT EXISTS experiments(
    experiment_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS runs(
    run_id TEXT PRIMARY KEY, experiment_id INTEGER NOT NULL, name TEXT, state TEXT NOT NULL,
    params TEXT NOT NULL DEFAULT '{}', metrics TEXT NOT NULL DEFAULT '{}', start_ms INTEGER, end_ms INTEGER);
CREATE TABLE IF NOT EXISTS artifacts(
    run_id TEXT NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL, digest TEXT NOT NULL,
    sklearn_version TEXT NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY(run_id, name));
CREATE TABLE IF NOT EXISTS models(
    name TEXT PRIMARY KEY, name_folded TEXT NOT NULL, created_ms INTEGER NOT NULL, latest_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS models_by_time ON models(latest_ms DESC, name);
CREATE TABLE IF NOT EXISTS versions(
    name TEXT NOT NULL, version INTEGER NOT NULL, run_id TEXT NOT NULL, stage TEXT NOT NULL DEFAULT 'None',
    created_ms INTEGER NOT NULL, PRIMARY KEY(name, version), UNIQUE(name, run_id));
CREATE INDEX IF NOT EXISTS versions_by_stage ON versions(name, stage, version);
CREATE TABLE IF NOT EXISTS builds(
    build_id TEXT PRIMARY KEY, model_dir TEXT NOT NULL UNIQUE, slug TEXT NOT NULL, version_no INTEGER NOT NULL,
    store TEXT, state TEXT NOT NULL, state_msg TEXT, config TEXT NOT NULL, pid INTEGER, pid_start TEXT,
    created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS builds_by_slug ON builds(slug, version_no);
"""

_BUSY_MS = 30000


class Store:
    """One SQLite store; every write is one transaction. The store's index
    page is rewritten after each change that shows on it."""

    def __init__(self, path, home=None):
        self.path = path
        self.home = os.path.realpath(home or node_home())
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.db = sqlite3.connect(path, timeout=_BUSY_MS / 1000, isolation_level=None, check_same_thread=False)
        self.db.execute("PRAGMA busy_timeout=%d" % _BUSY_MS)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(_SCHEMA)
        try:
            os.chmod(path, 0o600)
        except OSError:
            pass

    def close(self):
        self.db.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @contextlib.contextmanager
    def write(self):
        """A transaction that takes the write lock at once, so two writers
        never both read the same next number."""
        self.db.execute("BEGIN IMMEDIATE")
        try:
            yield self.db
        except BaseException:
            self.db.execute("ROLLBACK")
            raise
        self.db.execute("COMMIT")

    def one(self, sql, args=()):
        return self.db.execute(sql, args).fetchone()

    # ---- experiments and runs ----

    def experiment_id(self, name):
        name = name if isinstance(name, str) and name.strip() else "Default"
        with self.write() as db:
            row = db.execute("SELECT experiment_id FROM experiments WHERE name=?", (name,)).fetchone()
            if row:
                return str(row[0])
            cur = db.execute("INSERT INTO experiments(name, created_ms) VALUES(?, ?)", (name, now_ms()))
            return str(cur.lastrowid)

    def start_run(self, experiment_id, name, params=None):
        run_id = new_run_id()
        with self.write() as db:
            db.execute("INSERT INTO runs(run_id, experiment_id, name, state, params, start_ms) VALUES(?,?,?,?,?,?)",
                       (run_id, int(experiment_id), name, "RUNNING", json.dumps(params or {}, default=str),
                        now_ms()))
        return run_id

    def end_run(self, run_id, metrics=None, state="FINISHED", params=None):
        with self.write() as db:
            if params is not None:
                old = json.loads(db.execute("SELECT params FROM runs WHERE run_id=?", (run_id,)).fetchone()[0])
                old.update(params)
                db.execute("UPDATE runs SET params=? WHERE run_id=?", (json.dumps(old, default=str), run_id))
            db.execute("UPDATE runs SET state=?, metrics=?, end_ms=? WHERE run_id=?",
                       (state, json.dumps(metrics or {}, default=_number), now_ms(), run_id))
        self.write_index()

    def log_model(self, run_id, model, folder, name="model"):
        """Writes the model file of a run into folder and records its digest;
        the file is written whole under a temporary name first."""
        import joblib
        import sklearn
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "model_%s.joblib" % run_id)
        buf = io.BytesIO()
        joblib.dump(model, buf)
        data = buf.getvalue()
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
        with self.write() as db:
            db.execute("INSERT OR REPLACE INTO artifacts(run_id, name, path, digest, sklearn_version, created_ms) "
                       "VALUES(?,?,?,?,?,?)", (run_id, name, path, digest_of(data), sklearn.__version__, now_ms()))
        return path

    def run(self, run_id):
        row = self.one("SELECT run_id, experiment_id, name, state, params, metrics, start_ms, end_ms FROM runs "
                       "WHERE run_id=?", (run_id,))
        if not row:
            return None
        return {"run_id": row[0], "experiment_id": str(row[1]), "name": row[2], "state": row[3],
                "params": json.loads(row[4]), "metrics": json.loads(row[5]), "start_ms": row[6], "end_ms": row[7]}

    # ---- registered models ----

    def register(self, name, run_id):
        """The version of name that holds run_id: the next one, or the one it
        already has."""
        if not valid_name(name):
            raise RegistryError("A registered model needs a name without \"/\" or control characters")
        with self.write() as db:
            row = db.execute("SELECT version FROM versions WHERE name=? AND run_id=?", (name, run_id)).fetchone()
            if row:
                return row[0]
            (last,) = db.execute("SELECT coalesce(max(version), 0) FROM versions WHERE name=?", (name,)).fetchone()
            t = now_ms()
            db.execute("INSERT INTO versions(name, version, run_id, stage, created_ms) VALUES(?,?,?,?,?)",
                       (name, last + 1, run_id, "None", t))
            db.execute("INSERT INTO models(name, name_folded, created_ms, latest_ms) VALUES(?,?,?,?) "
                       "ON CONFLICT(name) DO UPDATE SET latest_ms=excluded.latest_ms",
                       (name, name.casefold(), t, t))
        self.write_index()
        return last + 1

    def transition_stage(self, name, version, stage):
        if stage not in STAGES:
            raise RegistryError("A stage is one of %s" % ", ".join('"%s"' % s for s in STAGES))
        with self.write() as db:
            cur = db.execute("UPDATE versions SET stage=? WHERE name=? AND version=?", (stage, name, int(version)))
            if cur.rowcount == 0:
                raise RegistryError("No model at models:/%s/%s in this node's registry" % (name, version))
        self.write_index()

    _SEARCH = """
        SELECT m.name,
          (SELECT max(version) FROM versions WHERE name=m.name),
          (SELECT created_ms FROM versions WHERE name=m.name ORDER BY version DESC LIMIT 1),
          (SELECT max(version) FROM versions WHERE name=m.name AND stage='Staging'),
          (SELECT created_ms FROM versions WHERE name=m.name AND stage='Staging' ORDER BY version DESC LIMIT 1),
          (SELECT max(version) FROM versions WHERE name=m.name AND stage='Production'),
          (SELECT created_ms FROM versions WHERE name=m.name AND stage='Production' ORDER BY version DESC LIMIT 1)
        FROM models m WHERE instr(m.name_folded, ?) > 0
        ORDER BY m.latest_ms DESC, m.name LIMIT ?"""

    def search(self, text, max_results):
        keys = ("model_name", "latest_v", "latest_v_timestamp", "latest_staging_v", "latest_staging_timestamp",
                "latest_prod_v", "latest_prod_timestamp")
        rows = self.db.execute(self._SEARCH, (text.casefold(), max_results)).fetchall()
        return [dict(zip(keys, r)) for r in rows]

    def run_of(self, address):
        """The run id an address names, or RegistryError naming the address."""
        kind = address[0]
        if kind == "run":
            if self.one("SELECT 1 FROM runs WHERE run_id=?", (address[1],)):
                return address[1]
        else:
            _, name, version = address
            if version == "latest":
                row = self.one("SELECT run_id FROM versions WHERE name=? ORDER BY version DESC LIMIT 1", (name,))
            elif version in ("Staging", "Production"):
                row = self.one("SELECT run_id FROM versions WHERE name=? AND stage=? ORDER BY version DESC LIMIT 1",
                               (name, version))
            else:
                row = self.one("SELECT run_id FROM versions WHERE name=? AND version=?", (name, int(version)))
            if row:
                return row[0]
        raise RegistryError("No model at %s in this node's registry" % address_text(address))

    def artifact(self, run_id, name="model"):
        row = self.one("SELECT path, digest, sklearn_version FROM artifacts WHERE run_id=? AND name=?",
                       (run_id, name))
        if not row:
            raise RegistryError("No model at runs:/%s/model in this node's registry" % run_id)
        return {"path": row[0], "digest": row[1], "sklearn_version": row[2]}

    def load_artifact(self, run_id):
        """(model, digest): only a file this registry wrote, unchanged, under
        this node's key and this scikit-learn."""
        import joblib
        import sklearn
        a = self.artifact(run_id)
        try:
            with open(a["path"], "rb") as f:
                data = f.read()
        except OSError:
            raise RegistryError("The model file of run %s is missing from the node" % run_id) from None
        if not hmac.compare_digest(digest_of(data), a["digest"]):
            raise RegistryError("This model was not written by this node's registry")
        if a["sklearn_version"] != sklearn.__version__:
            raise RegistryError("This model was written with scikit-learn %s; this node has %s" %
                                (a["sklearn_version"], sklearn.__version__))
        return joblib.load(io.BytesIO(data)), a["digest"]

    # ---- builds (the default store keeps them all) ----

    def build(self, build_id):
        row = self.one("SELECT config, state, state_msg, pid, pid_start, store, model_dir, created_ms, updated_ms "
                       "FROM builds WHERE build_id=?", (build_id,))
        if not row:
            return None
        return {"config": json.loads(row[0]), "state": row[1], "state_msg": row[2], "pid": row[3],
                "pid_start": row[4], "store": row[5], "model_dir": row[6], "created_ms": row[7],
                "updated_ms": row[8]}

    def build_by_dir(self, model_dir):
        row = self.one("SELECT build_id FROM builds WHERE model_dir=?", (model_dir,))
        return self.build(row[0]) if row else None

    def add_build(self, build_id, slug, config, store, folder_exists):
        """Records a QUEUED build under the next free version of its slug; an
        already known build_id comes back as it stands (None, record)."""
        with self.write() as db:
            row = db.execute("SELECT 1 FROM builds WHERE build_id=?", (build_id,)).fetchone()
            if row:
                return False
            (last,) = db.execute("SELECT coalesce(max(version_no), 0) FROM builds WHERE slug=?", (slug,)).fetchone()
            n = last + 1
            while folder_exists(slug, "v%d" % n):
                n += 1
            config = dict(config, short_model_name=slug, version_name="v%d" % n,
                          model_dir="%s/%s/%s/v%d" % (NODE_HOME_PATH, MODELS_DIR, slug, n), state="QUEUED",
                          state_msg=None)
            t = now_ms()
            db.execute("INSERT INTO builds(build_id, model_dir, slug, version_no, store, state, config, created_ms, "
                       "updated_ms) VALUES(?,?,?,?,?,?,?,?,?)",
                       (build_id, config["model_dir"], slug, n, store, "QUEUED", json.dumps(config, default=_number),
                        t, t))
        return True

    def update_build(self, build_id, only_from=None, **fields):
        """Sets the record's state and config fields; with only_from, only
        while the state is one of those. True when it changed."""
        with self.write() as db:
            row = db.execute("SELECT config, state FROM builds WHERE build_id=?", (build_id,)).fetchone()
            if not row or (only_from and row[1] not in only_from):
                return False
            config = json.loads(row[0])
            cols = {k: fields.pop(k) for k in ("pid", "pid_start") if k in fields}
            config.update(fields)
            sets = ", ".join("%s=?" % k for k in cols)
            db.execute("UPDATE builds SET config=?, state=?, state_msg=?, updated_ms=?%s WHERE build_id=?" %
                       ((", " + sets) if sets else ""),
                       (json.dumps(config, default=_number), config.get("state"), config.get("state_msg"),
                        now_ms(), *cols.values(), build_id))
        return True

    def build_of_run(self, run_id):
        """The build whose full or Excel model is run_id."""
        row = self.one("SELECT build_id FROM builds WHERE json_extract(config, '$.log_exp_full_final_run_id')=? "
                       "OR json_extract(config, '$.log_exp_excel_final_run_id')=? ORDER BY created_ms DESC LIMIT 1",
                       (run_id, run_id))
        return self.build(row[0]) if row else None

    def builds_in(self, states):
        marks = ",".join("?" * len(states))
        return [r[0] for r in self.db.execute("SELECT build_id FROM builds WHERE state IN (%s)" % marks,
                                              tuple(states))]

    # ---- the index page ----

    def write_index(self):
        """index.html beside the store: its models, then every run, each in a
        section whose id is the page's fragment ("/models",
        "/experiments/<id>/runs/<run id>"); every stored text escaped."""
        e = html.escape
        db = self.db
        exps = dict(db.execute("SELECT experiment_id, name FROM experiments"))
        run_exp = dict(db.execute("SELECT run_id, experiment_id FROM runs"))
        out = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Models of this node</title>"
               "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
               "td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}"
               "section{margin-bottom:2em}</style></head><body>",
               "<section id=\"/models\"><h1>Registered models</h1><table><tr><th>Model</th><th>Version</th>"
               "<th>Stage</th><th>Registered</th><th>Run</th></tr>"]
        for name, version, run_id, stage, created in db.execute(
                "SELECT v.name, v.version, v.run_id, v.stage, v.created_ms FROM versions v JOIN models m "
                "ON m.name=v.name ORDER BY m.latest_ms DESC, v.name, v.version DESC"):
            link = "#/experiments/%s/runs/%s" % (run_exp.get(run_id, ""), run_id)
            out.append("<tr><td>%s</td><td>%d</td><td>%s</td><td>%s</td><td><a href=\"%s\">%s</a></td></tr>" %
                       (e(name), version, e(stage), _when(created), e(link), e(run_id)))
        out.append("</table></section><h1>Runs</h1>")
        arts = {}
        for run_id, name, path in db.execute("SELECT run_id, name, path FROM artifacts"):
            arts.setdefault(run_id, []).append((name, path))
        for run_id, exp, name, state, params, metrics, start, end in db.execute(
                "SELECT run_id, experiment_id, name, state, params, metrics, start_ms, end_ms FROM runs "
                "ORDER BY start_ms DESC"):
            out.append("<section id=\"%s\"><h2>%s: %s</h2><p>Run %s, %s, started %s%s</p>" % (
                e("/experiments/%s/runs/%s" % (exp, run_id)), e(exps.get(exp, str(exp))), e(name or ""),
                e(run_id), e(state), _when(start), ", ended " + _when(end) if end else ""))
            for title, text in (("Parameters", params), ("Metrics", metrics)):
                items = json.loads(text or "{}")
                if items:
                    out.append("<h3>%s</h3><table>%s</table>" % (title, "".join(
                        "<tr><th>%s</th><td>%s</td></tr>" % (e(str(k)), e(str(v))) for k, v in items.items())))
            if run_id in arts:
                out.append("<h3>Artifacts</h3><ul>%s</ul>" % "".join(
                    "<li>%s: %s</li>" % (e(n), e(_node_path(p, self.home))) for n, p in arts[run_id]))
            out.append("</section>")
        out.append("</body></html>\n")
        target = index_path(self.path)
        fd, tmp = tempfile.mkstemp(prefix=".index.", dir=os.path.dirname(target))
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write("".join(out))
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)


def _when(ms):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(ms / 1000)) if ms else ""


def _node_path(path, home):
    rel = os.path.relpath(path, home)
    return path if rel.startswith("..") else NODE_HOME_PATH + "/" + rel.replace(os.sep, "/")


def _number(v):
    import numpy as np
    if isinstance(v, np.integer):
        return int(v)
    if isinstance(v, np.floating):
        return float(v)
    return str(v)


def address_text(address):
    if address[0] == "run":
        return "runs:/%s/model" % address[1]
    return "models:/%s/%s" % (address[1], address[2])


def open_store(uri=None, home=None, create=True):
    """The store an address names; None when create is false and it does not exist yet."""
    path = store_path(uri, home)
    if not create and not os.path.exists(path):
        return None
    return Store(path, home)


def load_model(uri, store=None):
    """The model an address names in a store of this node; only files this
    registry wrote are ever unpickled."""
    address = parse_address(uri)
    s = open_store(store, create=False)
    if s is None:
        raise RegistryError("No model at %s in this node's registry" % address_text(address))
    with s:
        return s.load_artifact(s.run_of(address))[0]


def transition_stage(name, version, stage, store=None):
    with open_store(store) as s:
        s.transition_stage(name, version, stage)


# ---- builds that ended without saying so ----

STOPPED_DURING = "The node stopped during the build"
STOPPED_BEFORE = "The node stopped before the build started"


def time_limit_text(limit_sec):
    return "The build ran longer than the time limit of %d s and was stopped" % limit_sec


def process_start(pid):
    """A process's start time in clock ticks since boot (/proc), or None."""
    try:
        with open("/proc/%d/stat" % int(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError, ValueError):
        return None


def is_alive(pid, start):
    return bool(pid) and start is not None and process_start(pid) == start


def end_marker(build_id):
    """The reason the node wrote when it ended a build's process, or None."""
    run_dir = os.environ.get("HALVORA_NODE_RUN_DIR")
    if not run_dir or not re.match(r"^[A-Za-z0-9_\-]{1,64}$", build_id or ""):
        return None
    try:
        with open(os.path.join(run_dir, "builds", build_id + ".ended"), encoding="utf-8") as f:
            return f.read().strip() or None
    except OSError:
        return None


def reconcile_builds(store):
    """Turns builds whose process is gone into FAILED, with the reason."""
    node_start = int(os.environ.get("HALVORA_NODE_START_MS") or 0)
    for build_id in store.builds_in(("QUEUED", "RUNNING")):
        b = store.build(build_id)
        if b is None:
            continue
        marker = end_marker(build_id)
        if b["state"] == "RUNNING":
            if is_alive(b["pid"], b["pid_start"]):
                continue
            deadline = b["config"].get("_deadline_ms")
            if marker:
                reason = marker
            elif deadline and now_ms() > deadline:
                reason = time_limit_text(b["config"].get("_limit_sec") or 0)
            else:
                reason = STOPPED_DURING
        elif marker:
            reason = marker
        elif node_start and b["created_ms"] < node_start:
            reason = STOPPED_BEFORE
        else:
            continue
        store.update_build(build_id, only_from=(b["state"],), state="FAILED", state_msg=reason)


def answered(config):
    """A build record as the studio gets it: without the node's own keys."""
    return {k: v for k, v in config.items() if not k.startswith("_")}
