"""Runs the chosen test files' datagrams through quillpost (server A) and through the mariadb
client (server B) and compares what each side reports, datagram by datagram, and the two
servers' databases after each file. Started by tests/differential/run."""

import argparse
import collections
import json
import re
import signal
import subprocess
import sys
import time

import selection
import server_state
import sides

# The kinds of difference, in the order the report lists them.
ERROR_DIFFERS = "error differs"
QUILLPOST_ONLY = "quillpost-only error"
CLIENT_ONLY = "client-only error"
STATE_DIFFERS = "state differs"
KINDS = (ERROR_DIFFERS, QUILLPOST_ONLY, CLIENT_ONLY, STATE_DIFFERS)

# Likely causes, found from what the relay's session showed.
CAUSE_DATABASE = "the session's database survived the reset"
CAUSE_ROLE = "a role set earlier in the file may have survived the reset"
CAUSE_STATUS_FLAGS = "status bit 0x8000 (ANSI_QUOTES) refused"
CAUSE_AFTER_HEAD = ("likely an error after the result's column definitions, which the relay "
                    "drops while draining, by design")
CAUSE_UNKNOWN = "to investigate"

_ROLE_CHANGE = re.compile(rb"\bSET\s+(DEFAULT\s+)?ROLE\b", re.IGNORECASE)
_STATUS_FLAGS = b"Unknown flags in the raw value of StatusFlags"
# Modes that include ANSI_QUOTES, set by a statement (its failure may come after the first
# statement, where the relay prints nothing but gives its connection up).
_ANSI_QUOTES_MODE = re.compile(rb"sql_mode\b[^;]*(ANSI|ORACLE|DB2|MSSQL|POSTGRESQL|MAXDB)",
                               re.IGNORECASE)
