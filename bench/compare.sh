#!/usr/bin/env bash
# quillpost side by side with a reference relay (bench/reference_relay.c): a plain loop on
# MariaDB Connector/C that does the same per datagram (blocking receive into 8192 bytes,
# strict UTF-8 check, echo, then on the next of 10 connections in rotation: ping, statement,
# every result read, reset). Both run in one session against one private MariaDB server,
# interleaved (reference, quillpost, reference, quillpost, ...) so that a busy moment of the
# machine weighs on both.
#
#   bench/compare.sh [--quick] [--only REGEX] [--delay US] [--pipelined-max M]
#                    [DATAGRAMS [REPETITIONS]]
#   bench/compare.sh --report RESULTS_FILE
#
# DATAGRAMS per run (default 20000) after a warm-up of 2000; REPETITIONS of every case
# (default 3). --quick is a smoke run: 1000 datagrams, a warm-up of 200, one repetition.
# A case at pipeline depth N runs N times as many datagrams, at most M (default 20000) or
# DATAGRAMS if that is more: it goes up to N times as fast, and a run far away at depth 64
# should still last long enough to measure.
# --only keeps the cases whose name matches REGEX (bash =~), for example 'burst INSERT socket'.
# Every run's figures are kept in a file the output names; --report prints its tables again.
# A case is named "PHASE STATEMENT ROUTE PROTOCOL SETTINGS":
#   PHASE      burst: the datagrams are sent as fast as one sender can; the receive queues are
#              enlarged for the run (net.core.rmem_default and rmem_max, restored at the end)
#              so that none is dropped and the burst measures the relay, not the kernel.
#              paced: at most 64 datagrams sent and not yet echoed (bench/udp_sender.c).
#   STATEMENT  INSERT (one row into a table emptied before each run) or DO (DO 1); in burst over
#              the Unix socket with the defaults also CALL (the same row through a procedure),
#              INSERT-role (INSERT ... SELECT 1 AS role) and INSERT-r (the same AS r), which
#              show what the return costs a statement that names a procedure or a role.
#   ROUTE      socket (the server's Unix socket), tcp (127.0.0.1; quillpost with
#              prefer_socket=false), or distance: TCP through bench/delay_proxy.c, which holds
#              every chunk US microseconds (--delay, default 250) each way, as a server on
#              another host would be (plain protocol only; how much the proxy really adds, as
#              a ping-pong through it measured, is printed with the results).
#   PROTOCOL   plain, zlib (the compressed protocol: compress=true, MYSQL_OPT_COMPRESS), or
#              tls (TCP only: quillpost with ssl_mode=verify_identity, the reference with
#              MYSQL_OPT_SSL_ENFORCE, which does not check the certificate).
#   SETTINGS   defaults: ping, statement, reset; quillpost with its defaults.
#              alone: the statement alone; quillpost with check_health=false&reset_connection=false,
#              the reference with --no-ping --no-reset.
#              limit: the reference on one connection with ping, statement and reset, in burst
#              only: what any client that waits for every reply can reach at most (not at
#              a distance).
#              depthN: quillpost only (the reference has no pipeline), its defaults with
#              pipeline_depth=N (up to N datagrams' statements in flight on one connection),
#              in burst only, plain: N = 16 and 64
#              over the Unix socket and TCP (where the server's own rate on one connection
#              is the ceiling), N = 4, 16 and 64 at a distance.
#
# Throughput is what the server executed (rows counted, or COM_DO) over the time from the
# first send to the echo of a marker datagram sent after the last one: a relay takes the marker
# only once the last statement has run. Root is needed to enlarge the receive queues.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/compare.sh [--quick] [--only REGEX] [--delay US] [--pipelined-max M]" >&2
  echo "                        [DATAGRAMS [REPETITIONS]]" >&2
  echo "       bench/compare.sh --report RESULTS_FILE" >&2
  exit 2
}

