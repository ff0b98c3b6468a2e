#!/usr/bin/env bash
# Draws the daemon's private and resident memory over time from the
# samples.csv of one or more soak runs (bench/soak.sh), one line per run and
# measure, in MB against minutes. Needs gnuplot (Debian: gnuplot-nox).
#
# usage: bench/plot_memory.sh OUT.svg LABEL=RUN_DIR [LABEL=RUN_DIR ...]
set -euo pipefail
[ $# -ge 2 ] || { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }
OUT=$1
shift
command -v gnuplot >/dev/null || { echo "plot: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }

plots=""
colours=(1 2 3 4 6 7)
i=0
for run in "$@"; do
  label=${run%%=*}
  dir=${run#*=}
  csv="$dir/samples.csv"
  [ "$label" != "$run" ] || { echo "plot: $run is not LABEL=RUN_DIR" >&2; exit 2; }
  [ -r "$csv" ] || { echo "plot: cannot read $csv" >&2; exit 1; }
  head -1 "$csv" | grep -q '^minute,elapsed_s,rss_kB,private_kB,' || { echo "plot: $csv is not a soak run's samples" >&2; exit 1; }
  c=${colours[$((i % ${#colours[@]}))]}
  plots+="${plots:+, }'$csv' using 1:(\$4/1024) every ::1 with linespoints lt $c lw 2 pt 7 ps 0.5 title '$label, private'"
  plots+=", '$csv' using 1:(\$3/1024) every ::1 with lines lt $c lw 1 dt 2 title '$label, resident'"
  i=$((i + 1))
done

gnuplot <<GP
set terminal svg size 800,450 dynamic font "sans,11" background "white"
set output "$OUT"
set datafile separator ","
set title "waryfox memory over a soak run (from /proc/<pid>/smaps_rollup each minute)"
set xlabel "minutes since start"
set ylabel "MB"
set yrange [0:*]
set key top left
set grid
plot $plots
GP
echo "plot: wrote $OUT"
