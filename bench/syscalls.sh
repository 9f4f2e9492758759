#!/usr/bin/env bash
# The system calls each relay makes per datagram in a burst: quillpost with its defaults
# against the reference relay (bench/reference_relay.c) with ping, statement and reset, one
# after the other against one private MariaDB server, counted by `strace -c -f`.
#
#   bench/syscalls.sh [--delay US] [--held] [--depth N] [DATAGRAMS [STATEMENT [ROUTE]]]
#
# STATEMENT is INSERT (default) or DO (DO 1); ROUTE socket (the server's Unix socket, the
# default), tcp (127.0.0.1), or distance (TCP through bench/delay_proxy.c holding every chunk
# US microseconds each way, default 250). For each relay: start it, send a warm-up of 500
# datagrams and wait until the server ran them, attach strace to every thread, send DATAGRAMS
# (default 5000) at once into a receive queue large enough for all of them, wait until the
# server ran them all, detach. Login and warm-up are not counted. strace slows the relay
# down, so the queue is deeper than it would be without: the counts are per datagram of a
# burst, not of a steady trickle. Root is needed to attach and to enlarge the receive queues.
# With --held, quillpost receives on a socket that a service manager holds and passes in
# (systemd-socket-activate binds it and becomes the relay at the first datagram), where it
# takes a datagram off the queue only once its statement is written. With --depth N, quillpost
# also runs a third time, with pipeline_depth=N (2 to 64).
# Before each count every relay also takes one burst of DATAGRAMS untraced, and its CPU time
# over that burst (the sum of its threads' run time, /proc/PID/task/*/sched) is printed per
# datagram: strace would multiply it.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/syscalls.sh [--delay US] [--held] [--depth N] [DATAGRAMS [STATEMENT [ROUTE]]]" >&2
  exit 2
}

