"""What a read of a user's query may do to an SQLite file, decided by SQLite
itself: the read's connection (opened read-only) gets an authorizer that
SQLite asks about every action of a statement while it prepares it, before
anything of it runs. It allows reading tables, calling functions, recursive
queries and the read pragmas below, and denies everything else: every
write, ATTACH and DETACH (VACUUM INTO attaches its file), transactions, and
any other pragma. A pragma acts while it is prepared, so denying it there
is the only point where it can be stopped; the settings some pragmas hold
for the whole process (a heap limit, a temporary folder) would otherwise
reach every later read of the worker."""
import sqlite3

# Pragmas a read may use whose argument only says what to read: a table or
# an index (table_info(t)), or how much (integrity_check(100)); without one
# they read the whole database.
READ_PRAGMAS_WITH_ARGUMENT = {
    "table_info", "table_xinfo", "table_list", "index_list", "index_info", "index_xinfo", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check",
}
# Pragmas a read may use without an argument only: given one, they set it.
READ_PRAGMAS_WITHOUT_ARGUMENT = {
    "database_list", "collation_list", "function_list", "module_list", "pragma_list", "compile_options",
    "user_version", "application_id", "schema_version", "data_version", "page_count", "page_size",
    "freelist_count", "encoding",
}
READ_PRAGMAS = READ_PRAGMAS_WITH_ARGUMENT | READ_PRAGMAS_WITHOUT_ARGUMENT
# Settings of the whole process rather than of one connection: denied in
# every form, a read of them included.
PROCESS_WIDE_PRAGMAS = {"hard_heap_limit", "soft_heap_limit", "temp_store_directory", "data_store_directory"}

_READING = {sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_FUNCTION, sqlite3.SQLITE_RECURSIVE}
# SQLite declares each table-valued function (json_each, pragma_table_info)
# as a schema row while preparing the query that uses it; its own rules keep
# a read-only connection's schema from being changed by a statement.
_SCHEMA_TABLES = {"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"}

_WRITES = {
    sqlite3.SQLITE_INSERT: "INSERT", sqlite3.SQLITE_UPDATE: "UPDATE", sqlite3.SQLITE_DELETE: "DELETE",
    sqlite3.SQLITE_CREATE_INDEX: "CREATE INDEX", sqlite3.SQLITE_CREATE_TABLE: "CREATE TABLE",
    sqlite3.SQLITE_CREATE_TEMP_INDEX: "CREATE TEMP INDEX", sqlite3.SQLITE_CREATE_TEMP_TABLE: "CREATE TEMP TABLE",
    sqlite3.SQLITE_CREATE_TEMP_TRIGGER: "CREATE TEMP TRIGGER", sqlite3.SQLITE_CREATE_TEMP_VIEW: "CREATE TEMP VIEW",
    sqlite3.SQLITE_CREATE_TRIGGER: "CREATE TRIGGER", sqlite3.SQLITE_CREATE_VIEW: "CREATE VIEW",
    sqlite3.SQLITE_DROP_INDEX: "DROP INDEX", sqlite3.SQLITE_DROP_TABLE: "DROP TABLE",
    sqlite3.SQLITE_DROP_TEMP_INDEX: "DROP TEMP INDEX", sqlite3.SQLITE_DROP_TEMP_TABLE: "DROP TEMP TABLE",
    sqlite3.SQLITE_DROP_TEMP_TRIGGER: "DROP TEMP TRIGGER", sqlite3.SQLITE_DROP_TEMP_VIEW: "DROP TEMP VIEW",
    sqlite3.SQLITE_DROP_TRIGGER: "DROP TRIGGER", sqlite3.SQLITE_DROP_VIEW: "DROP VIEW",
    sqlite3.SQLITE_ALTER_TABLE: "ALTER TABLE", sqlite3.SQLITE_REINDEX: "REINDEX", sqlite3.SQLITE_ANALYZE: "ANALYZE",
    sqlite3.SQLITE_CREATE_VTABLE: "CREATE VIRTUAL TABLE", sqlite3.SQLITE_DROP_VTABLE: "DROP VIRTUAL TABLE",
}


def pragma_refusal(name, argument):
    """Why the pragma is denied, or None when a read may use it so."""
    low = (name or "").lower()
    if low in PROCESS_WIDE_PRAGMAS:
        return ("PRAGMA %s is a setting of the whole worker process, which a query may neither set nor read"
                % low)
    if low in READ_PRAGMAS_WITH_ARGUMENT or (low in READ_PRAGMAS_WITHOUT_ARGUMENT and argument is None):
        return None
    if low in READ_PRAGMAS_WITHOUT_ARGUMENT:
        return "PRAGMA %s with a value sets it, and a query may only read" % low
    return ("PRAGMA %s is not one of the pragmas a query may use (%s)"
            % (low, ", ".join(sorted(READ_PRAGMAS))))


class Authorizer:
    """The callback of sqlite3.Connection.set_authorizer; the first denial's
    reason is kept for the refusal."""

    def __init__(self):
        self.denied = None

    def __call__(self, action, arg1, arg2, db_name, inner):
        if action in _READING:
            return sqlite3.SQLITE_OK
        if action == sqlite3.SQLITE_PRAGMA:
            why = pragma_refusal(arg1, arg2)
            if why is None:
                return sqlite3.SQLITE_OK
        elif action == sqlite3.SQLITE_UPDATE and (arg1 or "").lower() in _SCHEMA_TABLES:
            return sqlite3.SQLITE_OK
        elif action in _WRITES and (arg1 or "").lower() in _SCHEMA_TABLES:
            why = "it changes the database's schema"
        elif action in _WRITES:
            why = "its %s%s changes the database" % (_WRITES[action], " on %s" % arg1 if arg1 else "")
        elif action == sqlite3.SQLITE_ATTACH:
            why = "it opens another database file (ATTACH or VACUUM INTO)"
        elif action == sqlite3.SQLITE_DETACH:
            why = "it detaches a database (DETACH)"
        elif action in (sqlite3.SQLITE_TRANSACTION, sqlite3.SQLITE_SAVEPOINT):
            why = "it begins or ends a transaction, and the read holds its own"
        else:
            why = "it does more than read (SQLite's action %d)" % action
        if self.denied is None:
            self.denied = why
        return sqlite3.SQLITE_DENY

    def refusal(self, where):
        """The sentence of a statement SQLite refused to prepare, or None."""
        if self.denied is None:
            return None
        return "%s did not run the query: %s" % (where, self.denied)
