"""The service's storage: one sqlite3 file shared by every request thread.

All work happens inside `Store.transaction()`, which holds one process-wide
lock for the whole unit of work: requests are small and the data set is a
test fixture, so serialising them is simpler and safer than row locking.
"""

import contextlib
import datetime
import sqlite3
import threading

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  week_starts_on INTEGER NOT NULL DEFAULT 0,
  show_weekend INTEGER NOT NULL DEFAULT 0,
  timezone TEXT NOT NULL DEFAULT 'UTC',
  quota INTEGER NOT NULL DEFAULT 104857600
);
CREATE TABLE IF NOT EXISTS tokens (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  device TEXT,
  app TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS codes (
  code TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  challenge TEXT NOT NULL,
  redirect TEXT NOT NULL,
  device TEXT,
  app TEXT,
  created REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS categories (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  parent INTEGER,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS todos (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL,
  title TEXT NOT NULL,
  notes TEXT NOT NULL DEFAULT '',
  category INTEGER,
  priority INTEGER NOT NULL DEFAULT 2,
  due_date TEXT,
  due_time TEXT,
  estimated_minutes INTEGER,
  completed INTEGER NOT NULL DEFAULT 0,
  auto_complete INTEGER NOT NULL DEFAULT 0,
  completed_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS reminders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  todo_id INTEGER NOT NULL,
  remind_at TEXT NOT NULL,
  label TEXT
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL,
  starts_at TEXT NOT NULL,
  ends_at TEXT NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  summary TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  feed_name TEXT NOT NULL DEFAULT '',
  colour TEXT NOT NULL DEFAULT '#3b82f6'
);
CREATE TABLE IF NOT EXISTS shares (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL,
  todo INTEGER,
  category INTEGER,
  email TEXT NOT NULL,
  user_id INTEGER,
  access TEXT NOT NULL,
  status TEXT NOT NULL,
  invite_token TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS public_links (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL,
  todo INTEGER,
  category INTEGER,
  token TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  show_completed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  todo_id INTEGER NOT NULL,
  uploader_id INTEGER NOT NULL,
  name TEXT NOT NULL,
  content_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  data BLOB NOT NULL,
  created_at TEXT NOT NULL
);
"""

TABLES = ("users", "tokens", "codes", "categories", "todos", "reminders", "events",
          "shares", "public_links", "attachments")


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def instant_text(moment):
    """UTC with a Z, milliseconds only when present: the form every instant leaves in."""
    moment = moment.astimezone(datetime.timezone.utc)
    text = moment.strftime("%Y-%m-%dT%H:%M:%S")
    millis = moment.microsecond // 1000
    if millis:
        text += ".%03d" % millis
    return text + "Z"


def parse_instant(text):
    """An ISO 8601 date and time with an offset (Z allowed), or None."""
    if not isinstance(text, str) or "T" not in text:
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.strip())
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return moment


class Tx:
    """Small helpers over the connection, valid only inside `Store.transaction()`."""

    def __init__(self, conn):
        self.conn = conn

    def one(self, sql, args=()):
        return self.conn.execute(sql, args).fetchone()

    def all(self, sql, args=()):
        return self.conn.execute(sql, args).fetchall()

    def insert(self, table, values):
        columns = ", ".join(values)
        marks = ", ".join("?" for _ in values)
        cursor = self.conn.execute(
            "INSERT INTO %s (%s) VALUES (%s)" % (table, columns, marks), tuple(values.values()))
        return cursor.lastrowid

    def update(self, table, row_id, values):
        if not values:
            return
        assignments = ", ".join("%s = ?" % column for column in values)
        self.conn.execute("UPDATE %s SET %s WHERE id = ?" % (table, assignments),
                          tuple(values.values()) + (row_id,))

    def execute(self, sql, args=()):
        return self.conn.execute(sql, args)


class Store:
    def __init__(self, path):
        self.lock = threading.RLock()
        self.conn = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.conn.row_factory = sqlite3.Row
        with self.lock:
            self.conn.executescript(SCHEMA)

    @contextlib.contextmanager
    def transaction(self):
        with self.lock:
            self.conn.execute("BEGIN IMMEDIATE")
            try:
                yield Tx(self.conn)
            except BaseException:
                self.conn.execute("ROLLBACK")
                raise
            self.conn.execute("COMMIT")

    def wipe(self):
        with self.transaction() as tx:
            for table in TABLES:
                tx.execute("DELETE FROM %s" % table)
            tx.execute("DELETE FROM sqlite_sequence")

    def dump(self):
        """Every stored row, attachment contents replaced by their size and hash."""
        with self.transaction() as tx:
            result = {}
            for table in TABLES:
                rows = [dict(row) for row in tx.all("SELECT * FROM %s ORDER BY rowid" % table)]
                for row in rows:
                    row.pop("data", None)
                    for flag in ("show_weekend", "completed", "auto_complete", "all_day",
                                 "is_active", "show_completed"):
                        if flag in row:
                            row[flag] = bool(row[flag])
                result[table] = rows
            return result

    def close(self):
        with self.lock:
            self.conn.close()
