"""What a user's read may call, decided by the server's own reading of it.

A read-only transaction stops writes to tables, not a function that acts on
the server (a statistics reset, a file, another session, a global setting),
and names read from the text are no bound: they hide in strings and are
built at run time. So:

PostgreSQL. On every login the query's rewritten parse tree (views and
row-security expanded, every function and operator by its OID), which the
server prints for a PREPARE that neither plans nor runs anything, is
searched first: each function of pg_catalog by its class in pg_functions
(signals, writes, files, session state the pool's DISCARD ALL keeps, or
one the table does not know are refused), the others for a switch to a
privileged definer or another server. A login that can change the server
(a superuser, CREATEROLE or REPLICATION, a member of the server-file,
program or signal roles) reads under SET LOCAL ROLE pg_read_all_data, and
there the calls that could take that role back are refused as well:
setting a setting, and reading a query text, a relation, a schema or the
database named at run time. On a plain login those are searched in turn
where the text or the name is a constant of the tree.

MariaDB. No function runs a text as a query and no stored function runs
dynamic SQL, so the stored functions a read can reach are found from its
text, the views it names and the bodies of the functions found, as the
server stores them; a loadable function (UDF) is refused outright, and a
stored one when its caller, the definer of a view or function on the way,
may change the server."""
import re

from . import SourceError, pg_functions as pf, sql_text

# ---- PostgreSQL ----

PG_SERVER_ROLES = ["pg_write_server_files", "pg_read_server_files", "pg_execute_server_program",
                   "pg_signal_backend"]
READ_ROLE = "pg_read_all_data"

# The rights that let a role change the server, for a role given as r.
_PG_CHANGES = ("(%(r)s.rolsuper OR %(r)s.rolcreaterole OR %(r)s.rolreplication OR EXISTS ("
               "SELECT 1 FROM pg_roles g WHERE g.oid <> %(r)s.oid AND pg_has_role(%(r)s.oid, g.oid, 'MEMBER') "
               "AND (g.rolsuper OR g.rolcreaterole OR g.rolreplication OR g.rolname = ANY(%%(roles)s))))")

_PG_LOGIN = ("SELECT r.rolsuper, r.rolcreaterole, r.rolreplication, "
             "ARRAY(SELECT g.rolname::text FROM pg_roles g WHERE g.rolname = ANY(%(roles)s) "
             "AND pg_has_role(r.oid, g.oid, 'MEMBER') ORDER BY 1), "
             "ARRAY(SELECT g.rolname::text FROM pg_roles g WHERE g.oid <> r.oid "
             "AND (g.rolsuper OR g.rolcreaterole OR g.rolreplication) AND pg_has_role(r.oid, g.oid, 'MEMBER') "
             "ORDER BY 1), "
             "EXISTS (SELECT 1 FROM pg_roles g WHERE g.rolname = %(read)s AND pg_has_role(r.oid, g.oid, 'MEMBER')), "
             "current_setting('server_version_num')::int "
             "FROM pg_roles r WHERE r.rolname = session_user")

