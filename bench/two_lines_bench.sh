#!/usr/bin/env bash
# Both layouts of the sample archive on the simulated bench (scripts/bench.sh): one line (unit A,
# unit B and the display on CAN line 0) and two lines (unit B on line 1, examples/make_archive.sh
# two-lines), with the controllers' datasheet timing (kbt-sim --timing datasheet), 16 KiB images
# and the 250 kbit/s bus. Each layout runs N times, alternating; every run must verify. Prints
# one row per run and a table of medians: the job's time, each line's bus busy time and
# prescribed waits, the controllers' own work, the job against the busier line's bus + waits
# (and + its controllers' work, which the station waits for as for the bus), and the two-line job
# against the one-line job; and the machine's load before and after.
# Measured, not asserted: the figures go into the README's table.
#
#   bench/two_lines_bench.sh [--build DIR] [--runs N] [--runner eol-run|qx5_app]
# Exit status: 0 every run verified, 1 a run failed, 2 bad arguments.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
runs=3
runner=eol-run
while [ $# -gt 0 ]; do
  case "$1" in
    --build) [ $# -ge 2 ] || exit 2; build=$2; shift 2 ;;
    --runs) [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || { echo "--runs needs a count" >&2; exit 2; }; runs=$2; shift 2 ;;
    --runner) [ $# -ge 2 ] && { [ "$2" = eol-run ] || [ "$2" = qx5_app ]; } || exit 2; runner=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: bench/two_lines_bench.sh [--build DIR] [--runs N] [--runner eol-run|qx5_app]" >&2; exit 2 ;;
  esac
done
unset QX5_SIM_TIMING  # the controllers' default: the datasheet's figures

out=$(mktemp -d "${TMPDIR:-/tmp}/qx5-two-lines.XXXXXX")
trap 'rm -rf "$out"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=$out/rows
: > "$rows"
for i in $(seq 1 "$runs"); do
  for layout in one-line two-lines; do
    log=$out/$layout.$i.log
    option=()
    [ "$layout" = two-lines ] && option=(--two-lines)
    if ! bash scripts/bench.sh --build "$build" --runner "$runner" "${option[@]}" > "$log" 2>&1; then
      echo "two_lines_bench: the $layout run $i did not verify:" >&2
      tail -20 "$log" >&2
      exit 1
    fi
    # job s, line 0 bus s, line 0 waits s, line 1 bus s, line 1 waits s, controllers' work s
    job=$(sed -n 's/^time: job \([0-9.]*\) s.*/\1/p' "$log")
    bus0=$(sed -n 's/^bus: line 0: .* busy_us \([0-9]*\) .*/\1/p' "$log")
    bus1=$(sed -n 's/^bus: line 1: .* busy_us \([0-9]*\) .*/\1/p' "$log")
    waits=$(sed -n 's/^line 0 needs bus busy [0-9.]* s + prescribed waits \([0-9.]*\) s, line 1 [0-9.]* s + \([0-9.]*\) s$/\1 \2/p' "$log")
    [ -n "$waits" ] || waits="$(sed -n 's/^job \/ (line 0: bus busy [0-9.]* s + prescribed waits \([0-9.]*\) s).*/\1/p' "$log") 0"
    work=$(sed -n 's/^controller [a-z_0-9]*: busy \([0-9]*\) us.*/\1/p' "$log" | awk '{ s += $1 } END { printf "%.3f", s / 1e6 }')
    # The busier line's bus busy + prescribed waits + its controllers' work.
    full=$(sed -n "s/^job \/ (line [01]: bus busy + prescribed waits + controllers' work \([0-9.]*\) s).*/\1/p" "$log")
    echo "$layout $i ${job:-0} $(awk -v b="${bus0:-0}" 'BEGIN { printf "%.3f", b / 1e6 }') ${waits% *}" \
         "$(awk -v b="${bus1:-0}" 'BEGIN { printf "%.3f", b / 1e6 }') ${waits#* } $work ${full:-0}" >> "$rows"
    # The last run of each layout: its output and its timeline's picture.
    cp "$log" "$build/bench-two-lines-$layout.log"
    cp "$build/bench-last-run/timeline.svg" "$build/bench-two-lines-$layout.svg" 2>/dev/null || true
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo "runs (layout, run, job s, line 0 bus s, line 0 waits s, line 1 bus s, line 1 waits s, controllers' work s, busier line's bus + waits + work s):"
cat "$rows"
awk -v runs="$runs" -v before="$load_before" -v after="$load_after" '
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { for (k = 3; k <= 8; k++) col[$1, k] = col[$1, k] " " $k
    busier = $4 + $5 > $6 + $7 ? $4 + $5 : $6 + $7
    col[$1, 9] = col[$1, 9] " " $3 / busier   # each run against its own busier line
    col[$1, 10] = col[$1, 10] " " ($9 > 0 ? $3 / $9 : 0)   # the same with the controllers work
    jobs[$1, $2] = $3 }
  END {
    print ""
    print "| layout | job s | line 0 bus + waits s | line 1 bus + waits s | controllers work s | job / busier line (bus + waits) | job / busier line (bus + waits + work) | job / one-line job |"
    print "|---|---|---|---|---|---|---|---|"
    one = median(col["one-line", 3], runs)
    for (l = 0; l < 2; l++) {
      name = l ? "two-lines" : "one-line"
      job = median(col[name, 3], runs)
      printf "| %s | %.2f | %.2f + %.2f | %.2f + %.2f | %.2f | %.2f | %.2f | %.2f |\n", name, job, median(col[name, 4], runs),
        median(col[name, 5], runs), median(col[name, 6], runs), median(col[name, 7], runs), median(col[name, 8], runs),
        median(col[name, 9], runs), median(col[name, 10], runs), job / one
    }
    for (i = 1; i <= runs; i++) pairs = pairs sprintf(" %.2f", jobs["two-lines", i] / jobs["one-line", i])
    printf "\nmedians of %d runs each (job / busier line: the median of each run'"'"'s own ratio); two-line job / one-line job run by run:%s\n", runs, pairs
    printf "load average before %s, after %s\n", before, after
  }' "$rows"
