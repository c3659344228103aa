"""How a read of a user's query runs: in bounded time, cancelled on the
server, and leaving its connection as it found it.

Each read runs on a thread of its own while the asking thread waits in
Python, so that a cancel of the request (an exception raised into the
asking thread), the read's deadline, or the worker's stop all reach it.
Then the server's statement is cancelled from outside the session (a
PostgreSQL cancel request, MariaDB's KILL QUERY from a second connection,
SQLite's interrupt); a read still not back after that has its socket shut,
and the asking thread answers without it. The server-side limits each read
sets as well (statement_timeout, max_statement_time, SQLite's progress
handler) only come on top: a query can lift them for a later statement.

A read runs one statement in a read-only transaction that is rolled back,
never committed. A PostgreSQL connection then gets DISCARD ALL (advisory
locks, prepared statements and session settings outlive a rollback) before
it goes back to its pool; a MariaDB connection is closed, since GET_LOCK
and user variables outlive a rollback too."""
import os
import socket
import threading
import time
from contextlib import contextmanager

from hlv_engine import limits

from . import SourceError, sqlite_authorizer

PREVIEW_LIMIT = "sql_preview_time_limit_sec"
LOAD_LIMIT = "sql_load_time_limit_sec"

# How long a read may take to come back once its statement was cancelled,
# before its socket is shut.
CANCEL_GRACE_SEC = 3
# A PostgreSQL server checks this often that the client is still there, so
# that the statement of a worker that was killed ends too.
PG_CLIENT_CHECK_MS = 1000

# Statements run in every read's transaction after its own limits are set
# and before the user's statement: each is called as hook(session,
# statement) where session.execute(sql) runs one statement in the
# transaction and session.kind is "postgresql", "mysql" or "sqlite";
# statement is the checked text (None for a bare table's read). A hook
# refuses the read by raising SourceError.
SETUP_HOOKS = []

_live_lock = threading.Lock()
_live = set()


def limit_message(where, name, seconds):
    return ("%s: the query ran longer than the time limit %s of %s s and was cancelled on the server"
            % (where, name, limits.seconds_text(seconds)))


class Read:
    """One read under way: its deadline, and what cancels its statement or
    shuts its connection, registered by the reading thread as it goes."""

    def __init__(self, limit_name, where):
        self.limit_name = limit_name
        self.seconds = limits.limit(limit_name)
        self.where = where
        self.end = time.monotonic() + self.seconds
        self.reason = None  # "deadline", "cancel" or "stop" once cancelled
        self.abandoned = False
        self._lock = threading.Lock()
        self._cancels = []

    def time_left(self):
        return max(self.end - time.monotonic(), 0.0)

    def expired(self):
        return self.reason is not None or time.monotonic() >= self.end

    def server_ms(self):
        """The server-side limit of the next statement, just after the
        client's cancel, so that the client's cancel normally comes first."""
        return max(int(self.time_left() * 1000) + 500, 1)

    @contextmanager
    def cancelled_by(self, cancel=None, close=None):
        """Inside, the read's statement is cancelled by cancel() and its
        connection shut by close(); a read already cancelled stops at once."""
        with self._lock:
            if self.reason is not None:
                raise self.error()
            entry = (cancel, close)
            self._cancels.append(entry)
        try:
            yield
        finally:
            with self._lock:
                self._cancels = [e for e in self._cancels if e is not entry]

    def cancel(self, reason):
        """Every registered cancel, each on a thread of its own: a second
        connection to a server that does not answer must not hold the caller."""
        with self._lock:
            if self.reason is None:
                self.reason = reason
            entries = [e for e in self._cancels if e[0] is not None]
        for entry in entries:
            threading.Thread(target=self._cancel_one, args=(entry,), name="sql-cancel", daemon=True).start()

    def _cancel_one(self, entry):
        # Only while the statement is still this read's: a connection given
        # back since may serve another read.
        with self._lock:
            if any(e is entry for e in self._cancels):
                _quietly(entry[0])

    def shut(self):
        # A cancel that hangs holds the lock: the read is left as it is.
        if not self._lock.acquire(timeout=1):
            self.abandoned = True
            return
        try:
            self.abandoned = True
            for _, close in self._cancels:
                if close is not None:
                    _quietly(close)
        finally:
            self._lock.release()

    def error(self):
        if self.reason == "deadline" or (self.reason is None and time.monotonic() >= self.end):
            return SourceError(limit_message(self.where, self.limit_name, self.seconds))
        if self.reason == "stop":
            return SourceError("%s: the read was cancelled because the worker stops" % self.where)
        return SourceError("%s: the read was cancelled" % self.where)


