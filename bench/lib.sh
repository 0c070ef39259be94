# bench/lib.sh: how the comparison scripts measure, sourced by each of them.
#
# Fairness rules, the same for every script:
#   - The sides of one comparison run in turns, A B A B ..., REPS rounds
#     (default 5), so that a change of load or of cache state hits every side
#     alike instead of the side that happened to run last. Each round runs
#     them in another order (shuffled, the same every run of the script): the
#     side that follows another's work (a long peer run, a list written and
#     synced) is not the same one every round.
#   - A figure is the median of its rounds, shown with its spread (fastest
#     and slowest round): a bimodal result shows as a wide spread, not as its
#     best case.
#   - CPUS=LIST (a taskset core list such as 0-3) pins the whole script, its
#     generators and every side it measures, to those cores; the programs
#     then also size their thread pools from them.
#   - Each table starts with the machine's load (the machines we share are
#     seldom idle; a figure means little without it).
#
# Use:  source bench/lib.sh "$@"   (first thing in a script; it may re-exec it)
#       side NAME 'PREP' 'CMD'    declare a side: PREP runs untimed before each
#                                 round of CMD (both are shell text, eval'ed)
#       measure                   run the declared sides in turns; afterwards
#                                 MED[NAME], LO[NAME], HI[NAME] hold
#                                 microseconds, and the sides are forgotten
#       row LABEL A B [GOAL]      one table line: A and B with their spread and
#                                 the ratio A/B of the medians

if [ -n "${CPUS:-}" ] && [ -z "${BENCH_PINNED:-}" ]; then
  command -v taskset >/dev/null || { echo "taskset is missing (util-linux)" >&2; exit 1; }
  BENCH_PINNED=1 exec taskset -c "$CPUS" bash "$0" "$@"
fi
reps=${REPS:-5}
declare -A MED LO HI
bench_sides=()
declare -A bench_prep bench_cmd

# The cores this process may run on, as the programs see them (after the
# optional launcher given, such as taskset -c 0-3).
bench_cores() { "$@" python3 -c 'import os; print(len(os.sched_getaffinity(0)))'; }

# A one-line statement of where and under what load the figures were taken;
# arguments as for bench_cores.
bench_machine() {
  printf 'machine: %s cores usable of %s (%s), load average %s, %s UTC\n' \
    "$(bench_cores "$@")" "$(nproc --all)" "${*:-${CPUS:-all cores}}" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(date -u +%H:%M)"
}

side() {
  bench_sides+=("$1")
  bench_prep[$1]=$2
  bench_cmd[$1]=$3
}

# bench_once NAME: one untimed PREP and one timed CMD; prints microseconds.
# The shell reads the clock itself ($EPOCHREALTIME, in microseconds once its
# decimal point is taken out): a date process on either side of the command
# would add its own start, a millisecond or more and most of the spread of a
# short row, to every figure.
# A side whose command is one process under bench/stopwatch, which leaves
# its own figure in $BENCH_TMP/time.NAME, is timed by that figure instead.
bench_once() {
  eval "${bench_prep[$1]}"
  local t0 t1 watch="${BENCH_TMP:-/tmp}/time.$1"
  rm -f "$watch"
  t0=${EPOCHREALTIME/[^0-9]/}
  if ! eval "${bench_cmd[$1]}" >/dev/null 2>"${BENCH_TMP:-/tmp}/bench-last.err"; then
    cat "${BENCH_TMP:-/tmp}/bench-last.err" >&2
    echo "failed: ${bench_cmd[$1]}" >&2
    exit 1
  fi
  t1=${EPOCHREALTIME/[^0-9]/}
  if [ -s "$watch" ]; then cat "$watch"; else echo $((10#$t1 - 10#$t0)); fi
}

measure() {
  declare -A times
  local r s
  local order i j t
  RANDOM=17
  for ((r = 0; r < reps; r++)); do
    order=("${bench_sides[@]}")
    for ((i = ${#order[@]} - 1; i > 0; i--)); do
      j=$((RANDOM % (i + 1)))
      t=${order[i]} order[i]=${order[j]} order[j]=$t
    done
    for s in "${order[@]}"; do times[$s]+="$(bench_once "$s") "; done
  done
  for s in "${bench_sides[@]}"; do
    read -r LO[$s] MED[$s] HI[$s] < <(printf '%s\n' ${times[$s]} | sort -n |
      awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }')
  done
  bench_sides=()
}

# fmt NAME: "1.234 s (1.200-1.300)" or "12.3 ms (12.0-13.1)".
fmt() {
  awk -v m="${MED[$1]}" -v l="${LO[$1]}" -v h="${HI[$1]}" 'BEGIN {
    if (m >= 1000000) printf "%.3f s (%.3f-%.3f)", m / 1e6, l / 1e6, h / 1e6
    else printf "%.1f ms (%.1f-%.1f)", m / 1e3, l / 1e3, h / 1e3 }'
}

ratio_of() { awk -v a="${MED[$1]}" -v b="${MED[$2]}" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }'; }

row() {
  printf '%-62s %-28s %-28s %6sx%s\n' "$1" "$(fmt "$2")" "$(fmt "$3")" "$(ratio_of "$2" "$3")" \
    "${4:+  (goal <= $4)}"
}

row_header() {
  printf '%-62s %-28s %-28s %7s   (median of %d rounds, fastest-slowest)\n' "case" "$1" "$2" \
    "ratio" "$reps"
}