# The tables of a file of results: medians, ranges and ratios.
print_tables() {
  python3 - "$1" <<'EOF'
import csv
import statistics
import sys

rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
# Runs at several distances joined in one file are told apart by their delay.
for r in rows:
    if r["route"] == "distance":
        r["route"] = f"distance {r['delay_us']}"
SETTINGS = {
    "defaults": "defaults",
    "alone": "statement alone",
    "limit": "1 connection (limit)",
}


# The pipeline depth of quillpost's settings depthN, or None.
def depth_of(settings):
    return int(settings[5:]) if settings.startswith("depth") else None


def settings_name(settings):
    depth = depth_of(settings)
    return SETTINGS[settings] if depth is None else f"pipeline_depth={depth}"


def by_repetition(relay, key, **case):
    return {r["repetition"]: float(r[key]) for r in rows
            if r["relay"] == relay and all(r[k] == v for k, v in case.items())}


def values(relay, key, **case):
    return list(by_repetition(relay, key, **case).values())


def spread(xs, digits=0):
    if not xs:
        return "—"
    f = f"{{:,.{digits}f}}"
    median = f.format(statistics.median(xs))
    if len(xs) == 1:
        return median
    return f"{median} [{f.format(min(xs))}–{f.format(max(xs))}]"


# The ratio of the medians, and the range of the ratios of the runs made one after the other
# in the same repetition, which a change in the machine's load shifts less.
def ratio(a, b):
    if not a or not b:
        return "—"
    text = f"{statistics.median(a.values()) / statistics.median(b.values()):.2f}x"
    pairs = [a[k] / b[k] for k in a if k in b and b[k] > 0]
    if len(pairs) > 1:
        text += f" [{min(pairs):.2f}–{max(pairs):.2f}]"
    return text


def cases(phase):
    seen = []
    for r in rows:
        key = (r["statement"], r["route"], r["protocol"], r["settings"])
        if r["phase"] == phase and key not in seen:
            seen.append(key)
    return seen


def route_name(route):
    if route == "socket":
        return "Unix socket"
    if route.startswith("distance "):
        return f"TCP, {route.split()[1]} µs each way"
    return "TCP"


def label(kind, route, protocol, settings):
    return (f"| {'DO 1' if kind == 'DO' else kind} | {route_name(route)}"
            f" | {protocol} | {settings_name(settings)} |")


if cases("burst"):
    print("Burst: statements executed per second, median [min–max]; qp/ref is the ratio of the")
    print("medians [range of the ratios within a repetition]; switches are the relay's voluntary")
    print("context switches per datagram.")
    print()
    print("| statement | route | protocol | settings | reference | quillpost | qp/ref"
          " | switches ref | switches qp |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|")
    for kind, route, protocol, settings in cases("burst"):
        case = dict(phase="burst", statement=kind, route=route, protocol=protocol)
        ref = by_repetition("reference", "executed_per_s", settings=settings, **case)
        qp = by_repetition("quillpost", "executed_per_s", settings=settings, **case)
        ref_switches = values("reference", "voluntary_switches_per_datagram",
                              settings=settings, **case)
        qp_switches = values("quillpost", "voluntary_switches_per_datagram",
                             settings=settings, **case)
        if settings == "limit":
            # The limit is compared with quillpost at its defaults, which should pass it.
            qp = by_repetition("quillpost", "executed_per_s", settings="defaults", **case)
            print(f"{label(kind, route, protocol, settings)} {spread(list(ref.values()))} | — |"
                  f" qp defaults: {ratio(qp, ref)} | {spread(ref_switches, 2)} | — |")
            continue
        if depth_of(settings) is not None:
            # The reference has no pipeline: compared with the reference's defaults.
            ref = by_repetition("reference", "executed_per_s", settings="defaults", **case)
            print(f"{label(kind, route, protocol, settings)} — | {spread(list(qp.values()))} |"
                  f" ref defaults: {ratio(qp, ref)} | — | {spread(qp_switches, 2)} |")
            continue
        print(f"{label(kind, route, protocol, settings)} {spread(list(ref.values()))}"
              f" | {spread(list(qp.values()))} | {ratio(qp, ref)}"
              f" | {spread(ref_switches, 2)} | {spread(qp_switches, 2)} |")
    print()

# What the ping and the reset cost each relay: its defaults over its statement alone.
pairs = [c for c in cases("burst") if c[3] == "defaults"
         and (c[0], c[1], c[2], "alone") in cases("burst")]
if pairs:
    print("Burst, each relay's defaults over its statement alone: the ratio of the medians")
    print("[range of the ratios within a repetition].")
    print()
    print("| statement | route | protocol | reference | quillpost |")
    print("|---|---|---|---:|---:|")
    for kind, route, protocol, _ in pairs:
        case = dict(phase="burst", statement=kind, route=route, protocol=protocol)
        text = [ratio(by_repetition(relay, "executed_per_s", settings="defaults", **case),
                      by_repetition(relay, "executed_per_s", settings="alone", **case))
                for relay in ("reference", "quillpost")]
        print(f"| {'DO 1' if kind == 'DO' else kind} | {route_name(route)} | {protocol}"
              f" | {text[0]} | {text[1]} |")
    print()

# Each depth beside depth 1 (quillpost's defaults), beside N datagrams per round trip of the
# statement alone (what a client that waits one round trip per N statements reaches), and
# beside the reference's defaults, all from the same run.
pipelined = [c for c in cases("burst") if depth_of(c[3]) is not None]
if pipelined:
    print("Burst, pipelined: statements executed per second, median [min–max], and ratios of the")
    print("medians [range of the ratios within a repetition]; N × alone is N times quillpost's")
    print("statement alone at the same distance; CPU is the relay's user + system time per 10,000")
    print("datagrams (ms, clock ticks of 10 ms); switches are voluntary context switches per")
    print("datagram.")
    print()
    print("| statement | route | depth | quillpost | / depth 1 | / N × alone | / ref defaults"
          " | CPU qp | switches qp |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    groups = []
    for kind, route, protocol, _ in pipelined:
        if (kind, route, protocol) not in groups:
            groups.append((kind, route, protocol))
    for kind, route, protocol in groups:
        case = dict(phase="burst", statement=kind, route=route, protocol=protocol)
        one = by_repetition("quillpost", "executed_per_s", settings="defaults", **case)
        alone = by_repetition("quillpost", "executed_per_s", settings="alone", **case)
        ref = by_repetition("reference", "executed_per_s", settings="defaults", **case)
        depths = [("defaults", 1)] + sorted(
            ((c[3], depth_of(c[3])) for c in pipelined if c[:3] == (kind, route, protocol)),
            key=lambda d: d[1])
        for settings, depth in depths:
            qp = by_repetition("quillpost", "executed_per_s", settings=settings, **case)
            # Near the server the server's own rate is the ceiling, not the round trip.
            per_round_trip = ({k: depth * v for k, v in alone.items()}
                              if route.startswith("distance ") else {})
            cpu = values("quillpost", "cpu_ms_per_10k", settings=settings, **case)
            switches = values("quillpost", "voluntary_switches_per_datagram",
                              settings=settings, **case)
            print(f"| {'DO 1' if kind == 'DO' else kind} | {route_name(route)} {protocol}"
                  f" | {depth} | {spread(list(qp.values()))} | {ratio(qp, one)}"
                  f" | {ratio(qp, per_round_trip)} | {ratio(qp, ref)} | {spread(cpu)}"
                  f" | {spread(switches, 2)} |")
    print()

if cases("paced"):
    print("Paced (at most 64 datagrams waiting): the relay's CPU time, user + system, in ms per")
    print("10,000 datagrams, median [min–max]; executed/s and peak RSS (VmHWM, largest of the runs)")
    print("of each; heap allocations per datagram after the warm-up (largest of the runs).")
    print()
    print("| statement | route | protocol | settings | CPU ref | CPU qp | qp/ref"
          " | executed/s ref | executed/s qp | peak RSS ref | peak RSS qp | allocations ref"
          " | allocations qp |")
    print("|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for kind, route, protocol, settings in cases("paced"):
        case = dict(phase="paced", statement=kind, route=route, protocol=protocol,
                    settings=settings)
        ref_cpu = by_repetition("reference", "cpu_ms_per_10k", **case)
        qp_cpu = by_repetition("quillpost", "cpu_ms_per_10k", **case)
        rss = [values(relay, "peak_rss_kb", **case) for relay in ("reference", "quillpost")]
        rss_text = [f"{max(xs) / 1024:.1f} MiB" if xs else "—" for xs in rss]
        allocations = [values(relay, "allocations_per_datagram", **case)
                       for relay in ("reference", "quillpost")]
        allocations_text = [f"{max(xs):.3f}" if xs else "—" for xs in allocations]
        print(f"{label(kind, route, protocol, settings)} {spread(list(ref_cpu.values()))}"
              f" | {spread(list(qp_cpu.values()))} |"
              f" {ratio(qp_cpu, ref_cpu)}"
              f" | {spread(values('reference', 'executed_per_s', **case))}"
              f" | {spread(values('quillpost', 'executed_per_s', **case))}"
              f" | {rss_text[0]} | {rss_text[1]}"
              f" | {allocations_text[0]} | {allocations_text[1]} |")
EOF
}

quick=false
only=
delay_us=250
pipelined_max=20000
report=
while (($# > 0)); do
  case $1 in
    --quick) quick=true ;;
    --only)
      (($# > 1)) || usage
      only=$2
      shift
      ;;
    --report)
      (($# > 1)) || usage
      report=$2
      shift
      ;;
    --delay)
      [[ $# -gt 1 && $2 =~ ^[0-9]+$ ]] || usage
      delay_us=$2
      shift
      ;;
    --pipelined-max)
      [[ $# -gt 1 && $2 =~ ^[1-9][0-9]*$ ]] || usage
      pipelined_max=$2
      shift
      ;;
    -*) usage ;;
    *) break ;;
  esac
  shift
done
(($# <= 2)) || usage
if [[ -n $report ]]; then
  print_tables "$report"
  exit 0
fi
if $quick; then
  export BENCH_WARMUP=200
  default_datagrams=1000
  default_repetitions=1
else
  default_datagrams=20000
  default_repetitions=3
fi
readonly DATAGRAMS=${1:-$default_datagrams}
readonly REPETITIONS=${2:-$default_repetitions}
[[ $DATAGRAMS =~ ^[1-9][0-9]*$ && $REPETITIONS =~ ^[1-9][0-9]*$ ]] || usage
readonly WINDOW=64
((pipelined_max >= DATAGRAMS)) || pipelined_max=$DATAGRAMS
readonly PIPELINED_MAX=$pipelined_max
# Sent after the measured datagrams; it changes neither the row count nor COM_DO.
readonly MARKER="SELECT 0"
# What one short queued datagram costs a receive queue, with room to spare (832 bytes
# measured).
readonly QUEUE_BYTES_PER_DATAGRAM=2048

# shellcheck source=bench/lib.sh
source bench/lib.sh

# Every case, one a line: PHASE STATEMENT ROUTE PROTOCOL SETTINGS.
cases() {
  local phase kind route protocol settings
  for phase in burst paced; do
    for kind in INSERT 'DO'; do
      for route in socket tcp; do
        for protocol in plain zlib tls; do
          [[ $protocol != tls || $route == tcp ]] || continue
          for settings in defaults alone; do
            echo "$phase $kind $route $protocol $settings"
          done
        done
        [[ $phase != burst ]] || echo "$phase $kind $route plain limit"
        if [[ $phase == burst ]]; then
          echo "$phase $kind $route plain depth16"
          echo "$phase $kind $route plain depth64"
        fi
      done
      for settings in defaults alone; do
        echo "$phase $kind distance plain $settings"
      done
      if [[ $phase == burst ]]; then
        for settings in depth4 depth16 depth64; do
          echo "$phase $kind distance plain $settings"
        done
      fi
    done
  done
  for kind in CALL INSERT-role INSERT-r; do
    echo "burst $kind socket plain defaults"
  done
}

selected_cases=()
while read -r line; do
  [[ -n $only && ! $line =~ $only ]] || selected_cases+=("$line")
done < <(cases)
((${#selected_cases[@]} > 0)) || {
  echo "bench/compare.sh: no case matches '$only'" >&2
  exit 2
}

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
bench_setup
bench_build_reference
# The datagrams of one run of a case with SETTINGS.
datagrams_of() {
  local settings=$1
  [[ $settings =~ ^depth([0-9]+)$ ]] || {
    echo "$DATAGRAMS"
    return
  }
  local scaled=$((DATAGRAMS * BASH_REMATCH[1]))
  echo $((scaled < PIPELINED_MAX ? scaled : PIPELINED_MAX))
}

# The receive queues must hold a whole burst: every measured datagram and the marker.
most_datagrams=$DATAGRAMS
for case_name in "${selected_cases[@]}"; do
  read -r _ _ _ _ settings <<<"$case_name"
  count=$(datagrams_of "$settings")
  ((count <= most_datagrams)) || most_datagrams=$count
done
bench_raise_receive_queues $(((most_datagrams + 1) * QUEUE_BYTES_PER_DATAGRAM))
proxy_added=
[[ ! ${selected_cases[*]} =~ distance ]] || bench_start_proxy "$delay_us"

results=$(mktemp /tmp/qp-compare-XXXXXX.tsv)
printf 'repetition\trelay\tphase\tstatement\troute\tprotocol\tsettings\texecuted_per_s\tcpu_ms_per_10k\tpeak_rss_kb\tallocations_per_datagram\tvoluntary_switches_per_datagram\tinvoluntary_switches_per_datagram\tdelay_us\tdatagrams\n' >"$results"

# One run of one relay on one case; appends its row to the results.
measure() {
  local repetition=$1 relay=$2 phase=$3 kind=$4 route=$5 protocol=$6 settings=$7
  local port window=$WINDOW datagrams
  port=$(free_udp_port)
  [[ $phase == paced ]] || window=0
  datagrams=$(datagrams_of "$settings")
  relay_command "$relay" "$route" "$protocol" "$settings"
  bench_run "$port" "$kind" "$datagrams" "$window" "$MARKER" "${command[@]}"
  if (($(field lost "$run_result") > 0)); then
    echo "bench/compare.sh: the relay's queue dropped datagrams: $run_result" >&2
    exit 1
  fi
  local cpu=$(($(field cpu_user_ms_per_10k "$run_result") + $(field cpu_system_ms_per_10k "$run_result")))
  local delay=0
  [[ $route != distance ]] || delay=$delay_us
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$repetition" "$relay" \
    "$phase" "$kind" "$route" "$protocol" "$settings" "$(field rate "$run_result")" "$cpu" \
    "$(field peak_rss_kb "$run_result")" "$(field allocations_per_datagram "$run_result")" \
    "$(field voluntary_switches_per_datagram "$run_result")" \
    "$(field involuntary_switches_per_datagram "$run_result")" "$delay" "$datagrams" >>"$results"
  printf '  %-9s %7s/s  %5s ms/10k  %s voluntary switches/datagram\n' "$relay" \
    "$(field rate "$run_result")" "$cpu" "$(field voluntary_switches_per_datagram "$run_result")" >&2
}

loads=()
for ((repetition = 1; repetition <= REPETITIONS; ++repetition)); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  for case_name in "${selected_cases[@]}"; do
    read -r phase kind route protocol settings <<<"$case_name"
    echo "repetition $repetition/$REPETITIONS: $case_name" >&2
    # The reference has no pipeline; quillpost does not run the reference's limit.
    [[ $settings == depth* ]] ||
      measure "$repetition" reference "$phase" "$kind" "$route" "$protocol" "$settings"
    [[ $settings == limit ]] ||
      measure "$repetition" quillpost "$phase" "$kind" "$route" "$protocol" "$settings"
  done
done

server_version=$(sql "SELECT VERSION()")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
elapsed=$(($(date +%s) - started))

cat <<EOF
quillpost ($(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src || echo ', src changed')${QUILLPOST_BINARY:+; binary $QUILLPOST_BINARY}) against the reference relay on MariaDB Connector/C $(pkg-config --modversion libmariadb)
MariaDB $server_version on the same machine; $(nproc) CPUs; $(uname -r)
$DATAGRAMS datagrams per run (pipelined: depth times as many, at most $PIPELINED_MAX) after a warm-up of $BENCH_WARMUP; $REPETITIONS repetition(s), interleaved
net.core.rmem_default during the run: $(sysctl -n net.core.rmem_default)
load average (1, 5, 15 min) before: $load_before; after: $load_after; 1 min at each repetition's start: ${loads[*]}
took ${elapsed}s; every run's figures: $results${proxy_added:+
at a distance: every chunk held $delay_us us each way; a ping-pong measured $proxy_added}

EOF

print_tables "$results"