_PG_FUNCTIONS = ("SELECT p.oid, n.nspname, p.proname, p.oid::regprocedure::text, p.pronargs, p.prosecdef, "
                 "p.proconfig, o.rolname, " + _PG_CHANGES % {"r": "o"} +
                 " FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "JOIN pg_roles o ON o.oid = p.proowner WHERE p.oid = ANY(%(oids)s::oid[]) ORDER BY 1, 2")

# Built-ins that run a text as a query: the text can call anything, the
# role's undoing among it.
_PG_RUN_TEXT = {"query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
                "cursor_to_xmlschema", "ts_stat"}

# Keys of the parse tree's nodes that name a function or an operator. The
# server wraps its printed tree at blanks, so a key and its value may stand
# on two lines.
_TREE_FUNCTIONS = re.compile(r"(?<![\w\\]):(?:funcid|aggfnoid|winfnoid|opfuncid|hashfuncid|negfuncid|"
                             r"startInRangeFunc|endInRangeFunc)\s+(\d+)")
_TREE_CALLS = re.compile(r"(?<![\w\\]):funcid\s+(\d+)")
_TREE_OPERATORS = re.compile(r"(?<![\w\\]):(?:opno|sortop|eqop)\s+(\d+)")
_TREE_OPERATOR_LISTS = re.compile(r"(?<![\w\\]):opnos\s+\(o\s+([\d\s]+)\)")
_TREE_TYPES = re.compile(r"(?<![\w\\]):resulttype\s+(\d+)")
_TREE_HEAD = "rewritten parse tree:"
# The server's line length when it prints a tree: a line that long without
# a blank is one token cut in two.
_TREE_LINE = 78
# How deep texts and names read at run time are followed, and how many
# relations one schema or database may bring.
_PG_DEPTH = 8
_PG_RELATIONS = 200


class PgLogin:
    """What a PostgreSQL login may do beyond reading."""

    def __init__(self, row):
        superuser, createrole, replication, roles, via, self.reads_all, self.version = row
        self.superuser = superuser
        reasons = []
        if superuser:
            reasons.append("a superuser")
        else:
            if createrole:
                reasons.append("CREATEROLE")
            if replication:
                reasons.append("REPLICATION")
            reasons += ["a member of %s" % r for r in roles]
            reasons += ["a member of %s, which can change the server" % r for r in via]
        self.reasons = reasons

    @property
    def privileged(self):
        return bool(self.reasons)

    def why(self):
        return ", ".join(self.reasons)


def pg_login(cur):
    cur.execute(_PG_LOGIN, {"roles": PG_SERVER_ROLES, "read": READ_ROLE})
    return PgLogin(cur.fetchone())


def pg_guard(conn, cur, sql, rules):
    """Run in the read's transaction before the read itself: lowers a
    privileged login's role and refuses what could change the server or
    outlive the read; whether the role was lowered. conn is the psycopg2
    connection of cur."""
    login = pg_login(cur)
    if login.privileged:
        if login.version < 140000:
            # No role reads everything without other rights there: no bound
            # but the login, and this login is none.
            raise SourceError("This login can change the PostgreSQL server (it is %s), and servers before version 14 "
                              "have no read-only role to run its reads under: connect with a login without these "
                              "rights to preview or load a query" % login.why())
        if not login.reads_all:
            raise SourceError("This login can change the PostgreSQL server (it is %s) and is not a member of %s, "
                              "the role its reads run under: grant it that role, or connect with a login without "
                              "these rights" % (login.why(), READ_ROLE))
    query = _pg_query_of(sql, rules)
    if login.privileged:
        if query is not None and login.superuser:
            # The parse tree is for us, not for the server's log.
            cur.execute("SET LOCAL log_min_messages = panic")
        cur.execute("SET LOCAL ROLE " + READ_ROLE)
    if query is None:
        return login.privileged
    # Read under the role, whose search_path picks the functions the read will call.
    tree = _pg_tree(conn, cur, query)
    if login.superuser:
        cur.execute("RESET ROLE; SET LOCAL log_min_messages TO DEFAULT; SET LOCAL ROLE " + READ_ROLE)
    _PgSearch(conn, cur, login, rules).check(tree, 0)
    return login.privileged


def pg_told(error, e, lowered):
    """A refusal of the read's role said as one: the login itself may have the right."""
    if lowered and getattr(getattr(e, "orig", e), "pgcode", None) == "42501":
        return SourceError("%s: on this login, whose rights could change the server, reads run as %s, which may "
                           "read anything and change nothing" % (error, READ_ROLE))
    return error


def pg_runs_outside_cursor(sql, rules):
    """EXPLAIN and SHOW return rows but are no queries: a cursor cannot carry them."""
    toks = sql_text.code(sql_text.tokens(sql, rules))
    return bool(toks) and toks[0].kind == "word" and toks[0].value in ("EXPLAIN", "SHOW")


def _pg_query_of(sql, rules):
    """The query whose calls decide: the statement itself, the one EXPLAIN
    explains, or None for SHOW, which calls nothing."""
    toks = sql_text.code(sql_text.tokens(sql, rules))
    first = toks[0].value if toks[0].kind == "word" else None
    if first == "SHOW":
        return None
    if first != "EXPLAIN":
        return sql
    _, k = sql_text.explain_options(toks)
    inner = toks[k:]
    if not inner or not (inner[0].value == "(" or inner[0].kind == "word" and
                         inner[0].value in ("SELECT", "WITH", "VALUES", "TABLE")):
        raise SourceError("Only the EXPLAIN of a query can be previewed or loaded")
    return sql[inner[0].start:]


def _pg_tree(conn, cur, query):
    """The server's rewritten parse trees of query: PREPARE parses and
    rewrites it, planning and running nothing."""
    cur.execute("SHOW client_min_messages")
    level = cur.fetchone()[0]
    notices = conn.notices
    conn.notices = heard = []
    try:
        cur.execute("SET LOCAL debug_pretty_print = off; SET LOCAL debug_print_rewritten = on; "
                    "SET LOCAL client_min_messages = log")
        cur.execute("PREPARE hlv_check AS " + query)
        # At once: a prepared statement outlives its transaction.
        cur.execute("DEALLOCATE hlv_check; SET LOCAL debug_print_rewritten = off")
        cur.execute("SELECT set_config('client_min_messages', %s, true)", (level,))
    finally:
        conn.notices = notices
    trees = [_unwrapped(n) for n in heard if _TREE_HEAD in n]
    if not trees:
        raise SourceError("PostgreSQL did not show how it reads this query, so what it calls cannot be checked: "
                          "it cannot be previewed or loaded on this login")
    return "\n".join(trees)


def _unwrapped(notice):
    """The tree of a notice as the server printed it before wrapping its lines."""
    text = notice.split("DETAIL:", 1)[-1].lstrip(" ")
    out = []
    for line in text.split("\n"):
        out.append(line)
        out.append("" if len(line) == _TREE_LINE and " " not in line else "\n")
    return "".join(out)


def _pg_domain_checks(cur, tree):
    """The trees of the CHECK constraints of the domains a tree coerces to
    (and their base domains): they run when the value is made, not in the
    query's tree."""
    out, seen = [], set()
    types = {int(m) for m in _TREE_TYPES.findall(tree)}
    while types - seen:
        seen |= types
        cur.execute("SELECT t.oid, t.typbasetype, c.conbin::text FROM pg_type t LEFT JOIN pg_constraint c "
                    "ON c.contypid = t.oid AND c.contype = 'c' WHERE t.typtype = 'd' AND t.oid = ANY(%s::oid[])",
                    (sorted(types),))
        types = set(seen)
        for _, base, check in cur.fetchall():
            types.add(base)
            if check:
                out.append(check)
    return "\n".join(out)


_REFUSED = {
    pf.SIGNALS: "signals or ends server processes, other sessions among them",
    pf.WRITES: "writes outside the query (index pages, large objects, sequences, WAL, statistics, catalogs or "
               "replication state)",
    pf.FILES: "reads or writes the server's own files",
    pf.SESSION: "sets session state that outlives the read (the random seed), which the next read would inherit",
    pf.RUNS_CURSOR: "reads a cursor whose query is not in the text",
}
_BY_NAME = {
    pf.RUNS_QUERY: "runs a text as a query",
    pf.RUNS_RELATION: "reads a table or view given by name",
    pf.RUNS_SCHEMA: "reads every table and view of a schema given by name",
    pf.RUNS_DATABASE: "reads every table and view of the database",
}
_PG_TEXT_TYPES = {25, 1043}  # text, varchar
_PG_NAME_TYPE = 19
_PG_OID_TYPES = {26, 2205}  # oid, regclass


class _PgSearch:
    """The calls of a parse tree checked for one login; texts and names
    read at run time followed into their own trees."""

    def __init__(self, conn, cur, login, rules):
        self.conn, self.cur, self.login, self.rules = conn, cur, login, rules
        self._encoding = None

    def check(self, tree, depth):
        if depth > _PG_DEPTH:
            raise SourceError("The query reads queries or relations named at run time more than %d deep: it cannot "
                              "be checked, so it cannot be previewed or loaded" % _PG_DEPTH)
        cur = self.cur
        tree += "\n" + _pg_domain_checks(cur, tree)
        functions = {int(m) for m in _TREE_FUNCTIONS.findall(tree)}
        operators = {int(m) for m in _TREE_OPERATORS.findall(tree)}
        for group in _TREE_OPERATOR_LISTS.findall(tree):
            operators.update(int(x) for x in group.split())
        if operators:
            cur.execute("SELECT oprcode::oid FROM pg_operator WHERE oid = ANY(%s::oid[])", (sorted(operators),))
            functions.update(r[0] for r in cur.fetchall())
        # An aggregate's own steps are functions of their own.
        cur.execute("SELECT unnest(ARRAY[aggtransfn, aggfinalfn, aggcombinefn, aggserialfn, aggdeserialfn, "
                    "aggmtransfn, aggminvtransfn, aggmfinalfn]::oid[]) FROM pg_aggregate WHERE aggfnoid = "
                    "ANY(%s::oid[])", (sorted(functions),))
        functions.update(r[0] for r in cur.fetchall())
        functions.discard(0)
        if not functions:
            return
        cur.execute(_PG_FUNCTIONS, {"roles": PG_SERVER_ROLES, "oids": sorted(functions)})
        followed = []
        for oid, schema, name, signature, nargs, definer, config, owner, owner_changes in cur.fetchall():
            shown = "%s.%s" % (schema, name)
            why = None
            kind = pf.class_of(signature) if schema == "pg_catalog" else None
            if schema == "pg_catalog" and kind is None:
                raise SourceError("The query calls %s, a function this reader has not sorted (a later server's?), so "
                                  "what it does cannot be known: it cannot be previewed or loaded" % signature)
            if kind in _REFUSED:
                why = _REFUSED[kind]
            elif kind in _BY_NAME:
                if self.login.privileged:
                    why = _BY_NAME[kind]
                else:
                    followed.append((oid, kind, signature, shown))
            elif kind == pf.SETTINGS and self.login.privileged:
                why = "changes the session's settings, its role among them"
            elif schema != "pg_catalog":
                why = _pg_refusal(name, nargs, definer, config, owner, owner_changes)
            if why:
                # A definer's rights are its own; the other calls harm through the login's.
                where = " on this login, whose rights could change the server" if (
                    self.login.privileged and not definer and kind not in _REFUSED) else ""
                raise SourceError("The query calls %s, which %s: it cannot be previewed or loaded%s"
                                  % (shown, why, where))
        if followed:
            self._follow(tree, followed, depth)

    def _follow(self, tree, followed, depth):
        """Each call that reads a text or a name at run time, read in turn
        where the tree gives it as a constant."""
        try:
            calls = _tree_calls(tree)
        except (ValueError, IndexError, KeyError):
            calls = None
        for oid, kind, signature, shown in followed:
            sites = [args for funcid, args in calls or () if funcid == oid]
            named = sum(1 for m in _TREE_CALLS.findall(tree) if int(m) == oid)
            if calls is None or not sites or len(sites) != named:
                raise SourceError("The query reaches %s other than by a plain call, so what it %s cannot be checked: "
                                  "it cannot be previewed or loaded" % (shown, "runs" if kind == pf.RUNS_QUERY
                                                                         else "reads"))
            for args in sites:
                value = None
                if kind != pf.RUNS_DATABASE:
                    k = pf.BY_NAME_ARGUMENT.get(signature, 0)
                    value = self._constant(args[k]) if k < len(args) else None
                    if value is None:
                        raise SourceError("The query calls %s with a %s made at run time, so what that %s cannot be "
                                          "checked: it cannot be previewed or loaded"
                                          % (shown, "query text" if kind == pf.RUNS_QUERY else "name",
                                             "runs" if kind == pf.RUNS_QUERY else "reads"))
                if kind == pf.RUNS_QUERY:
                    self.check(self._tree_of(self._one_query(value, shown), shown), depth + 1)
                else:
                    relations = self._relations(kind, value)
                    if relations:
                        self.check(self._tree_of("SELECT 1 FROM " + ", ".join(relations), shown), depth + 1)

    def _tree_of(self, query, shown):
        try:
            return _pg_tree(self.conn, self.cur, query)
        except Exception as e:  # noqa: BLE001 -- only the server's own refusals are told as such
            if getattr(e, "pgcode", None) is None:
                raise
            text = str(getattr(e, "pgerror", None) or e).strip().splitlines()[0]
            raise SourceError("What %s runs cannot be checked, as PostgreSQL does not take it for a query (%s): it "
                              "cannot be previewed or loaded" % (shown, text.split(":", 1)[-1].strip())) from None

    def _one_query(self, text, shown):
        """A text run as a query, as one statement: the server runs each of several."""
        try:
            toks = sql_text.tokens(text, self.rules)
        except SourceError as e:
            raise SourceError("The query text that %s runs cannot be checked: %s" % (shown, e)) from None
        parts, cur = [], []
        for t in toks + [sql_text.Token(";", ";", len(text), len(text))]:
            if t.kind == ";":
                if cur:
                    parts.append(cur)
                cur = []
            else:
                cur.append(t)
        if len(parts) != 1:
            raise SourceError("The query text that %s runs holds %d statements: it cannot be previewed or loaded"
                              % (shown, len(parts)))
        return text[parts[0][0].start:parts[0][-1].end]

    def _relations(self, kind, value):
        """The relations a call reads, as the server picks them, quoted."""
        cur = self.cur
        if kind == pf.RUNS_RELATION:
            cur.execute("SELECT format('%%I.%%I', n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n ON "
                        "n.oid = c.relnamespace WHERE c.oid = %s", (value,))
        else:
            schemas = ("n.nspname = %(schema)s" if kind == pf.RUNS_SCHEMA else
                       "has_schema_privilege(n.oid, 'USAGE') AND NOT (n.nspname = 'information_schema' OR "
                       "n.nspname LIKE 'pg_%%')")
            cur.execute("SELECT format('%%I.%%I', n.nspname, c.relname) FROM pg_class c JOIN pg_namespace n ON "
                        "n.oid = c.relnamespace WHERE " + schemas + " AND c.relkind IN ('r', 'm', 'v', 'p', 'f') "
                        "AND has_table_privilege(c.oid, 'SELECT') ORDER BY 1", {"schema": value})
        names = [r[0] for r in cur.fetchall()]
        if len(names) > _PG_RELATIONS:
            raise SourceError("The query reads more than %d tables and views named at run time: they cannot all be "
                              "checked, so it cannot be previewed or loaded" % _PG_RELATIONS)
        return names

    def _constant(self, node):
        """The value of a constant argument: a text, a name or an OID; None
        for anything else."""
        while isinstance(node, tuple) and node[0] == "RELABELTYPE":
            node = node[1].get(":arg")
        if not (isinstance(node, tuple) and node[0] == "CONST") or node[1].get(":constisnull") != "false":
            return None
        fields = node[1]
        data = bytes(int(b) & 0xFF for b in fields[":constvalue"] or ())
        kind = int(fields[":consttype"])
        if kind in _PG_OID_TYPES and len(data) >= 4:
            return int.from_bytes(data[:4], "little")
        if kind == _PG_NAME_TYPE:
            body = data.split(b"\0", 1)[0]
        elif kind in _PG_TEXT_TYPES and data:
            if data[0] & 0x01 and data[0] != 0x01:
                body = data[1:data[0] >> 1]
            elif data[0] & 0x03 == 0 and len(data) >= 4:
                body = data[4:int.from_bytes(data[:4], "little") >> 2]
            else:
                return None  # compressed or stored elsewhere
        else:
            return None
        try:
            return body.decode(self.encoding())
        except (UnicodeDecodeError, LookupError):
            return None

    def encoding(self):
        if self._encoding is None:
            self.cur.execute("SHOW server_encoding")
            name = self.cur.fetchone()[0]
            self._encoding = {"UTF8": "utf-8", "SQL_ASCII": "ascii", "LATIN1": "latin-1"}.get(name, name)
        return self._encoding


def _tree_calls(tree):
    """[(function OID, [its argument nodes])] of every FUNCEXPR of a printed
    tree, read as the server reads its own node text."""
    calls = []

    def walk(node):
        if isinstance(node, tuple):
            name, fields = node
            if name == "FUNCEXPR":
                args = fields.get(":args")
                calls.append((int(fields[":funcid"]), args if isinstance(args, list) else []))
            for value in fields.values():
                walk(value)
        elif isinstance(node, list):
            for item in node:
                walk(item)

    toks = _tree_tokens(tree)
    k = 0
    while k < len(toks):
        node, k = _tree_node(toks, k)
        walk(node)
    return calls


def _tree_tokens(text):
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c in " \t\n\r":
            i += 1
        elif c in "(){}":
            out.append(c)
            i += 1
        else:
            j = i
            while j < n and text[j] not in " \t\n\r(){}":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j])
            i = j
    return out


