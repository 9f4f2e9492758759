# shellcheck shell=bash
# What the relay benchmarks share, sourced by bench/relay.sh and bench/compare.sh: the
# Release build, the helper programs, a private MariaDB server with the table the INSERTs
# fill, and what the server has executed. Run from the repository's root.

readonly BENCH_JOBS=2
readonly BENCH_WARMUP=${BENCH_WARMUP:-2000}
readonly BENCH_TABLE=bench_events
readonly BENCH_INSERT="INSERT INTO $BENCH_TABLE (v) VALUES (1)"
# The same row through a procedure, the way an account with EXECUTE and nothing else writes.
readonly BENCH_PROCEDURE=bench_put
readonly BENCH_CALL="CALL $BENCH_PROCEDURE(1)"
# A row whose statement names a column or alias role, and the same without that word.
readonly BENCH_INSERT_ROLE="INSERT INTO $BENCH_TABLE (v) SELECT 1 AS role"
readonly BENCH_INSERT_R="INSERT INTO $BENCH_TABLE (v) SELECT 1 AS r"
# shellcheck disable=SC2034 # for the scripts that source this one
readonly BENCH_FAST_SETTINGS="check_health=false&reset_connection=false"

dir=
relay_pid=
proxy_pid=
saved_rmem_default=
saved_rmem_max=

bench_finish() {
  [[ -z $relay_pid ]] || kill "$relay_pid" 2>/dev/null || true
  [[ -z $proxy_pid ]] || kill "$proxy_pid" 2>/dev/null || true
  if [[ -n $saved_rmem_default ]]; then
    sysctl -qw "net.core.rmem_default=$saved_rmem_default" "net.core.rmem_max=$saved_rmem_max" ||
      true
  fi
  if [[ -n $dir ]]; then
    scripts/mariadb stop "$dir" >/dev/null || true
    rm -rf "$dir"
  fi
}

# Builds quillpost and the helpers, starts the server, and sets quillpost, dir, the
# QUILLPOST_TEST_MYSQL_* variables, admin, socket_url and tcp_url.
# shellcheck disable=SC2034 # those are for the scripts that source this one
bench_setup() {
  trap bench_finish EXIT
  # An interrupted run still restores the system's settings and stops its server.
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP

  scripts/deps
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C build -j "$BENCH_JOBS" quillpost >/dev/null
  # QUILLPOST_BINARY measures another build (an earlier commit's, say) against the same
  # reference.
  quillpost=${QUILLPOST_BINARY:-$PWD/build/quillpost}

  dir=$(mktemp -d /tmp/qp-bench-XXXXXX)
  gcc -O2 -shared -fPIC -Wall -Wextra -o "$dir/alloc_counter.so" bench/alloc_counter.c
  local program
  for program in udp_sender delay_proxy ping_pong; do
    gcc -O2 -Wall -Wextra -o "$dir/$program" "bench/$program.c"
  done

  # Certificates made for the run, so that the TLS cases have a server to talk to; the plain
  # cases never ask for TLS, and the server's offer costs them nothing.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=bench-ca -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/server-key.pem" -out "$dir/server.csr" 2>/dev/null
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" \
    -CAcreateserial -days 2 -extfile <(echo "subjectAltName=IP:127.0.0.1") \
    -out "$dir/server.pem" 2>/dev/null
  scripts/mariadb start "$dir" "--ssl-cert=$dir/server.pem" "--ssl-key=$dir/server-key.pem" \
    "--ssl-ca=$dir/ca.pem" >/dev/null
  # shellcheck source=/dev/null
  source "$dir/env"
  read -r -a admin <<<"$QUILLPOST_TEST_MYSQL_ADMIN"
  sql "CREATE TABLE $BENCH_TABLE (id SERIAL, v INT)"
  sql "CREATE PROCEDURE $BENCH_PROCEDURE(x INT) INSERT INTO $BENCH_TABLE (v) VALUES (x)"

  local account="$QUILLPOST_TEST_MYSQL_USER:$QUILLPOST_TEST_MYSQL_PASSWORD"
  socket_url="mysql://$account@localhost/$QUILLPOST_TEST_MYSQL_DB?socket=$QUILLPOST_TEST_MYSQL_SOCKET"
  tcp_url="mysql://$account@127.0.0.1:$QUILLPOST_TEST_MYSQL_PORT/$QUILLPOST_TEST_MYSQL_DB?prefer_socket=false"
}

