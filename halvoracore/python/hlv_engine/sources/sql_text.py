"""A user's SQL text read the way its server reads it: strings, quoted
names, comments and statement ends by the dialect's own rules, so the
statement count and the kind of statement we check are the server's.

This is the first net only: the server itself holds a preview or a load to
one read-only statement (see relational.read_query)."""
import re

from . import SourceError

NO_QUERY = "No SQL query given: type one in the SQL Query box"
ONLY_ROWS = "only a query that returns rows can be previewed or loaded"
# Only for a statement that ran and gave no rows at all; one refused before
# it ran says so (not_run).
NO_ROWS = "The query returned no rows: " + ONLY_ROWS

# Statements that return rows and change nothing by themselves.
_READS = {"SELECT", "WITH", "VALUES", "TABLE", "SHOW", "EXPLAIN", "DESCRIBE", "DESC", "PRAGMA"}
_WRITES = {"INSERT", "UPDATE", "DELETE", "REPLACE", "MERGE", "CREATE", "DROP", "ALTER", "TRUNCATE", "GRANT",
           "REVOKE", "RENAME", "COMMIT", "ROLLBACK", "BEGIN", "START", "END", "ABORT", "UPSERT"}
_MODIFYING = {"INSERT", "UPDATE", "DELETE", "MERGE"}
# Functions that act outside the query's transaction: files or programs on
# the server, other connections, other sessions. A read-only transaction
# does not stop them.
_OUTSIDE = {"lo_export", "lo_import", "pg_file_write", "pg_file_rename", "pg_file_unlink", "pg_file_sync",
            "dblink", "dblink_exec", "dblink_connect", "dblink_connect_u", "dblink_send_query", "dblink_open",
            "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_promote",
            "pg_switch_wal", "pg_create_restore_point", "pg_backup_start", "pg_backup_stop", "pg_start_backup",
            "pg_stop_backup", "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
            "pg_drop_replication_slot", "pg_logical_emit_message", "sys_exec", "sys_eval"}

