"""A server's state as the comparison sees it, and the clean slate every test file starts on."""

import os
import select
import subprocess

SYSTEM_DATABASES = ("information_schema", "performance_schema", "mysql", "sys")
TEST_DATABASE = "test"
_NOT_SYSTEM = "(%s)" % ", ".join("'%s'" % name for name in SYSTEM_DATABASES)
_NUMERIC_TYPES = ("INT", "BIGINT", "DOUBLE", "INT UNSIGNED", "BIGINT UNSIGNED")


def _quote_name(name):
    return "`" + name.replace("`", "``") + "`"


def _quote_text(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "''") + "'"


def describe(admin):
    """Databases, their tables and views, and each table's checksum, as sorted lines."""
    lines = []
    for (name,) in admin.rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE "
                              f"SCHEMA_NAME NOT IN {_NOT_SYSTEM} ORDER BY 1"):
        lines.append("database " + name.decode("latin-1"))
    tables = admin.rows("SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES "
                        f"WHERE TABLE_SCHEMA NOT IN {_NOT_SYSTEM} ORDER BY 1, 2")
    checksummed = []
    for row in tables:
        if len(row) != 3:
            continue
        schema, table, kind = (value.decode("latin-1") for value in row)
        lines.append(f"{kind.lower()} {schema}.{table}")
        if kind in ("BASE TABLE", "SEQUENCE"):
            checksummed.append(_quote_name(schema) + "." + _quote_name(table))
    if checksummed:
        for row in admin.rows("CHECKSUM TABLE " + ", ".join(checksummed)):
            lines.append("checksum " + b" ".join(row).decode("latin-1"))
    return lines


class Baseline:
    """What a fresh server holds: its accounts and global settings, restored after each file."""

    def __init__(self, admin):
        self.accounts = set(self._accounts(admin))
        self.globals = self._globals(admin)

    @staticmethod
    def _accounts(admin):
        return [tuple(row) for row in admin.rows(
            "SELECT User, Host, IFNULL(JSON_VALUE(Priv, '$.is_role'), 'false') "
            "FROM mysql.global_priv")]

    @staticmethod
    def _globals(admin):
        settings = {}
        for row in admin.rows("SELECT VARIABLE_NAME, IFNULL(GLOBAL_VALUE, '\\\\N'), VARIABLE_TYPE "
                              "FROM information_schema.SYSTEM_VARIABLES WHERE READ_ONLY = 'NO' "
                              "AND GLOBAL_VALUE_ORIGIN <> 'AUTO'"):
            if len(row) == 3:
                settings[row[0].decode("latin-1")] = (row[1], row[2].decode("latin-1"))
        return settings

    def restore(self, admin):
        """Drops every database but the system ones, makes an empty test database, drops the
        accounts and roles a file created and sets back the global settings it changed."""
        statements = []
        for (name,) in admin.rows("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE "
                                  f"SCHEMA_NAME NOT IN {_NOT_SYSTEM}"):
            statements.append("DROP DATABASE IF EXISTS " + _quote_name(name.decode("latin-1")))
        statements.append("CREATE DATABASE " + TEST_DATABASE)
        for account in set(self._accounts(admin)) - self.accounts:
            user, host, is_role = (value.decode("latin-1") for value in account)
            if is_role == "true":
                statements.append("DROP ROLE IF EXISTS " + _quote_text(user))
            else:
                statements.append(f"DROP USER IF EXISTS {_quote_text(user)}@{_quote_text(host)}")
        for name, (value, kind) in self._globals(admin).items():
            saved = self.globals.get(name)
            if saved is None or saved[0] == value:
                continue
            text = saved[0].decode("latin-1")
            if saved[0] == b"\\N":
                literal = "NULL"
            elif kind in _NUMERIC_TYPES:
                literal = text
            else:
                literal = _quote_text(text)
            statements.append(f"SET GLOBAL {name} = {literal}")
        admin.rows(";\n".join(statements) + ";")


class Watcher:
    """A standing superuser session that looks at the relay's server connection after every
    datagram: its id (a new one means the relay gave the old one up) and its database."""

    END = b"@@end@@"
    # A plain look at the process list; longer means the server is gone or hangs.
    ANSWER_TIMEOUT_SECONDS = 60

    def __init__(self, admin_command, user):
        self.admin_command = admin_command
        self.user = user
        self.start()

    def start(self):
        admin_command, user = self.admin_command, self.user
        self.process = subprocess.Popen(
            admin_command.split() + ["--batch", "--skip-column-names", "--unbuffered", "--force",
                                     "--raw"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.pending = b""
        self.query = ("SELECT ID, IFNULL(DB, 'NULL') FROM information_schema.PROCESSLIST "
                      f"WHERE USER = '{user}' ORDER BY ID; SELECT '{self.END.decode()}';\n").encode()

    def sessions(self):
        try:
            self.process.stdin.write(self.query)
            self.process.stdin.flush()
        except BrokenPipeError as broken:
            raise ServerGone("the server's superuser session ended") from broken
        found = []
        while True:
            line = self._line()
            if line == self.END:
                return found
            found.append(tuple(line.decode("latin-1").split("\t")))

    def _line(self):
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.process.stdout], [], [], self.ANSWER_TIMEOUT_SECONDS)
            chunk = os.read(self.process.stdout.fileno(), 65536) if ready else b""
            if not chunk:
                raise ServerGone("the server did not answer a look at its process list")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line

    def close(self):
        self.process.kill()
        self.process.wait()


class ServerGone(Exception):
    pass