def _tree_node(toks, k):
    t = toks[k]
    if t == "{":
        name, k = toks[k + 1], k + 2
        fields = {}
        while toks[k] != "}":
            key = toks[k]
            if not key.startswith(":"):
                raise ValueError("not a field: %s" % key)
            k += 1
            if key == ":constvalue" and toks[k] != "<>":
                # Its length, then its bytes: a whole Datum's for a value passed by value.
                int(toks[k])
                if toks[k + 1] != "[":
                    raise ValueError("not a constant's bytes")
                end = toks.index("]", k + 2)
                fields[key] = toks[k + 2:end]
                k = end + 1
                continue
            fields[key], k = _tree_node(toks, k)
        return (name, fields), k + 1
    if t == "(":
        items, k = [], k + 1
        while toks[k] != ")":
            item, k = _tree_node(toks, k)
            items.append(item)
        return items, k + 1
    if t in ("}", ")"):
        raise ValueError("unbalanced")
    return t, k + 1


def _pg_refusal(name, nargs, definer, config, owner, owner_changes):
    """Why a function outside pg_catalog is refused, or None."""
    if name == "set_config":
        return "changes the session's settings, its role among them"
    if name in _PG_RUN_TEXT or (name == "ts_rewrite" and nargs == 2):
        return "runs a text as a query"
    if name.startswith("dblink"):
        return "connects to a database server of its own"
    if definer:
        if owner_changes:
            return "runs with the rights of its owner %s (SECURITY DEFINER), who can change the server" % owner
        for item in config or ():
            setting = item.split("=", 1)[0].strip().lower()
            if setting in ("role", "session_authorization"):
                return "sets %s for its run (SECURITY DEFINER)" % setting
    return None


