# Sourced: wall and CPU seconds of the phases of a run, for the totals line at
# the end of the test command (scripts/in-chroot/test-cost.py). CPU is what
# this shell's finished children used (a phase waits for all of its own),
# plus the CPU time, during the phase, of running processes it names.
#   hvn_phase_begin [PID...]   start a phase now; each PID's CPU time (a
#                              server the run started) counts to the phase
#   hvn_phase_end NAME         end it as NAME
# HVN_PHASES collects "NAME=WALL,CPU" words; the test command hands in the
# chroot's phase (measured outside it) as HALVORN_PHASE_CHROOT.
HVN_PHASES=()
HVN_TICK=$(getconf CLK_TCK)

# utime + stime (+ finished children's) of a process, in seconds.
hvn_proc_cpu() {
  awk -v t="$HVN_TICK" '{ sub(/^.*\) /, ""); print ($12 + $13 + $14 + $15) / t }' "/proc/$1/stat" 2>/dev/null
}

hvn_phase_begin() {
  HVN_PHASE_WALL0=$(date +%s.%N)
  HVN_PHASE_CPU0=$(hvn_proc_cpu $$)
  HVN_PHASE_PIDS0=()
  local pid
  for pid in "$@"; do HVN_PHASE_PIDS0+=("$pid=$(hvn_proc_cpu "$pid" || echo 0)"); done
}

hvn_phase_end() {
  local name=$1 wall cpu entry now
  wall=$(awk -v a="$HVN_PHASE_WALL0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  cpu=$(awk -v a="$HVN_PHASE_CPU0" -v b="$(hvn_proc_cpu $$)" 'BEGIN { printf "%.1f", b - a }')
  for entry in "${HVN_PHASE_PIDS0[@]}"; do
    now=$(hvn_proc_cpu "${entry%%=*}") || continue  # ended: its time is gone
    cpu=$(awk -v c="$cpu" -v a="${entry#*=}" -v b="$now" 'BEGIN { printf "%.1f", c + b - a }')
  done
  HVN_PHASES+=("$name=$wall,$cpu")
}
