"""What a user's read may call, decided by the server's own reading of it.

A read-only transaction stops writes to tables, not a function that acts on
the server (a statistics reset, a file, another session, a global setting),
and names read from the text are no bound: they hide in strings and are
built at run time. So:

PostgreSQL. A login that cannot change the server (not a superuser, no
CREATEROLE or REPLICATION, in none of the server-file, program or signal
roles) is its own bound. Any other login reads under SET LOCAL ROLE
pg_read_all_data; since one call can take that role back, the query's
rewritten parse tree (views and row-security expanded, every function and
operator by its OID), which the server prints for a PREPARE that neither
plans nor runs anything, is searched first for calls that set a setting,
run a text as a query, reach another server, or switch to a privileged
definer.

MariaDB. No function runs a text as a query and no stored function runs
dynamic SQL, so the stored functions a read can reach are found from its
text, the views it names and the bodies of the functions found, as the
server stores them; a loadable function (UDF) is refused outright, and a
stored one when its caller, the definer of a view or function on the way,
may change the server."""
import re

from . import SourceError, sql_text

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

_PG_FUNCTIONS = ("SELECT n.nspname, p.proname, p.pronargs, p.prosecdef, p.proconfig, o.rolname, "
                 + _PG_CHANGES % {"r": "o"} +
                 " FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace "
                 "JOIN pg_roles o ON o.oid = p.proowner WHERE p.oid = ANY(%(oids)s::oid[]) ORDER BY 1, 2")

# Built-ins that run a text as a query: the text can call anything, the
# role's undoing among it.
_PG_RUN_TEXT = {"query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml",
                "cursor_to_xmlschema", "ts_stat"}

# Keys of the parse tree's nodes that name a function or an operator.
_TREE_FUNCTIONS = re.compile(r"(?<![\w\\]):(?:funcid|aggfnoid|winfnoid|opfuncid|hashfuncid|negfuncid|"
                             r"startInRangeFunc|endInRangeFunc) (\d+)")
_TREE_OPERATORS = re.compile(r"(?<![\w\\]):(?:opno|sortop|eqop) (\d+)")
_TREE_OPERATOR_LISTS = re.compile(r"(?<![\w\\]):opnos \(o ([\d ]+)\)")
_TREE_TYPES = re.compile(r"(?<![\w\\]):resulttype (\d+)")
_TREE_HEAD = "rewritten parse tree:"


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
    privileged login's role and refuses what could change the server;
    whether the role was lowered. conn is the psycopg2 connection of cur."""
    login = pg_login(cur)
    if not login.privileged:
        return False
    if login.version < 140000:
        # No role reads everything without other rights there: no bound
        # but the login, and this login is none.
        raise SourceError("This login can change the PostgreSQL server (it is %s), and servers before version 14 "
                          "have no read-only role to run its reads under: connect with a login without these "
                          "rights to preview or load a query" % login.why())
    if not login.reads_all:
        raise SourceError("This login can change the PostgreSQL server (it is %s) and is not a member of %s, the "
                          "role its reads run under: grant it that role, or connect with a login without these "
                          "rights" % (login.why(), READ_ROLE))
    query = _pg_query_of(sql, rules)
    if query is not None and login.superuser:
        # The parse tree is for us, not for the server's log.
        cur.execute("SET LOCAL log_min_messages = panic")
    cur.execute("SET LOCAL ROLE " + READ_ROLE)
    if query is None:
        return True
    # Read under the role, whose search_path picks the functions the read will call.
    tree = _pg_tree(conn, cur, query)
    if login.superuser:
        cur.execute("RESET ROLE; SET LOCAL log_min_messages TO DEFAULT; SET LOCAL ROLE " + READ_ROLE)
    _pg_check_calls(cur, tree)
    return True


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
    trees = [n for n in heard if _TREE_HEAD in n]
    if not trees:
        raise SourceError("PostgreSQL did not show how it reads this query, so what it calls cannot be checked: "
                          "it cannot be previewed or loaded on this login")
    return "\n".join(trees)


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


def _pg_check_calls(cur, tree):
    tree += "\n" + _pg_domain_checks(cur, tree)
    functions = {int(m) for m in _TREE_FUNCTIONS.findall(tree)}
    operators = {int(m) for m in _TREE_OPERATORS.findall(tree)}
    for group in _TREE_OPERATOR_LISTS.findall(tree):
        operators.update(int(x) for x in group.split())
    if operators:
        cur.execute("SELECT oprcode::oid FROM pg_operator WHERE oid = ANY(%s::oid[])", (sorted(operators),))
        functions.update(r[0] for r in cur.fetchall())
    # An aggregate's own steps are functions of their own.
    cur.execute("SELECT unnest(ARRAY[aggtransfn, aggfinalfn, aggcombinefn, aggserialfn, aggdeserialfn, aggmtransfn, "
                "aggminvtransfn, aggmfinalfn]::oid[]) FROM pg_aggregate WHERE aggfnoid = ANY(%s::oid[])",
                (sorted(functions),))
    functions.update(r[0] for r in cur.fetchall())
    functions.discard(0)
    if not functions:
        return
    cur.execute(_PG_FUNCTIONS, {"roles": PG_SERVER_ROLES, "oids": sorted(functions)})
    for schema, name, nargs, definer, config, owner, owner_changes in cur.fetchall():
        why = _pg_refusal(name, nargs, definer, config, owner, owner_changes)
        if why:
            # A definer's rights are its own; the other calls harm through the login's.
            where = "" if definer else " on this login, whose rights could change the server"
            raise SourceError("The query calls %s.%s, which %s: it cannot be previewed or loaded%s"
                              % (schema, name, why, where))


def _pg_refusal(name, nargs, definer, config, owner, owner_changes):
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
    todo = [(sql, db)]
    for _ in range(_MY_DEPTH):
        if not todo:
            return reached, functions, unread
        text, schema = todo.pop()
        toks = sql_text.code(sql_text.tokens(text, rules))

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
                todo.append((body, vschema))
            else:
                unread.append(shown)
        wanted = {(q or schema, n.lower()) for q, n in calls}
        for fschema, fname, body, definer in _my_rows(
                run, "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_DEFINITION, DEFINER FROM information_schema.ROUTINES "
                     "WHERE ROUTINE_TYPE = 'FUNCTION' AND LOWER(ROUTINE_NAME) IN (%s)",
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
                todo.append((body, fschema))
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