# ---- MariaDB ----

# Global rights that change the server: SUPER and the rights split from it,
# files, shutdown, reload, accounts.
_MY_CHANGES = {"ALL", "ALL PRIVILEGES", "SUPER", "SHUTDOWN", "FILE", "RELOAD", "CREATE USER", "BINLOG REPLAY",
               "SET USER"}
_MY_GLOBAL = re.compile(r"^GRANT (.+?) ON \*\.\* TO ", re.IGNORECASE)
_MY_ROLE = re.compile(r"^GRANT (.+?) TO ", re.IGNORECASE)
# How far views and function bodies are followed: a chain longer than this
# is refused rather than read on.
_MY_DEPTH = 200


def my_guard(run, sql, rules):
    """run(query, params) gives the rows of one of our queries on the read's
    connection. Refuses a read that reaches a loadable function, or a stored
    function while an account on the way may change the server."""
    toks = sql_text.code(sql_text.tokens(sql, rules))
    if not any(t.kind in ("word", "name") for t in toks):
        return
    db, me = run("SELECT DATABASE(), CURRENT_USER()", ())[0]
    try:
        udfs = {r[0].lower() for r in run("SELECT name FROM mysql.func", ())}
    except Exception:  # noqa: BLE001 -- not readable by this login: none it could know of
        udfs = set()
    reached, functions, unread = _my_reach(run, sql, rules, db, udfs)
    if not functions and not unread:
        return
    rights = _MyRights(run, me)
    mine = rights.why(me)
    if mine:
        if functions:
            raise SourceError("The query calls the stored function %s, and this login %s, whose rights the "
                              "function could use: it cannot be previewed or loaded on this login"
                              % (functions[0], _my_changes(mine)))
        raise SourceError("The definition of %s cannot be read by this login, so what it calls cannot be checked: "
                          "it cannot be previewed or loaded on this login, which can change the MariaDB server"
                          % unread[0])
    # A login without those rights is its own bound but for the definers on the way.
    for what, account in reached if functions else ():
        why = rights.why(account)
        if why:
            raise SourceError("The query reaches the stored function %s, and the definer of %s, %s, %s: it "
                              "cannot be previewed or loaded" % (functions[0], what, account, _my_changes(why)))


