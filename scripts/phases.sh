# Phase timing for scripts/test (sourced): `phase NAME command...` runs the
# command and records its wall time, the CPU time of everything it ran
# (user + system, children included) and its status; `phase_table` prints
# them. The CPU figures come from the shell's own accounting of the children
# it waited for.

phase_names=()
phase_walls=()
phase_cpus=()
phase_statuses=()

_phase_times_file=$(mktemp)
trap 'rm -f "$_phase_times_file"' EXIT

# Must run in the calling shell itself (not in a command substitution, whose
# subshell has children of its own): writes the figure to _phase_cpu_now.
_phase_cpu() {
  local line user sys
  times > "$_phase_times_file"
  line=$(tail -n 1 "$_phase_times_file")
  user=${line%% *}
  sys=${line##* }
  _phase_cpu_now=$(awk -v u="$user" -v s="$sys" '
    function sec(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
    BEGIN { printf "%.1f", sec(u) + sec(s) }')
}

_phase_now() { date +%s.%N; }

# phase NAME command... — returns the command's status.
phase() {
  local name=$1
  shift
  local wall0 cpu0 status=0
  wall0=$(_phase_now)
  _phase_cpu
  cpu0=$_phase_cpu_now
  echo "== $name"
  "$@" || status=$?
  phase_names+=("$name")
  phase_walls+=("$(awk -v a="$wall0" -v b="$(_phase_now)" 'BEGIN { printf "%.1f", b - a }')")
  _phase_cpu
  phase_cpus+=("$(awk -v a="$cpu0" -v b="$_phase_cpu_now" 'BEGIN { printf "%.1f", b - a }')")
  phase_statuses+=("$status")
  return "$status"
}

# A phase that did not run because an earlier one failed.
phase_skipped() {
  phase_names+=("$1")
  phase_walls+=("-")
  phase_cpus+=("-")
  phase_statuses+=("skipped")
}

phase_table() {
  local i wall=0 cpu=0
  echo
  printf '%-14s %10s %10s  %s\n' "phase" "wall (s)" "CPU (s)" "status"
  for i in "${!phase_names[@]}"; do
    printf '%-14s %10s %10s  %s\n' "${phase_names[$i]}" "${phase_walls[$i]}" "${phase_cpus[$i]}" "${phase_statuses[$i]}"
    if [[ "${phase_walls[$i]}" != "-" ]]; then
      wall=$(awk -v a="$wall" -v b="${phase_walls[$i]}" 'BEGIN { printf "%.1f", a + b }')
      cpu=$(awk -v a="$cpu" -v b="${phase_cpus[$i]}" 'BEGIN { printf "%.1f", a + b }')
    fi
  done
  printf '%-14s %10s %10s  (%s cores)\n' "total" "$wall" "$cpu" "$(nproc)"
}
