#!/usr/bin/env bash
# Throughput, CPU time, memory and heap allocations of the relay, measured end to end: a private
# MariaDB server, the Release build of quillpost, and datagrams sent over the loopback interface.
#
#   bench/relay.sh [DATAGRAMS]      (default 20000 per run)
#
# For each statement (an INSERT, and DO 1, which the server runs without touching a table), each
# pool setting (the defaults; check_health=false&reset_connection=false) and each way to the
# server (its Unix socket; TCP with prefer_socket=false) it sends a warm-up, then DATAGRAMS with
# at most WINDOW of them not yet taken by the relay, and prints one table row:
#   executed/s    statements the server counted, per second of the measured run
#   lost          datagrams the relay never received
#   cpu ms/10k    the relay's user + system CPU time per 10,000 datagrams (/proc/PID/stat)
#   peak RSS      the relay's VmHWM at the end
#   allocs/dgram  heap allocations per datagram after the warm-up (alloc_counter.so)
# A last run sends the datagrams unpaced, as fast as one sender can, to show what the receive
# queue drops when senders outpace the server.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly DATAGRAMS=${1:-20000}
readonly WINDOW=64

# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_setup

# One run: a fresh relay, a warm-up, the measured datagrams. Prints a table row.
measure() {
  local kind=$1 route=$2 url=$3 settings=$4 window=$5
  local full_url=$url
  [[ -z $settings ]] || full_url+="&$settings"
  local port
  port=$(free_udp_port)
  bench_run "$port" "$kind" "$DATAGRAMS" "$window" "" "$quillpost" -p "$port" -c "$full_url"
  local result=$run_result
  local cpu
  cpu="$(field cpu_user_ms_per_10k "$result")+$(field cpu_system_ms_per_10k "$result")"
  local rss_mib pace=$window
  rss_mib=$(awk -v kb="$(field peak_rss_kb "$result")" 'BEGIN { printf "%.1f", kb / 1024 }')
  ((window > 0)) || pace=none
  printf '| %-6s | %-6s | %-42s | %6s | %10s | %5s | %19s | %8s | %12s |\n' \
    "$kind" "$route" "${settings:-defaults}" "$pace" "$(field rate "$result")" \
    "$(field lost "$result")" "$cpu" "$rss_mib MiB" "$(field allocations_per_datagram "$result")"
}

echo "quillpost relay benchmark: $DATAGRAMS datagrams per run after $BENCH_WARMUP of warm-up;"
echo "$(nproc) CPUs, $(uname -r), net.core.rmem_default=$(sysctl -n net.core.rmem_default)"
echo
echo "| stmt   | route  | settings                                   | window | executed/s | lost  | cpu ms/10k user+sys | peak RSS | allocs/dgram |"
echo "|--------|--------|--------------------------------------------|--------|------------|-------|---------------------|----------|--------------|"
for kind in INSERT 'DO'; do
  for settings in "" "$BENCH_FAST_SETTINGS"; do
    measure "$kind" socket "$socket_url" "$settings" "$WINDOW"
    measure "$kind" tcp "$tcp_url" "$settings" "$WINDOW"
  done
done
measure INSERT socket "$socket_url" "" 0