_WORD = re.compile(r"[A-Za-z_\u0080-\U0010ffff][A-Za-z0-9_$\u0080-\U0010ffff]*")
_NUMBER = re.compile(r"[0-9][0-9A-Za-z_.]*")
_DOLLAR = re.compile(r"\$([A-Za-z_\u0080-\U0010ffff][A-Za-z0-9_\u0080-\U0010ffff]*)?\$")
# PostgreSQL's numbers. One that runs straight into a name ("1a") is an
# error from version 15 on and a number with an alias before it.
_PG_NUMBER = re.compile(r"(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
# MariaDB's names may start with digits and hold "$"; a run that is a
# number by its rules is one.
_MY_RUN = re.compile(r"[0-9A-Za-z_$\u0080-\U0010ffff]+")
_MY_NUMBER = re.compile(r"[0-9]+(?:[eE][0-9]+)?|0x[0-9A-Fa-f]+|0b[01]+")
_MY_VERSION = re.compile(r"[0-9]{5,6}")

# What each server skips between tokens: ASCII only; every other character
# is a name's to both.
_SPACES = {"postgresql": " \t\n\r\f", "mysql": " \t\n\v\f\r", "sqlite": " \t\n\v\f\r"}
_ASCII_SPACE = " \t\n\v\f\r"


class Rules:
    """How a server reads a text. backslash: backslash escapes in plain
    '…' strings; double_quoted_strings: "…" is a string (MySQL without
    ANSI_QUOTES) rather than a name. version: the MySQL-family server's
    version as its /*!NNNNN comments count it (10.11.19 is 101119), None
    when unknown; mariadb: whether the server is MariaDB (None: not
    known), whose /*M! comments and skipped MySQL 5.7+ versions are its own."""

    def __init__(self, dialect, backslash=None, double_quoted_strings=None, version=None, mariadb=None):
        self.dialect = dialect
        mysql = dialect == "mysql"
        self.backslash = mysql if backslash is None else backslash
        self.double_quoted_strings = mysql if double_quoted_strings is None else double_quoted_strings
        self.version = version
        self.mariadb = mariadb
        self.nested_comments = dialect in ("postgresql", "mssql")
        self.dollar_quotes = dialect == "postgresql"
        self.e_strings = dialect == "postgresql"
        self.hash_comments = mysql
        # MySQL needs a blank after "--"; "1--1" is a subtraction there.
        self.dash_needs_blank = mysql
        self.executable_comments = mysql
        self.backticks = dialect in ("mysql", "sqlite", "generic")
        # [a;b] is a name there; elsewhere "[" is a subscript.
        self.brackets = dialect in ("sqlite", "mssql")
        self.spaces = _SPACES.get(dialect)
        # What ends a "--" comment: PostgreSQL ends it at a carriage return too.
        self.line_ends = "\n\r" if dialect == "postgresql" else "\n"


def dialect_of(backend):
    if backend in ("mysql", "mariadb"):
        return "mysql"
    if backend in ("postgresql", "mssql", "sqlite", "oracle"):
        return backend
    return "generic"


def mysql_version(version_text):
    """(the version as /*!NNNNN counts it, whether it is MariaDB) from
    SELECT VERSION(): '10.11.19-MariaDB-0+deb12u1' gives (101119, True)."""
    text = version_text or ""
    m = re.match(r"(?:5\.5\.5-)?(\d+)\.(\d+)\.(\d+)", text)
    if not m:
        return None, "mariadb" in text.lower()
    major, minor, patch = (int(x) for x in m.groups())
    return major * 10000 + minor * 100 + patch, "mariadb" in text.lower()


# Client character sets in which a byte of a multi-byte character can be a
# quote or a backslash: the server reads those bytes, not our characters.
_MY_SAFE_CHARSETS = {"utf8mb4", "utf8mb3", "utf8", "latin1", "ascii", "binary"}


def mysql_rules(sql_mode, version_text, charset="utf8mb4"):
    """The Rules of a MySQL-family session from its sql_mode, VERSION()
    and character_set_client."""
    mode = {m.strip() for m in str(sql_mode or "").upper().split(",")}
    if str(charset or "").lower() not in _MY_SAFE_CHARSETS:
        raise SourceError("The connection's character set %s can hide a quote inside a character: connect with "
                          "utf8mb4 to preview or load a query" % charset)
    version, mariadb = mysql_version(version_text)
    return Rules("mysql", backslash="NO_BACKSLASH_ESCAPES" not in mode,
                 double_quoted_strings="ANSI_QUOTES" not in mode, version=version, mariadb=mariadb)


class Token:
    __slots__ = ("kind", "value", "start", "end")

    def __init__(self, kind, value, start, end):
        self.kind, self.value, self.start, self.end = kind, value, start, end


def _unterminated(what):
    return SourceError("The SQL query has %s that is not closed: close it or remove it" % what)


def _unsure(text, i, why):
    """A refusal naming the spot our reading cannot place with certainty."""
    near = text[max(0, i - 10):i + 20]
    return SourceError("The SQL query cannot be read with certainty at character %d (near %s): %s, so it is "
                       "refused rather than guessed at" % (i + 1, ascii(near), why))


def _char_name(c):
    return "U+%04X" % ord(c)


def tokens(text, rules):
    """The code tokens of text (comments and blanks dropped): kinds "word"
    (value upper-cased), "name" (a quoted name), "string", "number", ";",
    "punct"; and "open" and "close", the ends of MySQL's /*! … */ that the
    server reads as code, so that a statement is cut with its comments
    whole. A /*!NNNNN … */ above the server's version is a comment, as the
    server skips it unread."""
    out = []
    i, n = 0, len(text)
    nul = text.find("\0")
    if nul >= 0:
        raise _unsure(text, nul, "it holds a NUL character")
    spaces = rules.spaces
    in_exec = False  # inside MySQL's /*! … */, whose body is code
    while i < n:
        c = text[i]
        if spaces is not None:
            if c in spaces:
                i += 1
                continue
        elif c.isspace():
            if c not in _ASCII_SPACE:
                raise _unsure(text, i, "whether this server takes the character %s for a blank is not known"
                              % _char_name(c))
            i += 1
            continue
        if c < " " or c == "\x7f":
            raise _unsure(text, i, "it holds the control character %s outside a string, name or comment"
                          % _char_name(c))
        two = text[i:i + 2]
        if two == "--" and (not rules.dash_needs_blank or i + 2 >= n or text[i + 2] <= " "
                            or text[i + 2] == "\x7f"):
            i = _line_comment(text, i, rules)
            continue
        if c == "#" and rules.hash_comments:
            i = _line_comment(text, i, rules)
            continue
        if two == "*/" and in_exec:
            in_exec = False
            out.append(Token("close", two, i, i + 2))
            i += 2
            continue
        if two == "/*":
            if rules.executable_comments and (text.startswith("/*!", i) or text.startswith("/*M!", i)):
                if in_exec:
                    raise SourceError("The SQL query has a /*! comment inside another: remove one")
                start = i
                body = i + (3 if text[i + 2] == "!" else 4)
                if _skips_version_comment(text, start, body, rules):
                    i = _skipped_comment(text, body)
                    continue
                m = _MY_VERSION.match(text, body)
                i = m.end() if m else body
                out.append(Token("open", text[start:i], start, i))
                in_exec = True
                continue
            i = _block_comment(text, i, rules)
            continue
        if c == "'":
            i = _string(text, i, rules.backslash, out, "'")
            continue
        if c == '"':
            if rules.double_quoted_strings:
                i = _string(text, i, rules.backslash, out, '"')
            else:
                i = _quoted_name(text, i, '"', out)
            continue
        if c == "`" and rules.backticks:
            i = _quoted_name(text, i, "`", out)
            continue
        if c == "[" and rules.brackets:
            i = _quoted_name(text, i, "]", out)
            continue
        if c == "$" and rules.dollar_quotes:
            m = _DOLLAR.match(text, i)
            if m:
                tag = m.group(0)
                j = text.find(tag, m.end())
                if j < 0:
                    raise _unterminated("a %s string" % tag)
                out.append(Token("string", text[m.end():j], i, j + len(tag)))
                i = j + len(tag)
                continue
        if rules.dialect == "mysql" and (c.isdigit() and c.isascii() or c == "$"):
            m = _MY_RUN.match(text, i)
            kind = "number" if _MY_NUMBER.fullmatch(m.group(0)) else "word"
            out.append(Token(kind, m.group(0).upper() if kind == "word" else m.group(0), i, m.end()))
            i = m.end()
            continue
        m = _WORD.match(text, i)
        if m:
            word = m.group(0)
            end = m.end()
            if rules.e_strings and word in ("E", "e") and text.startswith("'", end):
                i = _string(text, end, True, out, "'")
                out[-1].start = m.start()
                continue
            if rules.dialect == "postgresql" and word in ("B", "b", "X", "x") and text.startswith("'", end):
                # Bit strings take no escapes, whatever standard_conforming_strings says.
                i = _string(text, end, False, out, "'")
                out[-1].start = m.start()
                continue
            if word in ("U", "u") and text.startswith("&", end) and text[end + 1:end + 2] in ("'", '"'):
                if text[end + 1] == "'":
                    i = _string(text, end + 1, False, out, "'")
                else:
                    i = _quoted_name(text, end + 1, '"', out)
                    out[-1].value = _unicode_name(out[-1].value, text, i)
                out[-1].start = m.start()
                continue
            out.append(Token("word", word.upper(), m.start(), end))
            i = end
            continue
        if rules.dialect == "postgresql":
            m = _PG_NUMBER.match(text, i)
            if m:
                end = m.end()
                if end < n and (_WORD.match(text, end) or text[end] == "_"):
                    raise _unsure(text, end, "a number runs straight into a name, which PostgreSQL reads "
                                  "differently from one version to the next")
                out.append(Token("number", m.group(0), i, end))
                i = end
                continue
        else:
            m = _NUMBER.match(text, i)
            if m:
                out.append(Token("number", m.group(0), i, m.end()))
                i = m.end()
                continue
        out.append(Token(";" if c == ";" else "punct", c, i, i + 1))
        i += 1
    if in_exec:
        raise _unterminated("a /*! comment")
    return out


def _line_comment(text, i, rules):
    """Where a "--" or "#" comment from text[i] ends: after its line's end.
    A carriage return inside one is a line end to some servers only."""
    j = i
    n = len(text)
    while j < n and text[j] not in rules.line_ends:
        if text[j] == "\r" and rules.spaces is None:
            raise _unsure(text, j, "a carriage return inside a -- comment ends it on some servers only")
        j += 1
    return j + 1 if j < n else n


def _block_comment(text, i, rules):
    depth, j, n = 1, i + 2, len(text)
    while j < n and depth:
        if text.startswith("*/", j):
            depth -= 1
            j += 2
        elif rules.nested_comments and text.startswith("/*", j):
            depth += 1
            j += 2
        else:
            j += 1
    if depth:
        raise _unterminated("a /* comment")
    return j


def _skips_version_comment(text, start, body, rules):
    """Whether the server skips the /*!… or /*M!… comment at text[start]
    unread (its version is above the server's); a SourceError where that
    cannot be known."""
    maria = text[start + 2] == "M"
    if maria and not rules.mariadb:
        raise _unsure(text, start, "/*M! is a comment to MySQL and code to MariaDB, and this server is not known "
                      "to be MariaDB")
    m = _MY_VERSION.match(text, body)
    if not m:
        return False  # no version: the body is code
    version = int(m.group(0))
    if rules.version is None:
        raise _unsure(text, start, "whether the server reads this versioned comment as code depends on its "
                      "version, which is not known here")
    if not rules.mariadb:
        if len(m.group(0)) == 6:
            raise _unsure(text, start, "this server is not MariaDB, whose six-digit versioned comments this "
                          "reading follows")
        return version > rules.version
    # MariaDB skips MySQL's 5.7 and later versions unless marked as its own.
    return version > rules.version or (50700 <= version <= 99999 and not maria)


def _skipped_comment(text, body):
    """The end of a versioned comment the server skips: its first */, past
    one level of /* … */ inside it."""
    j, n = body, len(text)
    while j < n:
        if text.startswith("/*", j):
            k = text.find("*/", j + 2)
            if k < 0:
                break
            j = k + 2
            continue
        if text.startswith("*/", j):
            return j + 2
        j += 1
    raise _unterminated("a /*! comment")


def _string(text, i, backslash, out, quote):
    j, n = i + 1, len(text)
    while j < n:
        ch = text[j]
        if ch == "\\" and backslash:
            j += 2
            continue
        if ch == quote:
            if text.startswith(quote, j + 1):
                j += 2
                continue
            out.append(Token("string", text[i + 1:j], i, j + 1))
            return j + 1
        j += 1
    raise _unterminated("a string")


_UESCAPE = re.compile(r"\s*UESCAPE\s*'(.)'", re.IGNORECASE)


def _unicode_name(value, text, after):
    r"""A U&"…" name as the server reads it: \XXXX and \+XXXXXX escapes, or
    those of the escape character its UESCAPE names."""
    m = _UESCAPE.match(text, after)
    esc = re.escape(m.group(1) if m else "\\")
    try:
        return re.sub(esc + r"(?:\+([0-9A-Fa-f]{6})|([0-9A-Fa-f]{4})|(" + esc + "))",
                      lambda g: g.group(3) or chr(int(g.group(1) or g.group(2), 16)), value)
    except ValueError:
        return value


def _quoted_name(text, i, quote, out):
    """A name from text[i] (its opening quote) to quote; a doubled quote
    stands for itself."""
    j, n = i + 1, len(text)
    while j < n:
        if text[j] == quote:
            if text.startswith(quote, j + 1):
                j += 2
                continue
            out.append(Token("name", text[i + 1:j].replace(quote * 2, quote), i, j + 1))
            return j + 1
        j += 1
    raise _unterminated("a quoted name")


def one_statement(sql_query, rules):
    """The query as one statement that returns rows, cut after its last
    token (a closing ";" and comments after it dropped); a SourceError
    naming what is refused otherwise."""
    text = sql_query or ""
    if not text.strip():
        raise SourceError(NO_QUERY)
    toks = tokens(text, rules)
    stmts, cur = [], []
    for t in toks:
        if t.kind == ";":
            if cur:
                stmts.append(cur)
            cur = []
        else:
            cur.append(t)
    if cur:
        stmts.append(cur)
    stmts = [code(st) for st in stmts if code(st)]
    if not stmts:
        raise SourceError(NO_QUERY)
    if len(stmts) > 1:
        raise SourceError("The SQL query holds %d statements, so none was run: only one query can be previewed or "
                          "loaded" % len(stmts))
    stmt = stmts[0]
    _check_kind(stmt, rules)
    start, end = stmt[0].start, stmt[-1].end
    # A /*! … */ the cut would split is kept whole.
    opens = [t for t in toks if t.kind == "open"]
    closes = [t for t in toks if t.kind == "close"]
    for o, c in zip(opens, closes):
        if o.start < start < c.end:
            start = o.start
        if o.start < end < c.end:
            end = c.end
    return text[start:end]


def code(toks):
    return [t for t in toks if t.kind not in ("open", "close")]


def table_name(sql, rules):
    """The name when the statement is a bare table name, else None."""
    toks = code(tokens(sql, rules))
    if len(toks) == 1 and toks[0].kind in ("word", "name"):
        t = toks[0]
        return sql[t.start:t.end] if t.kind == "word" else t.value
    return None


# SQLite's maintenance statements rewrite the file; alone, each word is the
# statement itself there, not a table's name.
_SQLITE_MAINTENANCE = {"ANALYZE", "REINDEX", "VACUUM"}
# Words said with a leading "y" sound, which take "a".
_SAID_YOU = {"USE", "UNION", "UNIQUE"}


def article(word):
    """"a" or "an" before word (a keyword in capitals), by its sound."""
    if word.upper() in _SAID_YOU:
        return "a"
    return "an" if word[:1].upper() in "AEIOU" else "a"


def not_run(what, why=ONLY_ROWS):
    """The refusal of a statement before it reached the server."""
    text = "%s, so it was not run: %s" % (what, why)
    return SourceError(text[:1].upper() + text[1:])


def changes_database(kind):
    return not_run("%s %s changes the database" % (article(kind), kind))


def _check_kind(stmt, rules=None):
    first = stmt[0]
    kind = first.value if first.kind == "word" else None
    dialect = rules.dialect if rules is not None else None
    if kind == "COPY":
        raise not_run("a COPY reads or writes files or programs on the database server")
    if kind in _WRITES or (dialect == "sqlite" and kind in _SQLITE_MAINTENANCE):
        raise changes_database(kind)
    if len(stmt) == 1 and first.kind in ("word", "name"):
        return  # a table's name, read as a table, never run
    if kind == "SET" and dialect == "mysql":
        return _check_set_statement(stmt, rules)
    if kind not in _READS and first.value != "(":
        if kind is None:
            raise not_run("this statement is not a query")
        raise not_run("%s %s statement is not a query" % (article(kind), kind))
    for k, t in enumerate(stmt):
        if t.kind == "word" and t.value == "INTO":
            nxt = stmt[k + 1].value if k + 1 < len(stmt) and stmt[k + 1].kind == "word" else ""
            if nxt in ("OUTFILE", "DUMPFILE"):
                raise not_run("SELECT … INTO %s writes a file on the database server" % nxt)
            raise not_run("a SELECT … INTO stores its rows instead of returning them")
        if t.kind in ("word", "name") and t.value.lower() in _OUTSIDE and is_call(stmt, k):
            raise SourceError("The function %s acts outside the query on the database server, so the query was not "
                              "run: it cannot be previewed or loaded" % t.value.lower())
        if kind in ("WITH", "EXPLAIN", "DESCRIBE", "DESC") and t.kind == "word" and t.value in _MODIFYING:
            follows_call = k + 1 < len(stmt) and stmt[k + 1].value == "("
            lock = t.value == "UPDATE" and k > 0 and stmt[k - 1].value in ("FOR", "KEY")
            if not follows_call and not lock:
                raise changes_database(t.value)
    if kind == "EXPLAIN" and explain_analyzes(stmt):
        raise not_run("EXPLAIN ANALYZE runs the query it explains",
                      "preview or load the query itself, or EXPLAIN it without ANALYZE")


# What MariaDB's SET STATEMENT … FOR may set for a read: its own statement
# time limit, under which our cancel at the read's limit stays in force.
SET_STATEMENT_VARIABLES = {"max_statement_time"}


def _check_set_statement(stmt, rules):
    """SET STATEMENT name = number [, …] FOR query: the query checked as
    itself; any other SET is not a query."""
    if len(stmt) < 2 or stmt[1].kind != "word" or stmt[1].value != "STATEMENT":
        raise not_run("a SET statement is not a query")
    k = 2
    while True:
        name = stmt[k] if k < len(stmt) else None
        if name is None or name.kind not in ("word", "name"):
            raise not_run("this SET STATEMENT names no variable before FOR")
        var = (name.value if name.kind == "name" else name.value.lower())
        if var.lower() not in SET_STATEMENT_VARIABLES:
            raise not_run("SET STATEMENT sets %s here" % var,
                          "a query may set only %s this way" % ", ".join(sorted(SET_STATEMENT_VARIABLES)))
        if not (k + 2 < len(stmt) and stmt[k + 1].value == "=" and stmt[k + 2].kind == "number"):
            raise not_run("SET STATEMENT %s is given something other than a number" % var)
        k += 3
        if k < len(stmt) and stmt[k].value == ",":
            k += 1
            continue
        break
    inner = stmt[k + 1:]
    if not (k < len(stmt) and stmt[k].kind == "word" and stmt[k].value == "FOR" and len(inner) > 1):
        raise not_run("this SET STATEMENT has no FOR and a query after it")
    _check_kind(inner, rules)


def is_call(toks, k):
    """Whether the name at toks[k] is called: a "(" follows it (after a
    U&"…" name's UESCAPE '…')."""
    k += 1
    if k + 1 < len(toks) and toks[k].kind == "word" and toks[k].value == "UESCAPE" and toks[k + 1].kind == "string":
        k += 2
    return k < len(toks) and toks[k].kind == "punct" and toks[k].value == "("


_ANALYZE = ("ANALYZE", "ANALYSE")


def explain_options(toks):
    """(the option words of EXPLAIN at toks[0], where its statement starts)."""
    k, words = 1, []
    if k < len(toks) and toks[k].kind == "punct" and toks[k].value == "(":
        depth = 0
        while k < len(toks):
            t = toks[k]
            if t.kind == "punct":
                depth += t.value == "("
                depth -= t.value == ")"
            # A quoted option name is a name to the server like any other.
            if t.kind == "word":
                words.append(t.value)
            elif t.kind == "name":
                words.append(t.value.upper())
            k += 1
            if depth == 0:
                break
        return words, k
    while k < len(toks) and toks[k].kind == "word" and toks[k].value in _ANALYZE + ("VERBOSE",):
        words.append(toks[k].value)
        k += 1
    return words, k


def explain_analyzes(toks):
    # MySQL's EXPLAIN ANALYZE and FORMAT=… take no parentheses; any
    # spelling, even ANALYZE false, is refused.
    words, _ = explain_options(toks)
    return any(w in _ANALYZE for w in words) or (len(toks) > 1 and toks[1].value in _ANALYZE)