def _quietly(fn):
    try:
        fn()
    except Exception:  # noqa: BLE001 -- a cancel that fails leaves the shut and the server's own limit
        pass


def run(fn, limit_name, where):
    """fn(read) on a thread of its own, its value or what it raised; past
    the limit a SourceError naming it. A cancel of the calling thread
    cancels the read's statement and passes on."""
    read = Read(limit_name, where)
    out = {}
    done = threading.Event()

    def work():
        try:
            out["value"] = fn(read)
        except BaseException as e:  # noqa: BLE001 -- handed to the waiting thread
            out["exc"] = e
        finally:
            done.set()

    with _live_lock:
        _live.add(read)
    try:
        t = threading.Thread(target=work, name="sql-read", daemon=True)
        t.start()
        try:
            # Short waits: a cancel raised into this thread arrives between them.
            while not done.wait(min(0.1, max(read.end - time.monotonic(), 0.001))):
                if time.monotonic() >= read.end:
                    read.cancel("deadline")
                    break
        except BaseException:
            read.cancel("cancel")
            _settle(read, done)
            raise
        if not done.is_set():
            _settle(read, done)
        # What a cancelled statement gives is no answer (BENCHMARK ends with 0).
        if read.reason is not None or ("value" not in out and read.expired()):
            raise read.error() from None
        if "exc" in out:
            raise out["exc"]
        return out["value"]
    finally:
        with _live_lock:
            _live.discard(read)


def _settle(read, done):
    if not done.wait(CANCEL_GRACE_SEC):
        read.shut()
        done.wait(1)


def stop_all(wait=2.0):
    """The worker stops: every read's statement is cancelled, and given up
    to `wait` seconds to end."""
    with _live_lock:
        reads = list(_live)
    for r in reads:
        r.cancel("stop")
    end = time.monotonic() + wait
    while time.monotonic() < end:
        with _live_lock:
            if not _live:
                return
        time.sleep(0.05)


def running():
    with _live_lock:
        return len(_live)


def shut_socket(fd):
    """Ends the connection on file descriptor fd under a thread blocked on it."""
    s = socket.socket(fileno=os.dup(fd))
    try:
        s.shutdown(socket.SHUT_RDWR)
    finally:
        s.close()


def _setup(session, statement):
    for hook in list(SETUP_HOOKS):
        hook(session, statement)


class Session:
    """What a setup hook gets: the read's kind, its connection and a way to
    run one statement inside its transaction."""

    def __init__(self, kind, dbapi, execute, read):
        self.kind = kind
        self.dbapi = dbapi
        self.execute = execute
        self.read = read


# ---- PostgreSQL (psycopg2 through SQLAlchemy's pool) ----

@contextmanager
def postgres(read, conn, statement):
    """Inside: conn (a pooled SQLAlchemy connection on psycopg2) in a
    read-only transaction under the read's limits, with the setup hooks run;
    afterwards rolled back and discarded, or thrown away when that fails."""
    pg2 = conn.connection.dbapi_connection
    trans = conn.begin()
    try:
        with read.cancelled_by(pg2.cancel, lambda: shut_socket(pg2.fileno())):
            with pg2.cursor() as cur:
                # psycopg2 has begun the transaction; the session is read-only already.
                cur.execute("SET TRANSACTION READ ONLY")
                cur.execute("SET LOCAL statement_timeout = %d" % read.server_ms())
                if pg2.server_version >= 140000:
                    cur.execute("SET LOCAL client_connection_check_interval = %d" % PG_CLIENT_CHECK_MS)
                _setup(Session("postgresql", pg2, cur.execute, read), statement)
            yield pg2
    finally:
        if read.abandoned or not _pg_reset(trans, pg2):
            _throw_away(conn)