def _my_changes(why):
    if why == _UNSEEN:
        return "may change the MariaDB server (this login cannot see its rights)"
    return "can change the MariaDB server (it has %s)" % why


def _my_names(toks, raw):
    """[(schema or None, name, called)] of each name of the text."""
    out = []
    for k, t in enumerate(toks):
        if t.kind in ("word", "name"):
            schema = None
            if k >= 2 and toks[k - 1].value == "." and toks[k - 2].kind in ("word", "name"):
                schema = raw(toks[k - 2])
            out.append((schema, raw(t), sql_text.is_call(toks, k)))
    return out


def _my_reach(run, sql, rules, db, udfs):
    """([(what, definer)] of every view and stored function the text
    reaches, [the stored functions], [those whose definition this login
    cannot read]); a SourceError for a loadable function."""
    reached, functions, unread, seen_views, seen_funcs = [], [], [], set(), set()
    todo = [(sql, db, rules)]
    view_rules = sql_text.Rules("mysql", backslash=True, double_quoted_strings=True, version=rules.version,
                                mariadb=rules.mariadb)
    for _ in range(_MY_DEPTH):
        if not todo:
            return reached, functions, unread
        text, schema, body_rules = todo.pop()
        toks = sql_text.code(sql_text.tokens(text, body_rules))

        def raw(t, text=text):
            return t.value if t.kind == "name" else text[t.start:t.end]

        names = _my_names(toks, raw)
        calls = [(q, n) for q, n, called in names if called]
        for qual, name in calls:
            if qual is None and name.lower() in udfs:
                raise SourceError("The query calls %s, a loadable function (UDF) whose code runs inside the MariaDB "
                                  "server beyond any login's rights: it cannot be previewed or loaded" % name)
        tables = {(q or schema, n) for q, n, _ in names}
        for vschema, vname, body, definer in _my_rows(run, "SELECT TABLE_SCHEMA, TABLE_NAME, VIEW_DEFINITION, DEFINER "
                                                            "FROM information_schema.VIEWS WHERE TABLE_NAME IN (%s)",
                                                      sorted({n for _, n in tables})):
            key = (vschema, vname)
            if key not in tables or key in seen_views:
                continue
            seen_views.add(key)
            shown = "the view %s.%s" % key
            reached.append((shown, definer))
            if body:
                # The server prints a view's text in its own quoting, with
                # backslash escapes, and reads it so whatever the session's mode.
                todo.append((body, vschema, view_rules))
            else:
                unread.append(shown)
        wanted = {(q or schema, n.lower()) for q, n in calls}
        for fschema, fname, body, definer, mode in _my_rows(
                run, "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_DEFINITION, DEFINER, SQL_MODE "
                     "FROM information_schema.ROUTINES WHERE ROUTINE_TYPE = 'FUNCTION' AND LOWER(ROUTINE_NAME) IN (%s)",
                sorted({n for _, n in wanted})):
            if (fschema, fname.lower()) not in wanted or (fschema, fname.lower()) in seen_funcs:
                continue
            seen_funcs.add((fschema, fname.lower()))
            shown = "%s.%s" % (fschema, fname)
            reached.append(("the function %s" % shown, definer))
            functions.append(shown)
            if body is None:
                unread.append("the stored function " + shown)
            else:
                # A body is read again at each call under the sql_mode it was made with.
                todo.append((body, fschema, sql_text.Rules(
                    "mysql", backslash="NO_BACKSLASH_ESCAPES" not in (mode or "").upper().split(","),
                    double_quoted_strings="ANSI_QUOTES" not in (mode or "").upper().split(","),
                    version=rules.version, mariadb=rules.mariadb)))
    raise SourceError("The query reaches more than %d views and functions: it cannot be checked, so it cannot be "
                      "previewed or loaded" % _MY_DEPTH)


