#!/usr/bin/env bash
# What TLS costs a new connection: the time quillpost takes from its start to READY=1 (the
# pool of pool_min=10 open and the port bound) over plain TCP and over TLS, side by side with
# the `mariadb` client's own login (one `mariadb -e 'DO 1'` per login) without and with TLS,
# against one private MariaDB server started with certificates made for the run. The four
# cases are interleaved; medians with min and max over REPETITIONS.
#
#   bench/tls_open.sh [REPETITIONS]    (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."

readonly REPETITIONS=${1:-15}
[[ $REPETITIONS =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: bench/tls_open.sh [REPETITIONS]" >&2
  exit 2
}

# shellcheck source=bench/lib.sh
source bench/lib.sh
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_setup

python3 - "$REPETITIONS" "$quillpost" "$tcp_url" "$dir/ca.pem" "${admin[0]}" <<'EOF'
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

repetitions = int(sys.argv[1])
quillpost, tcp_url, ca, client = sys.argv[2:6]
env = os.environ
user, password = env["QUILLPOST_TEST_MYSQL_USER"], env["QUILLPOST_TEST_MYSQL_PASSWORD"]
port = env["QUILLPOST_TEST_MYSQL_PORT"]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pool_open(parameters):
    """Seconds from quillpost's start to its READY=1."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "notify")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        listener.bind(path)
        listener.settimeout(30)
        started = time.perf_counter()
        relay = subprocess.Popen(
            [quillpost, "-p", str(free_udp_port()), "-c", tcp_url + "&pool_min=10" + parameters],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(env, NOTIFY_SOCKET=path))
        try:
            while b"READY=1" not in listener.recv(4096):
                pass
            return time.perf_counter() - started
        finally:
            relay.kill()
            relay.wait()
            listener.close()


def client_login(tls):
    """Seconds for one `mariadb -e 'DO 1'` over TCP."""
    arguments = [client, "--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", user,
                 "-p" + password, "-e", "DO 1"]
    arguments += ["--ssl", "--ssl-ca=" + ca] if tls else ["--skip-ssl"]
    started = time.perf_counter()
    subprocess.run(arguments, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - started


cases = {
    "quillpost pool_min=10, plain TCP": lambda: pool_open(""),
    "quillpost pool_min=10, TLS verify_identity": lambda: pool_open(
        "&ssl_mode=verify_identity&ssl_ca=" + ca),
    "quillpost pool_min=10, TLS required": lambda: pool_open("&ssl_mode=required"),
    "mariadb client, one login, plain TCP": lambda: client_login(False),
    "mariadb client, one login, TLS": lambda: client_login(True),
}
times = {name: [] for name in cases}
for name, run in cases.items():
    run()  # warm-up
for _ in range(repetitions):
    for name, run in cases.items():
        times[name].append(run() * 1000)


def spread(xs):
    return f"{statistics.median(xs):.1f} [{min(xs):.1f}–{max(xs):.1f}]"


print(f"{repetitions} repetitions, interleaved; milliseconds, median [min–max]")
print()
print("| case | ms |")
print("|---|---:|")
for name, xs in times.items():
    print(f"| {name} | {spread(xs)} |")
median = {name: statistics.median(xs) for name, xs in times.items()}
per_connection = (median["quillpost pool_min=10, TLS verify_identity"]
                  - median["quillpost pool_min=10, plain TCP"]) / 10
client_extra = median["mariadb client, one login, TLS"] - median["mariadb client, one login, plain TCP"]
print()
print(f"TLS's extra time per quillpost connection (verify_identity): {per_connection:.2f} ms;")
print(f"per mariadb client login: {client_extra:.2f} ms; ratio {per_connection / client_extra:.2f}x")
EOF
echo
echo "load average (1, 5, 15 min) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