_SHOWN_TEXT = 600
# Statements that answer with a result set: the server may send its error after the column
# definitions (EXPLAIN of a query that fails to resolve, a subquery that returns two rows).
_RESULT_SET_STATEMENT = re.compile(rb"\s*(EXPLAIN|ANALYZE|DESCRIBE|DESC|SELECT|WITH|SHOW|VALUES|"
                                   rb"TABLE|\()", re.IGNORECASE)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quillpost", required=True)
    parser.add_argument("--suite", required=True, help="the directory of the .test files")
    parser.add_argument("--count", type=int, default=150)
    parser.add_argument("--file", action="append", default=[], help="a test file to run")
    parser.add_argument("--report", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    for side in ("a", "b"):
        parser.add_argument(f"--{side}-port", required=True)
        parser.add_argument(f"--{side}-admin", required=True)
        parser.add_argument(f"--{side}-dir", required=True, help="for scripts/mariadb restart")
    return parser.parse_args()


class Run:
    def __init__(self, arguments):
        self.arguments = arguments
        self.admin_a = sides.Admin(arguments.a_admin)
        self.admin_b = sides.Admin(arguments.b_admin)
        self.baseline_a = server_state.Baseline(self.admin_a)
        self.baseline_b = server_state.Baseline(self.admin_b)
        url = (f"mysql://{arguments.user}:{arguments.password}@127.0.0.1:{arguments.a_port}/"
               f"{server_state.TEST_DATABASE}?prefer_socket=false&pool_min=1&pool_max=1")
        self.relay = sides.RelaySide(arguments.quillpost, url, self.admin_a, arguments.user)
        self.client = sides.ClientSide("127.0.0.1", arguments.b_port, arguments.user,
                                       arguments.password, server_state.TEST_DATABASE,
                                       self.admin_b)
        self.watcher = server_state.Watcher(arguments.a_admin, arguments.user)
        self.counts = collections.Counter()
        self.differences = []
        # Server crashes and the like: not differences, but they end a file's comparison.
        self.incidents = []

    def run_file_guarded(self, test_file):
        try:
            self.run_file(test_file)
        except (server_state.ServerGone, sides.RelayGone) as gone:
            self.note_server_failure(test_file, str(gone).strip())
            return
        for side, admin in (("A", self.admin_a), ("B", self.admin_b)):
            if admin.rows("SELECT 1") != [[b"1"]]:
                self.note_server_failure(test_file, f"server {side} did not answer after the file")
                return

    def note_server_failure(self, test_file, what):
        """A server crashed (or hangs): the file's comparison ends there, and both servers
        are started again for the next file."""
        self.incidents.append(f"{test_file.name}: {what}; both servers restarted")
        self.relay.stop()
        self.watcher.close()
        for directory in (self.arguments.a_dir, self.arguments.b_dir):
            subprocess.run(["scripts/mariadb", "restart", directory], check=False,
                           stdout=subprocess.DEVNULL)
        self.watcher.start()

    def note(self, kind, cause, file, index, text, relay, client):
        self.counts[kind] += 1
        self.differences.append({"kind": kind, "cause": cause, "file": file, "datagram": index,
                                 "text": text.decode("utf-8", "replace"), "quillpost": relay,
                                 "client": client})

    def run_file(self, test_file):
        for baseline, admin in ((self.baseline_a, self.admin_a), (self.baseline_b, self.admin_b)):
            baseline.restore(admin)
        self.relay.start()
        session = self.watcher.sessions()
        role_changed = False
        suspect = set()
        for index, (text, statements) in enumerate(test_file.datagrams, 1):
            database_before = session[0][1] if session else server_state.TEST_DATABASE
            started = self.client.start(text)
            try:
                relay = self.relay.run(text)
            except sides.RelayGone as gone:
                relay = sides.Outcome(other=b"relay ended: " + str(gone).encode())
                self.relay.stop()
                self.relay.start()
            client = self.client.finish(started)
            session_after = self.watcher.sessions()
            self.counts["datagrams"] += 1
            self.counts["statements"] += statements
            cause = CAUSE_UNKNOWN
            if (relay.other and _STATUS_FLAGS in relay.other) or _ANSI_QUOTES_MODE.search(text):
                cause = CAUSE_STATUS_FLAGS
            elif database_before != server_state.TEST_DATABASE:
                cause = CAUSE_DATABASE
            elif role_changed:
                cause = CAUSE_ROLE
            kind = self.classify(relay, client)
            if (kind == CLIENT_ONLY and cause == CAUSE_UNKNOWN
                    and _RESULT_SET_STATEMENT.match(text)):
                cause = CAUSE_AFTER_HEAD
            if kind:
                self.note(kind, cause, test_file.name, index, text, relay.shown(), client.shown())
            if session_after != session and session and session_after:
                # A new connection: the relay gave its old one up.
                if session_after[0][0] != session[0][0] and not relay.other:
                    self.counts["connections replaced silently"] += 1
                    self.note(QUILLPOST_ONLY, cause, test_file.name, index, text,
                              "(nothing printed, but the relay replaced its connection)",
                              client.shown())
            if kind or (session_after and session and session_after[0][0] != session[0][0]):
                suspect.add(cause)
            session = session_after
            if _ROLE_CHANGE.search(text) and not relay.error:
                role_changed = True
        self.relay.stop()
        state_a = server_state.describe(self.admin_a)
        state_b = server_state.describe(self.admin_b)
        if state_a != state_b:
            only_a = [line for line in state_a if line not in state_b]
            only_b = [line for line in state_b if line not in state_a]
            causes = sorted(suspect - {CAUSE_UNKNOWN}) or [CAUSE_UNKNOWN]
            self.note(STATE_DIFFERS, "; ".join(causes), test_file.name, 0, b"",
                      "\n".join(only_a) or "(nothing else)", "\n".join(only_b) or "(nothing else)")

    def classify(self, relay, client):
        """Counts the datagram's outcome; returns the kind of difference, or None."""
        if client.error and not client.first:
            # quillpost reports only an error of the first statement, by design.
            self.counts["later-statement errors (client only, by design)"] += 1
            if not relay.error and not relay.other:
                return None
        if relay.error or relay.other or client.error or client.other:
            self.counts["errors compared"] += 1
        else:
            self.counts["both succeeded"] += 1
            return None
        if relay.error and client.error and client.first and not relay.other:
            if relay.error == client.error:
                self.counts["agreements"] += 1
                return None
            return ERROR_DIFFERS
        if relay.error or relay.other:
            return QUILLPOST_ONLY if not client.error else ERROR_DIFFERS
        return CLIENT_ONLY

    def close(self):
        self.relay.stop()
        self.watcher.close()


def report(run, files, started, path):
    elapsed = time.monotonic() - started
    counts = run.counts
    lines = [f"files: {counts['files']} of {len(files)}", f"datagrams: {counts['datagrams']}",
             f"statements: {counts['statements']}",
             f"statements left out (longer than {selection.MAX_DATAGRAM_BYTES} bytes, not UTF-8, "
             f"or harmful to the run): {sum(f.skipped for f in files)}",
             f"both succeeded: {counts['both succeeded']}",
             f"errors compared: {counts['errors compared']}",
             f"agreements: {counts['agreements']}",
             "later-statement errors (client only, by design): "
             f"{counts['later-statement errors (client only, by design)']}"]
    lines += [f"{kind}: {counts[kind]}" for kind in KINDS]
    lines.append(f"connections replaced silently: {counts['connections replaced silently']}")
    by_cause = collections.Counter((d["kind"], d["cause"]) for d in run.differences)
    lines += [f"  {kind} / {cause}: {number}" for (kind, cause), number in sorted(by_cause.items())]
    lines += [f"incident: {incident}" for incident in run.incidents]
    lines.append(f"time: {elapsed:.0f} s")
    summary = "\n".join(lines)
    with open(path, "w", encoding="utf-8") as out:
        out.write(summary + "\n\n")
        for difference in run.differences:
            out.write(f"== {difference['kind']} ({difference['cause']}): {difference['file']}, "
                      f"datagram {difference['datagram']}\n")
            if difference["text"]:
                out.write(f"-- text:\n{difference['text']}\n")
            out.write(f"-- quillpost:\n{difference['quillpost']}\n")
            out.write(f"-- client:\n{difference['client']}\n\n")
    with open(path + ".json", "w", encoding="utf-8") as out:
        json.dump({"counts": dict(counts), "differences": run.differences}, out, indent=1)
    for difference in run.differences:
        text = difference["text"]
        shown = text if len(text) <= _SHOWN_TEXT else text[:_SHOWN_TEXT] + "..."
        print(f"{difference['kind']} ({difference['cause']}): {difference['file']} "
              f"#{difference['datagram']}\n  text: {shown!r}\n"
              f"  quillpost: {difference['quillpost']}\n  client: {difference['client']}")
    print(summary)
    print(f"report: {path}")


def main():
    # A stopped run still ends its relay and writes the figures so far.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    arguments = parse_arguments()
    started = time.monotonic()
    chosen = selection.choose(arguments.suite, arguments.file, arguments.count)
    files = [selection.make_datagrams(name, script) for name, script in chosen]
    run = Run(arguments)
    try:
        for number, test_file in enumerate(files, 1):
            print(f"[{number}/{len(files)}] {test_file.name}: {len(test_file.datagrams)} "
                  "datagrams", file=sys.stderr, flush=True)
            run.run_file_guarded(test_file)
            run.counts["files"] += 1
    finally:
        run.close()
        report(run, files, started, arguments.report)
    return 1 if run.differences else 0


if __name__ == "__main__":
    sys.exit(main())
