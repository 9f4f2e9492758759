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
readonly WARMUP=2000
readonly WINDOW=64
readonly JOBS=2
readonly TABLE=bench_events

scripts/deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build -j "$JOBS" quillpost >/dev/null
quillpost=$PWD/build/quillpost

dir=$(mktemp -d /tmp/qp-bench-XXXXXX)
relay_pid=
finish() {
  [[ -z $relay_pid ]] || kill "$relay_pid" 2>/dev/null || true
  scripts/mariadb stop "$dir" >/dev/null || true
  rm -rf "$dir"
}
trap finish EXIT

gcc -O2 -shared -fPIC -Wall -Wextra -o "$dir/alloc_counter.so" bench/alloc_counter.c
gcc -O2 -Wall -Wextra -o "$dir/udp_sender" bench/udp_sender.c

scripts/mariadb start "$dir" >/dev/null
# shellcheck source=/dev/null
source "$dir/env"
read -r -a admin <<<"$QUILLPOST_TEST_MYSQL_ADMIN"
sql() {
  "${admin[@]}" --batch --skip-column-names "$QUILLPOST_TEST_MYSQL_DB" -e "$1"
}
sql "CREATE TABLE $TABLE (id SERIAL, v INT)"

account="$QUILLPOST_TEST_MYSQL_USER:$QUILLPOST_TEST_MYSQL_PASSWORD"
socket_url="mysql://$account@localhost/$QUILLPOST_TEST_MYSQL_DB?socket=$QUILLPOST_TEST_MYSQL_SOCKET"
tcp_url="mysql://$account@127.0.0.1:$QUILLPOST_TEST_MYSQL_PORT/$QUILLPOST_TEST_MYSQL_DB?prefer_socket=false"

# What the server has executed of a statement kind so far.
executed() {
  case $1 in
    INSERT) sql "SELECT COUNT(*) FROM $TABLE" ;;
    DO) sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_DO'" ;;
  esac
}

free_udp_port() {
  python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])'
}

field() {
  local name=$1 line=$2
  [[ $line =~ (^|\ )$name=([^ ]*) ]] && echo "${BASH_REMATCH[2]}"
}

# One run: a fresh relay, a warm-up, the measured datagrams. Prints a table row.
measure() {
  local kind=$1 statement=$2 route=$3 url=$4 settings=$5 window=$6
  local full_url=$url
  [[ -z $settings ]] || full_url+="&$settings"
  local port
  port=$(free_udp_port)
  local echo_fifo=$dir/echo counter=$dir/allocations
  rm -f "$echo_fifo" "$counter"
  mkfifo "$echo_fifo"
  : >"$counter"
  local before
  before=$(executed "$kind")
  ALLOC_COUNTER_FILE=$counter LD_PRELOAD=$dir/alloc_counter.so \
    "$quillpost" -p "$port" -c "$full_url" >"$echo_fifo" 2>"$dir/relay.err" &
  relay_pid=$!
  local result
  if ! result=$("$dir/udp_sender" "$port" "$relay_pid" "$counter" "$WARMUP" "$DATAGRAMS" \
    "$window" "$statement" <"$echo_fifo"); then
    echo "bench/relay.sh: the run failed; the relay wrote:" >&2
    cat "$dir/relay.err" >&2
    exit 1
  fi
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  if [[ -s $dir/relay.err ]]; then
    echo "bench/relay.sh: the relay reported errors:" >&2
    head -5 "$dir/relay.err" >&2
    exit 1
  fi
  local after handled
  after=$(executed "$kind")
  handled=$(field echoed "$result")
  # Every received datagram must have run: the warm-up's and the measured ones.
  if ((after - before != WARMUP + handled)); then
    echo "bench/relay.sh: the server executed $((after - before)) of $((WARMUP + handled))" >&2
    exit 1
  fi
  local cpu
  cpu="$(field cpu_user_ms_per_10k "$result")+$(field cpu_system_ms_per_10k "$result")"
  local rss_mib pace=$window
  rss_mib=$(awk -v kb="$(field peak_rss_kb "$result")" 'BEGIN { printf "%.1f", kb / 1024 }')
  ((window > 0)) || pace=none
  printf '| %-6s | %-6s | %-42s | %6s | %10s | %5s | %19s | %8s | %12s |\n' \
    "$kind" "$route" "${settings:-defaults}" "$pace" "$(field rate "$result")" \
    "$(field lost "$result")" "$cpu" "$rss_mib MiB" "$(field allocations_per_datagram "$result")"
}

insert="INSERT INTO $TABLE (v) VALUES (1)"
fast_settings="check_health=false&reset_connection=false"

echo "quillpost relay benchmark: $DATAGRAMS datagrams per run after $WARMUP of warm-up;"
echo "$(nproc) CPUs, $(uname -r), net.core.rmem_default=$(sysctl -n net.core.rmem_default)"
echo
echo "| stmt   | route  | settings                                   | window | executed/s | lost  | cpu ms/10k user+sys | peak RSS | allocs/dgram |"
echo "|--------|--------|--------------------------------------------|--------|------------|-------|---------------------|----------|--------------|"
for kind in INSERT 'DO'; do
  statement=$insert
  [[ $kind == INSERT ]] || statement="DO 1"
  for settings in "" "$fast_settings"; do
    measure "$kind" "$statement" socket "$socket_url" "$settings" "$WINDOW"
    measure "$kind" "$statement" tcp "$tcp_url" "$settings" "$WINDOW"
  done
done
measure INSERT "$insert" socket "$socket_url" "" 0