# Puts the server at a distance: starts bench/delay_proxy.c in front of its TCP port, holding
# every chunk DELAY_US microseconds each way, and sets proxy_port, distance_url (quillpost's
# connection string through the proxy) and proxy_added (what a ping-pong through another such
# proxy measured, key=value). prefer_socket=false: the proxy is on loopback, and quillpost
# would otherwise move each connection to the server's Unix socket, around the proxy.
# shellcheck disable=SC2034 # for the scripts that source this one
bench_start_proxy() {
  local delay_us=$1
  # The proxy stands for the wire, which takes no CPU from the machine's other work: at a
  # real-time priority its wake-ups keep to their deadlines on a busy machine too. It
  # sleeps between them, so it takes no more CPU time than it would otherwise.
  local proxy=("$dir/delay_proxy")
  [[ $(id -u) -ne 0 ]] || proxy=(chrt --fifo 10 "${proxy[@]}")
  proxy_added=$("$dir/ping_pong" "$delay_us" 2000 "${proxy[@]}")
  "${proxy[@]}" -d "$delay_us" 127.0.0.1 "$QUILLPOST_TEST_MYSQL_PORT" >"$dir/proxy.port" &
  proxy_pid=$!
  local i
  for ((i = 0; i < 500; i++)); do
    [[ ! -s $dir/proxy.port ]] || break
    sleep 0.01
  done
  read -r proxy_port <"$dir/proxy.port"
  local account="$QUILLPOST_TEST_MYSQL_USER:$QUILLPOST_TEST_MYSQL_PASSWORD"
  distance_url="mysql://$account@127.0.0.1:$proxy_port/$QUILLPOST_TEST_MYSQL_DB?prefer_socket=false"
}

# Enlarges the receive queues of new sockets (net.core.rmem_default and rmem_max) to hold
# BYTES, for a burst that must not lose a datagram; bench_finish restores them.
bench_raise_receive_queues() {
  local needed=$1
  local current_default current_max
  current_default=$(sysctl -n net.core.rmem_default)
  current_max=$(sysctl -n net.core.rmem_max)
  ((current_default < needed || current_max < needed)) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "$0: run as root to raise net.core.rmem_default to $needed bytes" >&2
    exit 1
  fi
  saved_rmem_default=$current_default
  saved_rmem_max=$current_max
  sysctl -qw "net.core.rmem_default=$((current_default > needed ? current_default : needed))" \
    "net.core.rmem_max=$((current_max > needed ? current_max : needed))"
}

# Builds the reference relay (bench/reference_relay.c) as $dir/reference_relay.
bench_build_reference() {
  local -a connector_flags connector_libraries
  read -r -a connector_flags <<<"$(pkg-config --cflags libmariadb)"
  read -r -a connector_libraries <<<"$(pkg-config --libs libmariadb)"
  gcc -O2 -Wall -Wextra -Wpedantic -Werror "${connector_flags[@]}" -o "$dir/reference_relay" \
    bench/reference_relay.c "${connector_libraries[@]}"
  export REFERENCE_RELAY_PASSWORD=$QUILLPOST_TEST_MYSQL_PASSWORD
}

# Sets command to the command line of one relay (reference or quillpost) for a case, for UDP
# port $port. SETTINGS depthN (quillpost only) is the defaults with pipeline_depth=N.
# shellcheck disable=SC2034 # for the scripts that source this one
relay_command() {
  local relay=$1 route=$2 protocol=$3 settings=$4
  if [[ $relay == reference ]]; then
    command=("$dir/reference_relay" -p "$port" -u "$QUILLPOST_TEST_MYSQL_USER"
      -d "$QUILLPOST_TEST_MYSQL_DB")
    # With a host and a port, Connector/C keeps to TCP, as the proxy needs.
    case $route in
      socket) command+=(-S "$QUILLPOST_TEST_MYSQL_SOCKET") ;;
      tcp) command+=(-H 127.0.0.1 -P "$QUILLPOST_TEST_MYSQL_PORT") ;;
      distance) command+=(-H 127.0.0.1 -P "$proxy_port") ;;
    esac
    [[ $protocol != zlib ]] || command+=(-z)
    [[ $protocol != tls ]] || command+=(--tls)
    [[ $settings != alone ]] || command+=(--no-ping --no-reset)
    [[ $settings != limit ]] || command+=(-n 1)
  else
    local url=$socket_url
    [[ $route != tcp ]] || url=$tcp_url
    [[ $route != distance ]] || url=$distance_url
    [[ $protocol != zlib ]] || url+="&compress=true"
    [[ $protocol != tls ]] || url+="&ssl_mode=verify_identity&ssl_ca=$dir/ca.pem"
    [[ $settings != alone ]] || url+="&$BENCH_FAST_SETTINGS"
    [[ ! $settings =~ ^depth([0-9]+)$ ]] || url+="&pipeline_depth=${BASH_REMATCH[1]}"
    command=("$quillpost" -p "$port" -c "$url")
  fi
}

