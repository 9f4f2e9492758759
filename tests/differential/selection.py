"""Which test files run, and the datagrams their statements become."""

import os
import random
import re

import mysqltest_script

# quillpost reads at most this many bytes of a datagram; longer statements are left out.
MAX_DATAGRAM_BYTES = 8192

# Include files that announce a need the two private servers do not meet (a debug build,
# replication, the binary log, TLS, the performance schema, restarts, plugins that are not
# loaded, another platform) or a test too long for this run.
_UNMET_NEEDS = re.compile(
    r"have_debug|master-slave|have_binlog|have_log_bin|have_ssl|have_openssl|have_tls|"
    r"have_perfschema|big_test|long_test|windows|have_32bit|have_example_plugin|have_udf|"
    r"have_gtid|have_wsrep|galera|semisync|restart_mysqld|kill_mysqld|shutdown_mysqld|"
    r"have_case_insensitive|have_lowercase[12]|have_plugin_auth|have_valgrind|have_sanitizer|"
    r"have_metadata_lock_info|have_archive|have_blackhole|have_federated|have_file_key|"
    r"have_innodb_[0-9]|innodb_page_size|have_unix_socket|have_udf|have_dynamic_loading|"
    r"have_stat_tables|have_crypt|have_profiling|have_query_cache|not_windows_embedded|"
    r"have_rbr|have_mixed|have_statement|have_util_sed|have_mysql_upgrade|have_symlink|"
    r"have_simple_parser|have_locale|have_numa|have_cp932|have_eucjpms|have_ujis|have_sjis|"
    r"have_cp1250|have_gbk|have_big5|have_tis620|have_sequence_engine|have_mroonga|have_rocksdb|"
    r"have_spider|have_s3|have_oqgraph|have_connect|have_tokudb|have_aria_used_for_temp"
)

# Statement prefixes left out: they would stop or starve the server for the rest of the run.
_HARMFUL = re.compile(r"^\s*(shutdown|kill\b|set\s+global\s+(max_connections|offline_mode|"
                      r"read_only|init_connect|wait_timeout|interactive_timeout|"
                      r"max_user_connections|event_scheduler|debug))", re.IGNORECASE)


class TestFile:
    def __init__(self, name, datagrams, statements, skipped):
        self.name = name
        self.datagrams = datagrams  # list of (text bytes, statement count)
        self.statements = statements
        self.skipped = skipped  # statements left out: too long, not UTF-8, harmful


def _needs_unmet(directory, name, script):
    base = os.path.join(directory, name)
    if any(os.path.exists(base + suffix) for suffix in ("-master.opt", ".opt", ".cnf")):
        return True
    return any(_UNMET_NEEDS.search(source) for source in script.sources)


def _read(directory, name):
    with open(os.path.join(directory, name + ".test"), encoding="latin-1") as handle:
        return mysqltest_script.read_script(handle.read())


def choose(directory, names, count):
    """The named files (any suffix .test dropped), or the first COUNT that run here, sorted."""
    if names:
        return [(name, _read(directory, name)) for name in
                (n[:-5] if n.endswith(".test") else n for n in names)]
    chosen = []
    for entry in sorted(os.listdir(directory)):
        if len(chosen) >= count:
            break
        if not entry.endswith(".test"):
            continue
        name = entry[:-5]
        script = _read(directory, name)
        if script.statements and not _needs_unmet(directory, name, script):
            chosen.append((name, script))
    return chosen


def _joinable(statement):
    # A statement whose last line holds a comment would swallow the separator after it.
    last_line = statement.rsplit("\n", 1)[-1]
    return statement + ("\n;\n" if ("#" in last_line or "--" in last_line) else ";\n")


def make_datagrams(name, script):
    """Groups the statements into datagrams: mostly one statement each, sometimes several in
    one multi-statement text, the same way on every run (the file's name seeds the choice)."""
    chooser = random.Random(name)
    kept = []
    skipped = 0
    for statement in script.statements:
        data = statement.encode("latin-1")
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            skipped += 1
            continue
        if len(data) > MAX_DATAGRAM_BYTES or _HARMFUL.match(statement):
            skipped += 1
            continue
        kept.append(statement)
    datagrams = []
    index = 0
    while index < len(kept):
        size = chooser.choice((1, 1, 1, 1, 1, 2, 2, 3, 4, 6))
        group = [kept[index]]
        index += 1
        while len(group) < size and index < len(kept):
            candidate = "".join(_joinable(s) for s in group) + kept[index]
            if len(candidate.encode("latin-1")) > MAX_DATAGRAM_BYTES:
                break
            group.append(kept[index])
            index += 1
        text = "".join(_joinable(s) for s in group[:-1]) + group[-1]
        datagrams.append((text.encode("latin-1"), len(group)))
    return TestFile(name, datagrams, len(kept), skipped)
