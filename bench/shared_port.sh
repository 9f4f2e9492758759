#!/usr/bin/env bash
# One relay against two and four relays sharing one UDP port, side by side in one run: the way
# several relays on one host serve one port (socket units with ReusePort=yes, packaging/systemd).
#
#   bench/shared_port.sh [--delay US] [DATAGRAMS [REPETITIONS [SENDERS]]]
#
# The relays reach the server through its Unix socket, or with --delay at a distance: over
# TCP through bench/delay_proxy.c, which holds every chunk US microseconds each way, as a
# server on another host would be. Each run starts its relays as the service manager would: a
# launcher binds a UDP socket with SO_REUSEPORT and a receive queue large enough for the whole
# burst (SO_RCVBUFFORCE), passes it as descriptor 3 with LISTEN_FDS/LISTEN_PID and execs
# quillpost, once, twice or four times on the same port. SENDERS (default 8) senders, each
# from its own port, then send DATAGRAMS (default 20000) INSERTs in all as fast as they can;
# the kernel gives each sender's datagrams to one relay, chosen by the sender's address and
# port. Throughput is the rows stored over the time from the first send to the last row's
# insertion, which the server stamps on each row (so that the slow polling that waits for the
# last row neither takes CPU time from the relays nor blurs the end). Every run also checks
# that no row is missing or doubled and that each sender's rows were stored in the order sent.
# Root is needed for SO_RCVBUFFORCE.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

delay_us=
if [[ ${1:-} == --delay ]]; then
  [[ $# -gt 1 && $2 =~ ^[0-9]+$ ]] || {
    echo "usage: bench/shared_port.sh [--delay US] [DATAGRAMS [REPETITIONS [SENDERS]]]" >&2
    exit 2
  }
  delay_us=$2
  shift 2
fi
readonly DATAGRAMS=${1:-20000}
readonly REPETITIONS=${2:-3}
readonly SENDERS=${3:-8}
readonly TABLE=bench_shared
readonly QUEUE_BYTES=$((64 * 1024 * 1024))
readonly RELAY_COUNTS=(1 2 4)

relay_pids=()
stop_relays() {
  local pid
  for pid in "${relay_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${relay_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  relay_pids=()
}

bench_setup
trap 'stop_relays; bench_finish' EXIT
sql "CREATE TABLE $TABLE (id SERIAL, sender INT, seq INT,
  stored TIMESTAMP(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6))"
url=$socket_url
route="Unix socket"
proxy_added=
if [[ -n $delay_us ]]; then
  bench_start_proxy "$delay_us"
  url=$distance_url
  route="TCP through the delay proxy, every chunk held $delay_us us each way ($proxy_added)"
fi

# Starts one relay on the shared port, in the background, its output discarded.
launch_relay() {
  local port=$1
  python3 - "$port" "$QUEUE_BYTES" "$quillpost" "$url&pool_min=4" <<'PY' >/dev/null 2>&1 &
import os, socket, sys
port, queue, binary, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.SOL_SOCKET, 33, queue)  # SO_RCVBUFFORCE
s.bind(("0.0.0.0", port))
os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
os.execve(binary, [binary, "-c", url], env)
PY
  relay_pids+=($!)
}

# Waits until the relays' pools are open: each relay's connections show on the server.
wait_for_relays() {
  local want=$(($1 * 4)) i
  for ((i = 0; i < 600; i++)); do
    local open
    open=$(sql "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '$QUILLPOST_TEST_MYSQL_USER'")
    ((open >= want)) && return 0
    sleep 0.1
  done
  echo "bench/shared_port.sh: the relays did not start" >&2
  exit 1
}

# One run: RELAYS relays on one port, the burst, the checks. Prints "rows/s".
run() {
  local relays=$1 port
  port=$(free_udp_port)
  sql "TRUNCATE TABLE $TABLE"
  local i
  for ((i = 0; i < relays; i++)); do launch_relay "$port"; done
  wait_for_relays "$relays"
  python3 - "$port" "$DATAGRAMS" "$SENDERS" "$TABLE" <<'PY' >"$dir/start" &
import socket, sys, time
port, total, senders, table = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(senders)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
per_sender = total // senders
print(f"{time.time():.6f}", flush=True)
for seq in range(per_sender):
    for number, s in enumerate(sockets):
        s.sendto(f"INSERT INTO {table} (sender, seq) VALUES ({number}, {seq})".encode(),
                 ("127.0.0.1", port))
PY
  local sender_pid=$!
  local start end rows want=$((DATAGRAMS / SENDERS * SENDERS))
  while :; do
    rows=$(sql "SELECT COUNT(*) FROM $TABLE")
    ((rows >= want)) && break
    sleep 0.2
  done
  wait "$sender_pid"
  start=$(<"$dir/start")
  end=$(sql "SELECT UNIX_TIMESTAMP(MAX(stored)) FROM $TABLE")
  stop_relays

  local doubled out_of_order
  doubled=$(sql "SELECT COUNT(*) - COUNT(DISTINCT sender, seq) FROM $TABLE")
  # A row stored after its sender's next one; a window keeps this check linear, where a
  # join of the table with itself took the server minutes on a busy machine.
  out_of_order=$(sql "SELECT COUNT(*) FROM (SELECT seq < LAG(seq) OVER (PARTITION BY sender ORDER BY id) AS back FROM $TABLE) r WHERE back")
  if ((rows != want || doubled != 0 || out_of_order != 0)); then
    echo "bench/shared_port.sh: $relays relay(s): $rows of $want rows, $doubled doubled, $out_of_order out of order" >&2
    exit 1
  fi
  python3 -c "print(round($rows / ($end - $start)))"
}

echo "$(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A rates=()
for ((r = 1; r <= REPETITIONS; r++)); do
  line="repetition $r/$REPETITIONS:"
  for relays in "${RELAY_COUNTS[@]}"; do
    rates[$relays]+="$(run "$relays") "
    line+=" $relays relay(s) $(echo "${rates[$relays]}" | awk '{ print $NF }') rows/s,"
  done
  echo "$line load $(cut -d' ' -f1 /proc/loadavg)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

counts=()
for relays in "${RELAY_COUNTS[@]}"; do counts+=("$relays=${rates[$relays]}"); done
python3 - "$DATAGRAMS" "$SENDERS" "$route" "${counts[@]}" <<'PY'
import statistics, sys
datagrams, senders, route = sys.argv[1:4]
rates = {}
for argument in sys.argv[4:]:
    relays, values = argument.split("=")
    rates[int(relays)] = [int(x) for x in values.split()]
one = rates[1]
print(f"\n{datagrams} INSERTs per run from {senders} senders; {route}; defaults, pool_min=4 per "
      f"relay; median [min-max] of {len(one)} interleaved repetitions\n")
print("| relays on the port | rows/s | ratio to one relay |")
print("|---|---:|---:|")
for relays, values in rates.items():
    ratios = [b / a for a, b in zip(one, values)]
    print(f"| {relays} | {statistics.median(values):,.0f} [{min(values):,}-{max(values):,}] | "
          f"{statistics.median(values) / statistics.median(one):.2f}x "
          f"[{min(ratios):.2f}-{max(ratios):.2f}] |")
PY
