#!/usr/bin/env bash
# Draws statements executed per second against the added round trip (both axes logarithmic)
# from the results files of `bench/compare.sh --only 'burst .* distance' --delay US ...`, one
# run per delay, so that a rerun of the benchmark redraws the picture.
#
#   bench/plot_distance.sh [--statement INSERT|DO] OUTPUT.svg LABEL=RESULTS.tsv...
#
# Each RESULTS.tsv holds the rows of one or more runs (the file compare.sh names at its end;
# several may be joined under one header). One line per LABEL: quillpost with its defaults;
# any other quillpost settings in the file get a line of their own (one per pipeline depth,
# in the order of the depths). From the last file also the reference loop with its defaults
# and quillpost's statement alone (the one-round-trip limit). An empty LABEL (=RESULTS.tsv)
# names the lines by their settings alone.
# Each point is the median over the repetitions, with their minimum and maximum as error bars.
# The added round trip is the one the delay proxy holds (twice the delay each way); the
# ping-pong that compare.sh prints shows what it really added. Installs gnuplot-nox from Debian
# when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: bench/plot_distance.sh [--statement INSERT|DO] OUTPUT.svg LABEL=RESULTS.tsv..." >&2
  exit 2
}

statement=INSERT
if [[ ${1:-} == --statement ]]; then
  [[ $# -gt 1 && $2 =~ ^(INSERT|DO)$ ]] || usage
  statement=$2
  shift 2
fi
(($# >= 2)) || usage
output=$1
shift
for pair in "$@"; do
  [[ $pair == *=* && -r ${pair#*=} ]] || usage
done

if ! command -v gnuplot >/dev/null; then
  apt-get install -y gnuplot-nox >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One data file per line, "added round trip in ms, median, min, max" per delay, and the
# gnuplot plot clauses that draw them, in order.
python3 - "$work" "$statement" "$@" >"$work/plot_clauses" <<'EOF'
import csv
import statistics
import sys

work, statement, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
lines = []  # (title, points)


def depth_of(settings):
    return int(settings[5:]) if settings.startswith("depth") else None


def settings_name(settings):
    depth = depth_of(settings)
    return settings if depth is None else f"pipeline_depth={depth}"


def points(rows, relay, settings):
    by_delay = {}
    for r in rows:
        if r["relay"] == relay and r["settings"] == settings:
            by_delay.setdefault(int(r["delay_us"]), []).append(float(r["executed_per_s"]))
    return [(2 * d / 1000, statistics.median(v), min(v), max(v))
            for d, v in sorted(by_delay.items())]


for index, pair in enumerate(pairs):
    label, path = pair.split("=", 1)
    rows = [r for r in csv.DictReader(open(path), delimiter="\t")
            if r["phase"] == "burst" and r["route"] == "distance" and r["statement"] == statement]
    settings = sorted({r["settings"] for r in rows if r["relay"] == "quillpost"} - {"alone"},
                      key=lambda s: (s != "defaults", depth_of(s) or 0, s))
    deep = any(depth_of(s) for s in settings)
    for s in settings:
        name = settings_name(s)
        if s == "defaults" and deep:
            name = "defaults (depth 1)"
        lines.append((f"quillpost{' ' + label if label else ''}, {name}",
                      points(rows, "quillpost", s)))
    if index == len(pairs) - 1:
        lines.append(("quillpost, statement alone", points(rows, "quillpost", "alone")))
        lines.append(("reference loop, defaults", points(rows, "reference", "defaults")))

clauses = []
for n, (title, pts) in enumerate(lines):
    if not pts:
        continue
    data = f"{work}/line{n}.dat"
    with open(data, "w") as f:
        for p in pts:
            f.write(" ".join(f"{x:g}" for x in p) + "\n")
    # The limit of one round trip per datagram is drawn dashed, as a bound, not a relay.
    dashed = " dashtype 2" if title.endswith("statement alone") else ""
    clauses.append(f"'{data}' using 1:2:3:4 with yerrorlines{dashed} title '{title}'")
print(", \\\n  ".join(clauses))
EOF

[[ -s $work/plot_clauses ]] || {
  echo "$0: no burst distance rows for $statement in the files given" >&2
  exit 1
}
what=$statement
[[ $statement != DO ]] || what="DO 1"
gnuplot <<EOF
set terminal svg size 720,560 dynamic noenhanced font "sans,12"
set output '$output'
set logscale xy
set xlabel 'added round trip (ms)'
set ylabel 'datagrams per second (statements executed)'
set title 'Burst of $what over TCP through the delay proxy'
set key below
set grid
plot $(cat "$work/plot_clauses")
EOF
echo "$output"