def _pg_reset(trans, pg2):
    """ROLLBACK, then DISCARD ALL outside any transaction; the session
    stays read-only by default as it was made."""
    try:
        trans.rollback()
        pg2.autocommit = True
        with pg2.cursor() as cur:
            cur.execute("DISCARD ALL")
            cur.execute("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY")
        pg2.autocommit = False
        return True
    except Exception:  # noqa: BLE001 -- the connection goes instead
        return False


def _throw_away(conn):
    try:
        conn.invalidate()
    except Exception:  # noqa: BLE001
        pass


# ---- MariaDB and MySQL (pymysql), on a connection of its own ----

@contextmanager
def mysql(read, conn, engine, statement):
    """Inside: conn in a read-only transaction under the read's limits;
    afterwards rolled back and closed, never given to a later read.
    The KILL QUERY comes through a second connection of engine."""
    dbapi = conn.connection.dbapi_connection
    thread_id = dbapi.thread_id()

    def kill():
        other = engine.raw_connection()
        try:
            with other.cursor() as cur:
                cur.execute("KILL QUERY %d" % int(thread_id))
        finally:
            other.invalidate()

    def shut():
        sock = getattr(dbapi, "_sock", None)
        if sock is not None:
            sock.shutdown(socket.SHUT_RDWR)

    trans = None
    try:
        with read.cancelled_by(kill, shut):
            trans = conn.begin()
            # The session too, so that the transaction after an implicit commit is read-only as well.
            conn.exec_driver_sql("SET SESSION TRANSACTION READ ONLY")
            if "mariadb" in dbapi.get_server_info().lower():
                conn.exec_driver_sql("SET SESSION max_statement_time = %.3f" % (read.server_ms() / 1000.0))
            else:
                # MySQL's own, for SELECTs only
                conn.exec_driver_sql("SET SESSION max_execution_time = %d" % read.server_ms())
            conn.exec_driver_sql("START TRANSACTION READ ONLY")
            _setup(Session("mysql", dbapi, lambda sql: conn.exec_driver_sql(sql), read), statement)
            yield dbapi
    finally:
        try:
            if trans is not None and not dbapi._closed and not read.abandoned:
                trans.rollback()
        except Exception:  # noqa: BLE001
            pass
        _throw_away(conn)


# ---- SQLite ----

@contextmanager
def sqlite(read, conn, statement):
    """Inside: conn's SQLite connection in a transaction that is rolled
    back, stopped by the read's deadline (its progress handler) and by an
    interrupt from the waiting thread, and held to reading by SQLite's own
    authorizer (sqlite_authorizer): a statement it denies raises a
    SourceError saying why it did not run."""
    db = conn.connection.dbapi_connection
    db.set_progress_handler(lambda: 1 if read.expired() else 0, 1000)
    guard = sqlite_authorizer.Authorizer()
    try:
        with _rolled_back(read, conn), read.cancelled_by(db.interrupt):
            _setup(Session("sqlite", db, lambda sql: conn.exec_driver_sql(sql), read), statement)
            db.set_authorizer(guard)
            try:
                yield db
            except Exception:
                refusal = guard.refusal(read.where)
                if refusal is None:
                    raise
                raise SourceError(refusal) from None
            finally:
                # Before the rollback, which the authorizer would deny.
                _quietly(lambda: db.set_authorizer(None))
    finally:
        try:
            db.set_progress_handler(None, 0)
        except Exception:  # noqa: BLE001
            pass


@contextmanager
def other(read, conn, statement):
    """A driver this module does not know: bounded only by the waiting
    thread, which answers at the deadline and leaves the read behind."""
    with _rolled_back(read, conn), read.cancelled_by():
        if conn.dialect.name == "postgresql":
            conn.exec_driver_sql("SET TRANSACTION READ ONLY")
        _setup(Session(conn.dialect.name, conn.connection.dbapi_connection, lambda sql: conn.exec_driver_sql(sql),
                       read), statement)
        yield conn.connection.dbapi_connection


@contextmanager
def _rolled_back(read, conn):
    trans = conn.begin()
    try:
        yield
    finally:
        try:
            if read.abandoned:
                raise RuntimeError("abandoned")
            trans.rollback()
        except Exception:  # noqa: BLE001
            _throw_away(conn)