delay_us=250
held=
depth=
while [[ ${1:-} == --* ]]; do
  case $1 in
    --delay)
      [[ $# -gt 1 && $2 =~ ^[0-9]+$ ]] || usage
      delay_us=$2
      shift
      ;;
    --held) held=1 ;;
    --depth)
      [[ $# -gt 1 && $2 =~ ^([2-9]|[1-5][0-9]|6[0-4])$ ]] || usage
      depth=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done
readonly DATAGRAMS=${1:-5000}
readonly KIND=${2:-INSERT}
readonly ROUTE=${3:-socket}
[[ $DATAGRAMS =~ ^[1-9][0-9]*$ && $KIND =~ ^(INSERT|DO)$ && $ROUTE =~ ^(socket|tcp|distance)$ ]] ||
  usage
(($# <= 3)) || usage
readonly WARMUP=500
# What one short queued datagram costs a receive queue, with room to spare.
readonly QUEUE_BYTES_PER_DATAGRAM=2048
# How long the server may take for a burst: 20 minutes.
readonly MAX_WAIT_TENTHS=12000

# shellcheck source=bench/lib.sh
source bench/lib.sh

tracer_pid=
syscalls_finish() {
  [[ -z $tracer_pid ]] || kill -INT "$tracer_pid" 2>/dev/null || true
  bench_finish
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_setup
trap syscalls_finish EXIT
bench_build_reference
bench_raise_receive_queues $(((DATAGRAMS + WARMUP) * QUEUE_BYTES_PER_DATAGRAM))
# The relays counted, and the settings each runs with.
relays=(reference quillpost)
declare -A settings_of=([reference]=defaults [quillpost]=defaults)
if [[ -n $depth ]]; then
  relays+=("quillpost-depth$depth")
  settings_of["quillpost-depth$depth"]=depth$depth
fi
proxy_added=
[[ $ROUTE != distance ]] || bench_start_proxy "$delay_us"

# Sends COUNT datagrams of the statement to the relay at once.
send_burst() {
  python3 - "$port" "$1" "$(statement_of "$KIND")" <<'PY'
import socket, sys
port, count, text = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(count):
    s.sendto(text, ("127.0.0.1", port))
PY
}

# Waits until the server has run TARGET statements of the kind in all.
wait_executed() {
  local target=$1 i
  for ((i = 0; i < MAX_WAIT_TENTHS; i++)); do
    (($(executed "$KIND") >= target)) && return 0
    sleep 0.1
  done
  echo "bench/syscalls.sh: the server ran $(executed "$KIND") of $target statements" >&2
  exit 1
}

wait_until() {
  local i
  for ((i = 0; i < 600; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  echo "bench/syscalls.sh: gave up waiting for: $*" >&2
  exit 1
}

port_bound() { [[ -n $(ss -Huln "sport = :$port") ]]; }

# The relay's CPU time so far, in nanoseconds: the run time of all its threads.
cpu_ns() {
  awk '/^se.sum_exec_runtime/ { total += $3 } END { printf "%.0f\n", total * 1e6 }' \
    /proc/"$relay_pid"/task/*/sched
}

# Every thread of the relay has a tracer.
traced() {
  local task
  for task in /proc/"$relay_pid"/task/*; do
    [[ $(awk '/^TracerPid:/ { print $2 }' "$task/status") != 0 ]] || return 1
  done
}

# One relay: its strace summary in $dir/strace.NAME, its CPU time per datagram of the
# untraced burst in $dir/cpu.NAME (ns).
count_calls() {
  local name=$1 relay=${1%%-*}
  port=$(free_udp_port)
  relay_command "$relay" "$ROUTE" plain "${settings_of[$name]}"
  if [[ $relay == quillpost && -n $held ]]; then
    # The launcher execs the relay in its own process, so relay_pid stays the relay's; it
    # logs only its warnings, so that the relay's standard error stays empty.
    command=(env SYSTEMD_LOG_LEVEL=warning systemd-socket-activate --datagram -l "0.0.0.0:$port" "${command[@]}")
  fi
  [[ $KIND != INSERT ]] || sql "TRUNCATE TABLE $BENCH_TABLE"
  local start
  start=$(executed "$KIND")
  "${command[@]}" >/dev/null 2>"$dir/relay.err" &
  relay_pid=$!
  wait_until port_bound
  send_burst "$WARMUP"
  wait_executed $((start + WARMUP))
  local cpu_before
  cpu_before=$(cpu_ns)
  send_burst "$DATAGRAMS"
  wait_executed $((start + WARMUP + DATAGRAMS))
  echo $((($(cpu_ns) - cpu_before) / DATAGRAMS)) >"$dir/cpu.$name"
  strace -c -f -p "$relay_pid" -o "$dir/strace.$name" 2>/dev/null &
  tracer_pid=$!
  wait_until traced
  send_burst "$DATAGRAMS"
  wait_executed $((start + WARMUP + 2 * DATAGRAMS))
  kill -INT "$tracer_pid"
  wait "$tracer_pid" || true
  tracer_pid=
  bench_stop_relay
}

for name in "${relays[@]}"; do
  count_calls "$name"
done

cat <<EOF
quillpost ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src changed')) and the reference relay, each with ping, statement and reset${depth:+; quillpost also with pipeline_depth=$depth}
$DATAGRAMS datagrams of $(statement_of "$KIND") in one burst, route $ROUTE${held:+, quillpost on a socket passed in}${proxy_added:+ (every chunk held $delay_us us each way; a ping-pong measured $proxy_added)}
$(nproc) CPUs; load average (1, 5, 15 min) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)

EOF
arguments=()
for name in "${relays[@]}"; do
  arguments+=("$name" "$dir/strace.$name" "$(cat "$dir/cpu.$name")")
done
python3 - "$DATAGRAMS" "${arguments[@]}" <<'PY'
import sys

datagrams = int(sys.argv[1])
relays = [sys.argv[i:i + 3] for i in range(2, len(sys.argv), 3)]


# {syscall: (calls, errors)} from a summary of strace -c.
def summary(path):
    counts = {}
    for line in open(path):
        fields = line.split()
        if len(fields) < 5 or not fields[0][0].isdigit():
            continue
        name = fields[-1]
        numbers = fields[3:-1]
        calls = int(numbers[0])
        errors = int(numbers[1]) if len(numbers) > 1 else 0
        counts[name] = (calls, errors)
    return counts


counts = [summary(path) for _, path, _ in relays]
names = sorted(set().union(*counts) - {"total"},
               key=lambda n: -max(c.get(n, (0, 0))[0] for c in counts))


def cell(counts, name):
    calls, errors = counts.get(name, (0, 0))
    text = f"{calls / datagrams:.2f}"
    if errors:
        text += f" ({errors / datagrams:.2f} failed)"
    return text


def title(name):
    relay, _, settings = name.partition("-")
    return relay if not settings else f"{relay} pipeline_depth={settings[5:]}"


print("System calls per datagram (of which failed, such as EAGAIN), and the relay's CPU time")
print("per datagram of a burst without strace:")
print()
print("| system call | " + " | ".join(title(name) for name, _, _ in relays) + " |")
print("|---|" + "---:|" * len(relays))
for name in names + ["total"]:
    print(f"| {name} | " + " | ".join(cell(c, name) for c in counts) + " |")
print("| CPU µs per datagram | "
      + " | ".join(f"{int(cpu) / 1000:.1f}" for _, _, cpu in relays) + " |")
PY