sql() {
  "${admin[@]}" --batch --skip-column-names "$QUILLPOST_TEST_MYSQL_DB" -e "$1"
}

# What the server has executed of a statement kind so far.
executed() {
  case $1 in
    INSERT | CALL | INSERT-role | INSERT-r) sql "SELECT COUNT(*) FROM $BENCH_TABLE" ;;
    DO) sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_DO'" ;;
  esac
}

# The connections the server has accepted so far, this query's own among them.
connections() {
  sql "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS'"
}

statement_of() {
  case $1 in
    INSERT) echo "$BENCH_INSERT" ;;
    CALL) echo "$BENCH_CALL" ;;
    INSERT-role) echo "$BENCH_INSERT_ROLE" ;;
    INSERT-r) echo "$BENCH_INSERT_R" ;;
    DO) echo "DO 1" ;;
  esac
}

free_udp_port() {
  python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 0))
print(s.getsockname()[1])'
}

# The value of key NAME in a line of key=value pairs.
field() {
  local name=$1 line=$2
  [[ $line =~ (^|\ )$name=([^ ]*) ]] && echo "${BASH_REMATCH[2]}"
}

# Stops the relay started last; fails if it wrote anything to $dir/relay.err.
bench_stop_relay() {
  kill "$relay_pid"
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
  if [[ -s $dir/relay.err ]]; then
    echo "$0: the relay reported errors:" >&2
    head -5 "$dir/relay.err" >&2
    exit 1
  fi
}

# One run: starts the relay (the command after the first four arguments, listening on PORT)
# with the allocation counter preloaded and its stdout going to the sender, which sends the
# warm-up and then DATAGRAMS of KIND's statement with WINDOW (and MARKER after them, unless
# empty). Fails unless the relay reported nothing and the server ran every datagram the relay
# received, once. Leaves the sender's key=value line in run_result.
bench_run() {
  local port=$1 kind=$2 datagrams=$3 window=$4 marker=$5
  shift 5
  local echo_fifo=$dir/echo counter=$dir/allocations
  rm -f "$echo_fifo" "$counter"
  mkfifo "$echo_fifo"
  : >"$counter"
  # Every run starts on an empty table, so no run inserts into what an earlier one left.
  [[ $kind == DO ]] || sql "TRUNCATE TABLE $BENCH_TABLE"
  local before connections_before
  before=$(executed "$kind")
  connections_before=$(connections)
  ALLOC_COUNTER_FILE=$counter LD_PRELOAD=$dir/alloc_counter.so \
    "$@" >"$echo_fifo" 2>"$dir/relay.err" &
  relay_pid=$!
  local sender=("$dir/udp_sender" "$port" "$relay_pid" "$counter" "$BENCH_WARMUP" "$datagrams"
    "$window" "$(statement_of "$kind")")
  [[ -z $marker ]] || sender+=("$marker")
  if ! run_result=$("${sender[@]}" <"$echo_fifo"); then
    echo "$0: the run failed; the relay wrote:" >&2
    cat "$dir/relay.err" >&2
    exit 1
  fi
  bench_stop_relay
  local after handled
  after=$(executed "$kind")
  handled=$(field echoed "$run_result")
  # A relay with a pipeline probes each new connection with one DO 1, which COM_DO counts
  # too: at most one more per connection it opened (those of the two queries around the run
  # not counted).
  local probes=0
  if [[ $kind == DO && $* =~ pipeline_depth=([0-9]+) ]] && ((BASH_REMATCH[1] > 1)); then
    probes=$(($(connections) - connections_before - 2))
  fi
  # Every received datagram must have run, once: the warm-up's and the measured ones.
  local ran=$((after - before))
  if ((ran < BENCH_WARMUP + handled || ran > BENCH_WARMUP + handled + probes)); then
    echo "$0: the server executed $ran of $((BENCH_WARMUP + handled))" \
      "(and up to $probes probes)" >&2
    exit 1
  fi
}