def _my_rows(run, query, values):
    if not values:
        return []
    return run(query % ", ".join(["%s"] * len(values)), tuple(values))


_UNSEEN = "?"


class _MyRights:
    """Which global rights that change the server each account holds,
    through the roles granted to it too."""

    def __init__(self, run, me):
        self._run, self._me, self._known = run, me, {}

    def why(self, account):
        if account not in self._known:
            found = self._rights(account, set())
            # Rights seen name themselves; the unseen count only alone.
            self._known[account] = ", ".join(sorted(found - {_UNSEEN})) or "".join(found)
        return self._known[account]

    def _rights(self, account, seen):
        if account in seen or len(seen) > _MY_DEPTH:
            return set()
        seen.add(account)
        try:
            if account == self._me:
                lines = self._run("SHOW GRANTS", ())
            elif "@" in account:
                user, host = account.rsplit("@", 1)
                lines = self._run("SHOW GRANTS FOR %s@%s", (user, host))
            else:
                lines = self._run("SHOW GRANTS FOR %s", (account,))
        except Exception:  # noqa: BLE001 -- rights this login cannot see are taken to be there
            return {_UNSEEN}
        found = set()
        for (line,) in lines:
            m = _MY_GLOBAL.match(line)
            if m:
                privs = {p.strip().upper() for p in m.group(1).split(",")}
                found |= {p for p in privs if p in _MY_CHANGES or p.endswith(" ADMIN")}
                continue
            m = _MY_ROLE.match(line)
            if m and " ON " not in m.group(1).upper():
                for role in m.group(1).split(","):
                    found |= self._rights(role.strip().strip("`'"), seen)
        return found
