"""The two ways a datagram's text reaches a server: through a quillpost relay, and through
the mariadb command-line client as one query in a session of its own."""

import os
import re
import select
import socket
import subprocess
import tempfile
import time

# How long one datagram may run before it is cancelled on the server.
STATEMENT_TIMEOUT_SECONDS = 60
# How long the relay may take to open its pool and bind its port.
RELAY_START_TIMEOUT_SECONDS = 30

# The client's delimiter: no statement of the suite contains it, so the whole text is one query.
# (The client keeps at most 15 bytes of a delimiter.)
CLIENT_DELIMITER = b"@@qp-diff-end@@"
_CLIENT_RULE = b"--------------\n"
_CLIENT_ERROR = re.compile(rb"^ERROR (\d+) \(([0-9A-Za-z]{5})\)(?: at line \d+)?: ", re.S)
_RELAY_SERVER_ERROR = re.compile(rb"^MySqlError \{ (ERROR .*) \}$", re.S)


class Outcome:
    """What one side printed for a datagram. `error` is the server's error as
    b"ERROR code (state): message", or None; `other` is anything else it printed (a protocol
    or transport failure, a line the comparison does not understand)."""

    def __init__(self, error=None, other=None, first=True, timed_out=False):
        self.error = error
        self.other = other
        # The error came from the first statement of the text (the only one quillpost reports).
        self.first = first
        self.timed_out = timed_out

    def shown(self):
        parts = [p for p in (self.error, self.other) if p]
        text = b" | ".join(parts).decode("utf-8", "replace") if parts else "(nothing)"
        return text + (" [timed out]" if self.timed_out else "")


class Admin:
    """Runs statements as the servers' superuser over the Unix socket."""

    def __init__(self, admin_command):
        self.command = admin_command.split()

    def rows(self, sql, database=None):
        command = self.command + ["--batch", "--skip-column-names", "--raw", "--force"]
        if database:
            command += ["-D", database]
        done = subprocess.run(command, input=sql.encode(), capture_output=True, timeout=600)
        return [line.split(b"\t") for line in done.stdout.decode("latin-1").encode(
            "latin-1").split(b"\n") if line]

    def cancel(self, user):
        """Stops whatever USER's sessions are running (a statement that hangs)."""
        for (session,) in self.rows(
                f"SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '{user}' "
                "AND COMMAND = 'Query'"):
            self.rows(f"KILL QUERY {int(session)}")


class ClientSide:
    def __init__(self, host, port, user, password, database, admin):
        self.command = ["mariadb", "--no-defaults", f"--host={host}", f"--port={port}",
                        f"--user={user}", f"--password={password}", f"--database={database}",
                        "--default-character-set=utf8mb4", "--binary-mode", "--comments",
                        "--batch", "-vvv", f"--delimiter={CLIENT_DELIMITER.decode()}"]
        self.user = user
        self.admin = admin

    def start(self, text):
        process = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        return (process, text)

    def finish(self, started):
        process, text = started
        timed_out = False
        try:
            out, err = process.communicate(text + CLIENT_DELIMITER + b"\n",
                                           timeout=STATEMENT_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            timed_out = True
            self.admin.cancel(self.user)
            out, err = process.communicate()
        err = err.rstrip(b"\n")
        if not err:
            return Outcome(timed_out=timed_out)
        match = _CLIENT_ERROR.match(err)
        if not match:
            return Outcome(other=err, timed_out=timed_out)
        error = b"ERROR %s (%s): %s" % (match.group(1), match.group(2), err[match.end():])
        return Outcome(error=error, first=_failed_first(out, text), timed_out=timed_out)


def _failed_first(out, text):
    """Whether the client's verbose output shows no result before its error: then the first
    statement failed. Each result it read prints at least one line after the echoed query
    (which the client may have changed a little: it puts a space after a comment)."""
    if not out.startswith(_CLIENT_RULE):
        return True
    closing = out.find(b"\n" + _CLIENT_RULE + b"\n", len(_CLIENT_RULE) + len(text) // 2)
    if closing < 0:
        return True
    return out[closing + len(_CLIENT_RULE) + 2:].strip() in (b"", b"Bye")


class RelayGone(Exception):
    pass


class RelaySide:
    """One quillpost process. Each datagram is followed by a marker datagram; the marker's
    echo on standard output shows that the datagram's reply was read and its line, if any,
    printed on standard error."""

    MARKER = b"DO 0 /* differential marker */"

    def __init__(self, binary, url, admin, user):
        self.binary = binary
        self.url = url
        self.admin = admin
        self.user = user
        self.process = None
        self.port = None

    def start(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        notify_dir = tempfile.mkdtemp(prefix="qp-diff-")
        notify_path = os.path.join(notify_dir, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        self.process = subprocess.Popen([self.binary, "-p", str(self.port), "-c", self.url],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        for stream in (self.process.stdout, self.process.stderr):
            os.set_blocking(stream.fileno(), False)
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        deadline = time.monotonic() + RELAY_START_TIMEOUT_SECONDS
        try:
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    raise RelayGone(self._read_all(self.process.stderr).decode("utf-8", "replace"))
                ready, _, _ = select.select([notify], [], [], 0.2)
                if ready and b"READY=1" in notify.recv(4096):
                    return
            raise RelayGone("the relay did not report ready")
        finally:
            notify.close()
            os.unlink(notify_path)
            os.rmdir(notify_dir)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.process = None

    @staticmethod
    def _read_all(stream):
        chunks = []
        while True:
            try:
                chunk = os.read(stream.fileno(), 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)

    def _echo(self, text):
        """Sends TEXT and waits for its echo. Returns False if the statement had to be
        cancelled; raises RelayGone when the process ended."""
        self.sender.sendto(text, ("127.0.0.1", self.port))
        expected = text + b"\n"
        seen = b""
        timed_out = False
        deadline = time.monotonic() + STATEMENT_TIMEOUT_SECONDS
        while len(seen) < len(expected):
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                seen += self._read_all(self.process.stdout)
            elif self.process.poll() is not None:
                raise RelayGone(self._read_all(self.process.stderr).decode("utf-8", "replace"))
            elif time.monotonic() > deadline:
                timed_out = True
                self.admin.cancel(self.user)
                deadline = time.monotonic() + STATEMENT_TIMEOUT_SECONDS
        if seen != expected:
            raise RelayGone("unexpected output: %r" % seen[:200])
        return not timed_out

    def run(self, text):
        """Runs one datagram and returns its Outcome: whatever the relay printed on standard
        error from the datagram's echo to the marker's. (The marker itself, DO 0 on a live
        connection, prints nothing; if it ever did, its line would count for the next
        datagram.)"""
        self._echo(text)
        finished = self._echo(self.MARKER)
        printed = self._read_all(self.process.stderr).rstrip(b"\n")
        outcome = Outcome(timed_out=not finished)
        if printed:
            match = _RELAY_SERVER_ERROR.match(printed)
            if match:
                outcome.error = match.group(1)
            else:
                outcome.other = printed
        return outcome
