#!/usr/bin/env bash
# Draws the time to alert against the hub size from the CSV that
# build/bin/bench_time_to_alert --csv writes: one panel per pacing mode and
# scenario (calm, building-wide power event; every-rule, probes,
# radio-queue), one colour per alert kind, the
# median as a dashed line and the 95th percentile as a solid one, on a
# logarithmic time axis. Needs gnuplot (Debian: gnuplot-nox).
#
# usage: bench/plot_time_to_alert.sh CSV OUT.svg
set -euo pipefail
[ $# -eq 2 ] || { sed -n 's/^# usage: //p' "$0" >&2; exit 2; }
CSV=$1
OUT=$2
command -v gnuplot >/dev/null || { echo "plot: gnuplot is not installed (apt-get install gnuplot-nox)" >&2; exit 1; }
[ -r "$CSV" ] || { echo "plot: cannot read $CSV" >&2; exit 1; }
head -1 "$CSV" | grep -q '^devices,scenario,pacing,kind,' || { echo "plot: $CSV is not the benchmark's CSV" >&2; exit 1; }

DATA=$(mktemp -d)
trap 'rm -rf "$DATA"' EXIT

# One file per (pacing, scenario, kind): "devices p50 p95", sizes ascending;
# the kinds that opened no alert with a cause are left out. The kind is the
# fourth column, quoted, and holds no comma; the figures are found by
# their header's names.
awk -F, -v dir="$DATA" 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
  {
    gsub(/"/, "", $4);
    if ($4 == "all" || $col["open_n"] == 0) next;
    key = $3 "|" $2 "|" $4;
    if (!(key in seen)) { seen[key] = ++n; print key > (dir "/keys") }
    print $1, $col["open_p50_s"], $col["open_p95_s"] > (dir "/" seen[key] ".dat")
  }' "$CSV"
[ -s "$DATA/keys" ] || { echo "plot: no alert with a cause in $CSV" >&2; exit 1; }
for f in "$DATA"/*.dat; do sort -n -o "$f" "$f"; done

# The kinds in a fixed order, so a kind has the same colour in every panel.
mapfile -t KINDS < <(cut -d'|' -f3 "$DATA/keys" | sed 's/ in the power event$//' | sort -u)
colour_of() {
  local i
  for i in "${!KINDS[@]}"; do [ "${KINDS[$i]}" = "${1% in the power event}" ] && { echo $((i + 1)); return; }; done
  echo 1
}

panel() {
  local pacing=$1 scenario=$2 title=$3 plots="" n=0 key file c
  while IFS= read -r key; do
    n=$((n + 1))
    [[ "$key" == "$pacing|$scenario|"* ]] || continue
    file="$DATA/$n.dat"
    c=$(colour_of "${key##*|}")
    plots+="${plots:+, }'$file' using 1:3 with linespoints lw 2 lc $c pt 7 title '${key##*|} p95'"
    plots+=", '$file' using 1:2 with lines dt 2 lw 1.5 lc $c notitle"
  done <"$DATA/keys"
  echo "set title '$title'"
  if [ -n "$plots" ]; then
    echo "plot $plots"
  else
    echo "unset key; plot 1/0 notitle; set key"
  fi
}

{
  cat <<EOF
set terminal svg size 2000,1000 font 'sans,11' background rgb 'white' noenhanced
set output '$OUT'
set datafile separator ' '
set multiplot layout 2,3 title 'waryfox: time from the cause to the alert (s) against hub size; solid p95, dashed median'
set logscale xy
set xrange [40:2500]
set xtics (50, 232, 500, 2000)
set xlabel 'devices'
set ylabel 'seconds'
set grid
set key top left font 'sans,9' spacing 0.9
EOF
  for scenario in calm power; do
    for pacing in every-rule probes radio-queue; do
      if [ "$scenario" = calm ]; then what=calm; else what="building-wide power event"; fi
      panel "$pacing" "$scenario" "$what, pacing $pacing"
    done
  done
  echo "unset multiplot"
} >"$DATA/plot.gp"
gnuplot "$DATA/plot.gp"
echo "plot: $OUT"
