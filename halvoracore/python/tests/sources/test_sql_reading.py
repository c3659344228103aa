"""Our reading of a query text against the server's own: seeded texts built
from the edges where readings part (blanks and line ends after "--" and
inside names, versioned comments above and below the server's version
with quotes and comment marks inside, nested comments, dollar quotes next
to letters and blanks, escapes under each session mode). From our tokens
alone we say which columns the server returns, or that it refuses the
text; the live server must answer the same for every text we do not
refuse ourselves."""
import contextlib
import random
import re

import psycopg2
import pymysql
import pytest

from hlv_engine.sources import SourceError, relational, sql_text

SEED = 20261228
TEXTS_PER_MODE = 2500

# Every character Unicode calls a blank or a line end, the ASCII controls
# beside them, and the zero-width ones that look like nothing.
SPACES = [chr(c) for c in range(0x3001) if chr(c).isspace()] + ["\x7f", "\u180e", "\u200b", "\u2060", "\ufeff"]
LINE_ENDS = ["\n", "\r", "\r\n", "\u2028", "\u2029", "\x85", "\f", "\v", ""]


class Texts:
    """One text at a time: its items are "<value> AS m<k>"; the edges put
    more items (", 7 AS h<k>") where only some readings see them."""

    def __init__(self, rng, server, version=None):
        self.rng, self.server, self.version = rng, server, version
        self.hidden = 0

    def pick(self, seq):
        return self.rng.choice(seq)

    def blank(self):
        return " " if self.rng.random() < 0.8 else self.pick(SPACES)

    def hide(self):
        self.hidden += 1
        return ", 7 AS h%d" % self.hidden

    def mix(self, atoms, most=6):
        out = []
        for _ in range(self.rng.randint(0, most)):
            a = self.pick(atoms)
            out.append(a() if callable(a) else a)
        return "".join(out)

    def atoms(self, extra):
        return [self.hide, " ", "a", "'", '"', "`", "\\", "''", "--", "-- ", "#", "\n", "\r", "/*", "*/", "/* x */",
                "$$", "$x$", "\xa0", "\u3000"] + extra

    def text(self):
        self.hidden = 0
        parts = ["SELECT"]
        for k in range(self.rng.randint(1, 4)):
            parts.append(self.blank() if k == 0 else "," + self.blank())
            parts.append("%s%sAS%s%s" % (self.value(k), self.blank(), self.blank(), self.alias(k)))
            if self.rng.random() < 0.8:
                parts.append(self.edge())
        return "".join(parts)

    def value(self, k):
        if self.rng.random() < 0.5:
            return str(k)
        if self.server == "mysql":
            quote = self.pick(["'", '"'])
            prefix = self.pick(["", "", "N", "_utf8mb4"]) if quote == "'" else ""
            body = ["a", "\\'", "''", "\\\\", "\\", '\\"', '""', quote + self.hide()[1:] + ", " + quote, "%", "\xa0",
                    "--", "#", "/*", "*/", "`"]
        else:
            quote = "'"
            prefix = self.pick(["", "", "E", "e", "U&", "u&", "N", "B", "X"])
            if self.rng.random() < 0.3:
                tag = self.pick(["$$", "$x$", "$a1$", "$_$", "$\xe9$"])
                return tag + self.mix([self.hide, "$", "x$", "$x", "'", "\\", " ", "$$", "$y$"]) + tag
            body = ["a", "\\'", "''", "\\\\", "\\", "01", "\\0041", "' " + self.hide()[1:] + ", '", "$$", "--", "/*"]
        return prefix + quote + self.mix(body) + quote

    def alias(self, k):
        r = self.rng.random()
        if r < 0.5:
            return "m%d" % k
        if r < 0.7:
            return "m%d%sz" % (k, self.pick(SPACES))
        inside = ["a", " ", "\xa0", "\u3000", "'", '"', "`", "--", "#", "/*", "*/", "\n", "\\", "$x$"]
        if self.server == "mysql":
            quote = self.pick(["`", '"'])
        else:
            quote = '"'
            if self.rng.random() < 0.3:
                return 'U&"m%d%s"' % (k, self.mix(["\\00e9", "\\+0000e9", "a", "\\\\", " "]))
        return quote + "m%d" % k + self.mix(inside + [quote * 2]) + quote

    def edge(self):
        if self.server == "mysql":
            kind = self.pick(["dash", "hash", "block", "version", "version", "version"])
        else:
            kind = self.pick(["dash", "block", "dollar", "dollar"])
        if kind == "dash":
            return self.blank() + "--" + self.pick(SPACES + ["", "-", "x"]) + self.hide() + self.pick(LINE_ENDS)
        if kind == "hash":
            return " #" + self.hide() + self.pick(LINE_ENDS)
        if kind == "block":
            return " /*" + self.mix(self.atoms([]), 8) + "*/"
        if kind == "version":
            v = self.version
            version = self.pick(["", "1234", "50000", "50699", "50700", "80000", "99999", "100000", str(v), str(v + 1),
                                 str(v - 1), str(v // 100 * 100), str(v // 100 * 100 + 100), "999999", "1011000"])
            return (self.blank() + self.pick(["/*!", "/*!", "/*M!", "/*M!", "/*m!"]) + version + self.blank()
                    + self.mix(self.atoms(["'*/'", "`*/`", "/*!50000 x */"]), 7) + self.pick(["*/", "*/", "*/ */"]))
        # A dollar quote straight after a name, a blank or a letter.
        tag = self.pick(["$$", "$x$", "$a1$", "$1$", "$_$", "$\xe9$"])
        return (self.pick(["", " ", "\xa0", "\u3000", "a", "_", "1", "\xe9"]) + tag + self.hide()
                + self.pick(["", tag, " " + tag, "$y$", tag + " AS q"]) + self.pick(["", self.hide()]))


def _raw(text, t):
    return text[t.start:t.end]


def predict(text, rules):
    """From our tokens: the column names the server returns (None for a
    name we do not foretell), "error" when it must refuse the text, or
    "unsure" where our small grammar does not know."""
    toks = sql_text.code(sql_text.tokens(text, rules))
    if not toks or toks[0].kind != "word" or toks[0].value != "SELECT":
        return "error"
    items, cur = [], []
    for t in toks[1:]:
        if t.kind == "punct" and t.value == ",":
            items.append(cur)
            cur = []
        else:
            cur.append(t)
    items.append(cur)
    names = []
    for item in items:
        name = _item_name(text, item, rules)
        if name in ("error", "unsure"):
            return name
        names.append(name)
    return names


def _item_name(text, item, rules):
    mysql = rules.dialect == "mysql"
    at = next((k for k, t in enumerate(item) if t.kind == "word" and t.value == "AS"), None)
    if at is not None:
        value, rest = item[:at], item[at + 1:]
        if len(rest) != 1:
            return "error"
    elif len(item) > 1 and _value(text, item[:-1], rules) not in ("error", "unsure"):
        value, rest = item[:-1], item[-1:]
    else:
        value, rest = item, []
    judged = _value(text, value, rules)
    if judged != "ok":
        return judged
    if not rest:
        return None
    alias = rest[0]
    if alias.kind == "word":
        if alias.value in ("AS", "SELECT", "E", "N", "U", "B", "X"):
            return "unsure"
        raw = _raw(text, alias)
        return raw if mysql else "".join(ch.lower() if ch.isascii() else ch for ch in raw)
    if alias.kind == "name":
        if _raw(text, alias)[:2] in ("U&", "u&") and not _unicode_escapes_valid(_raw(text, alias)[3:-1]):
            return "error"
        return alias.value
    if alias.kind == "string" and mysql:
        return None
    return "error"


def _unicode_escapes_valid(body):
    i = 0
    while i < len(body):
        if body[i] == "\\":
            if body[i + 1:i + 2] == "\\":
                i += 2
                continue
            m = re.match(r"\+[0-9A-Fa-f]{6}|[0-9A-Fa-f]{4}", body[i + 1:])
            if not m:
                return False
            code = int(m.group(0).lstrip("+"), 16)
            if code == 0 or code > 0x10FFFF or 0xD800 <= code <= 0xDFFF:
                return False
            i += 1 + m.end()
            continue
        i += 1
    return True


def _value(text, toks, rules):
    """"ok" for a number or strings, "unsure" for an expression, "error" else."""
    mysql = rules.dialect == "mysql"
    if len(toks) == 1 and toks[0].kind == "number":
        return "ok"
    k = 0
    if len(toks) > 1 and toks[0].kind == "word" and toks[1].kind == "string" and \
            (toks[0].value == "N" and toks[0].end == toks[1].start or mysql and toks[0].value.startswith("_")):
        k = 1
    strings = toks[k:]
    if strings and all(t.kind == "string" for t in strings):
        if mysql:
            return "ok"
        if len(strings) > 1:
            return "unsure"  # PostgreSQL joins strings only across a line end
        raw = _raw(text, strings[0])
        if raw[:1] in "bBxX":
            digits = "01" if raw[0] in "bB" else "0123456789abcdefABCDEF"
            if any(ch not in digits for ch in strings[0].value):
                return "error"
        if raw[:2] in ("U&", "u&") and (rules.backslash or not _unicode_escapes_valid(strings[0].value)):
            return "error"  # U&'…' is refused without standard strings
        return "ok"
    if any(t.kind == "punct" and t.value in "+-*/%|&^<>=!~:" for t in toks):
        return "unsure"
    return "error"


def _agree(predicted, answer):
    if predicted == "error" or answer == "error":
        return predicted == answer
    return len(predicted) == len(answer) and all(p is None or p == a for p, a in zip(predicted, answer))


def _run(execute, rules, texts):
    """[(text, ours, the server's)] where they part; how many were read."""
    parted, read = [], 0
    for text in texts:
        try:
            ours = predict(text, rules)
        except SourceError:
            continue
        if ours == "unsure":
            continue
        read += 1
        theirs = execute(text)
        if not _agree(ours, theirs):
            parted.append((text, ours, theirs))
    return parted, read


def _report(parted):
    return "\n".join("%s\n   ours: %s\n   server: %s" % (ascii(t), o, s) for t, o, s in parted[:10])


# ---- MariaDB ----

MY_MODES = ["", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES,NO_BACKSLASH_ESCAPES"]


@pytest.fixture(scope="module")
def mariadb(local_sources):
    s = local_sources.server("mysql")
    conn = pymysql.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                           database=s["database"], charset="utf8mb4", autocommit=True)
    yield conn
    conn.close()


def _my_session(conn, mode):
    with conn.cursor() as cur:
        cur.execute("SET SESSION sql_mode = %s", (mode,))
        cur.execute("SELECT @@SESSION.sql_mode, VERSION(), @@SESSION.character_set_client")
        return sql_text.mysql_rules(*cur.fetchone())


def _my_execute(conn):
    def execute(text):
        with conn.cursor() as cur:
            try:
                cur.execute(text)
            except pymysql.MySQLError:
                return "error"
            cur.fetchall()
            return [d[0] for d in cur.description]
    return execute


@pytest.mark.parametrize("mode", MY_MODES, ids=[m or "default" for m in MY_MODES])
def test_mariadb_reads_generated_texts_as_we_do(mariadb, mode):
    rules = _my_session(mariadb, mode)
    gen = Texts(random.Random("%s-%s" % (SEED, mode)), "mysql", rules.version)
    parted, read = _run(_my_execute(mariadb), rules, [gen.text() for _ in range(TEXTS_PER_MODE)])
    assert not parted, _report(parted)
    assert read > TEXTS_PER_MODE // 3, "our reader refused most texts: %d read" % read


# ---- PostgreSQL ----

PG_MODES = ["on", "off"]


@pytest.fixture(scope="module")
def postgres(local_sources):
    s = local_sources.server("postgresql")
    conn = psycopg2.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                            dbname=s["database"])
    conn.autocommit = True
    yield conn
    conn.close()


def _pg_session(conn, mode):
    with conn.cursor() as cur:
        cur.execute("SET standard_conforming_strings = " + mode)
        cur.execute("SET escape_string_warning = off")
    return sql_text.Rules("postgresql", backslash=conn.info.parameter_status("standard_conforming_strings") != "on")


def _pg_execute(conn):
    def execute(text):
        with conn.cursor() as cur:
            try:
                cur.execute(text)
            except psycopg2.Error:
                return "error"
            return [d.name for d in cur.description]
    return execute


@pytest.mark.parametrize("mode", PG_MODES, ids=["standard-strings-" + m for m in PG_MODES])
def test_postgres_reads_generated_texts_as_we_do(postgres, mode):
    rules = _pg_session(postgres, mode)
    gen = Texts(random.Random("%s-%s" % (SEED, mode)), "postgresql")
    parted, read = _run(_pg_execute(postgres), rules, [gen.text() for _ in range(TEXTS_PER_MODE)])
    assert not parted, _report(parted)
    assert read > TEXTS_PER_MODE // 3, "our reader refused most texts: %d read" % read


# ---- through the read itself: the session's version and mode decide ----

READS = {
    # (sql_mode, text, the columns of the frame or the refusal's words)
    "mysql": [
        ("", "SELECT 1 AS a /*!99999 , 2 AS b */", ["a"]),
        ("", "SELECT 1 AS a /*!999999 ' */ , 2 AS b -- ' */", ["a", "b"]),
        ("", "SELECT 1 AS a /*M!999999 , 2 AS b */, 3 AS c", ["a", "c"]),
        ("", "SELECT 1 AS a /*M!100000 , 2 AS b */", ["a", "b"]),
        ("", "SELECT 1 AS a /*!50700 , 2 AS b */ /*M!50700 , 3 AS c */", ["a", "c"]),
        ("", "SELECT 1 AS a /*!999999 /* , 2 AS b */ , 3 AS c */, 4 AS d", ["a", "d"]),
        ("", "SELECT 1 AS a --\x7f, 2 AS b\n, 3 AS c", ["a", "c"]),
        ("", "SELECT 1 AS `a\u00a0--\u00a0b`, 2 AS c\u3000d", ["a\u00a0--\u00a0b", "c\u3000d"]),
        ("", "SELECT 'x\\' AS a, 1 AS b -- '", ["x' AS a, 1 AS b -- "]),
        ("NO_BACKSLASH_ESCAPES", "SELECT 'x\\' AS a, 1 AS b -- '", ["a", "b"]),
        ("ANSI_QUOTES", 'SELECT 1 AS "a--b", 2 AS c', ["a--b", "c"]),
        # Not a comment to MariaDB: the server's own syntax error.
        ("", "SELECT 1 AS a --\u00a0, 2 AS b", "error in your SQL syntax"),
    ],
    "postgresql": [
        ("", "SELECT 1 AS a -- x\r, 2 AS b", ["a", "b"]),
        ("", "SELECT 1 AS a /* x /* y */ , 2 AS b */, 3 AS c", ["a", "c"]),
        ("", "SELECT 1 AS a\u00a0$x$, 2 AS b --$x$", ["a\u00a0$x$", "b"]),
        ("", "SELECT 1 AS a, $x$ -- $x$ AS b, 2 AS c", ["a", "b", "c"]),
        ("", "SELECT E'\\'' AS a, 1 AS b --'", ["a", "b"]),
        ("", 'SELECT 1 AS U&"\\00e9t\\00e9", 2 AS "a""b"', ["\u00e9t\u00e9", 'a"b']),
        ("", "SELECT 1\u00a0AS a", "cannot be read"),
    ],
}


def _conf(s, kind):
    return ({"conn_conf_type": kind, "host": s["host"], "port": str(s["port"]), "database": s["database"],
             "user_name": s["user"], "credential_ref": "r"}, {"r": {"password": s["password"]}})


@pytest.mark.parametrize("server, mode, text, outcome", [(k,) + c for k, cases in READS.items() for c in cases],
                         ids=["%s-%d" % (k, i) for k, cases in READS.items() for i in range(len(cases))])
def test_a_read_takes_the_columns_the_server_gives(local_sources, server, mode, text, outcome):
    s = local_sources.server(server)
    conf, cred = _conf(s, "MYSQLConnConf" if server == "mysql" else "PostgreSQLConnConf")
    with _global_mode(s, mode):
        if isinstance(outcome, list):
            assert list(relational.load_frame(dict(conf, sql_query=text), cred).columns) == outcome
        else:
            with pytest.raises(SourceError, match=outcome):
                relational.load_frame(dict(conf, sql_query=text), cred)


@contextlib.contextmanager
def _global_mode(s, mode):
    """The server's sql_mode for new sessions, as the read's session starts with it."""
    if not mode:
        yield
        return
    with pymysql.connect(host=s["host"], port=s["port"], user=s["user"], password=s["password"],
                         autocommit=True) as admin, admin.cursor() as cur:
        cur.execute("SELECT @@GLOBAL.sql_mode")
        before = cur.fetchone()[0]
        cur.execute("SET GLOBAL sql_mode = %s", (mode,))
        try:
            yield
        finally:
            cur.execute("SET GLOBAL sql_mode = %s", (before,))
